// MediaServerApi: what the engine needs of the local media server (bus identifier
// {10,8}): start listening on the stream port, report it, stop, and push cached data to
// the connected players on every third engine tick.
//
// Threading: any thread; the media server guards itself with its own lock. `Push` runs on
// the engine clock thread and must return without waiting for the network.
#pragma once

#include <cstdint>

namespace miravo {

class MediaServerApi {
 public:
  // Slot 0: listens on `port`; when it is taken and `search_port` is not 0, on the first
  // free port of port + 1 .. port + 101. True when a port listens.
  virtual bool Start(uint16_t port, uint8_t search_port) = 0;
  // Slot 1: the listening port, 0 when none.
  virtual void GetPort(uint16_t* port) = 0;
  // Slot 2: closes every player connection and the listener; harmless when not started.
  virtual void Stop() = 0;
  // Slot 3: one push step of every player connection (tick number a multiple of 3).
  virtual void Push(uint32_t tick) = 0;

 protected:
  ~MediaServerApi() = default;
};

}  // namespace miravo
