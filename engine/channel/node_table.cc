/*
 * Keeps two maps under one lock, the node records and the packet ranges they reported, and answers
 * from them which node can supply which packets. A range query stamps its node's record, and the
 * reply is matched back to that record by address, stored as a range, then handed to choice_,
 * which may change the master. SelectMaster drives this from a tick: links first, then rules,
 * queries and erasures. A node and its range have separate lives, so a range can outlast its node
 * record. Ages are unsigned differences against the current clock reading.
 */
#include "engine/channel/node_table.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "platform/net/zq_net.h"

namespace miravo {
namespace {
// Reply codes that OnRangeReply tells apart. A nonzero code not named here is handled as a plain
// error.
constexpr uint8_t kRetOk = 0;
constexpr uint8_t kRetOtherChannel = 2;
constexpr uint8_t kRetNoRangeYet = 5;
// Marks a range without an upper end. It is the largest uint32_t, so it has to be tested for
// before an end is compared with a node's last id, which it would otherwise exceed.
constexpr uint32_t kOpen = 0xFFFFFFFFu;
}  // namespace

// choice_ is given this table as its MasterChoiceTable. It is the last member declared, so the
// lock and both maps exist before it is built.
NodeTable::NodeTable(EngineContext* ctx, TrafficStats* traffic, CacheRangeMap* cache)
    : ctx_(ctx), traffic_(traffic), cache_(cache), choice_(ctx, traffic, this) {}

// Everything goes under one hold of the lock, so no other caller sees ranges or a master left over
// from the earlier channel. Resetting server_backup_added_ lets the server node be listed again.
void NodeTable::Clear() {
  MutexLock lock(&mu_);
  nodes_.clear();
  ranges_.clear();
  server_backup_added_ = false;
  choice_.Clear();
}

// ---- nodes ----

bool NodeTable::WantsNode(const Id16& id, uint32_t now) {
  MutexLock lock(&mu_);
  const ChannelNode* node = FindLocked(id);
  // cycle_start stands still while a query is unanswered, so its age shows how long the node has
  // been silent. With range_fresh_s at 10, a cycle begun at second 100 makes the node wanted from
  // second 120 on.
  return node == nullptr || now - node->cycle_start >= 2 * ctx_->tuning().range_fresh_s;
}

void NodeTable::AddNew(const Id16& id) {
  MutexLock lock(&mu_);
  if (FindLocked(id) != nullptr) return;
  ChannelNode node;
  node.id = id;
  nodes_.emplace(id, node);
}

void NodeTable::NodeListTaken(uint32_t now) {
  MutexLock lock(&mu_);
  choice_.NodeListTaken(now);
}

// The pointer refers into a std::map, so it survives insertions and the erasure of other nodes,
// but not the erasure of its own. Look the node up again after calling a rule that may remove it.
ChannelNode* NodeTable::FindLocked(const Id16& id) {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

bool NodeTable::FindByAddress(uint32_t ip, uint16_t port, uint8_t from_server, Id16* id) {
  MutexLock lock(&mu_);
  // For the server the address is not compared: the flag alone selects the record kept under
  // TempServerId.
  if (from_server != 0) {
    if (FindLocked(ctx_->TempServerId()) == nullptr) return false;
    *id = ctx_->TempServerId();
    return true;
  }
  // Walks in id order and stops at the first match, so of two records that share an address the
  // lower id is reported.
  for (const auto& [key, node] : nodes_) {
    if (node.ip == ip && node.port == port) {
      *id = key;
      return true;
    }
  }
  return false;
}

uint32_t NodeTable::CountUsableNodes(NodeLinkManagerApi* links) {
  MutexLock lock(&mu_);
  return CountUsableNodesLocked(links);
}

uint32_t NodeTable::CountUsableNodesLocked(NodeLinkManagerApi* links) {
  if (links == nullptr) return 0;
  const uint32_t now = Now();
  const uint32_t limit = 2 * ctx_->tuning().range_fresh_s;
  uint32_t n = 0;
  for (const auto& [id, node] : nodes_) {
    if (node.state != ChannelNodeState::kRangeKnown) continue;
    // Zero means that no query cycle has begun, or below that no reply has come, and must be
    // tested apart from the age. With range_fresh_s at 10 a reply 19 seconds old still counts and
    // one 20 seconds old does not.
    if (node.cycle_start == 0 || now - node.cycle_start >= limit) continue;
    if (node.last_reply == 0 || now - node.last_reply >= limit) continue;
    if (links->GetNodeState(id) == LinkState::kConnected) ++n;
  }
  return n;
}

// ---- ranges ----

void NodeTable::QueryNodeRange(const Id16& id, const ChannelView& v) {
  MutexLock lock(&mu_);
  QueryDataRangeLocked(FindLocked(id), v);
}

// A node that does not answer is asked again every resend interval (its unanswered cycle
// keeps its start); one that answers is asked again when a new cycle is due. The master is
// also asked whenever its own interval (ms) has passed: its last packet bounds the
// requests, so what is known of it must be recent.
void NodeTable::QueryDataRangeLocked(ChannelNode* node, const ChannelView& v) {
  if (node == nullptr) return;
  const uint32_t now = Now();
  const uint32_t now_ms = ctx_->TickMs();
  const uint32_t master_interval = ctx_->tuning().master_range_query_interval_ms;
  // The master's and the rangeless node's intervals are measured in milliseconds and only open the
  // gate earlier; a setting of 0 switches the rule off.
  const bool master_due = master_interval != 0 && node->id == choice_.master() &&
                          now_ms - node->last_query_ms >= master_interval && !MasterQuietLocked(*node, v);
  // A node without a range yet is asked again soon: it is about to have one.
  const uint32_t retry_ms = ctx_->tuning().rangeless_node_retry_ms;
  const bool rangeless_due = retry_ms != 0 && (node->flags & kNoRangeYet) != 0 && now_ms - node->last_query_ms >= retry_ms;
  // A new cycle starts only after a reply has cleared kQueryOutstanding and the old cycle has aged
  // enough. Otherwise the resend interval decides, in whole seconds: with an interval of 2 and a
  // query at second 100, second 102 still returns and 103 asks again.
  if ((node->flags & kQueryOutstanding) == 0 &&
      (node->cycle_start == 0 || now - node->cycle_start > ctx_->tuning().first_range_query_delay_s)) {
    node->flags |= kQueryOutstanding;
    node->cycle_start = now;
  } else if (now - node->last_query <= ctx_->tuning().resend_interval_s && !master_due && !rangeless_due) {
    return;
  }
  // Stamped before the transport is checked, so an attempt without a transport or links also uses
  // up the interval.
  node->last_query = now;
  node->last_query_ms = now_ms;
  if (v.transport == nullptr || v.links == nullptr) return;
  // The address is read from the links at each query and stored, because OnRangeReply and
  // FindByAddress recognise a peer by exactly this ip and port.
  uint32_t ip = 0;
  uint16_t port = 0;
  v.links->GetNodeAddress(node->id, &ip, &port);
  node->ip = ip;
  node->port = port;
  // Two copies go out for each query and the send result is ignored; if both are lost, the next
  // query that falls due takes their place.
  for (int i = 0; i < 2; ++i) (void)v.transport->SendQueryDataRange(v.channel, v.query_position, ip, port);
  // Only the first query since the last reply sets the time, so resends do not shorten the wait
  // that reply_awaited_ms records.
  if ((node->flags & kReplyAwaited) == 0) {
    node->flags |= kReplyAwaited;
    node->reply_awaited_ms = now_ms;
  }
  if (now % 3 == 1) ctx_->PrintfBoth("Query Data Range:%s:%d", ZqUL2A(ip).c_str(), static_cast<int>(port));
}

// Everything up to the master's last and nothing past it was asked, the last of it is
// here, and the master's last has not grown for master_range_query_quiet_after_ms: nothing
// waits on a closer view. (Ids asked past a stuck master keep it at its own cadence.)
bool NodeTable::MasterQuietLocked(const ChannelNode& master, const ChannelView& v) {
  const uint32_t quiet_ms = ctx_->tuning().master_range_query_quiet_after_ms;
  // An advanced_ms of 0 means no growth has been recorded, so there is no quiet time to measure
  // yet.
  if (quiet_ms == 0 || master.advanced_ms == 0 || ctx_->TickMs() - master.advanced_ms < quiet_ms) return false;
  const NodeRange m = MasterRangeLocked();
  return !m.node.IsNull() && v.recently_req == m.last && v.recently_req_complete;
}

// Finds the sender's record, then either drops its range on a refusal or stores the new one, and
// lets choice_ react once the records are up to date. The output flag is only ever set to true, so
// the caller has to initialise it.
bool NodeTable::OnRangeReply(uint8_t ret, uint32_t first, uint32_t last, uint32_t ip, uint16_t port,
                             uint8_t from_server, const ChannelView& v, NodeEvents* events, bool* master_range_known) {
  MutexLock lock(&mu_);
  ChannelNode* node = nullptr;
  if (from_server != 0) {
    node = FindLocked(ctx_->TempServerId());
  } else {
    for (auto& [key, n] : nodes_) {
      if (n.ip == ip && n.port == port) {
        node = &n;
        break;
      }
    }
  }
  if (node == nullptr) return false;
  const uint32_t now = Now();
  // A copy, so the id stays usable below whatever happens to the record it came from.
  const Id16 id = node->id;
  // A refusal is an answer too: it ends the cycle and counts as a recent reply.
  node->flags &= ~(kQueryOutstanding | kReplyAwaited);
  node->last_reply = now;
  if (ret != kRetOk) {
    // Has to be read before the drop, which clears the master when this node was it. The drop also
    // puts its event ahead of those the master rules add.
    const bool was_master = id == choice_.master();
    DropNodeRangeLocked(id, events);
    node = FindLocked(id);
    if (node != nullptr) {
      // Replaces the kNoRange set by the drop. SelectMaster erases a peer in either state, except
      // that kNoRangeYet with kRangeError makes it query the peer again for as long as the link is
      // connected.
      node->state = ret == kRetOtherChannel ? ChannelNodeState::kNoRange : ChannelNodeState::kRangeError;
      // A peer that holds nothing yet is kept and asked again (the server node stays anyway).
      if (ret == kRetNoRangeYet && ctx_->tuning().rangeless_node_retry_ms != 0 && id != ctx_->TempServerId()) {
        node->flags |= kNoRangeYet;
      }
    }
    ctx_->PeerLog(ip, "Query Range Refused,Node:%s:%d,Server:%d,Ret:%d,Reason:%s", ZqUL2A(ip).c_str(),
                  static_cast<int>(port), id == ctx_->TempServerId() ? 1 : 0, static_cast<int>(ret),
                  ret == kRetNoRangeYet ? "no range" : ret == kRetOtherChannel ? "another channel" : "error");
    if (was_master) choice_.MasterQueryFailed(v, events);
    if (id != ctx_->TempServerId()) choice_.ListedNodeRefused(v, events);
    return true;
  }
  traffic_->SetNodeEndpoint(id, ip, port, node->link_kind);
  node->state = ChannelNodeState::kRangeKnown;
  node->flags &= ~kNoRangeYet;
  NodeRange r{first, last, now, id, ctx_->TickMs()};
  // Copied before the record is updated, so choice_.OnRange gets the master's range as it stood
  // before this reply, even when the master itself sent it.
  const NodeRange m = MasterRangeLocked();
  // Ranges that start at or below purge_from_packet_id are taken whole. Above it, a reported
  // 1000..2000 with a share of 10 percent is stored as 1100..2000.
  if (!v.vod && r.first > ctx_->tuning().purge_from_packet_id) {
    // The oldest share of a live node's range is not counted as available: the node is
    // about to purge it. 64-bit: a span above 429 million ids would wrap the product.
    r.first += static_cast<uint32_t>(uint64_t{r.last - r.first} * ctx_->tuning().span_share_percent / 100);
  }
  auto it = ranges_.find(id);
  if (it == ranges_.end()) {
    ranges_.emplace(id, r);
    node->advanced_at = now;
    node->advanced_ms = ctx_->TickMs();
  } else {
    it->second.reported_at = now;
    it->second.reported_ms = r.reported_ms;
    // Only a growing last restarts the clock that RequestCeiling and MasterQuietLocked read. The
    // stored last still follows each report: after 100, a report of 90 is no advance, but a later
    // 95 is one.
    if (r.last > it->second.last) {
      node->advanced_at = now;
      node->advanced_ms = ctx_->TickMs();
    }
    it->second.first = r.first;
    it->second.last = r.last;
  }
  choice_.OnRange(*node, r, m, v, events);
  if (now % 2 == 0) {
    ctx_->PeerLog(ip, "Range,Node:%s:%d,Server:%d,Master:%d,Range:%d-%d,RecentltyReq:%d", ZqUL2A(ip).c_str(),
                  static_cast<int>(port), id == ctx_->TempServerId() ? 1 : 0, id == choice_.master() ? 1 : 0,
                  static_cast<int>(r.first), static_cast<int>(r.last), static_cast<int>(v.recently_req));
  }
  // Tested after choice_.OnRange, because this very reply may have made its sender the master.
  if (id == choice_.master()) *master_range_known = true;
  return true;
}

void NodeTable::DropNodeRange(const Id16& id, NodeEvents* events) {
  MutexLock lock(&mu_);
  DropNodeRangeLocked(id, events);
}

// choice_ hears of the drop while the range record is still there. The event is added even when
// the id has no record, so requests tied to that id are still told.
void NodeTable::DropNodeRangeLocked(const Id16& id, NodeEvents* events) {
  choice_.RangeDropped(id);
  ranges_.erase(id);
  ChannelNode* node = FindLocked(id);
  if (node != nullptr) node->state = ChannelNodeState::kNoRange;
  events->push_back({NodeEvent::Kind::kRangeDropped, id});
}

void NodeTable::OnServesAnotherChannel(const Id16& node, const ChannelView& v, NodeEvents* events) {
  MutexLock lock(&mu_);
  // Read first for the same reason as in OnRangeReply: the drop clears the master.
  const bool was_master = node == choice_.master();
  DropNodeRangeLocked(node, events);
  if (was_master) choice_.MasterServesAnotherChannel(node, v, events);
}

NodeRange NodeTable::MasterRange() {
  MutexLock lock(&mu_);
  return MasterRangeLocked();
}

std::vector<NodeRange> NodeTable::FreshRanges() {
  MutexLock lock(&mu_);
  const uint32_t now = Now();
  std::vector<NodeRange> out;
  for (const auto& [id, r] : ranges_) {
    // Strictly younger: with range_fresh_s at 10, a range reported 10 seconds ago is left out.
    if (now - r.reported_at < ctx_->tuning().range_fresh_s) out.push_back(r);
  }
  return out;
}

// One cached run has to reach from id to up_to. With 90..120 cached, 100 through 110 holds and 100
// through 130 does not; an open end asks only that id lies in a good run.
bool NodeTable::IsCachedThrough(uint32_t id, uint32_t up_to) {
  const PacketRange r = cache_->Find(id);
  if (r.state != RangeState::kInOk) return false;
  return up_to == kOpen || r.last >= up_to;
}

// The cache may fill in at either side of the master's range. With a master at 100..200, a start
// of 80 needs a cached run reaching 100, and an end of 250 needs one from 200 to 250. A start past
// 200 fails whatever is cached.
bool NodeTable::CanFetchRange(uint32_t a, uint32_t b) {
  MutexLock lock(&mu_);
  const NodeRange m = MasterRangeLocked();
  if (m.node.IsNull()) return false;
  if (a < m.first && !IsCachedThrough(a, m.first)) return false;
  if (a > m.last) return false;
  if (b == kOpen || b <= m.last) return true;
  return IsCachedThrough(m.last, b);
}

// Looks at range records of whatever age and leaves the master out, unlike NodesCovering. It
// appends to `out`, so ids already there take part in the choice of the best node and in the
// result.
bool NodeTable::NodesForRange(uint32_t a, uint32_t b, std::vector<Id16>* out) {
  MutexLock lock(&mu_);
  for (const auto& [id, r] : ranges_) {
    if (id == choice_.master()) continue;
    if (a < r.first && !IsCachedThrough(a, r.first)) continue;
    if (a > r.last) continue;
    if (b > r.last && b != kOpen && !IsCachedThrough(r.last, b)) continue;
    out->push_back(id);
  }
  const Id16 best = traffic_->BestNode(*out);
  if (!best.IsNull()) out->insert(out->begin(), best);
  return !out->empty();
}

void NodeTable::NodesCovering(uint32_t a, uint32_t b, std::vector<Id16>* out, bool master_fallback) {
  MutexLock lock(&mu_);
  const uint32_t now = Now();
  const Id16 server = ctx_->TempServerId();
  std::vector<Id16> collected;
  bool server_covers = false;
  for (const auto& [id, r] : ranges_) {
    // The node's own range must span a..b in full; cached runs do not help here as they do in
    // NodesForRange.
    if (r.first > a || r.last < b || now - r.reported_at >= ctx_->tuning().range_fresh_s) continue;
    if (id == server) {
      server_covers = true;
    } else {
      collected.push_back(id);
    }
  }
  // With server_last_resort the server joins only when no peer covers the span; without it the
  // server is weighted along with the peers.
  if (server_covers && (collected.empty() || !ctx_->tuning().server_last_resort)) collected.push_back(server);
  traffic_->WeightedNodeList(collected, out);
  if (out->empty() && master_fallback && !choice_.master().IsNull()) out->push_back(choice_.master());
}

uint32_t NodeTable::RequestCeiling(const ChannelView& v, uint32_t* master_ahead) {
  MutexLock lock(&mu_);
  // Set before the early returns, so the caller reads 0 whenever the master is not asked ahead.
  if (master_ahead != nullptr) *master_ahead = 0;
  const NodeRange m = MasterRangeLocked();
  if (m.node.IsNull()) return 0;
  const EngineTuning& t = ctx_->tuning();
  const uint32_t after_ms = t.hole_bypass_after_ms;
  const ChannelNode* master = FindLocked(m.node);
  // Without a node record for the master there is no growth time to measure, and the ceiling stays
  // at its last.
  const uint32_t stuck_ms = master == nullptr ? 0 : ctx_->TickMs() - master->advanced_ms;
  if (after_ms == 0 || v.vod || master == nullptr || stuck_ms < after_ms) return m.last;
  // The master is stuck: first the master itself past its last (its run stops at a hole,
  // what came after is most likely there), then the furthest fresh node other than it,
  // peers before the server.
  uint32_t ceiling = m.last;
  if (t.stuck_master_asked_ahead && master_ahead != nullptr && m.node != ctx_->TempServerId()) {
    // The flow is packets per second, taken as at least 1. With a last of 1100, a flow of 0 and
    // 1500 ms stuck, this gives 1100 + 1 + 1 = 1102. The 64-bit product cannot wrap.
    const uint64_t ahead = uint64_t{m.last} + uint64_t{std::max<uint32_t>(v.cont_flow, 1)} * stuck_ms / 1000 + 1;
    *master_ahead = static_cast<uint32_t>(std::min<uint64_t>(ahead, 0xFFFFFFFEu));
    ceiling = *master_ahead;
  }
  const Id16 server = ctx_->TempServerId();
  const uint32_t now = Now();
  // Both start at the master's last, so a greater value below proves that some fresh node reaches
  // further.
  uint32_t peers = m.last, server_last = m.last;
  for (const auto& [id, r] : ranges_) {
    if (id == m.node || now - r.reported_at >= t.range_fresh_s) continue;
    if (id == server) {
      server_last = std::max(server_last, r.last);
    } else {
      peers = std::max(peers, r.last);
    }
  }
  if (peers > m.last) return std::max(ceiling, peers);
  // The larger of the two delays applies, so the server's turn never comes before the general
  // bypass: with 500 and 200 configured it comes at 500 ms.
  if (stuck_ms < std::max(after_ms, t.hole_bypass_server_after_ms)) return ceiling;
  if (server_last > m.last) return std::max(ceiling, server_last);
  // Listing the server only sends the query. This call still returns the ceiling without it, and
  // its range counts once the reply has been stored.
  if (m.node != server && FindLocked(server) == nullptr) {
    ctx_->PrintfBoth("Master Range Stuck, Add Server To Backup Node");
    AddServerBackupNodeLocked(v);
  }
  return ceiling;
}

uint32_t NodeTable::MasterTrailsSourceMs(const ChannelView& v) {
  MutexLock lock(&mu_);
  const Id16 server = ctx_->TempServerId();
  if (v.vod || choice_.master() == server) return 0;
  const NodeRange m = MasterRangeLocked();
  auto s = ranges_.find(server);
  if (m.node.IsNull() || s == ranges_.end() || Now() - s->second.reported_at >= ctx_->tuning().range_fresh_s) return 0;
  const uint32_t now_ms = ctx_->TickMs();
  const uint64_t rate = PacketRate(v);
  // Both ends are projected to the same instant, so reports of different ages can be compared.
  // They are in thousandths of a packet: a gap of 20 packets is 20000, and at 10 packets a second
  // that gives 2000 ms.
  const uint64_t edge = ProjectedLastMilli(s->second, rate, now_ms);
  const uint64_t reach = ProjectedLastMilli(m, rate, now_ms);
  // The comparison comes before the subtraction, which would wrap if the master were ahead of the
  // server.
  return edge > reach ? static_cast<uint32_t>(std::min<uint64_t>((edge - reach) / rate, 0xFFFFFFFFu)) : 0;
}

// ---- master ----

Id16 NodeTable::Master() {
  MutexLock lock(&mu_);
  return choice_.master();
}

uint32_t NodeTable::MasterSetAt() {
  MutexLock lock(&mu_);
  return choice_.set_at();
}

bool NodeTable::ServerBackupAdded() {
  MutexLock lock(&mu_);
  return server_backup_added_;
}

Id16 NodeTable::ChooseMaster(const ChannelView& v) {
  MutexLock lock(&mu_);
  return choice_.Choose(v);
}

void NodeTable::SetMasterNode(const Id16& id, NodeEvents* events) {
  MutexLock lock(&mu_);
  choice_.SetMaster(id, events);
}

void NodeTable::AddServerBackupNode(const ChannelView& v) {
  MutexLock lock(&mu_);
  AddServerBackupNodeLocked(v);
}

// Runs under the caller's lock, since choice_ also gets here through ListServerNode while the
// table already holds it.
void NodeTable::AddServerBackupNodeLocked(const ChannelView& v) {
  const Id16 server = ctx_->TempServerId();
  // While the flag is unset, a record that already exists for the server is overwritten with a
  // fresh one. It starts as kLinked, so it skips the wait for a link in LinkStep and can be
  // queried at once.
  if (!(server_backup_added_ && FindLocked(server) != nullptr)) {
    ChannelNode node;
    node.id = server;
    node.is_server = 1;
    node.link_kind = LinkKind::kNodePub;
    node.state = ChannelNodeState::kLinked;
    if (v.transport != nullptr) v.transport->GetServer(&node.ip, &node.port);
    nodes_[server] = node;
    server_backup_added_ = true;
  }
  // Reached for a server already listed too; the usual query intervals then decide whether
  // anything is sent.
  QueryDataRangeLocked(FindLocked(server), v);
}

void NodeTable::MakeServerMaster(const ChannelView& v, NodeEvents* events, bool until_peer_answers) {
  MutexLock lock(&mu_);
  choice_.MakeServerMaster(v, events, until_peer_answers);
}

// A New node becomes Linked once its link is up, and is asked for its range at once; it
// becomes LinkFailed when its link timed out or was lost. A LinkFailed node that
// failed_link_retry_ms keeps becomes Linked as soon as its link is up again (its own punch
// through the server), and once its wait has passed its link is made again: New again,
// the next wait twice as long.
void NodeTable::LinkStep(ChannelNode* node, const ChannelView& v) {
  const bool failed = node->state == ChannelNodeState::kLinkFailed;
  if ((node->state != ChannelNodeState::kNew && !failed) || v.links == nullptr) return;
  const EngineTuning& t = ctx_->tuning();
  const uint32_t now_ms = ctx_->TickMs();
  const LinkState s = v.links->GetNodeState(node->id);
  if (s == LinkState::kConnected) {
    if (node->link_failed_ms != 0) ctx_->PrintfBoth("Node Linked After Its Link Failed:%s", node->id.ToString().c_str());
    node->state = ChannelNodeState::kLinked;
    node->link_kind = v.links->GetLinkKind(node->id);
    // Stored before the first query so that a reply can be matched to this record.
    v.links->GetNodeAddress(node->id, &node->ip, &node->port);
    QueryDataRangeLocked(node, v);
    return;
  }
  if (failed && (s == LinkState::kConnectingDirect || s == LinkState::kConnectingByServer)) {
    node->state = ChannelNodeState::kNew;  // a node list named it again and its link is being made
    return;
  }
  if (!failed) {
    if (s != LinkState::kConnectTimedOut && s != LinkState::kLost) return;
    node->state = ChannelNodeState::kLinkFailed;
    node->link_failed_ms = now_ms;
    // Keeps the cap from falling below the first wait when the configured maximum is smaller.
    const uint32_t longest = std::max(t.failed_link_retry_ms, t.failed_link_retry_max_ms);
    // With a retry of 1000 ms and a maximum of 5000, successive failures wait 1000, 2000, 4000,
    // 5000 and 5000 ms. With a retry of 0 the wait is 0, which lets SelectMaster erase a peer in
    // the same pass.
    node->link_retry_wait_ms = node->link_retry_wait_ms == 0 || t.failed_link_retry_ms == 0
                                   ? t.failed_link_retry_ms
                                   : static_cast<uint32_t>(std::min<uint64_t>(uint64_t{node->link_retry_wait_ms} * 2, longest));
    return;
  }
  // The wait runs from the moment the failure was noticed. A wait of 0 means no retry, and the
  // record is left for SelectMaster to erase.
  if (node->link_retry_wait_ms == 0 || now_ms - node->link_failed_ms < node->link_retry_wait_ms) return;
  if (!v.links->ConnectNode(node->id)) {
    node->link_retry_wait_ms = 0;  // the links know no way to it any more: erased below
    return;
  }
  ctx_->PrintfBoth("Connect Node Again:%s,Wait:%u", node->id.ToString().c_str(), node->link_retry_wait_ms);
  node->state = ChannelNodeState::kNew;
}

void NodeTable::SelectMaster(const ChannelView& v, NodeEvents* events) {
  MutexLock lock(&mu_);
  const Id16 server = ctx_->TempServerId();
  std::vector<Id16> ids;
  // The ids are copied first because the rules and the erase below remove records, which would
  // invalidate an iterator standing on one of them.
  for (const auto& [id, node] : nodes_) ids.push_back(id);
  for (const Id16& id : ids) {
    ChannelNode* node = FindLocked(id);
    if (node == nullptr) continue;  // removed by a rule earlier in this pass
    LinkStep(node, v);
    choice_.NodeRules(id, v, events);
    // NodeRules may have erased this node, so the earlier pointer must not be used any more.
    node = FindLocked(id);
    if (node == nullptr) continue;
    if (node->state == ChannelNodeState::kLinked || node->state == ChannelNodeState::kRangeKnown) {
      QueryDataRangeLocked(node, v);
    } else if (node->state == ChannelNodeState::kRangeError && (node->flags & kNoRangeYet) != 0 &&
               v.links != nullptr && v.links->GetNodeState(id) == LinkState::kConnected) {
      QueryDataRangeLocked(node, v);  // no range yet: asked again until it has one (or its link goes)
    } else if ((node->state == ChannelNodeState::kNoRange || node->state == ChannelNodeState::kRangeError ||
                (node->state == ChannelNodeState::kLinkFailed && node->link_retry_wait_ms == 0)) &&
               id != server) {
      nodes_.erase(id);  // its range record, if any, stays until it ages out of the rules
    }
  }
  // Runs after the loop, when each surviving record has its new link state and failed peers are
  // gone.
  choice_.TickRules(v, events);
}

void NodeTable::NodeListRules(const ChannelView& v, bool master_range_known, NodeEvents* events) {
  MutexLock lock(&mu_);
  choice_.NodeListRules(v, master_range_known, events);
}

// ---- inspection ----

std::vector<ChannelNode> NodeTable::Nodes() {
  // Returns copies, so the caller can read them without the lock while the table moves on.
  MutexLock lock(&mu_);
  std::vector<ChannelNode> out;
  for (const auto& [id, node] : nodes_) out.push_back(node);
  return out;
}

std::vector<NodeRange> NodeTable::Ranges() {
  MutexLock lock(&mu_);
  std::vector<NodeRange> out;
  for (const auto& [id, range] : ranges_) out.push_back(range);
  return out;
}

void NodeTable::EraseNodeForTest(const Id16& id) {
  MutexLock lock(&mu_);
  nodes_.erase(id);
}

// A range without a node record is not a violation, because SelectMaster erases nodes and leaves
// their ranges behind.
bool NodeTable::CheckInvariant() {
  MutexLock lock(&mu_);
  for (const auto& [id, range] : ranges_) {
    if (range.node != id || range.first > range.last) return false;
  }
  for (const auto& [id, node] : nodes_) {
    if (node.id != id) return false;
  }
  return true;
}

}  // namespace miravo
