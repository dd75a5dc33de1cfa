// Node and range tables, range queries and the range helpers.
#include <algorithm>

#include "engine/channel/channel_manager.h"
#include "engine/log/engine_log.h"
#include "platform/net/zq_net.h"

namespace miravo {

namespace {
// Range replies carry their first and last in the first two values.
constexpr size_t kRangeValues = 2;
constexpr uint8_t kRetOk = 0;
constexpr uint8_t kRetOtherChannel = 2;
constexpr uint8_t kRetNoRange = 5;
}  // namespace

uint32_t ChannelManager::QueryPosition() {
  MutexLock lock(&mu_);
  return QueryPositionLocked();
}

// Starts from the highest requested packet, or from vod_start_ on demand if that is higher, and
// steps over what is already cached: request 300 inside a cached run 280-350 gives 351. If that
// yields 0, recently_req_ serves, and failing that 1 on demand or 0 live.
uint32_t ChannelManager::QueryPositionLocked() {
  uint32_t p = requests_.empty() ? 0 : requests_.rbegin()->first;
  if (vod_) p = std::max(p, vod_start_);
  if (p != 0) {
    const PacketRange r = cache_ranges_.Find(p);
    if (r.state == RangeState::kInOk) p = r.last + 1;
  }
  if (p == 0) {
    p = recently_req_;
    if (p == 0) p = vod_ ? 1 : 0;
  }
  return p;
}

void ChannelManager::QueryDataRange(ChannelNode* node) {
  MutexLock lock(&mu_);
  QueryDataRangeLocked(node);
}

void ChannelManager::QueryDataRangeLocked(ChannelNode* node) {
  if (node == nullptr) return;
  const uint32_t now = Now();
  // A new cycle needs the last one answered and first_range_query_delay_s gone by. Without an
  // answer the flag stays set and cycle_start stands still, which SelectMasterLocked reads as
  // silence; meanwhile queries are repeated at the pace of resend_interval_s.
  if ((node->flags & kQueryOutstanding) == 0 &&
      (node->cycle_start == 0 || now - node->cycle_start > ctx_->tuning().first_range_query_delay_s)) {
    node->flags |= kQueryOutstanding;
    node->cycle_start = now;
  } else if (now - node->last_query <= ctx_->tuning().resend_interval_s) {
    return;
  }
  node->last_query = now;
  PeerTransportApi* transport = Transport();
  NodeLinkManagerApi* links = NodeLinks();
  if (transport == nullptr || links == nullptr) return;
  uint32_t ip = 0;
  uint16_t port = 0;
  links->GetNodeAddress(node->id, &ip, &port);
  // FindNodeByAddressLocked matches replies to nodes by this address, so it must be the one the
  // query is sent to.
  node->ip = ip;
  node->port = port;
  const Id16 channel = ctx_->CurrentChannelId();
  // The query goes out twice, so losing one datagram does not cost a whole resend interval.
  for (int i = 0; i < 2; ++i) (void)transport->SendQueryDataRange(channel, QueryPositionLocked(), ip, port);
  if (now % 3 == 1) Log("Query Data Range:%s:%d", ZqUL2A(ip).c_str(), static_cast<int>(port));
}

void ChannelManager::QueryNodeRange(const Id16& id) {
  MutexLock lock(&mu_);
  QueryNodeRangeLocked(id);
}

void ChannelManager::QueryNodeRangeLocked(const Id16& id) {
  QueryDataRangeLocked(FindNodeByIdLocked(id));
}

void ChannelManager::OnDataRange(const Id16& channel, uint8_t ret, std::vector<uint32_t> values, uint32_t ip,
                                 uint16_t port, uint8_t from_server) {
  if (channel != ctx_->CurrentChannelId() && !channel.IsNull()) return;
  // A ret-0 reply without a first and last, or with its first above its last, says
  // nothing usable.
  if (ret == kRetOk && (values.size() < kRangeValues || values[0] > values[1])) return;
  MutexLock lock(&mu_);
  ChannelNode* node = FindNodeByAddressLocked(ip, port, from_server);
  if (node == nullptr) return;
  const uint32_t now = Now();
  const Id16 id = node->id;
  // A refusal counts as an answer too: it ends the outstanding query and lets a new cycle start.
  node->flags &= ~kQueryOutstanding;
  node->last_reply = now;
  if (ret == kRetOk) {
    traffic_.SetNodeEndpoint(id, ip, port, node->link_kind);
    node->state = ChannelNodeState::kRangeKnown;
    NodeRange r{values[0], values[1], now, id};
    // This copy is taken before the table is updated, so that the check further down can compare
    // the master's former last packet with the new one.
    const NodeRange m = GetMasterRangeLocked();
    // Past purge_from_packet_id, a live node's range is stored without its front part: with
    // span_share_percent at 10, a reported 1000-2000 becomes 1100-2000. GetOwnRangeLocked does the
    // reverse for the range this engine offers.
    if (!vod_ && r.first > ctx_->tuning().purge_from_packet_id) {
      // 64-bit: a span above 429 million ids would wrap the product.
      r.first += static_cast<uint32_t>(uint64_t{r.last - r.first} * ctx_->tuning().span_share_percent / 100);
    }
    auto it = ranges_.find(id);
    if (it == ranges_.end()) {
      ranges_.emplace(id, r);
      node->advanced_at = now;
    } else {
      it->second.reported_at = now;
      // Only a growing last packet renews this time. A master that keeps answering with the same
      // end therefore still ages towards the "not advancing" rule in SelectMasterLocked.
      if (r.last > it->second.last) node->advanced_at = now;
      it->second.first = r.first;
      it->second.last = r.last;
    }
    // A master whose range now ends earlier than before, say at 850 after 900, is replaced. The
    // server is exempt, being the fallback itself.
    if (m.node == id && master_ != ctx_->TempServerId() && m.last > r.last) {
      Log("Select New Master Of Range Chaned");
      FallBackToServer(true);
    }
    if (master_.IsNull()) {
      Log("Select New Master Of Null To Init");
      SetMasterNodeLocked(id);
    }
    if (now % 2 == 0) {
      ctx_->PeerLog(ip, "Range,Node:%s:%d,Server:%d,Master:%d,Range:%d-%d,RecentltyReq:%d", ZqUL2A(ip).c_str(),
          static_cast<int>(port), id == ctx_->TempServerId() ? 1 : 0, id == master_ ? 1 : 0,
          static_cast<int>(r.first), static_cast<int>(r.last), static_cast<int>(recently_req_));
    }
    if (id == master_) flags_ |= kMasterRangeKnown;
    return;
  }
  // This must be read before DropNodeRangeLocked, which clears master_ when the dropped node is
  // the master.
  const bool was_master = id == master_;
  DropNodeRangeLocked(id);
  node = FindNodeByIdLocked(id);
  if (node != nullptr) node->state = ret == kRetOtherChannel ? ChannelNodeState::kNoRange : ChannelNodeState::kRangeError;
  if (was_master) {
    Log("Select New Master Of Query Range Ret Error");
    FallBackToServer(true);
  }
}

void ChannelManager::OnQueryDataRange(const Id16& channel, uint32_t ip, uint16_t port, uint8_t /*from_server*/) {
  if (channel != ctx_->CurrentChannelId()) {
    PeerTransportApi* transport = Transport();
    if (transport != nullptr) (void)transport->SendDataRange(channel, kRetOtherChannel, 0, {}, ip, port);
    return;
  }
  MutexLock lock(&mu_);
  PeerTransportApi* transport = Transport();
  if (transport == nullptr) return;
  uint32_t first = 0, last = 0;
  if (GetOwnRangeLocked(&first, &last)) {
    (void)transport->SendDataRange(channel, kRetOk, 2, {first, last}, ip, port);
  } else {
    (void)transport->SendDataRange(channel, kRetNoRange, 0, {}, ip, port);
  }
}

bool ChannelManager::GetOwnRange(uint32_t* first, uint32_t* last) {
  MutexLock lock(&mu_);
  return GetOwnRangeLocked(first, last);
}

// On demand this is the longest complete run in the cache. Live, it is the complete run around the
// start of the master's range, so without a master range there is nothing to offer.
bool ChannelManager::GetOwnRangeLocked(uint32_t* first, uint32_t* last) {
  *first = 0;
  *last = 0;
  if (vod_) return cache_ranges_.LongestRange(first, last, RangeState::kInOk);
  const NodeRange m = GetMasterRangeLocked();
  if (m.node.IsNull()) return false;
  const PacketRange r = cache_ranges_.Find(m.first);
  if (r.state != RangeState::kInOk) return false;
  *first = r.first;
  *last = r.last;
  const uint32_t share = ctx_->tuning().span_share_percent;
  // Undoes the trimming of OnDataRange: with a share of 10, a stored start of 1100 and a run
  // ending at 2000, back is 900 * 10 / 90 = 100 and the offer starts at 1000. The share must stay
  // below 100 for the divisor to hold.
  const auto back = static_cast<uint32_t>(uint64_t{r.last - m.first} * share / (100 - share));
  // The start moves back only within the cached run; if the run begins later than that, its own
  // first packet stands.
  if (r.first + back < m.first) *first = m.first - back;
  return true;
}

NodeRange ChannelManager::GetMasterRange() {
  MutexLock lock(&mu_);
  return GetMasterRangeLocked();
}

NodeRange ChannelManager::GetMasterRangeLocked() {
  if (master_.IsNull()) return NodeRange{};
  auto it = ranges_.find(master_);
  return it == ranges_.end() ? NodeRange{} : it->second;
}

bool ChannelManager::IsCachedThrough(uint32_t id, uint32_t up_to) {
  MutexLock lock(&mu_);
  return IsCachedThroughLocked(id, up_to);
}

bool ChannelManager::IsCachedThroughLocked(uint32_t id, uint32_t up_to) {
  const PacketRange r = cache_ranges_.Find(id);
  if (r.state != RangeState::kInOk) return false;
  return up_to == 0xFFFFFFFFu || r.last >= up_to;
}

bool ChannelManager::CanFetchRange(uint32_t a, uint32_t b) {
  MutexLock lock(&mu_);
  return CanFetchRangeLocked(a, b);
}

bool ChannelManager::CanFetchRangeLocked(uint32_t a, uint32_t b) {
  const NodeRange m = GetMasterRangeLocked();
  if (m.node.IsNull()) return false;
  // Packets outside the master's range must already be cached. For 90-250 against a master holding
  // 100-200, the cache has to reach from 90 through 100 and from 200 through 250.
  if (a < m.first && !IsCachedThroughLocked(a, m.first)) return false;
  if (a > m.last) return false;
  if (b == 0xFFFFFFFFu || b <= m.last) return true;
  return IsCachedThroughLocked(m.last, b);
}

bool ChannelManager::NodesForRange(uint32_t a, uint32_t b, std::vector<Id16>* out) {
  MutexLock lock(&mu_);
  return NodesForRangeLocked(a, b, out);
}

bool ChannelManager::NodesForRangeLocked(uint32_t a, uint32_t b, std::vector<Id16>* out) {
  for (const auto& [id, r] : ranges_) {
    if (id == master_) continue;
    if (a < r.first && !IsCachedThroughLocked(a, r.first)) continue;
    if (a > r.last) continue;
    if (b > r.last && b != 0xFFFFFFFFu && !IsCachedThroughLocked(r.last, b)) continue;
    out->push_back(id);
  }
  const Id16 best = traffic_.BestNode(*out);
  // The best node goes to the front and also keeps its old place, so the list can name it twice.
  if (!best.IsNull()) out->insert(out->begin(), best);
  return !out->empty();
}

bool ChannelManager::NodesCovering(uint32_t a, uint32_t b, std::vector<Id16>* out) {
  MutexLock lock(&mu_);
  return NodesCoveringLocked(a, b, out);
}

bool ChannelManager::NodesCoveringLocked(uint32_t a, uint32_t b, std::vector<Id16>* out) {
  const uint32_t now = Now();
  std::vector<Id16> collected;
  for (const auto& [id, r] : ranges_) {
    if (r.first <= a && r.last >= b && now - r.reported_at < ctx_->tuning().range_fresh_s) collected.push_back(id);
  }
  traffic_.WeightedNodeList(collected, out);
  // The master serves as a last resort even if its range does not cover the request. With no
  // master either, the list stays empty and the result is still true, so callers must look at the
  // list.
  if (out->empty() && !master_.IsNull()) out->push_back(master_);
  return true;
}

uint32_t ChannelManager::NextRequestStart() {
  MutexLock lock(&mu_);
  return NextRequestStartLocked();
}

uint32_t ChannelManager::NextRequestStartLocked() {
  uint32_t s = requests_.empty() ? 0 : requests_.rbegin()->first;
  if (vod_) {
    s = std::max(s, vod_start_);
  } else if (s <= header_packet_) {
    s = header_packet_ + 1;
  }
  const NodeRange m = GetMasterRangeLocked();
  // The start is held inside the master's range before the cache lookup and again after it,
  // because skipping a cached run can overshoot. With a master at 100-200 and start 150, a run
  // 140-160 gives 161, while a run 140-230 gives 200.
  if (!m.node.IsNull()) s = std::min(std::max(s, m.first), m.last);
  const PacketRange r = cache_ranges_.Find(s);
  const uint32_t t = r.state == RangeState::kInOk ? r.last + 1 : s;
  if (m.node.IsNull()) return t;
  return std::min(std::max(t, m.first), m.last);
}

void ChannelManager::DropNodeRange(const Id16& id) {
  MutexLock lock(&mu_);
  DropNodeRangeLocked(id);
}

void ChannelManager::DropNodeRangeLocked(const Id16& id) {
  // The master is cleared directly, not through SetMasterNodeLocked, so the requests get
  // kNoChannel below instead of kNoCache. Choosing a successor is left to the caller.
  if (id == master_) master_ = Id16::Null();
  ranges_.erase(id);
  ChannelNode* node = FindNodeByIdLocked(id);
  if (node != nullptr) node->state = ChannelNodeState::kNoRange;
  for (auto& [packet, request] : requests_) {
    if (request.node == id) request.status = PacketRequestStatus::kNoChannel;
  }
}

ChannelNode* ChannelManager::FindNodeById(const Id16& id) {
  MutexLock lock(&mu_);
  return FindNodeByIdLocked(id);
}

// The pointer leads into the node table, so it must not be used after the entry is erased.
ChannelNode* ChannelManager::FindNodeByIdLocked(const Id16& id) {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

ChannelNode* ChannelManager::FindNodeByAddress(uint32_t ip, uint16_t port, uint8_t from_server) {
  MutexLock lock(&mu_);
  return FindNodeByAddressLocked(ip, port, from_server);
}

ChannelNode* ChannelManager::FindNodeByAddressLocked(uint32_t ip, uint16_t port, uint8_t from_server) {
  if (from_server != 0) return FindNodeByIdLocked(ctx_->TempServerId());
  for (auto& [id, node] : nodes_) {
    if (node.ip == ip && node.port == port) return &node;
  }
  return nullptr;
}

}  // namespace miravo
