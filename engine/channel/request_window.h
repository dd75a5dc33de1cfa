// RequestWindow: the outstanding packet requests of the selected channel, the request
// cycle that asks for new packets and the re-request walk that follows the ones that wait.
//
//   live window:  low = max(master.first - 10 % of the master's span, play position)
//                 high = master.last + 1
//   VOD window:   the current drag, vodFirst .. vodLast (open = 0xFFFFFFFF)
//   (the channel manager works the bounds out; ids outside them are too old to ask again)
//
//   request table:  id -> {status, sentAt, assignedAt, answeredAt, tries, node}
//   Requested/Partial --(ret 2)--> NoChannel --> handed to the master at once
//                                                  (HandNoChannelToMaster)
//                     --(ret 1/3)--> NoCache --> after T to the master (HandNoCacheToMaster)
//                     --(pieces stalled T)--> missing pieces asked again, same node
//                                                  (ReAskStalledPieces)
//                     --(silent T)--> re-asked, same node, until 13 s from assignment
//                                                  (ReAskSilentNode); after
//                                                  handover_after_silent_sends sends without
//                                                  a word back, to another node that holds it
//                     --(13 s)--> handed to the master (HandTooOldToMaster)
//   T, the re-request timer of the node asked: max(rerequest_rtt_factor x its smoothed
//   round trip, rerequest_floor_ms), at most request_timeout_s (4 s). A node not measured
//   yet takes the round trip smoothed over every node measured
//   (rerequest_unmeasured_like_others), else, when none is, request_timeout_s. T is 0 for a
//   request overtaken (rerequest_when_overtaken): the node has answered a request sent to
//   it later, sent once, and this one has had no piece for 50 ms; a node answers in order,
//   so what is missing was lost. A round trip is measured from a request sent once to the
//   first answer from the node asked (a repeated request's answer could be to any send).
//   Each hand-over or re-ask of an id outside the window drops the request instead. A
//   request leaves the table when its packet is complete, when it is dropped, or when the
//   table is emptied (a channel selected, a drag).
//
// A request cycle (every second tick) asks at most a quota of consecutive ids after the
// highest one requested (RecentlyReq), never beyond the master's last packet (live: unless
// a hole bypass lets it ask other nodes past it): the flow
// estimate plus 10 packets a second, scaled to the time since the previous cycle, less
// four fifths of what was just re-requested when rerequests_take_quota is set (by default
// repairs do not starve new packets). It stops when too many requests wait for the window
// the traffic estimates allow.
//
// Which nodes answer, and the master's pace:
//   a send to a node  --> its wait starts (unless one runs)    any answer from it ends it
//   a wait older than the node's re-request timer: the node is silent; a silent node takes
//   no hand-overs (silent_node_takes_no_handovers), a silent master is sent at most
//   silent_master_requests_per_s. On demand every send to the master takes a token of its
//   budget, which refills at what it completed in the last second (at least twice the
//   channel's packet rate) plus that rate (vod_requests_follow_master_served); a send
//   without a token waits for a later cycle, the request unchanged. Each cycle spends it
//   in order: the packets the player needs next (AskNextFirst), the walk's re-requests by
//   ascending id, new ids.
//
// Times are calendar seconds (u32) from the engine context's clock; the quota, the round
// trips and the re-request timers use its ms tick count.
//
// Threading: any; every operation holds the window's own lock. While holding it the window
// calls the peer transport and the node link manager it is handed, TrafficStats, the
// packet assembler and the log, none of which calls back. Lock order: channel manager,
// this window, then those. The window never calls the node table; range queries the walk
// wants are handed back to the caller.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "engine/api/id16.h"
#include "engine/api/node_link_manager_api.h"
#include "engine/channel/node_table.h"
#include "engine/channel/packet_assembler.h"
#include "engine/net/engine_context.h"
#include "engine/net/peer_transport_api.h"
#include "engine/stats/traffic_stats.h"

namespace miravo {

// Request status. Logged; do not renumber.
enum class PacketRequestStatus : uint32_t { kRequested = 1, kPartial = 3, kNoChannel = 5, kNoCache = 6 };

struct PacketRequest {
  PacketRequestStatus status = PacketRequestStatus::kRequested;
  uint32_t sent_at = 0;
  uint32_t assigned_at = 0;
  uint32_t answered_at = 0;
  uint32_t tries = 0;
  Id16 node;
  uint32_t sent_at_ms = 0;      // tick of the last send; 0: only sent_at is known
  uint32_t answered_at_ms = 0;  // tick of the last answer; 0 after every (re)send
  uint32_t silent_sends = 0;    // sends to `node` since its last answer or assignment
  uint64_t send_seq = 0;        // order of the last send among all of the window's sends
};

// Smoothed round trip to one node (ms), from requests sent once and their first answer.
struct NodeRoundTrip {
  uint32_t smoothed_ms = 0;
  uint32_t samples = 0;
};

// What a walk or a cycle sends through and to whom requests are handed. The interfaces
// are borrowed for the call; either may be null (then nothing is sent).
struct RequestServices {
  PeerTransportApi* transport = nullptr;
  NodeLinkManagerApi* links = nullptr;
  Id16 channel;  // the selected channel, sent in every request
  Id16 master;   // where requests are handed over to (not null)
  // Fresh ranges of the nodes a silent request may go to instead (peers first, then the
  // server node), taken before the walk.
  std::vector<NodeRange> alternatives;
  // On demand: the master's sends follow what it serves
  // (EngineTuning::vod_requests_follow_master_served); the channel's packets per second.
  bool vod = false;
  uint32_t cont_flow = 0;
};

// What one request cycle reads of the channel, taken by the channel manager.
struct RequestCycle {
  // The master's range; live, master_last is the request ceiling (past the master's last
  // when a hole bypass applies, NodeTable::RequestCeiling).
  uint32_t master_first = 0, master_last = 0;
  uint32_t waiting = 0;        // requests left by the walk before it
  uint32_t re_requested = 0;   // requests the walk sent again
  bool vod = false;
  bool slow_protocol = false;  // on demand over plain HTTP: answers are given a second more
  uint32_t cont_flow = 0;      // packets per second the channel needs
  uint32_t next_start = 0;     // first id worth requesting when nothing was requested yet
};

class RequestWindow {
 public:
  // `ctx`, `traffic` and `packets` are borrowed for the window's life.
  RequestWindow(EngineContext* ctx, TrafficStats* traffic, PacketAssembler* packets);
  RequestWindow(const RequestWindow&) = delete;
  RequestWindow& operator=(const RequestWindow&) = delete;

  // Empties the table and forgets the ids requested (a channel is selected).
  void Clear();
  // Empties the table and starts requesting from the beginning again (an on-demand drag).
  void Restart();

  // Highest id in the table, 0 when it is empty.
  uint32_t HighestId();
  // Highest id the cycles requested, 0 = none yet.
  uint32_t RecentlyReq();

  // The answer to the request for `id` (if any) came at `now` with `status`.
  void Answered(uint32_t id, PacketRequestStatus status, uint32_t now);
  // An answer about `id` (a piece or an error) came from `node`: when it is the first
  // answer to a request sent once to that node, its round trip is measured.
  void SampleRoundTrip(uint32_t id, const Id16& node);
  // The re-request timer of `node` (ms; see the diagram).
  uint32_t ReRequestTimeoutMs(const Id16& node);
  NodeRoundTrip RoundTrip(const Id16& node);
  // Something (a piece or an error) came from `node`: it answers.
  void Heard(const Id16& node);
  // The packet is complete (or was whole already): its request leaves the table, and the
  // node it was asked of counts it as served.
  void Completed(uint32_t id);
  // Every request assigned to `node` gets `status`, so that the walk hands it on.
  void Retarget(const Id16& node, PacketRequestStatus status);

  // The re-request walk over the whole table with the window low..high. Sets *waiting to
  // the requests left and *re_requested to those sent again; nodes whose range should be
  // asked again are appended to `range_queries`.
  void ReRequest(uint32_t low, uint32_t high, const RequestServices& s, uint32_t* waiting, uint32_t* re_requested,
                 std::vector<Id16>* range_queries);
  // The quota of a request cycle: false when nothing is to be asked now, else the ids
  // *start..*end to spread over the nodes that cover them.
  [[nodiscard]] bool PlanCycle(const RequestCycle& c, uint32_t* start, uint32_t* end);
  // Requests start..end, one message per id, spread over `candidates` (not empty) by the
  // tick count; complete packets are passed over. Stops at the first id whose node's
  // budget is spent (the next cycle goes on from there).
  void Issue(uint32_t start, uint32_t end, const std::vector<Id16>& candidates, const RequestServices& s);
  // The packets the player needs next (`ids`, ascending; see
  // EngineTuning::vod_next_packets_first): each one requested before and not waiting with
  // the master goes to the master now, while the master answers and its budget lasts.
  // Returns how many were sent.
  uint32_t AskNextFirst(const std::vector<uint32_t>& ids, const RequestServices& s);

  // ---- inspection (tests, reports) ----
  std::map<uint32_t, PacketRequest> Requests();
  void SetRequestForTest(uint32_t id, const PacketRequest& request);
  void SetRecentlyReqForTest(uint32_t id);
  // Every outstanding request names a node, has been sent at least once and waits for a
  // packet that is not complete yet. Thread: any.
  bool CheckInvariant();

 private:
  // What one re-request walk shares: the window, the time, the services, the count.
  struct Walk {
    uint32_t low = 0, high = 0;
    uint32_t now = 0;
    uint32_t now_ms = 0;
    uint32_t max_age = 0;  // s: a request stays with one node at most this long
    const RequestServices* s = nullptr;
    std::vector<Id16>* range_queries = nullptr;
    uint32_t count = 0;  // requests sent again

    bool Interfaces() const { return s->transport != nullptr && s->links != nullptr; }
    // ms since a time recorded as calendar seconds `at` and tick `at_ms` (0: unknown).
    uint32_t SinceMs(uint32_t at, uint32_t at_ms) const { return at_ms != 0 ? now_ms - at_ms : (now - at) * 1000; }
    bool Outside(uint32_t id) const { return id < low || id > high; }
  };
  // The arrows of the diagram; those that return a bool say the request was dropped.
  void HandNoChannelToMaster(Walk& w, uint32_t id, PacketRequest* r) REQUIRES(mu_);
  bool HandNoCacheToMaster(Walk& w, uint32_t id, PacketRequest* r) REQUIRES(mu_);
  void ReAskStalledPieces(Walk& w, uint32_t id, PacketRequest* r) REQUIRES(mu_);
  bool ReAskSilentNode(Walk& w, uint32_t id, PacketRequest* r) REQUIRES(mu_);
  bool HandTooOldToMaster(Walk& w, uint32_t id, PacketRequest* r) REQUIRES(mu_);
  void NodeAddress(const Walk& w, const Id16& node, uint32_t* ip, uint16_t* port);
  // A send to `node` is about to go out: false (nothing taken) when `node` is the master
  // and its budget is spent; else its wait starts when none runs.
  bool TakeSend(const Id16& node, const RequestServices& s, uint32_t now_ms) REQUIRES(mu_);
  // `node` has left a request unanswered for its re-request timer (see the diagram).
  bool SilentLocked(const Id16& node, uint32_t now_ms) REQUIRES(mu_);
  // A fresh node other than `silent` whose range holds `id` (peers before the server
  // node), a silent one never (silent_node_takes_no_handovers); null when there is none.
  Id16 Alternative(const Walk& w, uint32_t id, const Id16& silent) REQUIRES(mu_);
  // A send of the walk to `node` may go out now (TakeSend); false: the request waits for a
  // later walk, unchanged.
  bool MaySend(const Walk& w, const Id16& node) REQUIRES(mu_) {
    return !w.Interfaces() || TakeSend(node, *w.s, w.now_ms);
  }
  uint32_t TimeoutMsLocked(const Id16& node) REQUIRES(mu_);
  // The node answered a request sent to it after this one, and this one still waits (see
  // rerequest_when_overtaken).
  bool Overtaken(const Walk& w, const PacketRequest& r) REQUIRES(mu_);
  void CountTry(uint32_t id, PacketRequest* r);
  // Asks for what is missing of `id`: the missing pieces, the whole packet, or nothing.
  void ReAsk(const RequestServices& s, uint32_t id, uint32_t ip, uint16_t port);
  void DropTooOld(const Walk& w, uint32_t id, const char* line, uint32_t ip, uint16_t port);

  EngineContext* const ctx_;
  TrafficStats* const traffic_;
  PacketAssembler* const packets_;
  Mutex mu_;
  std::map<uint32_t, PacketRequest> requests_ GUARDED_BY(mu_);
  uint32_t last_req_ GUARDED_BY(mu_) = 0;        // id of the latest (re)request
  uint32_t recently_req_ GUARDED_BY(mu_) = 0;    // highest id the cycles requested
  uint32_t last_cycle_tick_ GUARDED_BY(mu_) = 0; // ms tick of the previous cycle's quota
  uint32_t cycle_count_ GUARDED_BY(mu_) = 0;     // cycles that reached the quota
  std::map<Id16, NodeRoundTrip> round_trips_ GUARDED_BY(mu_);
  NodeRoundTrip all_round_trip_ GUARDED_BY(mu_);  // every sample, of any node
  uint64_t send_seq_ GUARDED_BY(mu_) = 0;  // sends so far (PacketRequest::send_seq)
  // Per node: the latest send (send_seq) to it that a request sent once saw answered.
  std::map<Id16, uint64_t> answered_seq_ GUARDED_BY(mu_);
  // What the window knows of a node it asks: whether it answers, what it served, and
  // (the master) the sends it may still be given.
  struct NodeService {
    uint32_t waiting_since_ms = 0;  // tick of the first send since its last answer (0: none)
    uint32_t second_ms = 0;         // start of the second `served` counts in
    uint32_t served = 0;            // packets completed from it in that second
    uint32_t served_before = 0;     // and in the second before
    uint64_t tokens_milli = 0;      // sends it may still be given, in thousandths
    uint32_t tokens_ms = 0;         // tick of the last refill (0: never: starts full)
  };
  std::map<Id16, NodeService> services_ GUARDED_BY(mu_);
};

}  // namespace miravo
