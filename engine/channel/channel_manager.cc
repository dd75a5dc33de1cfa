// Channel selection, the tick, node ranges, packet requests, and the wiring of the node
// table and the request window.
#include "engine/channel/channel_manager.h"

#include <algorithm>

#include "engine/api/engine_ids.h"
#include "engine/log/engine_log.h"
#include "platform/net/zq_net.h"

namespace miravo {
namespace {

constexpr uint32_t kOpen = 0xFFFFFFFFu;
// Range replies carry their first and last in the first two values.
constexpr size_t kRangeValues = 2;
constexpr uint8_t kRetOk = 0;
constexpr uint8_t kRetOtherChannel = 2;
constexpr uint8_t kRetNoRange = 5;

}  // namespace

ChannelManager::ChannelManager(EngineContext* ctx, PacketFileIo* io, std::string temp_folder)
    : ctx_(ctx),
      description_(ctx),
      traffic_(ctx),
      packets_(io, std::move(temp_folder)),
      server_(ctx, &packets_, &traffic_),
      nodes_(ctx, &traffic_, &cache_ranges_),
      window_(ctx, &traffic_, &packets_) {
  if (!packets_.Open()) {
    ctx_->Printf("Open Packet Store Failed");
  }
}

ChannelManager::~ChannelManager() {
  // Off the bus first, so the receive and clock threads stop finding a manager whose
  // store is closing.
  Detach();
  packets_.Close();
}

bool ChannelManager::QueryIf(const InterfaceId* id, void** out) {
  if (id == nullptr || out == nullptr || *id != kChannelManagerId) return false;
  *out = static_cast<ChannelManagerApi*>(this);
  return true;
}

bool ChannelManager::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kChannelManagerId;
  *count = 1;
  return true;
}

PeerTransportApi* ChannelManager::Transport() const {
  PeerTransportApi* t = nullptr;
  return Query(kPeerTransportId, &t) ? t : nullptr;
}

NodeLinkManagerApi* ChannelManager::NodeLinks() const {
  NodeLinkManagerApi* n = nullptr;
  return Query(kNodeLinkManagerId, &n) ? n : nullptr;
}

void ChannelManager::ResetChannelState() {
  description_.Clear();
  cursor_.Clear();
  flags_ = 0;
  info_requested_ = sdp_requested_ = tag_head_requested_ = SentAt{};
  registered_first_ = registered_last_ = registered_changed_at_ = cache_registered_at_ = 0;
  cache_type_ = 0;
  node_query_ = SentAt{};
  node_spread_ = 0;
  last_data_at_ = 0;
  nodes_.Clear();
  followers_.Clear();
  cache_ranges_.Clear();
  traffic_.Reset();
  window_.Clear();
  packets_.Clear();
}

// ---- wiring ----

ChannelView ChannelManager::View() {
  const ChannelFacts f = description_.Facts();
  ChannelView v;
  v.transport = Transport();
  v.links = NodeLinks();
  v.channel = ctx_->CurrentChannelId();
  v.query_position = QueryPosition();
  v.vod = f.vod;
  v.packnum = f.packnum;
  v.recently_req = window_.RecentlyReq();
  v.recently_req_complete = packets_.IsComplete(v.recently_req);
  v.cont_flow = ContFlow();
  uint32_t own_first = 0;
  if (!GetOwnRange(&own_first, &v.own_last)) v.own_last = 0;
  return v;
}

RequestServices ChannelManager::Services(const Id16& master) {
  RequestServices s;
  s.transport = Transport();
  s.links = NodeLinks();
  s.channel = ctx_->CurrentChannelId();
  s.master = master;
  s.alternatives = nodes_.FreshRanges();
  s.vod = description_.Modes().vod;
  s.cont_flow = ContFlow();
  return s;
}

void ChannelManager::Apply(const NodeEvents& events) {
  for (const NodeEvent& e : events) {
    // A replaced master's requests wait for the walk to hand them on after the answer
    // time; those of a node without the channel move at once.
    window_.Retarget(e.node, e.kind == NodeEvent::Kind::kMasterReplaced ? PacketRequestStatus::kNoCache
                                                                         : PacketRequestStatus::kNoChannel);
  }
}

// ---- selection and the tick ----

void ChannelManager::SelectChannel(const Id16& channel) {
  MutexLock lock(&mu_);
  const Id16 old = ctx_->CurrentChannelId();
  PeerTransportApi* transport = Transport();
  if (!old.IsNull() && ctx_->HasStatus(kStatusOnline) && transport != nullptr) {
    ctx_->Printf("UnRegister Channel:%s", old.ToString().c_str());
    (void)transport->SendRegisterChannelCache(old, 0, 0, 0);
  }
  ctx_->PrintfBoth("Select Channel:%s", channel.ToString().c_str());
  ctx_->SetCurrentChannelId(Id16::Null());
  ResetChannelState();
  LogCacheRanges();  // every packet went: the purge of a selection
  ctx_->SetCurrentChannelId(channel);
  if (channel.IsNull()) return;
  flags_ = kInfoPending;
  if (transport != nullptr) {
    (void)transport->SendReadChannelInfo(channel);
    info_requested_ = SentNow();
    ctx_->Printf("Read Channel Info");
  }
}

void ChannelManager::OnTick(uint32_t tick) {
  if (ctx_->CurrentChannelId().IsNull()) return;
  Timers();
  SelectMaster();
  if (tick % 2 == 0) RequestPackets();
  const bool range_known = (Flags() & kMasterRangeKnown) != 0;
  if (tick % 200 == 0 && range_known) {
    const NodeRange m = nodes_.MasterRange();
    ctx_->PrintfBoth("Range:%d-%d", static_cast<int>(m.first), static_cast<int>(m.last));
    traffic_.Report();
  }
  if (tick % 400 == 0 && range_known) PurgeDirty(1);
}

void ChannelManager::SelectMaster() {
  MutexLock lock(&mu_);
  NodeEvents events;
  nodes_.SelectMaster(View(), &events);
  Apply(events);
}

// ---- node ranges ----

// The packet position put into range and node queries: past the highest outstanding
// request (and past its cached run), else the highest requested id.
uint32_t ChannelManager::QueryPosition() {
  const bool vod = description_.Modes().vod;
  uint32_t p = window_.HighestId();
  if (vod) p = std::max(p, cursor_.Get().request_start);
  if (p != 0) {
    const PacketRange r = cache_ranges_.Find(p);
    if (r.state == RangeState::kInOk) p = r.last + 1;
  }
  if (p == 0) {
    p = window_.RecentlyReq();
    if (p == 0) p = vod ? 1 : 0;
  }
  return p;
}

void ChannelManager::QueryNodeRange(const Id16& id) { nodes_.QueryNodeRange(id, View()); }

void ChannelManager::OnDataRange(const Id16& channel, uint8_t ret, std::vector<uint32_t> values, uint32_t ip,
                                 uint16_t port, uint8_t from_server) {
  if (channel != ctx_->CurrentChannelId() && !channel.IsNull()) return;
  // A ret-0 reply without a first and last, or with its first above its last, says
  // nothing usable.
  if (ret == kRetOk && (values.size() < kRangeValues || values[0] > values[1])) return;
  MutexLock lock(&mu_);
  NodeEvents events;
  bool master_range_known = false;
  const uint32_t first = ret == kRetOk ? values[0] : 0;
  const uint32_t last = ret == kRetOk ? values[1] : 0;
  if (!nodes_.OnRangeReply(ret, first, last, ip, port, from_server, View(), &events, &master_range_known)) return;
  Apply(events);
  if (master_range_known) flags_ |= kMasterRangeKnown;
}

void ChannelManager::OnQueryDataRange(const Id16& channel, uint32_t ip, uint16_t port, uint8_t /*from_server*/) {
  PeerTransportApi* transport = Transport();
  if (transport == nullptr) return;
  if (channel != ctx_->CurrentChannelId()) {
    (void)transport->SendDataRange(channel, kRetOtherChannel, 0, {}, ip, port);
    return;
  }
  uint32_t first = 0, last = 0;
  // No range for another node once this one feeds as many as it may, or stands so far down
  // a chain that a new follower would lag too far behind the source: it finds another
  // master (the followers it has keep the range).
  const uint32_t lag_limit = ctx_->tuning().follower_lag_limit_ms;
  const bool too_far = lag_limit != 0 && nodes_.MasterTrailsSourceMs(View()) > lag_limit;
  const uint32_t now_ms = ctx_->TickMs();
  const char* refused = nullptr;  // why the query gets no range (logged; the reply says only "no range")
  if (!GetOwnRange(&first, &last)) {
    refused = "no range yet";
  } else if (too_far ? !followers_.Counted(ip, port, now_ms)
                     : !followers_.Admit(ip, port, ctx_->tuning().max_followers, now_ms)) {
    refused = too_far ? "lag limit" : "followers full";
  }
  if (refused == nullptr) {
    (void)transport->SendDataRange(channel, kRetOk, 2, {first, last}, ip, port);
    return;
  }
  ctx_->PeerLog(ip, "Refuse Query Range %s:%d,Reason:%s", ZqUL2A(ip).c_str(), static_cast<int>(port), refused);
  (void)transport->SendDataRange(channel, kRetNoRange, 0, {}, ip, port);
}

// The range this node offers: on demand the longest cached run; live the cached run that
// holds the master's first packet, reaching below it by at most one ninth of the part
// above it.
bool ChannelManager::GetOwnRange(uint32_t* first, uint32_t* last) {
  *first = 0;
  *last = 0;
  if (description_.Modes().vod) return cache_ranges_.LongestRange(first, last, RangeState::kInOk);
  const NodeRange m = nodes_.MasterRange();
  if (m.node.IsNull()) return false;
  const PacketRange r = cache_ranges_.Find(m.first);
  if (r.state != RangeState::kInOk) return false;
  *first = r.first;
  *last = r.last;
  const uint32_t share = ctx_->tuning().span_share_percent;
  const auto back = static_cast<uint32_t>(uint64_t{r.last - m.first} * share / (100 - share));
  if (r.first + back < m.first) *first = m.first - back;
  return true;
}

NodeRange ChannelManager::GetMasterRange() { return nodes_.MasterRange(); }

bool ChannelManager::IsCachedThrough(uint32_t id, uint32_t up_to) {
  const PacketRange r = cache_ranges_.Find(id);
  if (r.state != RangeState::kInOk) return false;
  return up_to == kOpen || r.last >= up_to;
}

bool ChannelManager::NodesCovering(uint32_t a, uint32_t b, std::vector<Id16>* out) {
  nodes_.NodesCovering(a, b, out);
  return true;
}

// The first packet id worth requesting: past the highest outstanding request (live: past
// the stream header), inside the master's range, past the cached run it falls in.
uint32_t ChannelManager::NextRequestStart() {
  const ChannelFacts f = description_.Facts();
  uint32_t s = window_.HighestId();
  if (f.vod) {
    s = std::max(s, cursor_.Get().request_start);
  } else if (s <= f.header_packet) {
    s = f.header_packet + 1;
  }
  const NodeRange m = nodes_.MasterRange();
  if (!m.node.IsNull()) s = std::min(std::max(s, m.first), m.last);
  const PacketRange r = cache_ranges_.Find(s);
  const uint32_t t = r.state == RangeState::kInOk ? r.last + 1 : s;
  if (m.node.IsNull()) return t;
  return std::min(std::max(t, m.first), m.last);
}

// ---- masters ----

Id16 ChannelManager::ChooseMaster() { return nodes_.ChooseMaster(View()); }

void ChannelManager::SetMasterNode(const Id16& id) {
  MutexLock lock(&mu_);
  NodeEvents events;
  nodes_.SetMasterNode(id, &events);
  Apply(events);
}

void ChannelManager::AddServerBackupNode() { nodes_.AddServerBackupNode(View()); }

uint32_t ChannelManager::CountUsableNodes() { return nodes_.CountUsableNodes(NodeLinks()); }

// Packets per second the channel needs: on demand from its byte rate and packet size
// (10..200), live also from its frame rate and the packets seen (10..150).
uint32_t ChannelManager::ContFlow() {
  const ChannelFacts f = description_.Facts();
  if (f.vod) {
    if (f.avg_pack_size == 0 || f.byte_rate == 0) return 100;
    const uint32_t n = f.byte_rate / f.avg_pack_size + 1;
    return n <= 10 ? 10 : (n >= 200 ? 200 : n);
  }
  uint32_t n = 0;
  if (f.byte_rate != 0) {
    uint32_t d = std::min(f.avg_pack_size, traffic_.ReceiveAverageSize());
    if (d == 0) d = 1024;
    n = f.byte_rate / d + 1;
  }
  const double v = std::max(static_cast<double>(n), f.fps + 1.0);
  if (v <= 10.0) return 10;
  if (v >= 150.0) return 150;
  return static_cast<uint32_t>(v);
}

// ---- packet requests ----

void ChannelManager::RequestPackets() {
  MutexLock lock(&mu_);
  if ((flags_ & kMasterRangeKnown) == 0) return;
  const NodeRange m = nodes_.MasterRange();
  if (m.node.IsNull()) return;
  const ChannelFacts f = description_.Facts();
  const PlayCursor::Position at = cursor_.Get();
  uint32_t low = 0, high = 0;
  // Live: up to the master's last, or past it when a hole holds the master back and
  // another node reaches further.
  uint32_t master_ahead = 0;
  const uint32_t ceiling = f.vod ? m.last : std::max(m.last, nodes_.RequestCeiling(View(), &master_ahead));
  if (!f.vod) {
    const auto back = static_cast<uint32_t>(uint64_t{m.last - m.first} * ctx_->tuning().span_share_percent / 100);
    low = m.first > back ? m.first - back : 1;
    low = std::max(low, at.play);
    // Ids asked past what the master now shows (a hole bypass, or a new master behind the
    // old one) are not too old: they wait, as nothing would ask for them again.
    high = std::max(ceiling, window_.RecentlyReq()) + 1;
  } else {
    low = at.drag_first;
    high = (at.drag_last == 0 || at.drag_last == kOpen) ? kOpen : at.drag_last;
  }
  // On demand the packets the player needs next go to the master before anything else.
  if (f.vod && ctx_->tuning().vod_next_packets_first != 0) {
    (void)window_.AskNextFirst(NextNeeded(std::min(m.last, high)), Services(m.node));
  }
  RequestCycle c;
  ReRequestPackets(low, high, &c.waiting, &c.re_requested);
  c.master_first = m.first;
  c.master_last = ceiling;
  c.vod = f.vod;
  c.slow_protocol = f.vod && f.Is("http", "std");
  c.cont_flow = ContFlow();
  c.next_start = NextRequestStart();
  uint32_t start = 0, end = 0;
  if (window_.PlanCycle(c, &start, &end)) IssueCycle(m, master_ahead, start, end);
}

// The ids start..end of a cycle: up to the master's last from the nodes that cover them;
// past it, a stuck master itself up to `master_ahead`, then only the nodes that reported
// those packets (none left fresh: the ids wait for the next cycle).
void ChannelManager::IssueCycle(const NodeRange& m, uint32_t master_ahead, uint32_t start, uint32_t end) {
  const RequestServices services = Services(m.node);
  std::vector<Id16> candidates;
  if (start <= m.last) {
    nodes_.NodesCovering(start, std::min(end, m.last), &candidates);
    window_.Issue(start, std::min(end, m.last), candidates, services);
  }
  if (end <= m.last) return;
  uint32_t past = std::max(start, m.last + 1);
  if (past <= master_ahead) {
    window_.Issue(past, std::min(end, master_ahead), {m.node}, services);
    past = std::min(end, master_ahead) + 1;
    if (past > end) return;
  }
  candidates.clear();
  nodes_.NodesCovering(past, end, &candidates, /*master_fallback=*/false);
  window_.Issue(past, end, candidates, services);
}

void ChannelManager::ReRequestPackets(uint32_t low, uint32_t high, uint32_t* waiting, uint32_t* re_requested) {
  const NodeRange m = nodes_.MasterRange();
  if (m.node.IsNull()) return;
  std::vector<Id16> range_queries;
  window_.ReRequest(low, high, Services(m.node), waiting, re_requested, &range_queries);
  if (range_queries.empty()) return;
  const ChannelView v = View();
  for (const Id16& id : range_queries) nodes_.QueryNodeRange(id, v);
}

bool ChannelManager::CheckRequestWindow() {
  MutexLock lock(&mu_);  // no request cycle or reception is half done
  return window_.CheckInvariant();
}

// ---- inspection ----

uint32_t ChannelManager::Flags() {
  MutexLock lock(&mu_);
  return flags_;
}
Id16 ChannelManager::Master() { return nodes_.Master(); }
uint32_t ChannelManager::MasterSetAt() { return nodes_.MasterSetAt(); }
uint32_t ChannelManager::HeaderPacket() { return description_.Facts().header_packet; }
double ChannelManager::Fps() { return description_.Facts().fps; }
uint32_t ChannelManager::AvgPackSize() { return description_.Facts().avg_pack_size; }
uint32_t ChannelManager::NodeSpread() {
  MutexLock lock(&mu_);
  return node_spread_;
}
uint32_t ChannelManager::CacheType() {
  MutexLock lock(&mu_);
  return cache_type_;
}
bool ChannelManager::ServerBackupAdded() { return nodes_.ServerBackupAdded(); }
std::vector<ChannelNode> ChannelManager::Nodes() { return nodes_.Nodes(); }
std::vector<NodeRange> ChannelManager::Ranges() { return nodes_.Ranges(); }
std::map<uint32_t, PacketRequest> ChannelManager::Requests() { return window_.Requests(); }
uint32_t ChannelManager::ReRequestTimeoutMs(const Id16& node) { return window_.ReRequestTimeoutMs(node); }
NodeRoundTrip ChannelManager::RoundTrip(const Id16& node) { return window_.RoundTrip(node); }
size_t ChannelManager::PacketCount() { return packets_.Count(); }

bool ChannelManager::CheckInvariant() {
  MutexLock lock(&mu_);  // no operation that changes several parts is half done
  return nodes_.CheckInvariant() && packets_.CheckInvariant() && window_.CheckInvariant() &&
         cache_ranges_.CheckInvariant();
}

}  // namespace miravo
