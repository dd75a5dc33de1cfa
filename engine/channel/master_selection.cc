// Master node selection: the rules that choose, replace and fall back from the master.
#include <cmath>
#include <vector>

#include "engine/channel/channel_manager.h"
#include "engine/log/engine_log.h"
#include "platform/net/zq_net.h"

namespace miravo {

namespace {
constexpr uint32_t kMinServerShareToLeave = 15;  // percent
}  // namespace

Id16 ChannelManager::ChooseMaster() {
  MutexLock lock(&mu_);
  return ChooseMasterLocked();
}

// Collects the nodes whose range record is younger than range_fresh_s and holds the query
// position, then lets the traffic statistics pick among them. The current master is skipped, so
// null means there is nothing to switch to and says nothing about the master itself.
Id16 ChannelManager::ChooseMasterLocked() {
  const uint32_t pos = QueryPositionLocked();
  const uint32_t now = Now();
  std::vector<Id16> candidates;
  for (const auto& [id, r] : ranges_) {
    if (id == master_ || now - r.reported_at >= ctx_->tuning().range_fresh_s) continue;
    // A live channel at position 0 has no place to ask from yet, so any fresh range qualifies.
    if ((!vod_ && pos == 0) || (r.first <= pos && pos < r.last)) candidates.push_back(id);
  }
  if (candidates.empty()) return Id16::Null();
  return traffic_.BestNode(candidates);
}

void ChannelManager::SetMasterNode(const Id16& id) {
  MutexLock lock(&mu_);
  SetMasterNodeLocked(id);
}

void ChannelManager::SetMasterNodeLocked(const Id16& id) {
  // This runs before master_ is overwritten, since the old id is what finds the requests to mark.
  // Setting the same master again leaves its requests as they are.
  if (!master_.IsNull() && master_ != id) {
    for (auto& [packet, request] : requests_) {
      if (request.node == master_) request.status = PacketRequestStatus::kNoCache;
    }
  }
  master_ = id;
  // 0 stands for no master. Setting the same id again restarts this time, and with it the wait
  // before SelectMasterLocked may leave the server node.
  master_set_at_ = id.IsNull() ? 0 : Now();
  if (id.IsNull()) {
    Log("Select Master Node:NULL");
    return;
  }
  const ChannelNode* node = FindNodeByIdLocked(id);
  const uint32_t ip = node != nullptr ? node->ip : 0;
  const uint16_t port = node != nullptr ? node->port : 0;
  Log("Select Master Node:%s, IP:%s, Port:%d", id.ToString().c_str(), ZqUL2A(ip).c_str(), static_cast<int>(port));
  if (id == ctx_->TempServerId()) Log("Now Master Node Is Server.");
}

void ChannelManager::AddServerBackupNode() {
  MutexLock lock(&mu_);
  AddServerBackupNodeLocked();
}

void ChannelManager::AddServerBackupNodeLocked() {
  const Id16 server = ctx_->TempServerId();
  // The entry is built anew if it was not added before or has gone from the table. Otherwise it
  // keeps its state and query times and is just queried again.
  if (!(server_backup_added_ && FindNodeByIdLocked(server) != nullptr)) {
    ChannelNode node;
    node.id = server;
    node.is_server = 1;
    node.link_kind = LinkKind::kNodePub;
    node.state = ChannelNodeState::kLinked;
    PeerTransportApi* transport = Transport();
    if (transport != nullptr) transport->GetServer(&node.ip, &node.port);
    nodes_[server] = node;
    server_backup_added_ = true;
  }
  QueryNodeRangeLocked(server);
}

uint32_t ChannelManager::CountUsableNodes() {
  MutexLock lock(&mu_);
  return CountUsableNodesLocked();
}

uint32_t ChannelManager::CountUsableNodesLocked() {
  NodeLinkManagerApi* links = NodeLinks();
  if (links == nullptr) return 0;
  const uint32_t now = Now();
  // A node counts while its query cycle and its last reply are both younger than twice the
  // freshness time: with range_fresh_s at 10, an age of 19 s counts and 20 s does not.
  const uint32_t limit = 2 * ctx_->tuning().range_fresh_s;
  uint32_t n = 0;
  for (const auto& [id, node] : nodes_) {
    if (node.state != ChannelNodeState::kRangeKnown) continue;
    if (node.cycle_start == 0 || now - node.cycle_start >= limit) continue;
    if (node.last_reply == 0 || now - node.last_reply >= limit) continue;
    if (links->GetNodeState(id) == LinkState::kConnected) ++n;
  }
  return n;
}

uint32_t ChannelManager::ContFlow() {
  MutexLock lock(&mu_);
  return ContFlowLocked();
}

uint32_t ChannelManager::ContFlowLocked() {
  if (vod_) {
    if (avg_pack_size_ == 0 || byte_rate_ == 0) return 100;
    // 500000 bytes a second in packets of 4096 gives 122 + 1 = 123, which is then held between 10
    // and 200.
    const uint32_t n = byte_rate_ / avg_pack_size_ + 1;
    return n <= 10 ? 10 : (n >= 200 ? 200 : n);
  }
  uint32_t n = 0;
  if (byte_rate_ != 0) {
    // The smaller size gives the higher packet rate. If either size is 0 the minimum is 0, and
    // 1024 takes its place to keep the division below defined.
    uint32_t d = std::min(avg_pack_size_, traffic_.ReceiveAverageSize());
    if (d == 0) d = 1024;
    n = byte_rate_ / d + 1;
  }
  const double v = std::max(static_cast<double>(n), fps_ + 1.0);
  if (v <= 10.0) return 10;
  if (v >= 150.0) return 150;
  return static_cast<uint32_t>(v);
}

// pick := ChooseMaster; a pick becomes the master, else the server node does (added
// first; with `only_when_missing` only when the table lacks it).
void ChannelManager::FallBackToServer(bool only_when_missing) {
  const Id16 pick = ChooseMasterLocked();
  if (!pick.IsNull()) {
    SetMasterNodeLocked(pick);
    return;
  }
  if (!only_when_missing || FindNodeByIdLocked(ctx_->TempServerId()) == nullptr) AddServerBackupNodeLocked();
  SetMasterNodeLocked(ctx_->TempServerId());
}

void ChannelManager::ReplaceMasterServingAnotherChannel(const Id16& old_master) {
  Log("Select New Master Of No Channel");
  const Id16 pick = ChooseMasterLocked();
  // The pick is compared with old_master because ChooseMasterLocked leaves out master_, which need
  // not be the same node. If the server itself is the old master and no other node fits, nothing
  // changes.
  if (!pick.IsNull() && pick != old_master) {
    SetMasterNodeLocked(pick);
  } else if (old_master != ctx_->TempServerId()) {
    AddServerBackupNodeLocked();
    SetMasterNodeLocked(ctx_->TempServerId());
  }
}

void ChannelManager::SelectMaster() {
  MutexLock lock(&mu_);
  SelectMasterLocked();
}

void ChannelManager::SelectMasterLocked() {
  const uint32_t now = Now();
  const Id16 server = ctx_->TempServerId();
  NodeLinkManagerApi* links = NodeLinks();
  std::vector<Id16> ids;
  // The pass works from a copy of the ids because it erases nodes and can add the server. For the
  // same reason each rule looks its node up again. A server added midway is first visited in the
  // next pass.
  for (const auto& [id, node] : nodes_) ids.push_back(id);
  for (const Id16& id : ids) {
    ChannelNode* node = FindNodeByIdLocked(id);
    if (node == nullptr) continue;  // removed by a rule earlier in this pass
    if (node->state == ChannelNodeState::kNew && links != nullptr) {
      const LinkState s = links->GetNodeState(id);
      if (s == LinkState::kConnected) {
        node->state = ChannelNodeState::kLinked;
        node->link_kind = links->GetLinkKind(id);
        links->GetNodeAddress(id, &node->ip, &node->port);
        QueryDataRangeLocked(node);
      } else if (s == LinkState::kConnectTimedOut || s == LinkState::kLost) {
        node->state = ChannelNodeState::kLinkFailed;
      }
    }
    node = FindNodeByIdLocked(id);
    if (node == nullptr) continue;
    // While a query is unanswered, QueryDataRangeLocked leaves cycle_start alone, so the age of
    // the cycle tells how long the master has been silent.
    const bool linked = node->state == ChannelNodeState::kLinked || node->state == ChannelNodeState::kRangeKnown;
    // Rule "master not answering range queries".
    if (linked && id == master_ && master_ != server &&
        now - node->cycle_start > ctx_->tuning().range_fresh_s) {
      Log("Select New Master Of Node Not Ret Query Range");
      FallBackToServer(false);
    }
    node = FindNodeByIdLocked(id);
    if (node == nullptr) continue;
    // Rule "master range not advancing".
    if (node->state == ChannelNodeState::kRangeKnown && node->advanced_at != 0 &&
        now - node->advanced_at > ctx_->tuning().no_progress_s && node->cycle_start != 0 &&
        now - node->cycle_start < ctx_->tuning().range_fresh_s && node->last_reply != 0 &&
        now - node->last_reply < ctx_->tuning().range_fresh_s && id == master_) {
      const NodeRange m = GetMasterRangeLocked();
      if (!m.node.IsNull()) {
        // The master counts as stale once this engine has requested up to the end of its range and
        // the newest requested packet is complete.
        bool stale = recently_req_ >= m.last && IsPacketComplete(recently_req_);
        if (stale && vod_) {
          const uint32_t packnum = channel_info_->ChildByName("channel")->Attribute("packnum").AsUnsigned();
          // On demand, a range that reaches the channel's last packet cannot grow. With packnum
          // 739, a master ending at 739 is kept and one ending at 500 can be replaced.
          stale = packnum != 0xFFFFFFFFu && m.last < packnum;
        }
        if (stale && master_ != server) {
          Log("Select New Master Of Old Node Range Not Modify");
          FallBackToServer(false);
        }
      }
    }
    node = FindNodeByIdLocked(id);
    if (node == nullptr) continue;
    if (node->state == ChannelNodeState::kLinked || node->state == ChannelNodeState::kRangeKnown) {
      QueryDataRangeLocked(node);
    } else if ((node->state == ChannelNodeState::kNoRange || node->state == ChannelNodeState::kRangeError ||
                node->state == ChannelNodeState::kLinkFailed) &&
               id != server) {
      nodes_.erase(id);
    }
  }
  // Rule "select master to normal": from the server node back to a normal node.
  if (master_ == server && master_set_at_ != 0 && now - master_set_at_ > ctx_->tuning().master_choice_limit_s &&
      CountUsableNodesLocked() > 2 * ctx_->tuning().nodes_per_query - 1 &&
      traffic_.NodeSharePercent(server) < kMinServerShareToLeave && traffic_.ReceivePacketRate() > ContFlowLocked()) {
    // With nodes_per_query at 4, at least 8 usable nodes are needed to get here. Without a pick
    // the server simply stays master.
    const Id16 pick = ChooseMasterLocked();
    if (!pick.IsNull()) {
      Log("Select Master To Normal");
      SetMasterNodeLocked(pick);
    }
  }
  // Rule "master range timeout": the master's range record aged.
  const NodeRange m = GetMasterRangeLocked();
  // The range is read after the rules above, so a master chosen in this pass is judged by its own
  // record. A master that has not reported a range yet has no record and is left alone, as is the
  // server.
  if (!m.node.IsNull() && m.node != server && m.reported_at != 0 &&
      now - m.reported_at > 2 * ctx_->tuning().range_fresh_s) {
    const Id16 pick = ChooseMasterLocked();
    if (!pick.IsNull()) {
      Log("Select Master To Range Timeout");
      SetMasterNodeLocked(pick);
    } else {
      Log("Select Master(S) To Range Timeout");
      AddServerBackupNodeLocked();
      SetMasterNodeLocked(server);
    }
  }
}

}  // namespace miravo
