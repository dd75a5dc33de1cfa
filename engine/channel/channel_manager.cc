// Channel selection, node lists, the tick, and the wiring of the node table and the request
// window.
#include "engine/channel/channel_manager.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "engine/api/engine_ids.h"
#include "engine/log/engine_log.h"

namespace miravo {
namespace {

constexpr uint32_t kTagHeadInitial = 1024;  // bytes
// Range replies carry their first and last in the first two values.
constexpr size_t kRangeValues = 2;
constexpr uint8_t kRetOk = 0;
constexpr uint8_t kRetOtherChannel = 2;
constexpr uint8_t kRetNoRange = 5;

// The "id" attribute of the first "addrs" element of an address record; false when the
// text has no such element.
bool ReadRecordId(XmlElement* doc, const std::string& text, Id16* id) {
  doc->ParseInto(text);
  XmlElement* addrs = doc->ChildByName("addrs");
  if (!addrs->IsValid()) return false;
  *id = Id16::FromString(addrs->Attribute("id").ValueOrEmpty());
  return true;
}

}  // namespace

ChannelManager::ChannelManager(EngineContext* ctx, PacketFileIo* io, std::string temp_folder)
    : ctx_(ctx),
      channel_info_(XmlElement::NewRoot()),
      traffic_(ctx),
      packets_(io, std::move(temp_folder)),
      nodes_(ctx, &traffic_, &cache_ranges_),
      window_(ctx, &traffic_, &packets_) {
  if (!tag_head_.Reserve(kTagHeadInitial)) {
    // An empty buffer grows when the first tag head arrives.
  }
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
  channel_info_->Clear();
  sdp_.clear();
  info_requested_at_ = 0;
  fps_ = 0.0;
  byte_rate_ = 0;
  vod_ = not_http_vod_ = vod_copy_ = false;
  sdp_requested_at_ = 0;
  tag_head_requested_at_ = 0;
  vod_first_ = vod_last_ = vod_start_ = 0;
  header_packet_ = 0;
  play_position_ = 0;
  registered_first_ = registered_last_ = registered_changed_at_ = cache_registered_at_ = 0;
  cache_type_ = 0;
  nodes_.Clear();
  node_query_at_ = 0;
  node_spread_ = 0;
  cache_ranges_.Clear();
  traffic_.Reset();
  window_.Clear();
  last_data_at_ = 0;
  packets_.Clear();
  flags_ = 0;
}

// ---- wiring ----

ChannelView ChannelManager::ViewLocked() {
  ChannelView v;
  v.transport = Transport();
  v.links = NodeLinks();
  v.channel = ctx_->CurrentChannelId();
  v.query_position = QueryPositionLocked();
  v.vod = vod_;
  v.packnum = channel_info_->ChildByName("channel")->Attribute("packnum").AsUnsigned();
  v.recently_req = window_.RecentlyReq();
  v.recently_req_complete = IsPacketComplete(v.recently_req);
  v.cont_flow = ContFlowLocked();
  return v;
}

RequestServices ChannelManager::ServicesLocked(const Id16& master) {
  RequestServices s;
  s.transport = Transport();
  s.links = NodeLinks();
  s.channel = ctx_->CurrentChannelId();
  s.master = master;
  s.alternatives = nodes_.FreshRanges();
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
  PurgeDirtyLocked(0);
  ResetChannelState();
  ctx_->SetCurrentChannelId(channel);
  if (channel.IsNull()) return;
  flags_ = kInfoPending;
  if (transport != nullptr) {
    (void)transport->SendReadChannelInfo(channel);
    info_requested_at_ = Now();
    ctx_->Printf("Read Channel Info");
  }
}

void ChannelManager::OnChannelNodes(uint32_t /*value*/, uint16_t flag, std::vector<std::string> records) {
  MutexLock lock(&mu_);
  if ((flags_ & kNodesPending) == 0) return;
  flags_ &= ~kNodesPending;
  std::unique_ptr<XmlElement> doc = XmlElement::NewRoot();
  const Id16 local = ctx_->LocalNodeId();
  std::vector<std::string> kept;
  for (std::string& text : records) {
    Id16 id;
    if (!ReadRecordId(doc.get(), text, &id) || id == local) continue;
    kept.push_back(std::move(text));
  }
  ctx_->Printf("Recv Channel Nodes:%d", static_cast<int>(kept.size()));
  for (const std::string& text : kept) ctx_->Printf("Channel Nodes:%s", text.c_str());
  TakeNodeListLocked(flag, kept);
}

void ChannelManager::TakeNodeList(uint16_t flag, const std::vector<std::string>& list) {
  MutexLock lock(&mu_);
  TakeNodeListLocked(flag, list);
}

void ChannelManager::TakeNodeListLocked(uint16_t flag, const std::vector<std::string>& list) {
  if (list.empty()) {
    if (flag == 0 || nodes_.CountUsableNodes(NodeLinks()) == 0) nodes_.AddServerBackupNode(ViewLocked());
    return;
  }
  nodes_.NodeListTaken(Now());
  AddNodesLocked(list);
}

void ChannelManager::AddNodes(const std::vector<std::string>& list) {
  MutexLock lock(&mu_);
  AddNodesLocked(list);
}

void ChannelManager::AddNodesLocked(const std::vector<std::string>& list) {
  std::unique_ptr<XmlElement> doc = XmlElement::NewRoot();
  const Id16 local = ctx_->LocalNodeId();
  const uint32_t now = Now();
  for (const std::string& text : list) {
    Id16 id;
    if (!ReadRecordId(doc.get(), text, &id)) continue;
    if (id == local || id.IsNull() || !nodes_.WantsNode(id, now)) continue;
    NodeLinkManagerApi* links = NodeLinks();
    if (links == nullptr) continue;
    links->AddNode(id, doc->InnerText(true));
    (void)links->ConnectNode(id);
    nodes_.AddNew(id);
  }
}

void ChannelManager::OnTick(uint32_t tick) {
  if (ctx_->CurrentChannelId().IsNull()) return;
  MutexLock lock(&mu_);
  TimersLocked();
  SelectMasterLocked();
  if (tick % 2 == 0) RequestPacketsLocked();
  const bool range_known = (flags_ & kMasterRangeKnown) != 0;
  if (tick % 200 == 0 && range_known) {
    const NodeRange m = nodes_.MasterRange();
    ctx_->PrintfBoth("Range:%d-%d", static_cast<int>(m.first), static_cast<int>(m.last));
    traffic_.Report();
  }
  if (tick % 400 == 0 && range_known) PurgeDirtyLocked(1);
}

// ---- node ranges ----

uint32_t ChannelManager::QueryPosition() {
  MutexLock lock(&mu_);
  return QueryPositionLocked();
}

// The packet position put into range and node queries: past the highest outstanding
// request (and past its cached run), else the highest requested id.
uint32_t ChannelManager::QueryPositionLocked() {
  uint32_t p = window_.HighestId();
  if (vod_) p = std::max(p, vod_start_);
  if (p != 0) {
    const PacketRange r = cache_ranges_.Find(p);
    if (r.state == RangeState::kInOk) p = r.last + 1;
  }
  if (p == 0) {
    p = window_.RecentlyReq();
    if (p == 0) p = vod_ ? 1 : 0;
  }
  return p;
}

void ChannelManager::QueryNodeRange(const Id16& id) {
  MutexLock lock(&mu_);
  nodes_.QueryNodeRange(id, ViewLocked());
}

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
  if (!nodes_.OnRangeReply(ret, first, last, ip, port, from_server, ViewLocked(), &events, &master_range_known)) return;
  Apply(events);
  if (master_range_known) flags_ |= kMasterRangeKnown;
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

// The range this node offers: on demand the longest cached run; live the cached run that
// holds the master's first packet, reaching below it by at most one ninth of the part
// above it.
bool ChannelManager::GetOwnRangeLocked(uint32_t* first, uint32_t* last) {
  *first = 0;
  *last = 0;
  if (vod_) return cache_ranges_.LongestRange(first, last, RangeState::kInOk);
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

bool ChannelManager::IsCachedThroughLocked(uint32_t id, uint32_t up_to) {
  const PacketRange r = cache_ranges_.Find(id);
  if (r.state != RangeState::kInOk) return false;
  return up_to == 0xFFFFFFFFu || r.last >= up_to;
}

bool ChannelManager::NodesCovering(uint32_t a, uint32_t b, std::vector<Id16>* out) {
  nodes_.NodesCovering(a, b, out);
  return true;
}

uint32_t ChannelManager::NextRequestStart() {
  MutexLock lock(&mu_);
  return NextRequestStartLocked();
}

// The first packet id worth requesting: past the highest outstanding request (live: past
// the stream header), inside the master's range, past the cached run it falls in.
uint32_t ChannelManager::NextRequestStartLocked() {
  uint32_t s = window_.HighestId();
  if (vod_) {
    s = std::max(s, vod_start_);
  } else if (s <= header_packet_) {
    s = header_packet_ + 1;
  }
  const NodeRange m = nodes_.MasterRange();
  if (!m.node.IsNull()) s = std::min(std::max(s, m.first), m.last);
  const PacketRange r = cache_ranges_.Find(s);
  const uint32_t t = r.state == RangeState::kInOk ? r.last + 1 : s;
  if (m.node.IsNull()) return t;
  return std::min(std::max(t, m.first), m.last);
}

// ---- master selection ----

void ChannelManager::SelectMaster() {
  MutexLock lock(&mu_);
  SelectMasterLocked();
}

void ChannelManager::SelectMasterLocked() {
  NodeEvents events;
  nodes_.SelectMaster(ViewLocked(), &events);
  Apply(events);
}

Id16 ChannelManager::ChooseMaster() {
  MutexLock lock(&mu_);
  return nodes_.ChooseMaster(ViewLocked());
}

void ChannelManager::SetMasterNode(const Id16& id) {
  MutexLock lock(&mu_);
  NodeEvents events;
  nodes_.SetMasterNode(id, &events);
  Apply(events);
}

void ChannelManager::AddServerBackupNode() {
  MutexLock lock(&mu_);
  nodes_.AddServerBackupNode(ViewLocked());
}

uint32_t ChannelManager::CountUsableNodes() { return nodes_.CountUsableNodes(NodeLinks()); }

uint32_t ChannelManager::ContFlow() {
  MutexLock lock(&mu_);
  return ContFlowLocked();
}

// Packets per second the channel needs: on demand from its byte rate and packet size
// (10..200), live also from its frame rate and the packets seen (10..150).
uint32_t ChannelManager::ContFlowLocked() {
  if (vod_) {
    if (avg_pack_size_ == 0 || byte_rate_ == 0) return 100;
    const uint32_t n = byte_rate_ / avg_pack_size_ + 1;
    return n <= 10 ? 10 : (n >= 200 ? 200 : n);
  }
  uint32_t n = 0;
  if (byte_rate_ != 0) {
    uint32_t d = std::min(avg_pack_size_, traffic_.ReceiveAverageSize());
    if (d == 0) d = 1024;
    n = byte_rate_ / d + 1;
  }
  const double v = std::max(static_cast<double>(n), fps_ + 1.0);
  if (v <= 10.0) return 10;
  if (v >= 150.0) return 150;
  return static_cast<uint32_t>(v);
}

// ---- packet requests ----

void ChannelManager::RequestPackets() {
  MutexLock lock(&mu_);
  RequestPacketsLocked();
}

void ChannelManager::RequestPacketsLocked() {
  if ((flags_ & kMasterRangeKnown) == 0) return;
  const NodeRange m = nodes_.MasterRange();
  if (m.node.IsNull()) return;
  uint32_t low = 0, high = 0;
  // Live: up to the master's last, or past it when a hole holds the master back and
  // another node reaches further.
  uint32_t master_ahead = 0;
  const uint32_t ceiling = vod_ ? m.last : std::max(m.last, nodes_.RequestCeiling(ViewLocked(), &master_ahead));
  if (!vod_) {
    const auto back = static_cast<uint32_t>(uint64_t{m.last - m.first} * ctx_->tuning().span_share_percent / 100);
    low = m.first > back ? m.first - back : 1;
    low = std::max(low, play_position_);
    // Ids asked past what the master now shows (a hole bypass, or a new master behind the
    // old one) are not too old: they wait, as nothing would ask for them again.
    high = std::max(ceiling, window_.RecentlyReq()) + 1;
  } else {
    low = vod_first_;
    high = (vod_last_ == 0 || vod_last_ == 0xFFFFFFFFu) ? 0xFFFFFFFFu : vod_last_;
  }
  RequestCycle c;
  ReRequestPacketsLocked(low, high, &c.waiting, &c.re_requested);
  c.master_first = m.first;
  c.master_last = ceiling;
  c.vod = vod_;
  c.slow_protocol = vod_ && ptl_ == "http" && ptlimpl_ == "std";
  c.cont_flow = ContFlowLocked();
  c.next_start = NextRequestStartLocked();
  uint32_t start = 0, end = 0;
  if (!window_.PlanCycle(c, &start, &end)) return;
  const RequestServices services = ServicesLocked(m.node);
  std::vector<Id16> candidates;
  if (start <= m.last) {
    nodes_.NodesCovering(start, std::min(end, m.last), &candidates);
    window_.Issue(start, std::min(end, m.last), candidates, services);
  }
  if (end > m.last) {
    // Past the master's last only the nodes that reported those packets are asked; none
    // left fresh: the ids wait for the next cycle.
    uint32_t past = std::max(start, m.last + 1);
    if (past <= master_ahead) {  // a stuck master is asked itself first
      window_.Issue(past, std::min(end, master_ahead), {m.node}, services);
      past = std::min(end, master_ahead) + 1;
      if (past > end) return;
    }
    candidates.clear();
    nodes_.NodesCovering(past, end, &candidates, /*master_fallback=*/false);
    window_.Issue(past, end, candidates, services);
  }
}

void ChannelManager::ReRequestPackets(uint32_t low, uint32_t high, uint32_t* waiting, uint32_t* re_requested) {
  MutexLock lock(&mu_);
  ReRequestPacketsLocked(low, high, waiting, re_requested);
}

void ChannelManager::ReRequestPacketsLocked(uint32_t low, uint32_t high, uint32_t* waiting, uint32_t* re_requested) {
  const NodeRange m = nodes_.MasterRange();
  if (m.node.IsNull()) return;
  std::vector<Id16> range_queries;
  window_.ReRequest(low, high, ServicesLocked(m.node), waiting, re_requested, &range_queries);
  if (range_queries.empty()) return;
  const ChannelView v = ViewLocked();
  for (const Id16& id : range_queries) nodes_.QueryNodeRange(id, v);
}

bool ChannelManager::CheckRequestWindow() {
  MutexLock lock(&mu_);  // no operation is half done
  return window_.CheckInvariant();
}

// ---- inspection ----

uint32_t ChannelManager::Flags() {
  MutexLock lock(&mu_);
  return flags_;
}
Id16 ChannelManager::Master() { return nodes_.Master(); }
uint32_t ChannelManager::MasterSetAt() { return nodes_.MasterSetAt(); }
uint32_t ChannelManager::HeaderPacket() {
  MutexLock lock(&mu_);
  return header_packet_;
}
double ChannelManager::Fps() {
  MutexLock lock(&mu_);
  return fps_;
}
uint32_t ChannelManager::AvgPackSize() {
  MutexLock lock(&mu_);
  return avg_pack_size_;
}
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
void ChannelManager::SetRequestForTest(uint32_t id, const PacketRequest& request) {
  window_.SetRequestForTest(id, request);
}
void ChannelManager::SetRecentlyReqForTest(uint32_t id) { window_.SetRecentlyReqForTest(id); }
void ChannelManager::SetVodStartForTest(uint32_t id) {
  MutexLock lock(&mu_);
  vod_start_ = id;
}
void ChannelManager::EraseNodeForTest(const Id16& id) { nodes_.EraseNodeForTest(id); }

bool ChannelManager::CheckInvariant() {
  MutexLock lock(&mu_);  // no operation is half done
  return nodes_.CheckInvariant() && packets_.CheckInvariant() && window_.CheckInvariant() &&
         cache_ranges_.CheckInvariant();
}

}  // namespace miravo
