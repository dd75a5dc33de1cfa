// Packets in and out: received packet data, the purge of old packets, and the peers'
// requests handed to the packet server.
#include "engine/channel/channel_manager.h"
#include "engine/log/engine_log.h"
#include "engine/net/engine_messages.h"
#include "platform/net/zq_net.h"

namespace miravo {

namespace {

constexpr uint32_t kCmdPacketList = 38;
constexpr uint8_t kRetData = 0;
constexpr uint8_t kRetOtherChannel = 2;
constexpr uint8_t kRetTimeout = 4;
constexpr uint32_t kFailureAmount = 1000;
constexpr uint32_t kFlowingByteRate = 10240;  // bytes per second
constexpr uint32_t kLoggedIdsBelow = 20;

}  // namespace

void ChannelManager::DropPacket(uint32_t id) { packets_.Drop(id); }

// A received packet data message (26, or 38 for a piece list), in steps: decode it, take
// it only from a node of the table for the current channel, then either an error answer
// or a data piece.
void ChannelManager::OnPacketMessage(const uint8_t* message, uint32_t length, uint32_t ip, uint16_t port,
                                     uint8_t from_server) {
  PieceHeader h;
  if (!DecodePiece(message, length, &h)) return;  // too short for its fields
  MutexLock lock(&mu_);
  Id16 node;
  if (!nodes_.FindByAddress(ip, port, from_server, &node)) return;
  if (h.id < kLoggedIdsBelow) {
    ctx_->PeerPrintf(ip, "Recv Pak Id:%d,Err:%d", static_cast<int>(h.id), static_cast<int>(h.ret));
  }
  if (h.id == 0 || h.channel != ctx_->CurrentChannelId() || h.ret > kRetTimeout) return;
  window_.Heard(node);
  window_.SampleRoundTrip(h.id, node);
  if (h.ret != kRetData) {
    OnErrorAnswer(h, node, ip, port);
    return;
  }
  OnDataPiece(h, message, length, ip, port);
}

// ret 2: the node serves another channel; ret 1 or 3: it does not have the packet; ret 4:
// it timed out.
void ChannelManager::OnErrorAnswer(const PieceHeader& h, const Id16& node, uint32_t ip, uint16_t port) {
  if (h.ret == kRetOtherChannel) {
    // The node's state becomes NoRange and its requests NoChannel; a master is replaced.
    NodeEvents events;
    nodes_.OnServesAnotherChannel(node, View(), &events);
    Apply(events);
    window_.Answered(h.id, PacketRequestStatus::kNoChannel, Now());
  } else if (h.ret == kRetTimeout) {
    traffic_.CountTimeout(ip, port, kFailureAmount);
  } else {
    window_.Answered(h.id, PacketRequestStatus::kNoCache, Now());
    traffic_.CountFailure(ip, port, kFailureAmount);
  }
}

void ChannelManager::OnDataPiece(const PieceHeader& h, const uint8_t* message, uint32_t length, uint32_t ip,
                                 uint16_t port) {
  const bool list_answer = h.command == kCmdPacketList;
  const PacketAssembler::AddResult result = packets_.Add(h, message, length, Now());
  if (result == PacketAssembler::AddResult::kRefused) return;
  last_data_at_ = Now();
  switch (result) {
    case PacketAssembler::AddResult::kRefused:
    case PacketAssembler::AddResult::kStoreFailed:
      return;  // nothing stored, nothing claimed
    case PacketAssembler::AddResult::kCompleted:
      OnPacketComplete(h.id, ip, port);
      break;
    case PacketAssembler::AddResult::kPartial:
      window_.Answered(h.id, PacketRequestStatus::kPartial, Now());
      break;
    case PacketAssembler::AddResult::kSurplusWhole:
      cache_ranges_.MarkOk(h.id);
      window_.Completed(h.id);
      ctx_->PeerDebugPrintf(ip,
                            list_answer ? "Data Too More2-1 ,PackId,%d,%s,%d" : "Data Too More1-1 ,PackId,%d,%s,%d",
                            static_cast<int>(h.id), ZqUL2A(ip).c_str(), static_cast<int>(port));
      traffic_.CountSurplus(ip, port, kFailureAmount);
      return;
    case PacketAssembler::AddResult::kRestarted:
      ctx_->PeerPrintf(ip, "Data Can't merge ,PackId,%d,%s:%d", static_cast<int>(h.id), ZqUL2A(ip).c_str(),
                       static_cast<int>(port));
      return;
    case PacketAssembler::AddResult::kSurplusPiece:
      window_.Answered(h.id, PacketRequestStatus::kPartial, Now());
      traffic_.CountSurplus(ip, port, kFailureAmount);
      ctx_->PeerDebugPrintf(ip,
                            list_answer ? "Data Too More2-2 ,PackId,%d,%s,%d" : "Data Too More1-2 ,PackId,%d,%s,%d",
                            static_cast<int>(h.id), ZqUL2A(ip).c_str(), static_cast<int>(port));
      break;
  }
  if (traffic_.ReceiveByteRate() > kFlowingByteRate) flags_ |= kDataFlowing;
}

void ChannelManager::OnPacketComplete(uint32_t id, uint32_t ip, uint16_t port) {
  description_.ProbePacket(id, packets_);
  traffic_.CountReceived(ip, port, packets_.Total(id));
  cache_ranges_.MarkOk(id);
  window_.Completed(id);
}

// ---- purge ----

void ChannelManager::PurgeDirty(int mode) {
  MutexLock lock(&mu_);
  if (mode == 0) {
    cache_ranges_.Clear();
    packets_.Clear();
  } else if (mode == 1) {
    DropBehindMaster();
  }
  LogCacheRanges();
}

// Live: the packets more than five span shares of the master's span below its first go
// (once the master is past purge_from_packet_id).
void ChannelManager::DropBehindMaster() {
  if (description_.Modes().vod) return;
  const NodeRange m = nodes_.MasterRange();
  if (m.node.IsNull()) return;
  const auto cut = static_cast<uint32_t>(uint64_t{m.last - m.first} * ctx_->tuning().span_share_percent * 5 / 100);
  if (m.first <= cut || m.first <= ctx_->tuning().purge_from_packet_id) return;
  const uint32_t limit = m.first - cut;
  cache_ranges_.DropBelow(limit);
  packets_.DropUpTo(limit);
}

void ChannelManager::LogCacheRanges() {
  ctx_->Printf("After Dirty Packet Buffer:");
  cache_ranges_.Dump();
}

// ---- the peers' requests ----

void ChannelManager::OnPacketRequest(const Id16& channel, uint32_t first, uint32_t last, uint32_t ip,
                                     uint16_t port, uint32_t /*flag*/) {
  PeerTransportApi* transport = Transport();
  if (channel != ctx_->CurrentChannelId()) {
    if (transport != nullptr) (void)transport->SendPacketError(channel, kRetOtherChannel, first, ip, port);
    return;
  }
  followers_.Asked(ip, port, ctx_->TickMs());
  server_.ServeSpan(transport, channel, first, last, ip, port, description_.ByteRate());
}

void ChannelManager::OnPacketListRequest(const Id16& channel, uint32_t packet_id, const std::set<uint32_t>& offsets,
                                         uint32_t ip, uint16_t port, uint32_t /*flag*/) {
  PeerTransportApi* transport = Transport();
  if (channel != ctx_->CurrentChannelId()) {
    if (transport != nullptr) (void)transport->SendPacketError(channel, kRetOtherChannel, packet_id, ip, port);
    return;
  }
  followers_.Asked(ip, port, ctx_->TickMs());
  server_.ServePieces(transport, packet_id, offsets, ip, port, description_.ByteRate());
}

uint32_t ChannelManager::MissingPieces(uint32_t id, std::set<uint32_t>* out) {
  // Only the first kMaxPacketListOffsets go out in a piece list request; a peer's total of
  // gigabytes would otherwise make every re-request walk and hold millions of offsets.
  return packets_.MissingPieces(id, kMaxPacketListOffsets, out);
}

}  // namespace miravo
