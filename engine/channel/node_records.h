// The records of the selected channel's nodes that the node table keeps and the master
// choice reads: a node's state and range-query times, its reported range, the view of the
// rest of the channel the rules take, and the events they hand back to the requests.
//
// Threading: plain values; whoever holds them guards them (the node table's lock).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/api/id16.h"
#include "engine/api/node_link_manager_api.h"
#include "engine/net/peer_transport_api.h"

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
  // A failed link (EngineTuning::failed_link_retry_ms): the tick (ms) it was found failed
  // and the wait before it is made again (0: it has not failed yet).
  uint32_t link_failed_ms = 0;
  uint32_t link_retry_wait_ms = 0;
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

// The channel's packets a second (at least 1).
inline uint64_t PacketRate(const ChannelView& v) { return std::max<uint32_t>(v.cont_flow, 1); }

// Where a live node's range ends at tick `now_ms`, projected from its report at `rate`
// packets a second, in thousandths of a packet (so that ms of the channel keep their
// precision: rate * ms).
inline uint64_t ProjectedLastMilli(const NodeRange& r, uint64_t rate, uint32_t now_ms) {
  return uint64_t{r.last} * 1000 + rate * (now_ms - r.reported_ms);
}

}  // namespace miravo
