// ServerSessionApi: the operations of the engine's session with the tracking server (bus
// identifier {10,7}): log in, log off, hold a channel selection until the node is
// registered, and take the server's replies from the transport's handlers.
//
// Threading: any thread; the session guards its reply handling and its pending channel
// with its own re-entrant lock and never calls the channel manager while holding it.
#pragma once

#include <cstdint>

#include "engine/api/id16.h"

namespace miravo {

class ServerSessionApi {
 public:
  // Slot 0: starts a login (message 7 twice).
  virtual void Login() = 0;
  // Slot 1: gives the channel up and goes offline; `send` also sends message 11 three
  // times and stops the automatic login after a silence.
  virtual void Logoff(bool send) = 0;
  // Slot 2: gives the current channel up and keeps `channel` until the node is registered.
  virtual void WaitSelectChannel(const Id16& channel) = 0;
  // Slot 3: the channel waiting for the registration (null when none); also into *out.
  virtual Id16 GetPendingChannel(Id16* out) = 0;
  // Slots 4 to 7: hooks around log-off and going online; they do nothing.
  virtual void LogoffStarting(bool send) = 0;
  virtual void LogoffDone(bool send) = 0;
  virtual void OnlineStarting() = 0;
  virtual void OnlineDone() = 0;
  // Slot 8: an accepted login reply with the address at which the server sees the node
  // (0 and 0 when it does not say).
  virtual void OnLoginReply(uint8_t result, uint32_t addr, uint16_t port) = 0;
  // Slot 9: the node's public address; builds and registers the address record.
  virtual void RegisterAddress(uint32_t addr, uint16_t port) = 0;
  // Slot 10: the server answered the registration.
  virtual void OnRegAddrReply(uint8_t result) = 0;

 protected:
  ~ServerSessionApi() = default;
};

}  // namespace miravo
