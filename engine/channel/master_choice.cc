#include "engine/channel/master_choice.h"

#include <vector>

#include "platform/net/zq_net.h"

namespace miravo {
namespace {
constexpr uint32_t kMinServerShareToLeave = 15;  // percent of the traffic the server node may still carry
constexpr uint32_t kOpen = 0xFFFFFFFFu;
}  // namespace

MasterChoice::MasterChoice(EngineContext* ctx, TrafficStats* traffic, MasterChoiceTable* table)
    : ctx_(ctx), traffic_(traffic), table_(table) {}

void MasterChoice::Clear() {
  master_ = Id16::Null();
  set_at_ = 0;
  node_list_at_ = 0;
  server_until_peer_answers_ = false;
}

NodeRange MasterChoice::MasterRange() {
  if (master_.IsNull()) return NodeRange{};
  const auto& ranges = table_->RangeRecords();
  auto it = ranges.find(master_);
  return it == ranges.end() ? NodeRange{} : it->second;
}

void MasterChoice::RangeDropped(const Id16& id) {
  if (id == master_) master_ = Id16::Null();
}

// ---- choosing ----

Id16 MasterChoice::Choose(const ChannelView& v, bool pass_over_served, bool holding_position) {
  const uint32_t pos = v.query_position;
  const uint32_t now = Now();
  std::vector<Id16> candidates;
  for (const auto& [id, r] : table_->RangeRecords()) {
    if (id == master_ || now - r.reported_at >= ctx_->tuning().range_fresh_s) continue;
    if (pass_over_served) {
      const ChannelNode* node = table_->FindNode(id);
      if (node == nullptr || ServedLately(*node)) continue;
    }
    // A live channel without a position yet takes any fresh range.
    const bool any = !v.vod && pos == 0 && !holding_position;
    if (any || HoldsPosition(r, v)) candidates.push_back(id);
  }
  if (candidates.empty()) return Id16::Null();
  return traffic_->BestNode(candidates);
}

void MasterChoice::SetMaster(const Id16& id, NodeEvents* events) {
  if (!master_.IsNull() && master_ != id) events->push_back({NodeEvent::Kind::kMasterReplaced, master_});
  server_until_peer_answers_ = false;
  master_ = id;
  set_at_ = id.IsNull() ? 0 : Now();
  if (id.IsNull()) {
    ctx_->PrintfBoth("Select Master Node:NULL");
    return;
  }
  const ChannelNode* node = table_->FindNode(id);
  const uint32_t ip = node != nullptr ? node->ip : 0;
  const uint16_t port = node != nullptr ? node->port : 0;
  ctx_->PrintfBoth("Select Master Node:%s, IP:%s, Port:%d", id.ToString().c_str(), ZqUL2A(ip).c_str(), static_cast<int>(port));
  if (id == ctx_->TempServerId()) ctx_->PrintfBoth("Now Master Node Is Server.");
}

void MasterChoice::MakeServerMaster(const ChannelView& v, NodeEvents* events, bool until_peer_answers) {
  table_->ListServerNode(v);
  SetMaster(ctx_->TempServerId(), events);
  server_until_peer_answers_ =
      until_peer_answers && ctx_->tuning().drag_server_master_until_peer_answers && PeersPending();
}

bool MasterChoice::PeersPending() {
  for (const auto& [id, node] : table_->NodeRecords()) {
    if (id == ctx_->TempServerId()) continue;
    if (node.state == ChannelNodeState::kNew || node.state == ChannelNodeState::kLinked) return true;
    if (node.state == ChannelNodeState::kRangeError && (node.flags & kNoRangeYet) != 0) return true;
  }
  return false;
}

void MasterChoice::FallBackToServer(const ChannelView& v, bool only_when_missing, NodeEvents* events) {
  const Id16 pick = Choose(v);
  if (!pick.IsNull()) {
    SetMaster(pick, events);
    return;
  }
  if (!only_when_missing || table_->FindNode(ctx_->TempServerId()) == nullptr) table_->ListServerNode(v);
  SetMaster(ctx_->TempServerId(), events);
}

bool MasterChoice::ServedLately(const ChannelNode& node) const {
  return traffic_->SentToWithin(node.ip, node.port, ctx_->tuning().range_fresh_s);
}

// The range holds the packet the engine asks for next (none known: a live channel before
// its first request).
bool MasterChoice::HoldsPosition(const NodeRange& r, const ChannelView& v) const {
  const uint32_t pos = v.query_position;
  if (!v.vod && pos == 0) return false;
  return r.first <= pos && pos < r.last;
}

// ---- rules on a range reply ----

void MasterChoice::MasterQueryFailed(const ChannelView& v, NodeEvents* events) {
  ctx_->PrintfBoth("Select New Master Of Query Range Ret Error");
  FallBackToServer(v, true, events);
}

// The latest node list's peers have all answered without a range: they hold nothing yet,
// feed as many followers as they may, or stand too far down a chain. Waiting out "nobody
// reachable" cannot change their answers, and a peer that comes to hold a range later
// still takes over from the server by the rules that move a master off it.
void MasterChoice::ListedNodeRefused(const ChannelView& v, NodeEvents* events) {
  const Id16 server = ctx_->TempServerId();
  if (!ctx_->tuning().server_when_every_listed_node_refuses || node_list_at_ == 0) return;
  bool any = false;
  for (const auto& [id, node] : table_->NodeRecords()) {
    if (id == server) continue;
    if (node.state != ChannelNodeState::kNoRange && node.state != ChannelNodeState::kRangeError) return;
    any = true;
  }
  if (!any || table_->CountUsable(v.links) != 0) return;
  node_list_at_ = 0;
  ctx_->PrintfBoth("Select Master Of Every Listed Node Refused");
  if (master_ != server) {
    table_->ListServerNode(v);
    SetMaster(server, events);
  }
}

void MasterChoice::OnRange(const ChannelNode& node, const NodeRange& r, const NodeRange& master_before,
                           const ChannelView& v, NodeEvents* events) {
  // Rule "range changed": the master's range moved back.
  if (master_before.node == node.id && master_ != ctx_->TempServerId() && master_before.last > r.last) {
    ctx_->PrintfBoth("Select New Master Of Range Chaned");
    FallBackToServer(v, true, events);
  }
  // Rule "null to init": the first node with a range leads.
  if (master_.IsNull()) {
    ctx_->PrintfBoth("Select New Master Of Null To Init");
    SetMaster(node.id, events);
  }
  ServerGivesWayRule(node, r, v, events);
  DragPeerAnsweredRule(node, r, v, events);
}

// Rule "server gives way": while the server node is the master, a peer whose range reaches
// past this node's own last becomes the master. A peer this node serves may be following
// it and is passed over; a peer that follows it some hops down cannot be ahead of it (its
// packets came through this node), so no loop forms.
void MasterChoice::ServerGivesWayRule(const ChannelNode& node, const NodeRange& r, const ChannelView& v,
                                      NodeEvents* events) {
  const Id16 server = ctx_->TempServerId();
  const EngineTuning& t = ctx_->tuning();
  if (!t.server_master_yields_to_peer_ahead || v.vod || master_ != server || node.id == server) return;
  if (r.last <= v.own_last || ServedLately(node)) return;
  ctx_->PrintfBoth("Select New Master Of Server Gives Way");
  SetMaster(node.id, events);
}

// Rule "vod drag peer answered": a drag made the server node the master because no node
// held its window yet while listed peers were still being linked or asked; the first of
// them whose range holds the window takes over, whether the server answers or not.
void MasterChoice::DragPeerAnsweredRule(const ChannelNode& node, const NodeRange& r, const ChannelView& v,
                                        NodeEvents* events) {
  const Id16 server = ctx_->TempServerId();
  if (!server_until_peer_answers_ || master_ != server || node.id == server) return;
  if (!HoldsPosition(r, v) || ServedLately(node)) return;
  ctx_->PrintfBoth("Select New Master Of Vod Drag Peer Answered");
  SetMaster(node.id, events);
}

// A master that serves another channel cannot be followed: choose another at once (else
// the server node), so its requests move on instead of waiting for it.
void MasterChoice::MasterServesAnotherChannel(const Id16& node, const ChannelView& v, NodeEvents* events) {
  ctx_->PrintfBoth("Select New Master Of No Channel");
  const Id16 pick = Choose(v);
  if (!pick.IsNull() && pick != node) {
    SetMaster(pick, events);
  } else if (node != ctx_->TempServerId()) {
    table_->ListServerNode(v);
    SetMaster(ctx_->TempServerId(), events);
  }
}

// ---- rules every tick ----

void MasterChoice::NodeRules(const Id16& id, const ChannelView& v, NodeEvents* events) {
  NotAnsweringRule(id, v, events);
  NotAdvancingRule(id, v, events);
}

void MasterChoice::TickRules(const ChannelView& v, NodeEvents* events) {
  BackToNormalRule(v, events);
  RangeTimeoutRule(v, events);
  SilentServerRule(v, events);
  NearerSourceRule(v, events);
}

// Rule "node not ret query range": the master's range queries have gone unanswered since
// its cycle began, a whole fresh period ago.
void MasterChoice::NotAnsweringRule(const Id16& id, const ChannelView& v, NodeEvents* events) {
  const ChannelNode* node = table_->FindNode(id);
  if (node == nullptr || id != master_ || master_ == ctx_->TempServerId()) return;
  const bool linked = node->state == ChannelNodeState::kLinked || node->state == ChannelNodeState::kRangeKnown;
  if (!linked || Now() - node->cycle_start <= ctx_->tuning().range_fresh_s) return;
  ctx_->PrintfBoth("Select New Master Of Node Not Ret Query Range");
  FallBackToServer(v, false, events);
}

// Rule "old node range not modify": the master answers, but its last has not grown for a
// while and everything up to it has been received (on demand: short of the channel's end).
void MasterChoice::NotAdvancingRule(const Id16& id, const ChannelView& v, NodeEvents* events) {
  const ChannelNode* node = table_->FindNode(id);
  if (node == nullptr || id != master_) return;
  const uint32_t now = Now();
  const EngineTuning& t = ctx_->tuning();
  if (node->state != ChannelNodeState::kRangeKnown || node->advanced_at == 0 ||
      now - node->advanced_at <= t.no_progress_s || node->cycle_start == 0 ||
      now - node->cycle_start >= t.range_fresh_s || node->last_reply == 0 ||
      now - node->last_reply >= t.range_fresh_s) {
    return;
  }
  const NodeRange m = MasterRange();
  if (m.node.IsNull()) return;
  bool stale = v.recently_req >= m.last && v.recently_req_complete;
  if (stale && v.vod) stale = v.packnum != kOpen && m.last < v.packnum;
  if (!stale || master_ == ctx_->TempServerId()) return;
  ctx_->PrintfBoth("Select New Master Of Old Node Range Not Modify");
  FallBackToServer(v, false, events);
}

// Rule "master to normal": from the server node back to a node, once enough nodes serve
// and carry the traffic.
void MasterChoice::BackToNormalRule(const ChannelView& v, NodeEvents* events) {
  const Id16 server = ctx_->TempServerId();
  const EngineTuning& t = ctx_->tuning();
  if (master_ != server || set_at_ == 0 || Now() - set_at_ <= t.master_choice_limit_s) return;
  if (table_->CountUsable(v.links) <= 2 * t.nodes_per_query - 1) return;
  if (traffic_->NodeSharePercent(server) >= kMinServerShareToLeave) return;
  if (traffic_->ReceivePacketRate() <= v.cont_flow) return;
  const Id16 pick = Choose(v);
  if (pick.IsNull()) return;
  ctx_->PrintfBoth("Select Master To Normal");
  SetMaster(pick, events);
}

// Rule "master range timeout": the master's range record aged beyond twice the fresh
// period.
void MasterChoice::RangeTimeoutRule(const ChannelView& v, NodeEvents* events) {
  const Id16 server = ctx_->TempServerId();
  const NodeRange m = MasterRange();
  if (m.node.IsNull() || m.node == server || m.reported_at == 0 ||
      Now() - m.reported_at <= 2 * ctx_->tuning().range_fresh_s) {
    return;
  }
  const Id16 pick = Choose(v);
  if (!pick.IsNull()) {
    ctx_->PrintfBoth("Select Master To Range Timeout");
    SetMaster(pick, events);
  } else {
    ctx_->PrintfBoth("Select Master(S) To Range Timeout");
    table_->ListServerNode(v);
    SetMaster(server, events);
  }
}

// Rule "server not ret query range": the server node as master has not answered its range
// queries for the time a node master is given (then the best fresh candidate takes over),
// or for silent_server_yields_to_covering_peer_ms (then a fresh peer holding the query
// position). Peers this node serves are passed over; with no candidate the server stays.
void MasterChoice::SilentServerRule(const ChannelView& v, NodeEvents* events) {
  const Id16 server = ctx_->TempServerId();
  const EngineTuning& t = ctx_->tuning();
  if (master_ != server) return;
  const ChannelNode* node = table_->FindNode(server);
  if (node == nullptr || (node->flags & kReplyAwaited) == 0) return;
  const uint64_t silent_ms = ctx_->TickMs() - node->reply_awaited_ms;
  Id16 pick;
  if (t.silent_server_master_gives_way && silent_ms > uint64_t{t.range_fresh_s} * 1000) {
    pick = Choose(v, /*pass_over_served=*/true);
  } else if (t.silent_server_yields_to_covering_peer_ms != 0 && silent_ms >= t.silent_server_yields_to_covering_peer_ms) {
    pick = Choose(v, /*pass_over_served=*/true, /*holding_position=*/true);
  }
  if (pick.IsNull()) return;
  ctx_->PrintfBoth("Select New Master Of Server Not Ret Query Range");
  SetMaster(pick, events);
}

// Rule "nearer source": on a live channel every hop between the source and this node adds
// about half a second of lag, and a node learns of the latest nodes to join, which stand at
// the end of the chains. A fresh peer whose range, projected to now at the channel's packet
// rate, reaches nearer_source_master_ms of the channel past the master's while it advances
// (its last grew at its latest reply) and holds the query position stands nearer the
// source: it becomes the master. A peer this node serves is passed over (it may be
// following this node); a master chosen less than a range query cycle ago stays.
void MasterChoice::NearerSourceRule(const ChannelView& v, NodeEvents* events) {
  const EngineTuning& t = ctx_->tuning();
  const Id16 server = ctx_->TempServerId();
  if (t.nearer_source_master_ms == 0 || v.vod || master_.IsNull() || master_ == server) return;
  const uint32_t now = Now();
  if (now - set_at_ < t.first_range_query_delay_s) return;
  const NodeRange m = MasterRange();
  if (m.node.IsNull()) return;
  const uint32_t now_ms = ctx_->TickMs();
  const uint64_t rate = PacketRate(v);
  uint64_t reach = ProjectedLastMilli(m, rate, now_ms) + rate * t.nearer_source_master_ms;
  Id16 pick;
  for (const auto& [id, r] : table_->RangeRecords()) {
    if (id == master_ || id == server || now - r.reported_at >= t.range_fresh_s) continue;
    const ChannelNode* node = table_->FindNode(id);
    if (node == nullptr || node->state != ChannelNodeState::kRangeKnown || node->advanced_ms != r.reported_ms) continue;
    if (!HoldsPosition(r, v) || ServedLately(*node)) continue;
    const uint64_t projected = ProjectedLastMilli(r, rate, now_ms);
    if (projected >= reach) {
      reach = projected;
      pick = id;
    }
  }
  if (pick.IsNull()) return;
  ctx_->PrintfBoth("Select New Master Of Nearer Source");
  SetMaster(pick, events);
}

// ---- rules after node lists ----

void MasterChoice::NodeListRules(const ChannelView& v, bool master_range_known, NodeEvents* events) {
  const uint32_t now = Now();
  // Rule "nobody reachable": a node list was taken a while ago and no node became usable.
  if (node_list_at_ != 0 && now - node_list_at_ > ctx_->tuning().nobody_reachable_after_s) {
    if (table_->CountUsable(v.links) == 0) {
      node_list_at_ = 0;
      ctx_->PrintfBoth("Null Other Node Can Connect");
      if (master_ != ctx_->TempServerId()) {
        table_->ListServerNode(v);
        SetMaster(ctx_->TempServerId(), events);
      }
    }
    return;
  }
  // Rule "too few nodes": the server node joins as one candidate among others.
  if (master_range_known && !table_->ServerNodeListed() &&
      table_->CountUsable(v.links) < ctx_->tuning().nodes_per_query + 1) {
    ctx_->PrintfBoth("Node Too Less, Add Server To Backup Node ");
    table_->ListServerNode(v);
  }
}

}  // namespace miravo
