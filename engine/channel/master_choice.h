// MasterChoice: which node of the channel the engine follows (the master), and the rules
// that choose it and replace it. The node table holds the nodes and their ranges; this
// class holds the master and reads the table's records through MasterChoiceTable.
//
//   master:  an id of the node table, the server node (the tracking server listed as a data
//            node under TempServerId), or null
//
// Rules, by the names their log lines give them:
//   on a range reply:   "range changed" (the master's last went back), "null to init" (the
//                       first node with a range), "query range ret error" (the master's
//                       query failed), "server gives way" (a peer ahead of this node while
//                       the server node is the master), "vod drag peer answered" (a peer
//                       holding the window answers after a drag fell back to the server)
//   every tick:         "node not ret query range" (the master's queries unanswered for a
//                       whole fresh period), "old node range not modify" (the master stopped
//                       advancing while everything it had was received), "master to normal"
//                       (from the server node back to a node once enough nodes serve),
//                       "master range timeout" (the master's range record aged), "server
//                       not ret query range" (the server node as master does not answer),
//                       "nearer source" (a live peer well ahead of the master: fewer hops)
//   after node lists:   "nobody reachable" (no usable node: the server node becomes master),
//                       "too few nodes" (the server node joins as a backup candidate),
//                       "every listed node refused" (on the last refusal of a range query:
//                       the server node becomes master without waiting for "nobody
//                       reachable")
// A replaced master gives way to the best fresh candidate holding the query position
// (Choose), else to the server node.
//
// Times are calendar seconds from the engine context's clock; the rules that need a finer
// grain use its ms tick count.
//
// Threading: none of its own. The node table owns it and calls every operation under the
// table's lock; the rules call back into the table (MasterChoiceTable), TrafficStats and the
// log, none of which calls further.
#pragma once

#include <cstdint>
#include <map>

#include "engine/api/id16.h"
#include "engine/api/node_link_manager_api.h"
#include "engine/channel/node_records.h"
#include "engine/net/engine_context.h"
#include "engine/stats/traffic_stats.h"

namespace miravo {

// What the master rules read and change of the table that holds them. Called only from
// MasterChoice's operations, under the table's lock.
class MasterChoiceTable {
 public:
  virtual ChannelNode* FindNode(const Id16& id) = 0;
  virtual const std::map<Id16, ChannelNode>& NodeRecords() = 0;
  virtual const std::map<Id16, NodeRange>& RangeRecords() = 0;
  // Lists the server node (once per channel, again when it is missing) and asks its range.
  virtual void ListServerNode(const ChannelView& v) = 0;
  // The server node was listed as a backup candidate for this channel.
  virtual bool ServerNodeListed() = 0;
  // Nodes with a link up, a fresh range and a recent reply.
  virtual uint32_t CountUsable(NodeLinkManagerApi* links) = 0;

 protected:
  ~MasterChoiceTable() = default;
};

class MasterChoice {
 public:
  // `ctx`, `traffic` and `table` are borrowed for the choice's life.
  MasterChoice(EngineContext* ctx, TrafficStats* traffic, MasterChoiceTable* table);
  MasterChoice(const MasterChoice&) = delete;
  MasterChoice& operator=(const MasterChoice&) = delete;

  // Forgets the master and the node list time (a channel is selected).
  void Clear();

  const Id16& master() const { return master_; }
  // When the master was set (0 after the null master was set).
  uint32_t set_at() const { return set_at_; }
  // The master's range record; null `node` when there is none.
  NodeRange MasterRange();
  // `id`'s range is gone: when it is the master, the master becomes null (no event: the
  // dropped range already sends its requests on).
  void RangeDropped(const Id16& id);
  // A non-empty node list was taken at `now` (the "nobody reachable" rule waits from it).
  void NodeListTaken(uint32_t now) { node_list_at_ = now; }

  // The best fresh candidate holding the query position other than the master; null when
  // none. `pass_over_served`: peers this node sent packets to lately are no candidates
  // (they may be following this node); `holding_position`: only ranges that hold a known
  // query position (a live channel before any request has none).
  Id16 Choose(const ChannelView& v, bool pass_over_served = false, bool holding_position = false);
  void SetMaster(const Id16& id, NodeEvents* events);
  // The server node, added first, becomes the master. `until_peer_answers` (an on-demand
  // drag that found no node holding its window): when listed nodes are still being linked
  // or asked, the first of them that answers with a range holding the query position takes
  // over (EngineTuning::drag_server_master_until_peer_answers).
  void MakeServerMaster(const ChannelView& v, NodeEvents* events, bool until_peer_answers);

  // ---- rules on a range reply ----
  // Rule "query range ret error": the master's range query failed (its range was dropped).
  void MasterQueryFailed(const ChannelView& v, NodeEvents* events);
  // Rule "every listed node refused": a listed peer answered its range query without a
  // range (it is recorded so); when every peer of the latest node list has, and none is
  // usable, the server node becomes the master at once
  // (EngineTuning::server_when_every_listed_node_refuses).
  void ListedNodeRefused(const ChannelView& v, NodeEvents* events);
  // A range reply of `node` recorded as `r`; `master_before` is the master's range record
  // from before it was recorded.
  void OnRange(const ChannelNode& node, const NodeRange& r, const NodeRange& master_before, const ChannelView& v,
               NodeEvents* events);
  // Rule "no channel": the master `node` answered a packet request for another channel (its
  // range was dropped): a fresh candidate replaces it at once, else the server node, unless
  // it was the one.
  void MasterServesAnotherChannel(const Id16& node, const ChannelView& v, NodeEvents* events);

  // ---- rules every tick ----
  // The rules about one node, `id`, in the table's pass over its nodes.
  void NodeRules(const Id16& id, const ChannelView& v, NodeEvents* events);
  // The rules about the master as a whole, after the pass.
  void TickRules(const ChannelView& v, NodeEvents* events);

  // ---- rules after node lists ----
  void NodeListRules(const ChannelView& v, bool master_range_known, NodeEvents* events);

 private:
  uint32_t Now() const { return ctx_->NowSeconds(); }
  bool HoldsPosition(const NodeRange& r, const ChannelView& v) const;
  bool ServedLately(const ChannelNode& node) const;
  // Listed peers whose link is not up yet, or that were asked for their range and have not
  // given one yet.
  bool PeersPending();
  // pick := Choose; a pick becomes the master, else the server node does (added first;
  // with `only_when_missing` only when the table lacks it).
  void FallBackToServer(const ChannelView& v, bool only_when_missing, NodeEvents* events);
  void NotAnsweringRule(const Id16& id, const ChannelView& v, NodeEvents* events);
  void NotAdvancingRule(const Id16& id, const ChannelView& v, NodeEvents* events);
  void BackToNormalRule(const ChannelView& v, NodeEvents* events);
  void RangeTimeoutRule(const ChannelView& v, NodeEvents* events);
  // Rule "server not ret query range": the server node as master does not answer.
  void SilentServerRule(const ChannelView& v, NodeEvents* events);
  // Rule "nearer source": a live peer whose range reaches well past the master's.
  void NearerSourceRule(const ChannelView& v, NodeEvents* events);
  // Rule "server gives way", on a range reply of peer `node` with its range `r`.
  void ServerGivesWayRule(const ChannelNode& node, const NodeRange& r, const ChannelView& v, NodeEvents* events);
  // Rule "vod drag peer answered", on a range reply of peer `node` with its range `r`.
  void DragPeerAnsweredRule(const ChannelNode& node, const NodeRange& r, const ChannelView& v, NodeEvents* events);

  EngineContext* const ctx_;
  TrafficStats* const traffic_;
  MasterChoiceTable* const table_;
  Id16 master_;
  uint32_t set_at_ = 0;        // 0 after the null master was set
  uint32_t node_list_at_ = 0;  // when the last non-empty node list was taken
  // The server node became master for a drag while peers were pending: the first of them to
  // answer with the window takes over. Cleared whenever the master changes.
  bool server_until_peer_answers_ = false;
};

}  // namespace miravo
