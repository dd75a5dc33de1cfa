/*
 * Turns values into protocol messages and received bytes back into values. A builder function
 * appends its fields through a Builder and takes the finished message from it; a decoder lays a
 * Reader over the caller's bytes and takes the fields in turn. The order of the codec calls is
 * therefore the wire format, and reordering two lines changes the protocol. Decoders do not check
 * the command, so the caller reads the header first and picks the decoder that matches it.
 */
#include "engine/net/engine_messages.h"

#include <algorithm>

namespace miravo {
namespace {

// Starts a message: header zero, the command set, the codec attached in write mode with
// the message's buffer size.
class Builder {
 public:
  // The size must not exceed kLargePacketSize, the length of the message's array, because the
  // codec takes it as the room it may write to.
  Builder(EngineCmd cmd, uint32_t buffer_size) {
    (void)codec_.Attach(message_.bytes.data(), buffer_size, CodecMode::kWrite);
    codec_.SetCommand(static_cast<uint16_t>(cmd));
  }
  PacketCodec& codec() { return codec_; }
  // Call this after the last write: the length is taken from the codec here and nowhere else.
  EngineMessage Finish() {
    message_.length = codec_.Length();
    return message_;
  }

 private:
  // The codec is attached to this member's bytes, so a copied Builder would have a codec still
  // bound to the first one's message.
  EngineMessage message_;
  PacketCodec codec_;
};

// A codec over a received message. Reads never write into the buffer.
class Reader {
 public:
  Reader(const uint8_t* message, uint32_t length) {
    (void)codec_.Attach(const_cast<uint8_t*>(message), length, CodecMode::kRead);
  }
  PacketCodec* operator->() { return &codec_; }

 private:
  PacketCodec codec_;
};

// Gives 28 bytes: the 12-byte header and the 16-byte id. ChannelOnly has the same layout with a
// channel's id in that place.
EngineMessage LocalOnly(EngineCmd cmd, const Id16& local) {
  Builder b(cmd, kSmallPacketSize);
  (void)b.codec().WriteId16(local);
  return b.Finish();
}

EngineMessage ChannelOnly(EngineCmd cmd, const Id16& channel) {
  Builder b(cmd, kSmallPacketSize);
  (void)b.codec().WriteId16(channel);
  return b.Finish();
}

// The shift happens in int, and the cast drops what lies above 16 bits: 0x401F becomes 0x401F40,
// then 0x1F40, which is 8000.
uint16_t SwapU16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

}  // namespace

EngineMessage BuildPing(const Id16& local, uint32_t time, const uint8_t* extra, uint32_t extra_length) {
  Builder b(EngineCmd::kPing, kLargePacketSize);
  (void)b.codec().WriteId16(local);
  (void)b.codec().WriteU32(time);
  // The extra bytes come last because DecodePing stops after the time and so ignores them.
  if (extra != nullptr && extra_length > 0) (void)b.codec().WriteBytes(extra, extra_length);
  return b.Finish();
}

EngineMessage BuildMapIp(const Id16& local) { return LocalOnly(EngineCmd::kMapIp, local); }
EngineMessage BuildLogin(const Id16& local) { return LocalOnly(EngineCmd::kLogin, local); }
EngineMessage BuildLogoff(const Id16& local) { return LocalOnly(EngineCmd::kLogoff, local); }

// Keep the record within kMaxRegAddrRecord; a longer one does not fit, and the message would then
// go out with the node id alone.
EngineMessage BuildRegAddr(const Id16& local, std::string_view record) {
  Builder b(EngineCmd::kRegAddr, kLargePacketSize);
  (void)b.codec().WriteId16(local);
  (void)b.codec().WriteString(record);
  return b.Finish();
}

EngineMessage BuildRegisterChannelCache(const Id16& local, const Id16& channel, uint16_t type, uint32_t first,
                                        uint32_t last) {
  Builder b(EngineCmd::kRegisterChannelCache, kSmallPacketSize);
  PacketCodec& c = b.codec();
  (void)c.WriteId16(local);
  (void)c.WriteId16(channel);
  (void)c.WriteU16(type);
  (void)c.WriteU32(first);
  (void)c.WriteU32(last);
  return b.Finish();
}

EngineMessage BuildQueryChannelNodes(const Id16& channel, uint16_t spread, uint16_t count, uint32_t position) {
  Builder b(EngineCmd::kQueryChannelNodes, kSmallPacketSize);
  PacketCodec& c = b.codec();
  (void)c.WriteId16(channel);
  (void)c.WriteU16(spread);
  (void)c.WriteU16(count);
  (void)c.WriteU32(position);
  return b.Finish();
}

EngineMessage BuildReadChannelInfo(const Id16& channel) { return ChannelOnly(EngineCmd::kReadChannelInfo, channel); }
EngineMessage BuildReadChannelSdp(const Id16& channel) { return ChannelOnly(EngineCmd::kReadChannelSdp, channel); }

EngineMessage BuildQueryDataRange(const Id16& channel, uint32_t position) {
  Builder b(EngineCmd::kQueryDataRange, kSmallPacketSize);
  (void)b.codec().WriteId16(channel);
  (void)b.codec().WriteU32(position);
  return b.Finish();
}

// The count is written as given and not taken from the values, so the two must agree: the run 100
// to 100 is passed as count 2 with {100, 100}.
EngineMessage BuildDataRange(const Id16& channel, uint8_t ret, uint8_t count, const std::vector<uint32_t>& values) {
  Builder b(EngineCmd::kDataRange, kLargePacketSize);
  PacketCodec& c = b.codec();
  c.SetRet(ret);
  (void)c.WriteId16(channel);
  (void)c.WriteU8(count);
  for (uint32_t v : values) (void)c.WriteU32(v);
  return b.Finish();
}

EngineMessage BuildRequestPackets(const Id16& channel, uint32_t first, uint32_t last) {
  Builder b(EngineCmd::kRequestPackets, kSmallPacketSize);
  PacketCodec& c = b.codec();
  (void)c.WriteId16(channel);
  (void)c.WriteU32(first);
  (void)c.WriteU32(last);
  return b.Finish();
}

// Uses the command of real packet data, so the receiver tells an error by the header's ret. The
// zero offset and size keep the same 40 bytes that come before the data in a piece: 12 + 16 + 4 +
// 4 + 4.
EngineMessage BuildPacketError(const Id16& channel, uint8_t ret, uint32_t packet_id) {
  Builder b(EngineCmd::kPacketData, kSmallPacketSize);
  PacketCodec& c = b.codec();
  c.SetRet(ret);
  (void)c.WriteId16(channel);
  (void)c.WriteU32(packet_id);
  (void)c.WriteU32(0);  // offset
  (void)c.WriteU32(0);  // size
  return b.Finish();
}

EngineMessage BuildConnectNodeByServer(const Id16& target, uint32_t target_addr, uint16_t target_port,
                                       const Id16& requester, uint32_t requester_addr, uint16_t requester_port) {
  Builder b(EngineCmd::kConnectNodeByServer, kSmallPacketSize);
  PacketCodec& c = b.codec();
  (void)c.WriteId16(target);
  (void)c.WriteU32(target_addr);
  (void)c.WriteU16(target_port);
  (void)c.WriteId16(requester);
  (void)c.WriteU32(requester_addr);
  (void)c.WriteU16(requester_port);
  return b.Finish();
}

EngineMessage BuildReadTagHead(const Id16& channel, uint8_t head_type) {
  Builder b(EngineCmd::kReadTagHead, kSmallPacketSize);
  (void)b.codec().WriteId16(channel);
  (void)b.codec().WriteU8(head_type);
  return b.Finish();
}

EngineMessage BuildRequestPacketList(const Id16& channel, uint32_t packet_id, const std::set<uint32_t>& offsets) {
  Builder b(EngineCmd::kRequestPacketList, kSmallPacketSize);
  PacketCodec& c = b.codec();
  // The count goes out before the offsets, so it is limited first; otherwise it would announce
  // more offsets than follow.
  const auto n = static_cast<uint32_t>(std::min(offsets.size(), kMaxPacketListOffsets));
  (void)c.WriteId16(channel);
  (void)c.WriteU32(packet_id);
  (void)c.WriteU32(n);
  uint32_t written = 0;
  for (uint32_t offset : offsets) {
    // Compares before counting up, so exactly n offsets are written: with 60 in the set, n is 55
    // and the loop ends on reaching the 56th.
    if (written++ == n) break;
    (void)c.WriteU32(offset);
  }
  return b.Finish();
}

// On failure the output is left untouched, so the caller's defaults stay. The command is read high
// byte first: 0x00, 0x1A is 26.
bool ReadHeader(const uint8_t* message, uint32_t length, MessageHeader* out) {
  if (message == nullptr || length < kPacketHeaderSize) return false;
  out->flag = message[kPacketFlagOffset];
  out->cmd = static_cast<uint16_t>(message[kPacketCommandOffset] << 8 | message[kPacketCommandOffset + 1]);
  out->ret = message[kPacketRetOffset];
  return true;
}

PingBody DecodePing(const uint8_t* message, uint32_t length) {
  Reader r(message, length);
  PingBody body;
  body.id = r->ReadId16();
  body.time = r->ReadU32();
  return body;
}

ObservedAddress DecodeMapIpReply(const uint8_t* message, uint32_t length) {
  Reader r(message, length);
  ObservedAddress a;
  a.addr = r->ReadU32();
  // Only the port is swapped. The codec reads high byte first, so 20, 1, 168, 192 already gives
  // the engine form 0x1401A8C0, while the port bytes 0x40, 0x1F read as 0x401F and need the swap
  // to become 8000.
  a.port = SwapU16(r->ReadU16());
  return a;
}

LoginReplyBody DecodeLoginReply(const uint8_t* message, uint32_t length) {
  Reader r(message, length);
  LoginReplyBody body;
  body.id = r->ReadId16();
  // A reply that ends after the id gives address 0 and port 0, which is how a caller can tell that
  // no address was reported.
  body.address.addr = r->ReadU32();
  body.address.port = SwapU16(r->ReadU16());
  return body;
}

ChannelNodesBody DecodeChannelNodes(const uint8_t* message, uint32_t length) {
  Reader r(message, length);
  ChannelNodesBody body;
  body.channel = r->ReadId16();
  body.value = r->ReadU32();
  body.flag = r->ReadU16();
  const uint16_t n = r->ReadU16();
  // The second condition keeps a large n in a short message from adding thousands of empty texts.
  // The list can thus be shorter than n, so use its own size.
  for (uint16_t i = 0; i < n && r->Remaining() > 0; ++i) body.records.push_back(r->ReadString());
  return body;
}

ChannelTextBody DecodeChannelText(const uint8_t* message, uint32_t length) {
  Reader r(message, length);
  ChannelTextBody body;
  body.channel = r->ReadId16();
  body.text = r->ReadString();
  return body;
}

TagHeadBody DecodeTagHead(const uint8_t* message, uint32_t length) {
  Reader r(message, length);
  TagHeadBody body;
  body.channel = r->ReadId16();
  body.type = r->ReadU8();
  // Room for any block the body can hold.
  body.head.resize(r->Remaining() + 1024);
  // ReadBlock fills the enlarged buffer and returns the length of the block, and the outer resize
  // then cuts off the unused room.
  body.head.resize(r->ReadBlock(body.head.data(), static_cast<uint32_t>(body.head.size())));
  return body;
}

Id16 DecodeQueryDataRange(const uint8_t* message, uint32_t length) {
  Reader r(message, length);
  return r->ReadId16();
}

DataRangeBody DecodeDataRange(const uint8_t* message, uint32_t length) {
  Reader r(message, length);
  DataRangeBody body;
  MessageHeader header;
  // The ret comes from the header, not the body. If the message is too short for a header it stays
  // 0, the count reads as 0 too, and nothing is handed on.
  if (ReadHeader(message, length, &header)) body.ret = header.ret;
  body.channel = r->ReadId16();
  // An error reply is handed on without values, even if its body holds some.
  if (body.ret != 0) {
    body.hand_on = true;
    return body;
  }
  const uint8_t count = r->ReadU8();
  // The count is the number of values, but pairs are read as many times as it says;
  // pairs past the end read as zeros and are dropped.
  for (uint8_t i = 0; i < count; ++i) {
    const uint32_t first = r->ReadU32();
    const uint32_t last = r->ReadU32();
    // With count 2 and the values 100, 100, the first pass keeps the run and the second reads 0, 0
    // and drops it. A zero cannot be told from a missing field, so a run that starts at 0 is
    // dropped as well.
    if (first != 0 && last != 0 && last >= first) {
      body.values.push_back(first);
      body.values.push_back(last);
    }
  }
  body.hand_on = !body.values.empty();
  return body;
}

// The range is returned as received: last may be below first or far above it, so the caller has to
// limit it before looping.
PacketRequestBody DecodeRequestPackets(const uint8_t* message, uint32_t length) {
  Reader r(message, length);
  PacketRequestBody body;
  body.channel = r->ReadId16();
  body.first = r->ReadU32();
  body.last = r->ReadU32();
  return body;
}

ConnectRequestBody DecodeConnectRequest(const uint8_t* message, uint32_t length) {
  Reader r(message, length);
  ConnectRequestBody body;
  body.target = r->ReadId16();
  // Reverses the swap made before sending, while the ports are already in the codec's byte order.
  body.target_addr = SwapU32(r->ReadU32());
  body.target_port = r->ReadU16();
  body.requester = r->ReadId16();
  body.requester_addr = SwapU32(r->ReadU32());
  body.requester_port = r->ReadU16();
  return body;
}

PacketListBody DecodeRequestPacketList(const uint8_t* message, uint32_t length) {
  Reader r(message, length);
  PacketListBody body;
  body.channel = r->ReadId16();
  body.packet_id = r->ReadU32();
  const uint32_t n = r->ReadU32();
  // Needs four whole bytes for each offset; reading past the end would insert an offset 0 that was
  // not requested. It also ends the loop early when n is larger than the body can hold.
  for (uint32_t i = 0; i < n && r->Remaining() >= 4; ++i) body.offsets.insert(r->ReadU32());
  return body;
}

// A new incoming command must be added here as well as given a decoder. Commands the engine only
// sends, such as kLogin, and unknown numbers fall to the default and are refused.
bool IsAcceptedCommand(uint16_t cmd) {
  switch (static_cast<EngineCmd>(cmd)) {
    case EngineCmd::kPing:
    case EngineCmd::kPingReply:
    case EngineCmd::kMapIpReply:
    case EngineCmd::kLoginReply:
    case EngineCmd::kRegAddrReply:
    case EngineCmd::kChannelNodes:
    case EngineCmd::kChannelInfo:
    case EngineCmd::kQueryDataRange:
    case EngineCmd::kDataRange:
    case EngineCmd::kRequestPackets:
    case EngineCmd::kPacketData:
    case EngineCmd::kConnectRequest:
    case EngineCmd::kChannelSdp:
    case EngineCmd::kTagHead:
    case EngineCmd::kRequestPacketList:
    case EngineCmd::kServerPacketData:
      return true;
    default:
      return false;
  }
}

// The default is the opposite of the one above: a number unknown to the enum is traced although it
// is not accepted.
bool IsTracedCommand(uint16_t cmd) {
  switch (static_cast<EngineCmd>(cmd)) {
    case EngineCmd::kPing:
    case EngineCmd::kPingReply:
    case EngineCmd::kQueryDataRange:
    case EngineCmd::kDataRange:
    case EngineCmd::kRequestPackets:
    case EngineCmd::kPacketData:
    case EngineCmd::kRequestPacketList:
    case EngineCmd::kServerPacketData:
      return false;
    default:
      return true;
  }
}

}  // namespace miravo
