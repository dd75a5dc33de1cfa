// ChannelManagerApi: the channel manager's one interface on the engine's bus ({10,2}),
// made of the two kinds of caller it serves:
//
//   ChannelFeed   slots 0 to 10   what the engine feeds in: the clock's ticks, the server
//                                 session's channel selection, and the contents of the
//                                 tracking server's and the peers' messages that the peer
//                                 transport's receive handlers hand on
//   ChannelReader slots 11 to 29  what the local media server reads (channel_reader.h)
//
// Threading: every operation may be called from any thread. The channel manager guards
// itself with its own locks, none of them re-entrant: an operation never calls back into
// its caller, and the manager never calls itself through this interface. The media server
// calls the reader's slots while holding its own lock; nobody calls here while holding the
// transport's queue lock or the server session's lock.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/api/channel_reader.h"
#include "engine/api/id16.h"

namespace miravo {

class ChannelFeed {
 public:
  // Slot 0: the engine clock, every tick (about 100 ms).
  virtual void OnTick(uint32_t tick) = 0;
  // Slot 1: selects a channel; the null id gives the current one up.
  virtual void SelectChannel(const Id16& channel) = 0;
  // Slot 2: the channel description of message 22 (an XML "channel" element).
  virtual void OnChannelInfo(const std::string& text) = 0;
  // Slot 3: the media description of message 34.
  virtual void OnChannelSdp(const std::string& text) = 0;
  // Slot 4: the tag head of message 36; `bytes` is borrowed for the call.
  virtual void OnChannelTagHead(uint8_t type, const uint8_t* bytes, uint32_t length) = 0;
  // Slot 5: the two numbers and the address records of message 20; the list is the
  // callee's.
  virtual void OnChannelNodes(uint32_t value, uint16_t flag, std::vector<std::string> records) = 0;
  // Slot 6: a range reply (message 24): first and last packet id of each run, in pairs.
  virtual void OnDataRange(const Id16& channel, uint8_t ret, std::vector<uint32_t> values, uint32_t ip,
                           uint16_t port, uint8_t from_server) = 0;
  // Slot 7: a range query (message 23).
  virtual void OnQueryDataRange(const Id16& channel, uint32_t ip, uint16_t port, uint8_t from_server) = 0;
  // Slot 8: a whole packet data message (26 or 38), borrowed for the call.
  virtual void OnPacketMessage(const uint8_t* message, uint32_t length, uint32_t ip, uint16_t port,
                               uint8_t from_server) = 0;
  // Slot 9: a packet request (message 25).
  virtual void OnPacketRequest(const Id16& channel, uint32_t first, uint32_t last, uint32_t ip, uint16_t port,
                               uint32_t flag) = 0;
  // Slot 10: a request for pieces of one packet (message 37).
  virtual void OnPacketListRequest(const Id16& channel, uint32_t packet_id, const std::set<uint32_t>& offsets,
                                   uint32_t ip, uint16_t port, uint32_t flag) = 0;

 protected:
  ~ChannelFeed() = default;
};

class ChannelManagerApi : public ChannelFeed, public ChannelReader {
 protected:
  ~ChannelManagerApi() = default;
};

}  // namespace miravo
