// NodeLinkManager: the engine component that knows the peer nodes of the channel by their
// Id16 and makes each of them reachable over UDP (bus identifier {10,5}). It keeps each
// node's address record (the "addrs" text the tracking server delivered), decides from
// this node's record and the other's how the two reach each other (the link kind), and
// drives one small state machine per link:
//
//   ConnectNode --> ConnectingDirect   (kinds NodePub, InSameInner: ping once a second)
//              \--> ConnectingByServer (kinds LocalPub, 2InnerNet: ping once a second and
//                                       ask the server (27) to make the node ping us (29))
//   Connecting* --ping reply--> Connected --more than 40 s silent--> Lost
//   Connecting* --10 s from start--> ConnectTimedOut
//   MarkNodeFailed --> Failed          (Lost, ConnectTimedOut, Failed: inert until a new
//                                       ConnectNode or a late ping reply; forgotten
//                                       with the node after ten minutes)
//   Connected: two keepalive pings every 5 s.
//
// It does no socket work: pings and the server request leave through the transport
// ({10,6}); replies come back through the transport's handlers (OnPing, OnPong). The
// transport and the self-address store ({10,3}) are found on the bus at each use; one
// that is missing is skipped silently (times still advance).
//
// Addresses are in the engine form (network byte order u32), ports plain numbers; times
// are calendar seconds from the engine context, compared as unsigned differences.
//
// Threading: any thread. One lock guards the node and link maps for each operation's whole
// run; while holding it the manager calls only the bus (queries), the transport (which
// only queues), the self-address store and the log, none of which call back, so its lock
// comes after the channel manager's and before theirs. Callers: the engine clock
// (OnSecond, and the channel manager's tick work), the transport's receive thread (OnPing,
// OnPong, and the channel manager's node-list handling).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/bus/component_bus.h"
#include "engine/api/node_link_manager_api.h"
#include "engine/net/engine_context.h"

namespace miravo {

// How this node (own address record text) and another node (its record text) reach each
// other, and the other node's address to use, written to `ip` and `port` only when the
// answer is not kNull:
//   the node's n="p"                -> kNodePub,    its child with m="1"
//   else this node's n="p"          -> kLocalPub,   the node's child with m="1"
//   else equal m="1" addresses      -> kInSameInner, the node's first child without m="1"
//   else                            -> k2InnerNet,  the node's child with m="1"
// kNull when the own text is empty or the address needed is missing. An address read from
// a record must be a dotted IPv4 text (no name is ever looked up) other than 0.0.0.0 with a
// port of 1 to 65535; any other value counts as missing. Texts that do not parse read as
// records without attributes. Thread: any (pure).
LinkKind DecideLinkKindFromRecords(std::string_view own_text, std::string_view node_text, uint32_t* ip,
                                   uint16_t* port);

// One link as the manager keeps it (copied out for tests and diagnostics).
struct NodeLinkRecord {
  NodeInfo node;                     // copy of the node's record when the link was made
  LinkKind kind = LinkKind::kNull;
  LinkState state = LinkState::kNoLink;
  uint32_t start = 0;      // s: when connecting began; in Connected the last keepalive
  uint32_t alive = 0;      // s: last ping reply
  uint32_t last_ping = 0;  // s: last connection ping
  uint32_t ip = 0;         // address in use (engine form)
  uint16_t port = 0;
  uint32_t gone_since = 0;  // s: when the link last became ConnectTimedOut, Lost or Failed
};

// A node whose link has been inert (ConnectTimedOut, Lost, Failed) or absent, and that no
// node list has named, for longer than this is forgotten with its link: the maps stay
// bounded by the nodes met in the last ten minutes.
inline constexpr uint32_t kForgetGoneNodeAfterS = 600;

class NodeLinkManager final : public BusClient, public NodeLinkManagerApi {
 public:
  // `ctx` is borrowed for the manager's life (clock, ids, status, log).
  explicit NodeLinkManager(EngineContext* ctx);
  ~NodeLinkManager() override;
  NodeLinkManager(const NodeLinkManager&) = delete;
  NodeLinkManager& operator=(const NodeLinkManager&) = delete;

  // BusClient: answers {10,5} (instance 0) only.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // NodeLinkManagerApi. Thread: any.
  // Steps every link in key order (byte-wise Id16 order); the argument is not used.
  void OnSecond(uint32_t seconds) override;
  // A known node gets the new text; links keep the copy they were made with.
  void AddNode(const Id16& id, const std::string& addresses) override;
  NodeInfo GetNode(const Id16& id) override;
  // The server's node id: the transport's server; a linked node: the link's address;
  // otherwise 0 and 0. Null outputs are skipped.
  void GetNodeAddress(const Id16& id, uint32_t* ip, uint16_t* port) override;
  // The server's node id: kNodePub; a linked node: its kind; otherwise kNoLink (1).
  LinkKind GetLinkKind(const Id16& id) override;
  // A ping from `sender` came from ip:port. A ping can name any id, so a link's address
  // changes only through the tracking server's record (AddNode, then ConnectNode); the one
  // exception is a link connecting by server, whose node pings us at the server's request:
  // a ping from the link's own ip takes the port it came from (the translator's mapping).
  // Always true.
  bool OnPing(const Id16& sender, uint32_t ip, uint16_t port) override;
  // A ping reply came from ip:port. The echo of our own ping (`id` = this node's id): the
  // first link in key order with that address becomes Connected ("Connect Node Succ" once
  // when it was not). Any other id: that node's link becomes Connected when the reply came
  // from the link's address. A null id is ignored.
  void OnPong(const Id16& id, uint32_t ip, uint16_t port) override;
  // Makes or renews the link to a known node (a Connected link is kept as it is) and sends
  // the first connection attempt at once. False, changing nothing, when the node is not
  // known, has no record, or no usable way to it exists.
  bool ConnectNode(const Id16& id) override;
  // A linked node becomes Failed (start := now); otherwise nothing.
  void MarkNodeFailed(const Id16& id) override;
  // The server's node id: Connected while this node is online, else ConnectingDirect; a
  // linked node: its state; otherwise kNoLink.
  LinkState GetNodeState(const Id16& id) override;

  // Known nodes (tests and diagnostics).
  size_t NodeCount() const;
  // A copy of the link to `id`; false (out unchanged) when there is none. Thread: any.
  [[nodiscard]] bool GetLinkRecord(const Id16& id, NodeLinkRecord* out) const;

  // The log name of a link kind ("CnnType:" in the logs); values outside the table, 1
  // included, give "Cnn_Unknow".
  static const char* LinkKindName(uint32_t kind);
  // DecideLinkKindFromRecords with this node's own record from the self-address store
  // (kNull when the store is not on the bus). Thread: any.
  LinkKind DecideLinkKind(std::string_view node_text, uint32_t* ip, uint16_t* port);

 private:
  // The first link in key order whose address is ip:port; null when none.
  NodeLinkRecord* FindLinkByAddress(uint32_t ip, uint16_t port) REQUIRES(mu_);
  NodeInfo GetNodeLocked(const Id16& id) const REQUIRES(mu_);
  void StepLink(NodeLinkRecord* link) REQUIRES(mu_);
  // Drops nodes gone for longer than kForgetGoneNodeAfterS (see there).
  void ForgetGoneNodes() REQUIRES(mu_);
  static bool IsInert(LinkState state);

  EngineContext* const ctx_;
  mutable Mutex mu_;
  std::map<Id16, NodeInfo> nodes_ GUARDED_BY(mu_);
  std::map<Id16, NodeLinkRecord> links_ GUARDED_BY(mu_);
  std::map<Id16, uint32_t> added_at_ GUARDED_BY(mu_);  // s: the last AddNode of each known node
};

}  // namespace miravo
