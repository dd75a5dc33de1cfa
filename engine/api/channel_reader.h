// ChannelReader: what the local media server reads of the selected channel through the
// channel manager: the channel's description and modes, whether a stream may start, the
// packets by id or by byte offset, the buffered count, the player's position and the
// on-demand drag. The engine's own components feed the channel manager through
// ChannelFeed (channel_manager_api.h); both come from the one bus interface {10,2}.
//
//   media server --FindChannelReader--> bus {10,2} --> ChannelManagerApi --> ChannelReader
//
// Threading: any thread. Each operation takes what it reads under the channel manager's
// own locks (none of them re-entrant) and calls nothing back, so the media server may call
// here while holding its own lock (lock order: media server, then the channel manager).
#pragma once

#include <cstdint>
#include <string>

#include "engine/api/id16.h"

namespace miravo {

class BusClient;
class ByteBuffer;

// The channel's modes, from its description.
struct ChannelModes {
  bool vod = false;           // on demand
  bool vod_copy = false;      // the same flag again (a second copy the description keeps)
  bool not_http_vod = false;  // not an on-demand http channel
};

// What CheckStreamRequest says of a player's request for a channel. The numbers cross the
// bus as the slot's result: do not renumber.
enum class StreamCheck : uint32_t {
  kStart = 0,          // the stream may start
  kRefused = 1,        // no channel, another channel than the one selected or pending
  kNotReady = 3,       // the description, its media description, tag head or start packet
                       // is awaited: ask again at the next push
  kOtherProtocol = 4,  // the channel is served over another protocol: ask again at the next push
};

class ChannelReader {
 public:
  // Slot 11: the channel element's text (empty without a description), also into `out`.
  virtual std::string GetChannelInfoXml(std::string* out) = 0;
  // Slot 12: the media description, also into `out`.
  virtual std::string GetSdp(std::string* out) = 0;
  // Slot 13.
  virtual ChannelModes GetChannelModes() = 0;
  // Slot 14: bytes per second.
  virtual uint32_t GetByteRate() = 0;
  // Slot 15: the tag head of `type` ('H') into `out`; false for another type.
  virtual bool GetTagHead(uint8_t type, ByteBuffer* out) = 0;
  // Slot 16. `untouched` is not read.
  virtual StreamCheck CheckStreamRequest(const Id16& channel, const std::string& protocol,
                                         const std::string& untouched) = 0;
  // Slot 17: the first packet of a live stream start (0: none yet).
  virtual uint32_t FindNoVodBegin(double position) = 0;
  // Slot 18: where a live stream that lost `id` goes on (0: nowhere yet).
  virtual uint32_t NextPacket(uint32_t id) = 0;
  // Slot 19: the packet the player has reached.
  virtual void SetPlayPosition(uint32_t id) = 0;
  // Slot 20: true while too little is buffered from `id` (live: from the master's first).
  virtual bool IsInPool(uint32_t id) = 0;
  // Slot 21: packets held without a gap after `id`.
  virtual uint32_t PacketsAhead(uint32_t id) = 0;
  // Slot 22: the master is at least 100 packets past `id`.
  virtual bool IsMasterAhead(uint32_t id) = 0;
  // Slots 23 and 24: a whole packet, and its payload into `out`.
  virtual bool HasPacket(uint32_t id) = 0;
  virtual bool ReadPacket(uint32_t id, ByteBuffer* out) = 0;
  // Slots 25, 28 and 29: the on-demand drag by bytes, time (ms) or packets; the first
  // packet of the new window, 0 when the channel is live.
  virtual uint32_t VodDragByBytes(uint32_t from_byte, uint32_t to_byte, uint8_t drag) = 0;
  // Slots 26 and 27: an on-demand file read by byte offset.
  virtual bool HasByteOffset(uint32_t offset) = 0;
  virtual bool ReadBytesAt(uint32_t offset, ByteBuffer* out) = 0;
  virtual uint32_t VodDragByTime(double from_ms, double to_ms) = 0;
  virtual uint32_t VodDragByPacket(uint32_t first, uint32_t last) = 0;

 protected:
  ~ChannelReader() = default;
};

// The reader of the channel manager on `client`'s bus; null when the client is not
// attached or no channel manager is. Borrowed: it lives as long as the engine.
// Thread: any.
ChannelReader* FindChannelReader(const BusClient& client);

}  // namespace miravo
