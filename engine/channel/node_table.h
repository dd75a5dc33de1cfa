// NodeTable: the nodes that serve the selected channel and the packet ranges they
// reported, with the master node the engine follows (chosen by its MasterChoice).
//
//   node table:   id -> ChannelNode {state, link kind, address, range query times}
//   range table:  id -> NodeRange   {first, last, reportedAt}    (both ordered by id bytes)
//
//   New --link up--> Linked --range reply--> RangeKnown
//    |                  |                       |
//    |                  '--ret 2 / other ret--> NoRange / RangeError --> erased next tick
//    |                  '--ret 5 (no range yet)--> RangeError, kept and asked again (retry)
//    '--link timed out / lost--> LinkFailed --> erased next tick     (the server node stays)
//                                   |  (failed_link_retry_ms: kept instead)
//                                   |--link up (its own punch)--> Linked
//                                   '--its wait passed: link made again--> New
//
// Which node leads, and when the server node or a node gives way, is MasterChoice's
// (master_choice.h); the table keeps the records the rules read and calls the rules at the
// events they follow.
//
// What the table reads of the rest of the channel (query position, requests, channel modes)
// comes in a ChannelView that the channel manager takes before the call. What it and the
// rules did to the requests (a master replaced, a node's range dropped) comes back as
// NodeEvents, which the manager hands to the request window after the call.
//
// Times are calendar seconds from the engine context's clock.
//
// Threading: any; every operation holds the table's own lock. While holding it the table
// calls its MasterChoice, the node link manager and the peer transport given in the view,
// TrafficStats, CacheRangeMap and the log, none of which calls back (the master choice
// calls back into the table's records, under the same lock). Lock order: channel manager,
// this table, then those. The table never calls the request window.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "engine/api/id16.h"
#include "engine/api/node_link_manager_api.h"
#include "engine/channel/master_choice.h"
#include "engine/channel/node_records.h"
#include "engine/net/engine_context.h"
#include "engine/net/peer_transport_api.h"
#include "engine/stats/traffic_stats.h"
#include "engine/store/cache_range_map.h"

namespace miravo {

class NodeTable : private MasterChoiceTable {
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
  // Every tick: links that came up or failed (failed ones made again when due), the
  // per-tick master rules, range queries that are due, failed nodes erased.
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
  NodeRange MasterRangeLocked() REQUIRES(mu_) { return choice_.MasterRange(); }
  bool IsCachedThrough(uint32_t id, uint32_t up_to);
  void QueryDataRangeLocked(ChannelNode* node, const ChannelView& v) REQUIRES(mu_);
  bool MasterQuietLocked(const ChannelNode& master, const ChannelView& v) REQUIRES(mu_);
  void DropNodeRangeLocked(const Id16& id, NodeEvents* events) REQUIRES(mu_);
  void AddServerBackupNodeLocked(const ChannelView& v) REQUIRES(mu_);
  uint32_t CountUsableNodesLocked(NodeLinkManagerApi* links) REQUIRES(mu_);
  // One node's step of SelectMaster.
  void LinkStep(ChannelNode* node, const ChannelView& v) REQUIRES(mu_);

  // MasterChoiceTable: called by choice_ under mu_.
  ChannelNode* FindNode(const Id16& id) override REQUIRES(mu_) { return FindLocked(id); }
  const std::map<Id16, ChannelNode>& NodeRecords() override REQUIRES(mu_) { return nodes_; }
  const std::map<Id16, NodeRange>& RangeRecords() override REQUIRES(mu_) { return ranges_; }
  void ListServerNode(const ChannelView& v) override REQUIRES(mu_) { AddServerBackupNodeLocked(v); }
  bool ServerNodeListed() override REQUIRES(mu_) { return server_backup_added_; }
  uint32_t CountUsable(NodeLinkManagerApi* links) override REQUIRES(mu_) { return CountUsableNodesLocked(links); }

  EngineContext* const ctx_;
  TrafficStats* const traffic_;
  CacheRangeMap* const cache_;
  Mutex mu_;
  std::map<Id16, ChannelNode> nodes_ GUARDED_BY(mu_);
  std::map<Id16, NodeRange> ranges_ GUARDED_BY(mu_);
  bool server_backup_added_ GUARDED_BY(mu_) = false;
  MasterChoice choice_ GUARDED_BY(mu_);
};

}  // namespace miravo
