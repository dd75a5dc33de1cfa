// TrafficStats: the engine's peer traffic measurements and the numbers derived from them
// that steer packet requests. It keeps rate meters per peer address (data sent, data
// received, time-outs, failures), seven engine-wide meters and each node id's address and
// link kind; from these it estimates how many packets per second to request and how many
// may be outstanding, weighs nodes against each other for spreading requests and choosing
// a master node, and writes a traffic report to the engine log.
//
//   engine meters (4000 ms, 30 %):  receive "S"  send  time-outs "T1"  whole retries "T2"
//                                   piece retries "T3"  failures "F"  surplus "M"
//   per peer address {ip, port}:    send, receive (10000 ms, 30 %)
//                                   time-outs, failures (30000 ms, 10 %)
//   per node id:                    endpoint {ip, port, kind}
//
// Not a bus component: the channel manager holds one, constructs and destroys it and is
// its only caller. The "n" of the event counters is the byte count handed to the meters
// (1000 for events without data, so that the packet rates count the events). Addresses
// are in the engine form (network byte order u32), ports plain numbers.
//
// Threading: any thread (the engine clock, the transport's receive thread, the host's
// thread through a channel selection). One lock guards everything for each operation's
// whole run; it calls only RateMeter and the log, so it comes after the channel manager's
// lock and before the log's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "engine/api/id16.h"
#include "engine/api/node_link_manager_api.h"
#include "engine/net/engine_context.h"
#include "engine/stats/rate_meter.h"

namespace miravo {

// Bits of NodeStats::flags.
inline constexpr uint32_t kPeerDataSent = 1;      // data was sent to the peer
inline constexpr uint32_t kPeerDataReceived = 2;  // data, a time-out or a failure was counted

// One peer address's counters (a copy for tests and diagnostics).
struct PeerCounters {
  uint32_t flags = 0;
  uint32_t send_time = 0;     // s: last CountSent
  uint32_t receive_time = 0;  // s: last CountReceived
  uint32_t send_byte_rate = 0, send_packet_rate = 0;
  uint32_t receive_byte_rate = 0, receive_packet_rate = 0;
  uint32_t timeout_packet_rate = 0, failure_packet_rate = 0;
};

// Packet rates of the engine meters as the estimate reads them (events per second).
struct EngineRates {
  uint32_t received = 0;       // S
  uint32_t timeouts = 0;       // T1
  uint32_t whole_retries = 0;  // T2
  uint32_t piece_retries = 0;  // T3
  uint32_t failures = 0;       // F
  uint32_t surplus = 0;        // M
};

// A node's share in the weighting. Weights are kept in 64 bits, so products of weights and
// rates cannot wrap.
struct NodeWeight {
  uint64_t weight = 0;
  uint32_t rate = 0;  // the peer's received packets per second
};

class TrafficStats {
 public:
  // `ctx` is borrowed for the object's life (clock, the tracking server's node id, log).
  explicit TrafficStats(EngineContext* ctx);
  TrafficStats(const TrafficStats&) = delete;
  TrafficStats& operator=(const TrafficStats&) = delete;

  // Counting. A peer named in the first four gets counters on first use. Thread: any.
  void CountSent(uint32_t ip, uint16_t port, uint32_t bytes);
  void CountReceived(uint32_t ip, uint16_t port, uint32_t bytes);
  void CountTimeout(uint32_t ip, uint16_t port, uint32_t n);
  void CountFailure(uint32_t ip, uint16_t port, uint32_t n);
  // Engine meters only; the peer is not recorded.
  void CountWholeRetry(uint32_t ip, uint16_t port, uint32_t n);
  void CountPieceRetry(uint32_t ip, uint16_t port, uint32_t n);
  void CountSurplus(uint32_t ip, uint16_t port, uint32_t n);

  // Whether packet data went to ip:port within the last `seconds` (a peer that this node
  // serves).
  bool SentToWithin(uint32_t ip, uint16_t port, uint32_t seconds) const;

  // Engine receive and send meters.
  uint32_t ReceiveByteRate() const;
  uint32_t SendByteRate() const;
  uint32_t ReceiveAverageSize() const;
  uint32_t ReceivePacketRate() const;

  // Packets per second to request: 10 without traffic; else, with U the average received
  // packet size in whole KB (1..10),
  //   E = ((2/3)·min(max(2S, 8)·U, T2) + T3/2) / U + S − F − T1/4 − 2M/U
  //       + max(10/U, 3, S/10),   held to 1 .. 300/U.
  // Every 30th call with traffic logs the figures.
  uint32_t EstimateBandWidthPack();
  // Requests that may be outstanding: E × 1.2 / max(1, ⌊√(receive bytes/s / 204800)⌋).
  // Every 50th call logs the answer.
  uint32_t EstimateBandWindowPack();

  // The address and link kind of a node id (made when absent).
  void SetNodeEndpoint(const Id16& id, uint32_t ip, uint16_t port, LinkKind kind);
  // The node's weight as a percentage of all endpoints' total; 0 for the null id, a node
  // without an endpoint, or no endpoints at all.
  uint32_t NodeSharePercent(const Id16& id);
  // The node of the list with the greatest weight (the smaller id on a tie); null for an
  // empty list or all weights 0.
  Id16 BestNode(const std::vector<Id16>& ids);
  // The candidate pool: each node of the list weight × 10 / total times (at least once
  // when its weight is not 0), in byte-wise id order.
  void WeightedNodeList(const std::vector<Id16>& ids, std::vector<Id16>* out);

  // The traffic report, to the log file: totals, then the peers that received (bit 1)
  // less than 60 s ago, then those sent to less than 60 s ago.
  void Report();
  // Forgets all peers and endpoints and restarts the engine receive and send meters; the
  // event meters keep their history. The log pacing counters are not reset.
  void Reset();

  // The weighting behind the three operations above: one entry per distinct id of the
  // list (byte-wise order). `*total` is 1 plus the sum of the final weights; it is left as
  // it was for an empty list.
  void ComputeWeights(const std::vector<Id16>& ids, std::map<Id16, NodeWeight>* out, uint64_t* total);

  // Diagnostics and tests.
  [[nodiscard]] bool GetPeerCounters(uint32_t ip, uint16_t port, PeerCounters* out) const;
  EngineRates Rates() const;
  size_t PeerCount() const;
  size_t EndpointCount() const;

 private:
  struct PeerKey {
    uint32_t ip;
    uint16_t port;
    friend bool operator<(const PeerKey& a, const PeerKey& b) {
      return a.ip != b.ip ? a.ip < b.ip : a.port < b.port;
    }
  };
  struct NodeStats {
    explicit NodeStats(Clock* clock);
    uint32_t flags = 0;
    uint32_t send_time = 0;
    uint32_t receive_time = 0;
    RateMeter send, receive, timeout, failure;
  };
  struct NodeEndpoint {
    uint32_t ip = 0;
    uint16_t port = 0;
    LinkKind kind = LinkKind::kNull;
  };

  NodeStats& Peer(uint32_t ip, uint16_t port) REQUIRES(mu_);
  uint32_t EstimateLocked() REQUIRES(mu_);
  void ComputeWeightsLocked(const std::vector<Id16>& ids, std::map<Id16, NodeWeight>* out, uint64_t* total)
      REQUIRES(mu_);

  EngineContext* const ctx_;
  mutable Mutex mu_;
  std::map<PeerKey, NodeStats> peers_ GUARDED_BY(mu_);
  std::map<Id16, NodeEndpoint> endpoints_ GUARDED_BY(mu_);
  RateMeter receive_ GUARDED_BY(mu_);
  RateMeter send_ GUARDED_BY(mu_);
  RateMeter timeouts_ GUARDED_BY(mu_);
  RateMeter whole_retries_ GUARDED_BY(mu_);
  RateMeter piece_retries_ GUARDED_BY(mu_);
  RateMeter failures_ GUARDED_BY(mu_);
  RateMeter surplus_ GUARDED_BY(mu_);
  // Calls of the two estimates, pacing their log lines; unsigned, so they wrap harmlessly.
  uint32_t width_calls_ GUARDED_BY(mu_) = 0;
  uint32_t window_calls_ GUARDED_BY(mu_) = 0;
};

}  // namespace miravo
