// Accessors for the local media server, packet serving to peers and the cache
// registration with the tracking server.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "engine/channel/channel_manager.h"
#include "engine/log/engine_log.h"
#include "engine/net/engine_messages.h"
#include "platform/net/zq_net.h"

namespace miravo {

namespace {
constexpr uint8_t kRetOtherChannel = 2;
constexpr uint8_t kRetMissing = 3;
constexpr uint32_t kSendLoadFactor = 4;      // requests dropped above 4 x the byte rate
constexpr uint32_t kMasterAheadPackets = 100;
constexpr uint32_t kBytesScratchInitial = 1024;
// Ids served for one packet request. This engine asks one packet per request; a peer's
// span of billions of ids would otherwise hold the lock and flood the sender with
// answers.
constexpr uint32_t kMaxServedSpan = 256;
// Serving budget of one requesting address, in bytes per second: four times the channel's
// byte rate (what a peer catching up needs at most, as the send-load rule above), and no
// less than 256 KiB/s for channels of a low or unknown rate. See ServingBudget.
constexpr uint32_t kServeBudgetRateFactor = 4;
constexpr uint32_t kServeBudgetFloorBytesPerS = 256 * 1024;
// What one error answer costs the budget: a packet data message without payload.
constexpr uint32_t kErrorAnswerBytes = kPieceHeaderSize;
}  // namespace

uint32_t ChannelManager::ServeBudgetRate() const {
  return static_cast<uint32_t>(
      std::max<uint64_t>(kServeBudgetFloorBytesPerS, uint64_t{kServeBudgetRateFactor} * byte_rate_));
}

std::string ChannelManager::GetChannelInfoXml(std::string* out) {
  MutexLock lock(&mu_);
  std::string text = channel_info_->InnerText(true);
  if (out != nullptr) *out = text;
  return text;
}

std::string ChannelManager::GetSdp(std::string* out) {
  MutexLock lock(&mu_);
  if (out != nullptr) *out = sdp_;
  return sdp_;
}

ChannelModes ChannelManager::GetChannelModes() {
  MutexLock lock(&mu_);
  return ChannelModes{.vod = vod_, .vod_copy = vod_copy_, .not_http_vod = not_http_vod_};
}

uint32_t ChannelManager::GetByteRate() {
  MutexLock lock(&mu_);
  return byte_rate_;
}

bool ChannelManager::GetTagHead(uint8_t type, ByteBuffer* out) {
  MutexLock lock(&mu_);
  (void)out->Assign(nullptr, 0);
  if (type != 'H') return false;
  const uint32_t n = tag_head_.Length();
  if (n == 0) return true;
  if (out->Capacity() < n && !out->Reserve(n)) return true;
  (void)out->Assign(tag_head_.Data(), n);
  return true;
}

uint32_t ChannelManager::FindNoVodBegin(double position) {
  MutexLock lock(&mu_);
  return FindNoVodBeginLocked(position);
}

uint32_t ChannelManager::FindNoVodBeginLocked(double /*position*/) {
  const NodeRange m = nodes_.MasterRange();
  if (m.node.IsNull()) return 0;
  uint32_t first = 0, last = 0, start = 0, own = 0;
  if (GetOwnRangeLocked(&first, &last)) {
    start = std::max(first, m.first);
    own = last;
  } else {
    start = m.first;
  }
  if (ptl_ == "http" && ptlimpl_ == "ms_wms" && start <= header_packet_) start = header_packet_ + 1;
  if (start <= play_position_) start = play_position_ + 1;
  if (own >= start && own - start >= ctx_->tuning().purge_from_packet_id / 5) {
    ctx_->PrintfBoth("FindNoVodBegin:%d", static_cast<int>(start));
    return start;
  }
  return 0;
}

uint32_t ChannelManager::NextPacket(uint32_t id) {
  MutexLock lock(&mu_);
  const NodeRange m = nodes_.MasterRange();
  if (m.node.IsNull()) return 0;
  const uint32_t span = ctx_->tuning().pool_live_packets;
  if (id < m.first) {
    const PacketRange r = cache_ranges_.Find(m.first);  // an id outside every run reads as id..id
    return r.last - m.first >= span ? m.first : 0;
  }
  std::map<uint32_t, uint32_t> runs;
  (void)cache_ranges_.Collect(RangeState::kInOk, &runs);
  for (const auto& [first, last] : runs) {
    if (id <= first && first <= m.last && last - first > span && uint64_t{m.last} > uint64_t{last} + 2 * span) {
      return first;
    }
  }
  bool found = false;
  uint32_t best_first = 0, best_last = 0;
  for (const auto& [first, last] : runs) {
    if (!found || last - first > best_last - best_first) {
      found = true;
      best_first = first;
      best_last = last;
    }
  }
  if (found && best_last - best_first > span && uint64_t{m.last} > uint64_t{best_last} + 2 * span) return best_first;
  return 0;
}

void ChannelManager::SetPlayPosition(uint32_t id) {
  MutexLock lock(&mu_);
  play_position_ = id;
}

bool ChannelManager::IsInPool(uint32_t id) {
  MutexLock lock(&mu_);
  const NodeRange m = nodes_.MasterRange();
  if (m.node.IsNull()) return false;
  const uint32_t at = vod_ ? id : m.first;
  const uint32_t limit = vod_ ? ctx_->tuning().pool_on_demand_packets : ctx_->tuning().pool_live_packets;
  // Only packets held without a gap from `at` count: a gap, or a run that ends before
  // `at`, is nothing buffered.
  uint32_t held_last = 0;
  return !HeldRunEnd(at, &held_last) || held_last - at < limit;
}

bool ChannelManager::IsMasterAhead(uint32_t id) {
  MutexLock lock(&mu_);
  const NodeRange m = nodes_.MasterRange();
  return !m.node.IsNull() && uint64_t{id} + kMasterAheadPackets <= m.first;  // no wrap near the top ids
}

bool ChannelManager::HeldRunEnd(uint32_t id, uint32_t* last) {
  PacketRange r = cache_ranges_.Find(id);
  if (r.state != RangeState::kInOk) return false;
  // Neighbouring held runs may stay apart in the map; they still hold without a gap.
  while (r.last != 0xFFFFFFFFu) {
    const PacketRange next = cache_ranges_.Find(r.last + 1);
    if (next.state != RangeState::kInOk) break;
    r.last = next.last;
  }
  *last = r.last;
  return true;
}

bool ChannelManager::HasPacket(uint32_t id) { return IsPacketComplete(id); }

bool ChannelManager::IsPacketComplete(uint32_t id) { return packets_.IsComplete(id); }

bool ChannelManager::ReadPacket(uint32_t id, ByteBuffer* out) {
  MutexLock lock(&mu_);
  return ReadPacketLocked(id, out);
}

bool ChannelManager::ReadPacketLocked(uint32_t id, ByteBuffer* out) {
  if (!packets_.Has(id)) return false;  // out untouched
  return packets_.Read(id, out);
}

bool ChannelManager::HasByteOffset(uint32_t offset) {
  MutexLock lock(&mu_);
  if (!vod_ || avg_pack_size_ == 0) return false;
  return HasPacket(offset / avg_pack_size_ + 1);
}

bool ChannelManager::ReadBytesAt(uint32_t offset, ByteBuffer* out) {
  MutexLock lock(&mu_);
  (void)out->Assign(nullptr, 0);
  if (!vod_ || avg_pack_size_ == 0) return false;
  const uint32_t id = offset / avg_pack_size_ + 1;
  const uint32_t r = offset % avg_pack_size_;
  if (r == 0) return ReadPacketLocked(id, out);
  // From inside a packet: what the packet holds past r, as much as the caller's buffer
  // takes; the caller reads the rest from the advanced offset. A short last packet serves
  // what lies past r too. (A read that asked for the whole rest of the packet failed for
  // every buffer smaller than that rest and for every short packet, and the player that
  // retried it waited for ever.)
  const uint32_t total = packets_.Total(id);  // 0 while missing or incomplete
  if (total <= r) return false;
  const uint32_t rest = total - r;
  if (out->Capacity() == 0 && !out->Reserve(std::min(rest, kBytesScratchInitial))) return false;
  return packets_.ReadBytes(id, r, std::min(rest, out->Capacity()), out);
}

uint32_t ChannelManager::MissingPieces(uint32_t id, std::set<uint32_t>* out) {
  // Only the first kMaxPacketListOffsets go out in a piece list request; a peer's total of
  // gigabytes would otherwise make every re-request walk and hold millions of offsets.
  return packets_.MissingPieces(id, kMaxPacketListOffsets, out);
}

void ChannelManager::OnPacketRequest(const Id16& channel, uint32_t first, uint32_t last, uint32_t ip,
                                     uint16_t port, uint32_t /*flag*/) {
  if (channel != ctx_->CurrentChannelId()) {
    PeerTransportApi* transport = Transport();
    if (transport != nullptr) (void)transport->SendPacketError(channel, kRetOtherChannel, first, ip, port);
    return;
  }
  const uint32_t send_rate = traffic_.SendByteRate();
  MutexLock lock(&mu_);
  if (byte_rate_ != 0 && uint64_t{send_rate} > uint64_t{kSendLoadFactor} * byte_rate_) return;
  if (first > last) return;
  if (last - first >= kMaxServedSpan) last = first + kMaxServedSpan - 1;
  const uint32_t rate = ServeBudgetRate();
  const uint32_t now_ms = ctx_->TickMs();
  std::vector<std::vector<uint8_t>> stored;
  for (uint64_t id64 = first; id64 <= last; ++id64) {
    const auto id = static_cast<uint32_t>(id64);
    PeerTransportApi* transport = Transport();
    if (!packets_.StoredPieces(id, nullptr, &stored)) {
      if (!serve_budget_.Take(ip, kErrorAnswerBytes, rate, now_ms)) break;
      if (transport != nullptr) (void)transport->SendPacketError(channel, kRetMissing, id, ip, port);
      continue;
    }
    uint32_t bytes = 0;
    for (const std::vector<uint8_t>& m : stored) bytes += static_cast<uint32_t>(m.size());
    if (!serve_budget_.Take(ip, bytes, rate, now_ms)) {
      ctx_->PeerDebugPrintf(ip, "Serve Budget Spent,IP:%s,Id:%u", ZqUL2A(ip).c_str(), id);
      break;
    }
    for (const std::vector<uint8_t>& m : stored) {
      transport = Transport();
      if (transport != nullptr) (void)transport->SendPrepared(m.data(), static_cast<uint32_t>(m.size()), ip, port);
    }
    traffic_.CountSent(ip, port, packets_.Total(id));
  }
}

void ChannelManager::OnPacketListRequest(const Id16& channel, uint32_t packet_id, const std::set<uint32_t>& offsets,
                                         uint32_t ip, uint16_t port, uint32_t /*flag*/) {
  if (channel != ctx_->CurrentChannelId()) {
    PeerTransportApi* transport = Transport();
    if (transport != nullptr) (void)transport->SendPacketError(channel, kRetOtherChannel, packet_id, ip, port);
    return;
  }
  MutexLock lock(&mu_);
  std::vector<std::vector<uint8_t>> stored;
  if (!packets_.StoredPieces(packet_id, &offsets, &stored)) return;
  const uint32_t rate = ServeBudgetRate();
  const uint32_t now_ms = ctx_->TickMs();
  for (const std::vector<uint8_t>& m : stored) {
    if (!serve_budget_.Take(ip, static_cast<uint32_t>(m.size()), rate, now_ms)) break;
    PeerTransportApi* transport = Transport();
    if (transport != nullptr) (void)transport->SendPrepared(m.data(), static_cast<uint32_t>(m.size()), ip, port);
  }
}

void ChannelManager::RegisterCache() {
  MutexLock lock(&mu_);
  RegisterCacheLocked();
}

void ChannelManager::RegisterCacheLocked() {
  const uint32_t now = Now();
  if ((flags_ & kMasterRangeKnown) == 0 || (flags_ & kDataFlowing) == 0) return;
  if (now - cache_registered_at_ <= ctx_->tuning().cache_register_interval_s) return;
  const uint32_t master_set_at = nodes_.MasterSetAt();
  if (master_set_at == 0 || last_data_at_ <= master_set_at) return;
  uint32_t first = 0, last = 0;
  const bool ok = GetOwnRangeLocked(&first, &last);
  cache_type_ = ok && last - first >= ctx_->tuning().cache_type2_packets ? 2 : 1;
  if (registered_changed_at_ == 0 || vod_ || last != registered_last_) {
    registered_changed_at_ = now;
    registered_first_ = first;
    registered_last_ = last;
  } else if (now - registered_changed_at_ > ctx_->tuning().no_progress_s) {
    cache_type_ = 1;
  }
  cache_registered_at_ = now;
  PeerTransportApi* transport = Transport();
  if (transport == nullptr) return;
  const NodeRange m = nodes_.MasterRange();
  ctx_->PrintfBoth("Register Channel Cache:%d-%d,Type:%d,Range:%d-%d", static_cast<int>(first), static_cast<int>(last),
      static_cast<int>(cache_type_), static_cast<int>(m.first), static_cast<int>(m.last));
  (void)transport->SendRegisterChannelCache(ctx_->CurrentChannelId(), cache_type_, first, last);
}

}  // namespace miravo
