// The messages of the engine's protocol with the tracking server and the peers: command
// numbers, one builder per message the engine sends, and one decoder per message it
// accepts. Builders write the 12-byte header and the body with PacketCodec into a buffer
// of the size the message is allowed (256 bytes for ordinary messages, 1084 for pings,
// address registrations and range replies); a field that does not fit is left out, as
// PacketCodec does. Decoders read a received message as PacketCodec reads it: fields that
// run past the end read as 0, the null id or an empty text.
//
// Address layouts on the wire (an engine address is the u32 whose lowest byte is the
// first octet of the dotted form):
//   observed (messages 6 and 8):  octets last to first, port least significant byte first
//   node     (messages 27 and 29): octets first to last, port most significant byte first
// 192.168.1.20 port 8000 is 20,1,168,192,0x40,0x1F in the first and 192,168,1,20,0x1F,0x40
// in the second.
//
// Threading: pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/id16.h"
#include "engine/net/packet_codec.h"

namespace miravo {

// Command numbers. wire format: do not renumber
enum class EngineCmd : uint16_t {
  kPing = 3,
  kPingReply = 4,
  kMapIp = 5,
  kMapIpReply = 6,
  kLogin = 7,
  kLoginReply = 8,
  kLogoff = 11,
  kRegAddr = 13,
  kRegAddrReply = 14,
  kRegisterChannelCache = 17,
  kQueryChannelNodes = 19,
  kChannelNodes = 20,
  kReadChannelInfo = 21,
  kChannelInfo = 22,
  kQueryDataRange = 23,
  kDataRange = 24,
  kRequestPackets = 25,
  kPacketData = 26,
  kConnectNodeByServer = 27,
  kConnectRequest = 29,
  kReadChannelSdp = 33,
  kChannelSdp = 34,
  kReadTagHead = 35,
  kTagHead = 36,
  kRequestPacketList = 37,
  kServerPacketData = 38,
};

// Fragment layout: the piece's body starts with the message id, the piece's offset in the
// whole body and the whole body's length. wire format: do not renumber
inline constexpr uint32_t kFragmentHeaderSize = 36;  // 12 header + 16 id + 4 offset + 4 total
// The longest body a fragmented message may announce.
inline constexpr uint32_t kMaxFragmentedBody = 65536;
// The longest address record that message 13 carries: its 1072 body bytes less the node id
// (16) and the string's count rule (5).
inline constexpr size_t kMaxRegAddrRecord = 1051;
// A packet list request holds at most this many offsets in its 256 bytes
// (12 + 16 + 4 + 4 + 55 * 4 = 256); longer sets send their first 55.
inline constexpr size_t kMaxPacketListOffsets = 55;
// Pieces of packet data carry at most this many bytes (1084 - 40 header and fields).
inline constexpr uint32_t kMaxPacketPiece = 1024;

// A message built for sending.
struct EngineMessage {
  std::array<uint8_t, kLargePacketSize> bytes{};
  uint32_t length = 0;

  const uint8_t* data() const { return bytes.data(); }
  std::vector<uint8_t> ToVector() const { return std::vector<uint8_t>(bytes.begin(), bytes.begin() + length); }
};

// Builders, one per message the engine sends (command in the name's comment).
EngineMessage BuildPing(const Id16& local, uint32_t time, const uint8_t* extra, uint32_t extra_length);  // 3
EngineMessage BuildMapIp(const Id16& local);                                                              // 5
EngineMessage BuildLogin(const Id16& local);                                                              // 7
EngineMessage BuildLogoff(const Id16& local);                                                             // 11
EngineMessage BuildRegAddr(const Id16& local, std::string_view record);                                   // 13
EngineMessage BuildRegisterChannelCache(const Id16& local, const Id16& channel, uint16_t type, uint32_t first,
                                        uint32_t last);  // 17
EngineMessage BuildQueryChannelNodes(const Id16& channel, uint16_t spread, uint16_t count, uint32_t position);  // 19
EngineMessage BuildReadChannelInfo(const Id16& channel);                                                   // 21
EngineMessage BuildQueryDataRange(const Id16& channel, uint32_t position);                                 // 23
// `ret` 0 with count 2 and one run, or count 0; 2 another channel; 5 no run.
EngineMessage BuildDataRange(const Id16& channel, uint8_t ret, uint8_t count, const std::vector<uint32_t>& values);  // 24
EngineMessage BuildRequestPackets(const Id16& channel, uint32_t first, uint32_t last);                     // 25
// Error reply to a packet request: `ret` 2 another channel, 3 not in the cache.
EngineMessage BuildPacketError(const Id16& channel, uint8_t ret, uint32_t packet_id);                     // 26
// Addresses already in node layout (SwapU32 of the engine form).
EngineMessage BuildConnectNodeByServer(const Id16& target, uint32_t target_addr, uint16_t target_port,
                                       const Id16& requester, uint32_t requester_addr,
                                       uint16_t requester_port);  // 27
EngineMessage BuildReadChannelSdp(const Id16& channel);                                                    // 33
EngineMessage BuildReadTagHead(const Id16& channel, uint8_t head_type);                                    // 35
// The first kMaxPacketListOffsets offsets of a non-empty set, ascending.
EngineMessage BuildRequestPacketList(const Id16& channel, uint32_t packet_id, const std::set<uint32_t>& offsets);  // 37

// Header of a received message; false when it is shorter than the header.
struct MessageHeader {
  uint8_t flag = 0;
  uint16_t cmd = 0;
  uint8_t ret = 0;
};
[[nodiscard]] bool ReadHeader(const uint8_t* message, uint32_t length, MessageHeader* out);

// Decoded bodies of the messages the engine accepts. Each decoder reads a whole message
// (header included) of `length` bytes.
struct PingBody {  // 3 and 4
  Id16 id;
  uint32_t time = 0;
};
PingBody DecodePing(const uint8_t* message, uint32_t length);

struct ObservedAddress {  // 6, and the address part of 8 (engine form, port in host order)
  uint32_t addr = 0;
  uint16_t port = 0;
};
ObservedAddress DecodeMapIpReply(const uint8_t* message, uint32_t length);

struct LoginReplyBody {  // 8
  Id16 id;
  ObservedAddress address;
};
LoginReplyBody DecodeLoginReply(const uint8_t* message, uint32_t length);

struct ChannelNodesBody {  // 20
  Id16 channel;
  uint32_t value = 0;
  uint16_t flag = 0;
  // n records; the ones that cannot be read are empty texts. Reading stops once the body
  // is used up: every further record would read as an empty text.
  std::vector<std::string> records;
};
ChannelNodesBody DecodeChannelNodes(const uint8_t* message, uint32_t length);

struct ChannelTextBody {  // 22 and 34
  Id16 channel;
  std::string text;
};
ChannelTextBody DecodeChannelText(const uint8_t* message, uint32_t length);

struct TagHeadBody {  // 36
  Id16 channel;
  uint8_t type = 0;
  std::vector<uint8_t> head;  // empty when the block is absent
};
TagHeadBody DecodeTagHead(const uint8_t* message, uint32_t length);

// 23: only the channel is read.
Id16 DecodeQueryDataRange(const uint8_t* message, uint32_t length);

struct DataRangeBody {  // 24
  Id16 channel;
  uint8_t ret = 0;
  // First and last of each kept run (both not 0, last >= first).
  std::vector<uint32_t> values;
  // Whether the reply goes on to the channel manager: always for a non-zero ret, else
  // only when at least one run was kept.
  bool hand_on = false;
};
DataRangeBody DecodeDataRange(const uint8_t* message, uint32_t length);

struct PacketRequestBody {  // 25
  Id16 channel;
  uint32_t first = 0;
  uint32_t last = 0;
};
PacketRequestBody DecodeRequestPackets(const uint8_t* message, uint32_t length);

struct ConnectRequestBody {  // 29 (and 27): addresses converted to the engine form
  Id16 target;
  uint32_t target_addr = 0;
  uint16_t target_port = 0;
  Id16 requester;
  uint32_t requester_addr = 0;
  uint16_t requester_port = 0;
};
ConnectRequestBody DecodeConnectRequest(const uint8_t* message, uint32_t length);

struct PacketListBody {  // 37
  Id16 channel;
  uint32_t packet_id = 0;
  std::set<uint32_t> offsets;  // duplicates collapse; no further than the body holds
};
PacketListBody DecodeRequestPacketList(const uint8_t* message, uint32_t length);

// Whether a received message of this command is handled at all (3, 4, 6, 8, 14, 20, 22,
// 23, 24, 25, 26, 29, 34, 36, 37, 38).
bool IsAcceptedCommand(uint16_t cmd);
// Whether messages of this command produce a trace line (all but 3, 4, 23-26, 37, 38).
bool IsTracedCommand(uint16_t cmd);

}  // namespace miravo
