// NodeTable: the nodes that serve the selected channel, the packet ranges they reported,
// and the master node the engine follows, with the rules that choose and replace it.
//
//   node table:   id -> ChannelNode {state, link kind, address, range query times}
//   range table:  id -> NodeRange   {first, last, reportedAt}    (both ordered by id bytes)
//   master:       an id of the node table, the server node (the tracking server listed as
//                 a data node under TempServerId), or null
//
//   New --link up--> Linked --range reply--> RangeKnown
//    |                  |                       |
//    |                  '--ret 2 / other ret--> NoRange / RangeError --> erased next tick
//    |                  '--ret 5 (no range yet)--> RangeError, kept and asked again (retry)
//    '--link timed out / lost--> LinkFailed --> erased next tick     (the server node stays)
//
// Master rules, by the names their log lines give them:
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
//                       "too few nodes" (the server node joins as a backup candidate)
// A replaced master gives way to the best fresh candidate holding the query position
// (ChooseMaster), else to the server node.
//
// What the rules read of the rest of the channel (query position, requests, channel modes)
// comes in a ChannelView that the channel manager takes before the call. What they did to
// the requests (a master replaced, a node's range dropped) comes back as NodeEvents, which
// the manager hands to the request window after the call.
//
// Times are calendar seconds from the engine context's clock.
//
// Threading: any; every operation holds the table's own lock. While holding it the table
// calls the node link manager and the peer transport given in the view, TrafficStats,
// CacheRangeMap and the log, none of which calls back. Lock order: channel manager, this
// table, then those. The table never calls the request window.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "engine/api/id16.h"
#include "engine/api/node_link_manager_api.h"
#include "engine/net/engine_context.h"
#include "engine/net/peer_transport_api.h"
#include "engine/stats/traffic_stats.h"
#include "engine/store/cache_range_map.h"

namespace miravo {

// State of a node of the channel. Compared and logged; do not renumber.
enum class ChannelNodeState : uint32_t {
  kNew = 1,
  kLinkFailed = 2,
  kNoRange = 3,
  kRangeError = 4,
  kRangeKnown = 5,
  kLinked = 8,
};

inline constexpr uint32_t kQueryOutstanding = 0x4;  // ChannelNode::flags
// ChannelNode::flags: the node answered that it holds no range yet; it stays listed and is
// asked again (EngineTuning::rangeless_node_retry_ms).
inline constexpr uint32_t kNoRangeYet = 0x8;
// ChannelNode::flags: a range query went out and no reply has come since (from
// ChannelNode::reply_awaited_ms on).
inline constexpr uint32_t kReplyAwaited = 0x10;

struct ChannelNode {
  Id16 id;
  uint8_t is_server = 0;
  LinkKind link_kind = LinkKind::kNull;
  ChannelNodeState state = ChannelNodeState::kNew;
  uint32_t ip = 0;
  uint16_t port = 0;
  uint32_t cycle_start = 0;  // start of the current cycle of range queries (0 = never)
  uint32_t last_query = 0;
  uint32_t last_reply = 0;
  uint32_t advanced_at = 0;  // when the reported last packet id last grew
  uint32_t flags = 0;
  uint32_t last_query_ms = 0;  // tick (ms) of the last range query sent
  uint32_t advanced_ms = 0;    // tick (ms) when the reported last packet id last grew
  uint32_t reply_awaited_ms = 0;  // tick (ms) of the first range query unanswered (kReplyAwaited)
};

// A node's reported range, inclusive. A null `node` means "no record".
struct NodeRange {
  uint32_t first = 0;
  uint32_t last = 0;
  uint32_t reported_at = 0;
  Id16 node;
  uint32_t reported_ms = 0;  // tick (ms) of the reply that carried it
};

// What the table reads of the rest of the channel, taken by the channel manager just before
// a call. The interfaces are borrowed for the call; either may be null (then nothing is
// sent, link states are unknown and no node counts as usable).
struct ChannelView {
  PeerTransportApi* transport = nullptr;
  NodeLinkManagerApi* links = nullptr;
  Id16 channel;                       // sent in range queries
  uint32_t query_position = 0;        // packet id put into range queries; master candidates hold it
  bool vod = false;
  uint32_t packnum = 0;               // on demand: the channel's packet count (0 = unknown)
  uint32_t recently_req = 0;          // highest packet id requested
  bool recently_req_complete = false; // and that packet has been received whole
  uint32_t cont_flow = 0;             // packets per second the channel needs
  uint32_t own_last = 0;              // the last packet of the range this node offers (0: none)
};

// A change of the table that outstanding requests must follow.
struct NodeEvent {
  enum class Kind {
    kMasterReplaced,  // `node` was the master and is not any more: its requests go elsewhere
    kRangeDropped,    // `node` serves no range of this channel: its requests go to the master
  };
  Kind kind;
  Id16 node;
};
using NodeEvents = std::vector<NodeEvent>;

class NodeTable {
 public:
  // `ctx`, `traffic` and `cache` are borrowed for the table's life.
  NodeTable(EngineContext* ctx, TrafficStats* traffic, CacheRangeMap* cache);
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  // Forgets every node, range and the master (a channel is selected).
  void Clear();

  // ---- nodes ----
  // A node list named `id`: true when it is new here, or its range queries have not been
  // answered for twice the fresh period (its link is worth making again).
  bool WantsNode(const Id16& id, uint32_t now);
  // Adds `id` in state New unless it is here already.
  void AddNew(const Id16& id);
  // A non-empty node list was taken at `now` (the "nobody reachable" rule waits from it).
  void NodeListTaken(uint32_t now);
  // The id of the node that sent from ip:port (the server node for the tracking server);
  // false when no record matches.
  [[nodiscard]] bool FindByAddress(uint32_t ip, uint16_t port, uint8_t from_server, Id16* id);
  // Nodes with a link up, a fresh range and a recent reply.
  uint32_t CountUsableNodes(NodeLinkManagerApi* links);

  // ---- ranges ----
  // Asks the node for its range when a query is due (at most every resend interval).
  void QueryNodeRange(const Id16& id, const ChannelView& v);
  // A range reply (values[0..1] = first, last when ret is 0) from ip:port. Sets
  // *master_range_known when the sender is the master after it. False when no node of the
  // table sent it.
  bool OnRangeReply(uint8_t ret, uint32_t first, uint32_t last, uint32_t ip, uint16_t port, uint8_t from_server,
                    const ChannelView& v, NodeEvents* events, bool* master_range_known);
  // Forgets the node's range (clearing the master when it was the master).
  void DropNodeRange(const Id16& id, NodeEvents* events);
  // `node` answered a packet request for another channel: its range goes, and when it was
  // the master a fresh candidate replaces it at once (else the server node, unless it was
  // the one).
  void OnServesAnotherChannel(const Id16& node, const ChannelView& v, NodeEvents* events);
  NodeRange MasterRange();
  // The range records reported within the fresh period.
  std::vector<NodeRange> FreshRanges();
  // The master's range plus the cached runs cover first..last (last 0xFFFFFFFF = open).
  bool CanFetchRange(uint32_t first, uint32_t last);
  // Other nodes whose range (with the cached runs) covers first..last, the best one first
  // and listed twice; false when there is none.
  bool NodesForRange(uint32_t first, uint32_t last, std::vector<Id16>* out);
  // Nodes whose fresh range covers first..last, repeated by weight (the server node only
  // when no peer covers them, with server_last_resort); the master alone when none does
  // (unless `master_fallback` is false: then `out` may stay empty).
  void NodesCovering(uint32_t first, uint32_t last, std::vector<Id16>* out, bool master_fallback = true);
  // The highest packet id a live request cycle may ask for: the master's last, or, when
  // the master's last has not grown for hole_bypass_after_ms (a hole at the master holds
  // its offered run back), the master's last plus the packets the channel brought since
  // (asked of the master itself, stuck_master_asked_ahead) or the furthest last of the
  // other fresh peers, whichever is further; the server node's only when no peer reaches
  // past the master and the master has been stuck for hole_bypass_server_after_ms, and the
  // server node is listed (its range asked) when it is missing. 0 without a master range.
  // With stuck_master_asked_ahead, *master_ahead (when given) is set to the last id the
  // stuck master itself is asked for (0: none).
  uint32_t RequestCeiling(const ChannelView& v, uint32_t* master_ahead = nullptr);
  // Live: how far (ms of the channel) the master's last trails the tracking server's, the
  // source's edge, both projected to now at the channel's packet rate; 0 when the server
  // node has no fresh range, is the master, or the channel is on demand.
  uint32_t MasterTrailsSourceMs(const ChannelView& v);

  // ---- master ----
  Id16 Master();
  uint32_t MasterSetAt();
  bool ServerBackupAdded();
  // The best fresh candidate holding the query position other than the master; null when
  // none.
  Id16 ChooseMaster(const ChannelView& v);
  void SetMasterNode(const Id16& id, NodeEvents* events);
  // Lists the server node (once per channel, again when it is missing) and asks its range.
  void AddServerBackupNode(const ChannelView& v);
  // The server node, added first, becomes the master. `until_peer_answers` (an on-demand
  // drag that found no node holding its window): when listed nodes are still being linked
  // or asked, the first of them that answers with a range holding the query position takes
  // over (EngineTuning::drag_server_master_until_peer_answers).
  void MakeServerMaster(const ChannelView& v, NodeEvents* events, bool until_peer_answers = false);
  // Every tick: links that came up or failed, the per-tick master rules, range queries
  // that are due, failed nodes erased.
  void SelectMaster(const ChannelView& v, NodeEvents* events);
  // After node lists: the "nobody reachable" and "too few nodes" rules.
  void NodeListRules(const ChannelView& v, bool master_range_known, NodeEvents* events);

  // ---- inspection ----
  std::vector<ChannelNode> Nodes();
  std::vector<NodeRange> Ranges();
  // Removes a node's record and leaves its range record (as the master rules do).
  void EraseNodeForTest(const Id16& id);
  // Records are keyed by their own ids and ranges are ordered. Thread: any.
  bool CheckInvariant();

 private:
  uint32_t Now() const { return ctx_->NowSeconds(); }
  ChannelNode* FindLocked(const Id16& id) REQUIRES(mu_);
  NodeRange MasterRangeLocked() REQUIRES(mu_);
  bool IsCachedThrough(uint32_t id, uint32_t up_to);
  void QueryDataRangeLocked(ChannelNode* node, const ChannelView& v) REQUIRES(mu_);
  bool MasterQuietLocked(const ChannelNode& master, const ChannelView& v) REQUIRES(mu_);
  void DropNodeRangeLocked(const Id16& id, NodeEvents* events) REQUIRES(mu_);
  // `pass_over_served`: peers this node sent packets to lately are no candidates (they may
  // be following this node); `holding_position`: only ranges that hold a known query
  // position (a live channel before any request has none).
  Id16 ChooseMasterLocked(const ChannelView& v, bool pass_over_served = false, bool holding_position = false)
      REQUIRES(mu_);
  bool HoldsPosition(const NodeRange& r, const ChannelView& v) const;
  bool ServedLately(const ChannelNode& node) const;
  // Listed peers whose link is not up yet, or that were asked for their range and have not
  // given one yet.
  bool PeersPendingLocked() REQUIRES(mu_);
  void SetMasterNodeLocked(const Id16& id, NodeEvents* events) REQUIRES(mu_);
  void AddServerBackupNodeLocked(const ChannelView& v) REQUIRES(mu_);
  uint32_t CountUsableNodesLocked(NodeLinkManagerApi* links) REQUIRES(mu_);
  // pick := ChooseMaster; a pick becomes the master, else the server node does (added
  // first; with `only_when_missing` only when the table lacks it).
  void FallBackToServer(const ChannelView& v, bool only_when_missing, NodeEvents* events) REQUIRES(mu_);
  // One node's step of SelectMaster.
  void LinkStep(ChannelNode* node, const ChannelView& v) REQUIRES(mu_);
  void NotAnsweringRule(const Id16& id, const ChannelView& v, NodeEvents* events) REQUIRES(mu_);
  void NotAdvancingRule(const Id16& id, const ChannelView& v, NodeEvents* events) REQUIRES(mu_);
  void BackToNormalRule(const ChannelView& v, NodeEvents* events) REQUIRES(mu_);
  void RangeTimeoutRule(const ChannelView& v, NodeEvents* events) REQUIRES(mu_);
  // Rule "server not ret query range": the server node as master has not answered.
  void SilentServerRule(const ChannelView& v, NodeEvents* events) REQUIRES(mu_);
  // Rule "nearer source": a live peer whose range reaches well past the master's.
  void NearerSourceRule(const ChannelView& v, NodeEvents* events) REQUIRES(mu_);
  // Rule "server gives way", on a range reply of peer `node` with its range `r`.
  void ServerGivesWayRule(const ChannelNode& node, const NodeRange& r, const ChannelView& v, NodeEvents* events)
      REQUIRES(mu_);
  // Rule "vod drag peer answered", on a range reply of peer `node` with its range `r`.
  void DragPeerAnsweredRule(const ChannelNode& node, const NodeRange& r, const ChannelView& v, NodeEvents* events)
      REQUIRES(mu_);

  EngineContext* const ctx_;
  TrafficStats* const traffic_;
  CacheRangeMap* const cache_;
  Mutex mu_;
  std::map<Id16, ChannelNode> nodes_ GUARDED_BY(mu_);
  std::map<Id16, NodeRange> ranges_ GUARDED_BY(mu_);
  Id16 master_ GUARDED_BY(mu_);
  uint32_t master_set_at_ GUARDED_BY(mu_) = 0;  // 0 after the null master was set
  bool server_backup_added_ GUARDED_BY(mu_) = false;
  uint32_t node_list_at_ GUARDED_BY(mu_) = 0;  // when the last non-empty node list was taken
  // The server node became master for a drag while peers were pending: the first of them to
  // answer with the window takes over. Cleared whenever the master changes.
  bool server_until_peer_answers_ GUARDED_BY(mu_) = false;
};

}  // namespace miravo
