#include "engine/channel/packet_server.h"

#include <algorithm>
#include <vector>

#include "engine/log/engine_log.h"
#include "platform/net/zq_net.h"

namespace miravo {
namespace {

constexpr uint8_t kRetMissing = 3;
constexpr uint32_t kSendLoadFactor = 4;  // requests dropped above 4 x the byte rate
// Ids served for one packet request. This engine asks one packet per request; a peer's
// span of billions of ids would otherwise hold the sender busy and flood it with answers.
constexpr uint32_t kMaxServedSpan = 256;
// Serving budget of one requesting address, in bytes per second: four times the channel's
// byte rate (what a peer catching up needs at most, as the send-load rule above), and no
// less than 256 KiB/s for channels of a low or unknown rate.
constexpr uint32_t kServeBudgetRateFactor = 4;
constexpr uint32_t kServeBudgetFloorBytesPerS = 256 * 1024;
// What one error answer costs the budget: a packet data message without payload.
constexpr uint32_t kErrorAnswerBytes = kPieceHeaderSize;

}  // namespace

PacketServer::PacketServer(EngineContext* ctx, PacketAssembler* packets, TrafficStats* traffic)
    : ctx_(ctx), packets_(packets), traffic_(traffic) {}

uint32_t PacketServer::BudgetRate(uint32_t byte_rate) {
  return static_cast<uint32_t>(
      std::max<uint64_t>(kServeBudgetFloorBytesPerS, uint64_t{kServeBudgetRateFactor} * byte_rate));
}

void PacketServer::ServeSpan(PeerTransportApi* transport, const Id16& channel, uint32_t first, uint32_t last,
                             uint32_t ip, uint16_t port, uint32_t byte_rate) {
  const uint32_t send_rate = traffic_->SendByteRate();
  if (byte_rate != 0 && uint64_t{send_rate} > uint64_t{kSendLoadFactor} * byte_rate) return;
  if (first > last) return;
  if (last - first >= kMaxServedSpan) last = first + kMaxServedSpan - 1;
  const uint32_t rate = BudgetRate(byte_rate);
  const uint32_t now_ms = ctx_->TickMs();
  for (uint64_t id = first; id <= last; ++id) {
    if (!ServeOne(transport, channel, static_cast<uint32_t>(id), ip, port, rate, now_ms)) break;
  }
}

bool PacketServer::ServeOne(PeerTransportApi* transport, const Id16& channel, uint32_t id, uint32_t ip,
                            uint16_t port, uint32_t rate, uint32_t now_ms) {
  std::vector<std::vector<uint8_t>> stored;
  if (!packets_->StoredPieces(id, nullptr, &stored)) {
    if (!budget_.Take(ip, kErrorAnswerBytes, rate, now_ms)) return false;
    if (transport != nullptr) (void)transport->SendPacketError(channel, kRetMissing, id, ip, port);
    return true;
  }
  uint32_t bytes = 0;
  for (const std::vector<uint8_t>& m : stored) bytes += static_cast<uint32_t>(m.size());
  if (!budget_.Take(ip, bytes, rate, now_ms)) {
    ctx_->PeerDebugPrintf(ip, "Serve Budget Spent,IP:%s,Id:%u", ZqUL2A(ip).c_str(), id);
    return false;
  }
  for (const std::vector<uint8_t>& m : stored) {
    if (transport != nullptr) (void)transport->SendPrepared(m.data(), static_cast<uint32_t>(m.size()), ip, port);
  }
  traffic_->CountSent(ip, port, packets_->Total(id));
  return true;
}

void PacketServer::ServePieces(PeerTransportApi* transport, uint32_t id, const std::set<uint32_t>& offsets,
                               uint32_t ip, uint16_t port, uint32_t byte_rate) {
  std::vector<std::vector<uint8_t>> stored;
  if (!packets_->StoredPieces(id, &offsets, &stored)) return;
  const uint32_t rate = BudgetRate(byte_rate);
  const uint32_t now_ms = ctx_->TickMs();
  for (const std::vector<uint8_t>& m : stored) {
    if (!budget_.Take(ip, static_cast<uint32_t>(m.size()), rate, now_ms)) break;
    if (transport != nullptr) (void)transport->SendPrepared(m.data(), static_cast<uint32_t>(m.size()), ip, port);
  }
}

}  // namespace miravo
