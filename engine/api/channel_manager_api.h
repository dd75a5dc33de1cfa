// ChannelManagerApi: the 30 operations through which the rest of the engine reaches the
// channel manager (bus identifier {10,2}). The receive handlers of the peer transport hand
// it the contents of the tracking server's and the peers' messages, the engine clock ticks
// it, the server session selects channels through it, and the local media server reads
// channel descriptions and packets from it.
//
// Threading: every operation may be called from any thread; the channel manager guards
// itself with its own re-entrant lock. The media server calls slots 11 to 29 while holding
// its own lock; nobody calls here while holding the transport's queue lock or the server
// session's lock.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/api/id16.h"

namespace miravo {

class ByteBuffer;

class ChannelManagerApi {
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
  // Slots 11 to 29: the media server's reads and the play side.
  virtual std::string GetChannelInfoXml(std::string* out) = 0;
  virtual std::string GetSdp(std::string* out) = 0;
  // Slot 13: on demand, the same flag again, and "not an on-demand http channel".
  virtual void GetChannelModes(bool* vod, bool* vod_copy, bool* not_http_vod) = 0;
  virtual uint32_t GetByteRate() = 0;
  virtual bool GetTagHead(uint8_t type, ByteBuffer* out) = 0;
  // Slot 16: 0 start, 1 refuse, 3 and 4 ask again at the next push. `untouched` is not read.
  virtual uint32_t CheckStreamRequest(const Id16& channel, const std::string& protocol,
                                      const std::string& untouched) = 0;
  virtual uint32_t FindNoVodBegin(double position) = 0;
  virtual uint32_t NextPacket(uint32_t id) = 0;
  virtual void SetPlayPosition(uint32_t id) = 0;
  virtual bool IsInPool(uint32_t id) = 0;
  virtual uint32_t PacketsAhead(uint32_t id) = 0;
  virtual bool IsMasterAhead(uint32_t id) = 0;
  virtual bool HasPacket(uint32_t id) = 0;
  virtual bool ReadPacket(uint32_t id, ByteBuffer* out) = 0;
  virtual uint32_t VodDragByBytes(uint32_t from_byte, uint32_t to_byte, uint8_t drag) = 0;
  virtual bool HasByteOffset(uint32_t offset) = 0;
  virtual bool ReadBytesAt(uint32_t offset, ByteBuffer* out) = 0;
  virtual uint32_t VodDragByTime(double from_ms, double to_ms) = 0;
  virtual uint32_t VodDragByPacket(uint32_t first, uint32_t last) = 0;

 protected:
  ~ChannelManagerApi() = default;
};

}  // namespace miravo
