/*
 * Keeps a table of outstanding packet requests and decides when each is sent, repeated, handed to
 * another node or forgotten. ReRequest walks the table first; its counts feed PlanCycle, which
 * turns the traffic estimates into a range of new ids for Issue to send. Answers come back through
 * SampleRoundTrip, Answered, Heard and Completed and shape the timers and budgets that the next
 * walk uses. Each send first passes TakeSend, so new requests, repeats and AskNextFirst draw on
 * the same budget of the master. One lock guards all of this state.
 */
#include "engine/channel/request_window.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "engine/net/engine_messages.h"
#include "platform/net/zq_net.h"

namespace miravo {

namespace {
constexpr uint32_t kRetryAmount = 1000;
constexpr uint32_t kLoggedIdsBelow = 20;
constexpr uint32_t kMaxWindowPackets = 100;
constexpr uint32_t kTriesLogged = 10;
constexpr uint32_t kStatsEveryCycles = 20;
constexpr uint32_t kPickIntervalMs = 100;
// A request answered this recently is still receiving pieces: a later answer from the same
// node does not yet say that the rest was lost.
constexpr uint32_t kStillFlowingMs = 50;
constexpr uint32_t kSecondMs = 1000;
}  // namespace

RequestWindow::RequestWindow(EngineContext* ctx, TrafficStats* traffic, PacketAssembler* packets)
    : ctx_(ctx), traffic_(traffic), packets_(packets) {}

// send_seq_ is not reset, so sequence numbers go on rising across channels. The tick of the last
// cycle stays too; PlanCycle limits what a long gap can add to the quota.
void RequestWindow::Clear() {
  MutexLock lock(&mu_);
  requests_.clear();
  round_trips_.clear();
  all_round_trip_ = NodeRoundTrip{};
  answered_seq_.clear();
  services_.clear();
  last_req_ = 0;
  recently_req_ = 0;
}

// Round trips, answered sequences and node budgets survive, since they describe nodes and not
// positions. With recently_req_ at 0 the next PlanCycle begins at the caller's next_start.
void RequestWindow::Restart() {
  MutexLock lock(&mu_);
  requests_.clear();
  recently_req_ = 0;
}

uint32_t RequestWindow::HighestId() {
  MutexLock lock(&mu_);
  return requests_.empty() ? 0 : requests_.rbegin()->first;
}

uint32_t RequestWindow::RecentlyReq() {
  MutexLock lock(&mu_);
  return recently_req_;
}

void RequestWindow::Answered(uint32_t id, PacketRequestStatus status, uint32_t now) {
  MutexLock lock(&mu_);
  auto request = requests_.find(id);
  // The request may be gone already, for instance completed or dropped, and then the answer
  // changes nothing.
  if (request == requests_.end()) return;
  request->second.status = status;
  request->second.answered_at = now;
  request->second.answered_at_ms = ctx_->TickMs();
  // An answer of any status breaks the silence, so the count towards a hand-over in
  // ReAskSilentNode starts again.
  request->second.silent_sends = 0;
}

// Has to run before Answered for the same answer: Answered fills answered_at_ms, and a request
// with that field set gives no round trip any more.
void RequestWindow::SampleRoundTrip(uint32_t id, const Id16& node) {
  MutexLock lock(&mu_);
  auto request = requests_.find(id);
  if (request == requests_.end()) return;
  const PacketRequest& r = request->second;
  // A node answers in the order it was asked: an answer to a request sent once tells that
  // what was sent to it before has been answered too (overtaken, see ReRequest).
  if (r.tries == 1 && r.node == node && r.send_seq != 0) {
    uint64_t& seq = answered_seq_[node];
    // Answers can arrive out of order; the maximum keeps the mark from moving back.
    seq = std::max(seq, r.send_seq);
  }
  // Only the first answer to a request sent once says how long that node takes.
  if (r.tries != 1 || r.node != node || r.sent_at_ms == 0 || r.answered_at_ms != 0) return;
  const uint32_t sample = ctx_->TickMs() - r.sent_at_ms;
  // Smoothed as TCP smooths its round trip: each sample moves it by an eighth.
  for (NodeRoundTrip* rt : {&round_trips_[node], &all_round_trip_}) {
    // The first sample is taken as it is. After that, 80 ms smoothed and a sample of 160 ms give
    // (80 * 7 + 160) / 8 = 90 ms. The product is formed in 64 bits so that it cannot overflow.
    rt->smoothed_ms =
        rt->samples == 0 ? sample : static_cast<uint32_t>((uint64_t{rt->smoothed_ms} * 7 + sample) / 8);
    ++rt->samples;
  }
}

uint32_t RequestWindow::ReRequestTimeoutMs(const Id16& node) {
  MutexLock lock(&mu_);
  return TimeoutMsLocked(node);
}

NodeRoundTrip RequestWindow::RoundTrip(const Id16& node) {
  MutexLock lock(&mu_);
  auto it = round_trips_.find(node);
  // find rather than operator[], so that asking about an unmeasured node does not add an empty
  // entry.
  return it == round_trips_.end() ? NodeRoundTrip{} : it->second;
}

// With a factor of 3, a floor of 500 ms and a limit of 4 s, a round trip of 200 ms gives 600 ms,
// one of 50 ms gives the floor of 500 ms, and one of 2000 ms is held to 4000 ms. A factor of 0
// turns the measured timer off.
uint32_t RequestWindow::TimeoutMsLocked(const Id16& node) {
  const EngineTuning& t = ctx_->tuning();
  const uint32_t fixed = t.request_timeout_s * 1000;
  if (t.rerequest_rtt_factor == 0) return fixed;
  auto it = round_trips_.find(node);
  const NodeRoundTrip* rt = it != round_trips_.end() && it->second.samples != 0 ? &it->second : nullptr;
  if (rt == nullptr && t.rerequest_unmeasured_like_others && all_round_trip_.samples != 0) rt = &all_round_trip_;
  if (rt == nullptr) return fixed;
  const uint64_t timer = std::max<uint64_t>(uint64_t{t.rerequest_rtt_factor} * rt->smoothed_ms, t.rerequest_floor_ms);
  return static_cast<uint32_t>(std::min<uint64_t>(fixed, timer));
}

void RequestWindow::Heard(const Id16& node) {
  MutexLock lock(&mu_);
  auto it = services_.find(node);
  if (it != services_.end()) it->second.waiting_since_ms = 0;
}

// The wait is counted from the first send since the node's last answer, not from the latest one,
// so repeated sends do not put off the moment it counts as silent.
bool RequestWindow::SilentLocked(const Id16& node, uint32_t now_ms) {
  auto it = services_.find(node);
  if (it == services_.end() || it->second.waiting_since_ms == 0) return false;
  return now_ms - it->second.waiting_since_ms >= TimeoutMsLocked(node);
}

namespace {
// Moves a node's served count on to the second that holds `now_ms`.
template <class Service>
void RollSecond(Service* n, uint32_t now_ms) {
  // Example: second_ms 5000, served 30. At tick 6400 the count moves to served_before and the
  // second starts at 6000, keeping the grid. If the next call comes at 8200 instead, two seconds
  // or more have passed, so both counts become 0 and a new grid starts at 8200.
  const uint32_t since = now_ms - n->second_ms;
  if (n->second_ms != 0 && since < kSecondMs) return;
  const bool next = n->second_ms != 0 && since < 2 * kSecondMs;
  n->served_before = next ? n->served : 0;
  n->served = 0;
  n->second_ms = next ? n->second_ms + kSecondMs : now_ms;
}
}  // namespace

// The credit goes to the node the request is assigned to now, which after a hand-over need not be
// the one that delivered the packet. The node is read before the erase, which ends the record's
// life.
void RequestWindow::Completed(uint32_t id) {
  MutexLock lock(&mu_);
  auto it = requests_.find(id);
  if (it == requests_.end()) return;
  NodeService& n = services_[it->second.node];
  RollSecond(&n, ctx_->TickMs());
  ++n.served;
  requests_.erase(it);
}

// Only the master is ever refused. On true the token is already taken, so callers ask just before
// they change the request and send; on false they must leave the request as it was.
bool RequestWindow::TakeSend(const Id16& node, const RequestServices& s, uint32_t now_ms) {
  const EngineTuning& t = ctx_->tuning();
  NodeService& n = services_[node];
  if (node == s.master) {
    uint64_t rate = 0;  // sends a second; 0: no bound
    if (s.vod && t.vod_requests_follow_master_served) {
      RollSecond(&n, now_ms);
      const uint64_t cont = std::max<uint32_t>(s.cont_flow, 1);
      // The extra cont leaves room above what the master served, so the budget can grow with it,
      // and the floor of 2 * cont keeps a quiet second from starving it. With cont 10: 15 served
      // gives 20 + 10 = 30 sends a second, 40 served gives 50.
      rate = std::max<uint64_t>(std::max(n.served, n.served_before), 2 * cont) + cont;
    }
    if (t.silent_master_requests_per_s != 0 && SilentLocked(node, now_ms)) {
      // A rate of 0 means unbounded, so min would wrongly pick it; the silent limit then stands
      // alone.
      rate = rate == 0 ? t.silent_master_requests_per_s : std::min<uint64_t>(rate, t.silent_master_requests_per_s);
    }
    if (rate != 0) {
      // At most one second's worth at once; a node never budgeted starts full.
      const uint64_t cap = rate * kSecondMs;
      // Sends a second times milliseconds gives thousandths of a send, so no fraction is lost
      // between short calls. At a rate of 30, 200 ms add 6000, which is six sends; the cap is
      // 30000.
      n.tokens_milli = n.tokens_ms == 0 ? cap : std::min(cap, n.tokens_milli + rate * (now_ms - n.tokens_ms));
      n.tokens_ms = now_ms;
      if (n.tokens_milli < kSecondMs) return false;
      n.tokens_milli -= kSecondMs;
    }
  }
  if (n.waiting_since_ms == 0) n.waiting_since_ms = now_ms;
  return true;
}

void RequestWindow::Retarget(const Id16& node, PacketRequestStatus status) {
  MutexLock lock(&mu_);
  // Node and times stay as they are. The next walk acts on the new status: NoChannel at once,
  // NoCache when the timer since the last send has run out.
  for (auto& [id, request] : requests_) {
    if (request.node == node) request.status = status;
  }
}

// ---- the request cycle ----

bool RequestWindow::PlanCycle(const RequestCycle& c, uint32_t* start_out, uint32_t* end_out) {
  MutexLock lock(&mu_);
  uint32_t flow = traffic_->EstimateBandWidthPack();
  const uint32_t flow_pak = traffic_->ReceivePacketRate();
  const uint32_t cont = c.cont_flow;
  const uint32_t window = traffic_->EstimateBandWindowPack();
  // t is how many seconds' worth of packets may be waiting before new requests stop.
  double t = static_cast<double>(ctx_->tuning().request_timeout_s);
  if (c.slow_protocol) t += 1.0;
  // Less arrives than the channel needs: ask for half as much again, and let more requests wait so
  // that the check below does not block the catching up.
  if (flow_pak < cont) {
    t += 1.0;
    flow = static_cast<uint32_t>(flow * 1.5);
  }
  // The estimate is bounded above, but never to less than the channel's own rate. With a window of
  // 60, cont 25 and t 4, up to 240 requests may wait.
  uint32_t cap = std::min(window, kMaxWindowPackets);
  if (cap <= cont) cap = cont;
  uint32_t re_requested = c.re_requested;
  if (static_cast<double>(cap) * t < static_cast<double>(c.waiting)) {
    ctx_->DebugPrintf("Too Much Data In Wait, Wait:%d,Flow:%d,Window:%d,ExistsReq:%d,RecentlyReq:%d",
                      static_cast<int>(c.waiting), static_cast<int>(flow), static_cast<int>(cap),
                      static_cast<int>(re_requested), static_cast<int>(recently_req_));
    return false;
  }
  // Live, the flow is held to 3.5 times the channel's rate and eased by a further eleventh while
  // more than twice that rate arrives; on demand the bound is three times.
  if (!c.vod) {
    if (flow > cont * 3.5) flow = static_cast<uint32_t>(cont * 3.5);
    if (flow_pak > 2 * cont) flow = flow * 10 / 11;
  } else if (flow > 3 * cont) {
    flow = 3 * cont;
  }
  // When the walk repeated nothing, a small share of the waiting requests stands in: 100 waiting
  // with t 4 gives 100 / 5 * 0.25 = 5. It affects the log and, with rerequests_take_quota, the
  // quota.
  if (re_requested == 0) re_requested = static_cast<uint32_t>(c.waiting / (t + 1.0) * 0.25);
  const uint32_t tick = ctx_->TickMs();
  if (last_cycle_tick_ == 0) last_cycle_tick_ = tick;
  uint64_t q = uint64_t{flow} + 10;
  const uint32_t elapsed = tick - last_cycle_tick_;
  // A flow of 40 gives 50 a second: after 200 ms that is 50 * 200 / 1000 + 1 = 11 ids. After a gap
  // of more than a second it is 50 / 2 + 1 = 26, so a long pause does not release a burst. The
  // first cycle has elapsed 0 and gets 1.
  q = elapsed > 1000 ? q / 2 + 1 : q * elapsed / 1000 + 1;
  // Set before the returns below, so time in which there was nothing to ask is not saved up for a
  // later cycle.
  last_cycle_tick_ = tick;
  // Re-requests take their share of the quota only when told to: repairs grow with loss,
  // and taking them off the new requests would leave the channel behind exactly then.
  const uint32_t d = ctx_->tuning().rerequests_take_quota ? 4 * re_requested / 5 : 0;
  // The values are unsigned; without the test a large share would wrap to a huge quota.
  q = q > d ? q - d : 0;
  uint32_t start = recently_req_ != 0 ? recently_req_ + 1 : c.next_start;
  // Nothing new once everything up to the ceiling was asked (also when a hole bypass
  // asked past a master that has not caught up since).
  if (recently_req_ >= c.master_last) return false;
  // If the master's range has moved past the next id, asking goes on at its first packet and the
  // ids between are skipped.
  start = std::min(std::max(start, c.master_first), c.master_last);
  if (q == 0) return false;
  // The end is inclusive: start 500 with a quota of 11 ends at 510. The sum is formed in 64 bits
  // because ids may lie close to the 32-bit limit.
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start} + q - 1, c.master_last));
  ++cycle_count_;
  if (cycle_count_ % kStatsEveryCycles == 0) {
    ctx_->PrintfBoth("Max:%d,Flowpak:%d,Flowbyte:%d,ContFlow:%d,ExistsReq:%d,TotalsReq:%d,LastReq:%d,Range:%d-%d",
        static_cast<int>(q), static_cast<int>(traffic_->ReceivePacketRate()),
        static_cast<int>(traffic_->ReceiveByteRate()), static_cast<int>(cont), static_cast<int>(re_requested),
        static_cast<int>(c.waiting), static_cast<int>(last_req_), static_cast<int>(c.master_first),
        static_cast<int>(c.master_last));
  }
  *start_out = start;
  *end_out = end;
  return true;
}

void RequestWindow::Issue(uint32_t start, uint32_t end, const std::vector<Id16>& candidates,
                          const RequestServices& s) {
  // The pick below divides by the number of candidates.
  if (candidates.empty()) return;
  MutexLock lock(&mu_);
  const uint32_t now = ctx_->NowSeconds();
  // A 64-bit counter, since with end at 0xFFFFFFFF a 32-bit id would wrap to 0 and the loop would
  // not end.
  for (uint64_t id64 = start; id64 <= end; ++id64) {
    const auto id = static_cast<uint32_t>(id64);
    // The pick depends on time, not on the id, so ids sent within the same 100 ms go to the same
    // node. At tick 12345 with three candidates: 123 % 3 = 0, the first.
    const Id16 pick = candidates[(ctx_->TickMs() / kPickIntervalMs) % candidates.size()];
    if (packets_->IsComplete(id)) {
      // A packet already held still moves the mark, otherwise the next cycle would plan the same
      // id again.
      last_req_ = recently_req_ = id;
      continue;
    }
    if (s.transport == nullptr || s.links == nullptr) continue;
    if (!TakeSend(pick, s, ctx_->TickMs())) break;  // the master's budget is spent: the next cycle
    PacketRequest r;
    r.status = PacketRequestStatus::kRequested;
    r.sent_at = r.assigned_at = now;
    r.sent_at_ms = ctx_->TickMs();
    r.send_seq = ++send_seq_;
    r.answered_at = 0;
    r.tries = 1;
    r.silent_sends = 1;
    r.node = pick;
    // Replaces any older record of this id, so its tries and answer times start afresh.
    requests_[id] = r;
    uint32_t ip = 0;
    uint16_t port = 0;
    s.links->GetNodeAddress(pick, &ip, &port);
    (void)s.transport->SendRequestPackets(s.channel, id, id, ip, port);
    last_req_ = recently_req_ = id;
    if (id < kLoggedIdsBelow) {
      ctx_->Printf("Req Pak,Id:%d,IP:%s,Port:%d", static_cast<int>(id), ZqUL2A(ip).c_str(), static_cast<int>(port));
    }
  }
}

uint32_t RequestWindow::AskNextFirst(const std::vector<uint32_t>& ids, const RequestServices& s) {
  if (s.transport == nullptr || s.links == nullptr || s.master.IsNull()) return 0;
  MutexLock lock(&mu_);
  const uint32_t now_ms = ctx_->TickMs();
  // A silent master would only use up its budget here; its requests are left to the walk.
  if (SilentLocked(s.master, now_ms)) return 0;
  const uint32_t now = ctx_->NowSeconds();
  uint32_t sent = 0;
  for (const uint32_t id : ids) {
    // Ids past the highest requested are new: the cycle asks them next anyway.
    if (id == 0 || id > recently_req_ || packets_->IsComplete(id)) continue;
    auto it = requests_.find(id);
    if (it != requests_.end() && it->second.node == s.master) continue;  // the walk's timer
    if (!TakeSend(s.master, s, now_ms)) break;
    PacketRequest& r = requests_[id];  // new when it had left the table
    if (r.status == PacketRequestStatus::kPartial) packets_->Drop(id);  // pieces of another node go
    r.node = s.master;
    r.status = PacketRequestStatus::kRequested;
    r.sent_at = r.assigned_at = now;
    r.sent_at_ms = now_ms;
    r.send_seq = ++send_seq_;
    r.answered_at = 0;
    r.answered_at_ms = 0;
    r.silent_sends = 1;
    // tries is 0 only in a record just created above. It must leave here as at least 1, which
    // CheckInvariant demands and SampleRoundTrip needs to measure the answer.
    if (r.tries == 0) {
      r.tries = 1;
    } else {
      CountTry(id, &r);
    }
    uint32_t ip = 0;
    uint16_t port = 0;
    s.links->GetNodeAddress(s.master, &ip, &port);
    ReAsk(s, id, ip, port);
    // recently_req_ stays, since these ids lie at or below it and the cycle must go on from where
    // it was.
    last_req_ = id;
    ++sent;
  }
  return sent;
}

// ---- the re-request walk ----

void RequestWindow::ReRequest(uint32_t low, uint32_t high, const RequestServices& s, uint32_t* waiting,
                              uint32_t* re_requested, std::vector<Id16>* range_queries) {
  MutexLock lock(&mu_);
  Walk w;
  w.low = low;
  w.high = high;
  w.now = ctx_->NowSeconds();
  w.now_ms = ctx_->TickMs();
  w.max_age = ctx_->tuning().request_abandon_s;
  w.s = &s;
  w.range_queries = range_queries;
  // The handlers report a drop instead of erasing, because the iterator belongs to this loop and
  // must step on through erase's result.
  for (auto it = requests_.begin(); it != requests_.end();) {
    const uint32_t id = it->first;
    PacketRequest& r = it->second;
    bool dropped = false;
    const bool answered = r.answered_at != 0 || r.answered_at_ms != 0;
    // A timer of 0 is met by any age, so an overtaken request is acted on in this very walk.
    const uint32_t timer_ms = Overtaken(w, r) ? 0 : TimeoutMsLocked(r.node);
    // The error statuses are tested first: Answered sets the answer time for them too, and they
    // would otherwise be taken for stalled pieces and asked again of the node that refused.
    if (r.status == PacketRequestStatus::kNoChannel) {
      HandNoChannelToMaster(w, id, &r);
    } else if (r.status == PacketRequestStatus::kNoCache) {
      if (w.SinceMs(r.sent_at, r.sent_at_ms) >= timer_ms) dropped = HandNoCacheToMaster(w, id, &r);
    } else if (answered && w.SinceMs(r.answered_at, r.answered_at_ms) >= timer_ms &&
               w.now - r.assigned_at <= w.max_age) {
      ReAskStalledPieces(w, id, &r);
    } else if (!answered && w.SinceMs(r.sent_at, r.sent_at_ms) >= timer_ms && w.now - r.assigned_at <= w.max_age) {
      dropped = ReAskSilentNode(w, id, &r);
    } else if (w.now - r.assigned_at > w.max_age) {
      // Reached once the request has been with its node for longer than max_age, whatever its
      // re-request timer says.
      dropped = HandTooOldToMaster(w, id, &r);
    }
    it = dropped ? requests_.erase(it) : std::next(it);
  }
  *waiting = static_cast<uint32_t>(requests_.size());
  *re_requested = w.count;
}

bool RequestWindow::Overtaken(const Walk& w, const PacketRequest& r) {
  if (!ctx_->tuning().rerequest_when_overtaken || r.send_seq == 0) return false;
  if (r.status != PacketRequestStatus::kRequested && r.status != PacketRequestStatus::kPartial) return false;
  auto it = answered_seq_.find(r.node);
  // If the node has answered send 57, a request last sent as 52 is overtaken and one sent as 60 is
  // not. Equal numbers mean this very send was the one answered.
  if (it == answered_seq_.end() || it->second <= r.send_seq) return false;
  // Pieces of this packet still coming in: the later answer may only have passed them.
  return r.answered_at_ms == 0 || w.now_ms - r.answered_at_ms >= kStillFlowingMs;
}

void RequestWindow::NodeAddress(const Walk& w, const Id16& node, uint32_t* ip, uint16_t* port) {
  *ip = 0;
  *port = 0;
  if (w.s->links != nullptr) w.s->links->GetNodeAddress(node, ip, port);
}

Id16 RequestWindow::Alternative(const Walk& w, uint32_t id, const Id16& silent) {
  // The server node is used only when no peer holds the id. With three peers, id 1001 goes to
  // index 1001 % 3 = 2, and the next id to index 0.
  std::vector<Id16> holders;
  bool server_holds = false;
  for (const NodeRange& range : w.s->alternatives) {
    if (range.node == silent || range.first > id || id > range.last) continue;
    if (ctx_->tuning().silent_node_takes_no_handovers && SilentLocked(range.node, w.now_ms)) continue;
    if (range.node == ctx_->TempServerId()) {
      server_holds = true;
    } else {
      holders.push_back(range.node);
    }
  }
  if (holders.empty() && server_holds) holders.push_back(ctx_->TempServerId());
  if (holders.empty()) return Id16::Null();
  // Spread over the holders by id, so that one silent node's requests do not all land on
  // one other node.
  return holders[id % holders.size()];
}

void RequestWindow::CountTry(uint32_t id, PacketRequest* r) {
  // There is no upper limit on tries; age and the window decide a request's fate. A count above 1
  // also stops SampleRoundTrip from measuring this request.
  ++r->tries;
  if (r->tries > kTriesLogged) {
    ctx_->PrintfBoth("Re Req Pak Id:%d,More Than Times:%d", static_cast<int>(id), static_cast<int>(r->tries));
  }
}

void RequestWindow::ReAsk(const RequestServices& s, uint32_t id, uint32_t ip, uint16_t port) {
  std::set<uint32_t> pieces;
  // Only the first offsets fit a piece list request; a peer's total of gigabytes would
  // otherwise make every walk hold millions of them.
  const uint32_t missing = packets_->MissingPieces(id, kMaxPacketListOffsets, &pieces);
  // 2 means some pieces are missing and are listed, 1 that the whole packet is to be asked for;
  // any other result sends nothing.
  if (missing == 2) {
    (void)s.transport->SendRequestPacketList(s.channel, id, pieces, ip, port);
  } else if (missing == 1) {
    (void)s.transport->SendRequestPackets(s.channel, id, id, ip, port);
  }
}

// Removes the pieces only. The caller has to return true so that ReRequest erases the request
// itself.
void RequestWindow::DropTooOld(const Walk& w, uint32_t id, const char* line, uint32_t ip, uint16_t port) {
  packets_->Drop(id);
  ctx_->Printf(line, static_cast<int>(id), static_cast<int>(w.low), ZqUL2A(ip).c_str(), static_cast<int>(port));
}

// NoChannel --> the master at once (the node serves another channel; its pieces go, and
// its range is asked again).
void RequestWindow::HandNoChannelToMaster(Walk& w, uint32_t id, PacketRequest* r) {
  // Asked before anything changes: without a token the request keeps its NoChannel status and the
  // next walk tries again.
  if (r->node != w.s->master && !MaySend(w, w.s->master)) return;
  uint32_t ip = 0;
  uint16_t port = 0;
  w.range_queries->push_back(r->node);
  if (w.s->links != nullptr) {
    NodeAddress(w, r->node, &ip, &port);
    // The failure is counted against the node that refused, so its address is looked up before the
    // master takes over the request.
    traffic_->CountFailure(ip, port, kRetryAmount);
  }
  if (r->node == w.s->master) return;
  r->node = w.s->master;
  r->sent_at = r->assigned_at = w.now;
  r->sent_at_ms = w.now_ms;
  r->send_seq = ++send_seq_;
  r->status = PacketRequestStatus::kRequested;
  last_req_ = id;
  packets_->Drop(id);
  if (!w.Interfaces()) return;
  CountTry(id, r);
  r->sent_at = w.now;
  r->sent_at_ms = w.now_ms;
  r->send_seq = ++send_seq_;
  // With both answer times cleared, the next walk sees a request the master has not answered yet,
  // not one whose pieces stalled.
  r->answered_at = 0;
  r->answered_at_ms = 0;
  NodeAddress(w, w.s->master, &ip, &port);
  (void)w.s->transport->SendRequestPackets(w.s->channel, id, id, ip, port);
  ctx_->Printf("Re Req Pak,No Channel,Id:%d,IP:%s,Port:%d", static_cast<int>(id), ZqUL2A(ip).c_str(),
               static_cast<int>(port));
  ++w.count;
}

// NoCache --(T)--> the master (which is asked again when it was the one without it).
bool RequestWindow::HandNoCacheToMaster(Walk& w, uint32_t id, PacketRequest* r) {
  // An id outside the window is dropped below and not sent, so it needs no token.
  if (!w.Outside(id) && !MaySend(w, w.s->master)) return false;
  uint32_t ip = 0;
  uint16_t port = 0;
  if (w.s->links != nullptr) {
    NodeAddress(w, r->node, &ip, &port);
    traffic_->CountFailure(ip, port, kRetryAmount);
  }
  // Noted before the node is overwritten; the log lines below depend on it.
  const bool was_master = r->node == w.s->master;
  r->node = w.s->master;
  r->assigned_at = r->sent_at = w.now;
  r->sent_at_ms = w.now_ms;
  r->send_seq = ++send_seq_;
  r->answered_at = 0;
  r->answered_at_ms = 0;
  r->status = PacketRequestStatus::kRequested;
  // Without the interfaces the request stays in the table, now assigned to the master, and its
  // timer starts anew.
  if (!w.Interfaces()) return false;
  NodeAddress(w, w.s->master, &ip, &port);
  if (w.Outside(id)) {
    DropTooOld(w, id,
               was_master ? "Re Req Pak,No Cache At Master Node(Data Too Old),Id:%d,Check:%d,IP:%s,Port:%d"
                          : "Re Req Pak,No Cache (Data Too Old),Id:%d,Check:%d,IP:%s,Port:%d",
               ip, port);
    return true;
  }
  CountTry(id, r);
  last_req_ = id;
  ReAsk(*w.s, id, ip, port);
  ctx_->Printf(was_master ? "Re Req Pak,No Cache At Master Node,Id:%d,IP:%s,Port:%d"
                          : "Re Req Pak,No Cache,Id:%d,IP:%s,Port:%d",
               static_cast<int>(id), ZqUL2A(ip).c_str(), static_cast<int>(port));
  ++w.count;
  return false;
}

// Requested/Partial, pieces stalled for T --> the same node is asked for what is missing.
void RequestWindow::ReAskStalledPieces(Walk& w, uint32_t id, PacketRequest* r) {
  // assigned_at is left alone, so repeated asking does not lengthen the stay with this node: once
  // max_age has passed, HandTooOldToMaster takes the request.
  if (!MaySend(w, r->node)) return;
  ++w.count;
  if (!w.Interfaces()) return;
  uint32_t ip = 0;
  uint16_t port = 0;
  NodeAddress(w, r->node, &ip, &port);
  r->sent_at = w.now;
  r->sent_at_ms = w.now_ms;
  r->send_seq = ++send_seq_;
  r->answered_at = 0;
  r->answered_at_ms = 0;
  last_req_ = id;
  CountTry(id, r);
  traffic_->CountPieceRetry(ip, port, kRetryAmount);
  ReAsk(*w.s, id, ip, port);
}

// Requested, silent for T --> the same node is asked again, until 13 s from assignment.
bool RequestWindow::ReAskSilentNode(Walk& w, uint32_t id, PacketRequest* r) {
  if (!w.Interfaces()) return false;
  const uint32_t handover = ctx_->tuning().handover_after_silent_sends;
  Id16 target = r->node;
  // With a limit of 2, the first send counts 1 and the first timeout asks the same node again,
  // making it 2; the second timeout looks for another holder. If there is none, the same node is
  // asked once more.
  if (handover != 0 && r->silent_sends >= handover) {
    // The node keeps silent: the next fresh node whose range holds the packet takes it.
    const Id16 other = Alternative(w, id, r->node);
    if (!other.IsNull()) target = other;
  }
  // The token is taken for the node that will be asked, and before the hand-over, so a refusal
  // leaves the request with its old node.
  if (!w.Outside(id) && !MaySend(w, target)) return false;
  if (target != r->node) {
    if (r->status == PacketRequestStatus::kPartial) packets_->Drop(id);
    r->node = target;
    // The new node gets a full max_age of its own, and silent_sends goes to 0 so that the
    // increment below counts this send as its first.
    r->assigned_at = w.now;
    r->status = PacketRequestStatus::kRequested;
    r->silent_sends = 0;
  }
  ++r->silent_sends;
  uint32_t ip = 0;
  uint16_t port = 0;
  NodeAddress(w, r->node, &ip, &port);
  r->sent_at = w.now;
  r->sent_at_ms = w.now_ms;
  r->send_seq = ++send_seq_;
  if (w.Outside(id)) {
    DropTooOld(w, id, "Re Req Pak,Time Out (Data Too Old),Id:%d,Check:%d,IP:%s,Port:%d", ip, port);
    return true;
  }
  CountTry(id, r);
  std::set<uint32_t> pieces;
  // Does what ReAsk does, but spelled out because the traffic counters tell piece retries from
  // whole-packet retries.
  const uint32_t missing = packets_->MissingPieces(id, kMaxPacketListOffsets, &pieces);
  if (missing == 2) {
    traffic_->CountPieceRetry(ip, port, kRetryAmount);
    (void)w.s->transport->SendRequestPacketList(w.s->channel, id, pieces, ip, port);
  } else if (missing == 1) {
    traffic_->CountWholeRetry(ip, port, kRetryAmount);
    (void)w.s->transport->SendRequestPackets(w.s->channel, id, id, ip, port);
  }
  last_req_ = id;
  if (id < kLoggedIdsBelow) {
    ctx_->Printf("Re Req Pak,ChanDataTimeOut,Id:%d,IP:%s,Port:%d", static_cast<int>(id), ZqUL2A(ip).c_str(),
                 static_cast<int>(port));
  }
  ++w.count;
  return false;
}

// Requested/Partial for more than 13 s --> the master (pieces from another node go).
bool RequestWindow::HandTooOldToMaster(Walk& w, uint32_t id, PacketRequest* r) {
  if (!w.Outside(id) && !MaySend(w, w.s->master)) return false;
  uint32_t ip = 0;
  uint16_t port = 0;
  if (w.s->links != nullptr) {
    NodeAddress(w, r->node, &ip, &port);
    traffic_->CountTimeout(ip, port, kRetryAmount);
  }
  // Pieces are kept when the master already had the request, so only what is missing is asked of
  // it again.
  if (r->node != w.s->master) {
    r->node = w.s->master;
    packets_->Drop(id);
  }
  // Renewing assigned_at gives the master another max_age; without it the next walk would land
  // here again at once.
  r->assigned_at = r->sent_at = w.now;
  r->sent_at_ms = w.now_ms;
  r->send_seq = ++send_seq_;
  r->answered_at = 0;
  r->answered_at_ms = 0;
  if (!w.Interfaces()) return false;
  NodeAddress(w, r->node, &ip, &port);
  if (w.Outside(id)) {
    DropTooOld(w, id, "Re Req Pak,Max Time Out (Data Too Old),Id:%d,Check:%d,IP:%s,Port:%d", ip, port);
    return true;
  }
  CountTry(id, r);
  ReAsk(*w.s, id, ip, port);
  last_req_ = id;
  if (id < kLoggedIdsBelow) {
    ctx_->Printf("Re Req Pak,ChanDataMaxTimeOut,Id:%d,IP:%s,Port:%d", static_cast<int>(id), ZqUL2A(ip).c_str(),
                 static_cast<int>(port));
  }
  ++w.count;
  return false;
}

// ---- inspection ----

std::map<uint32_t, PacketRequest> RequestWindow::Requests() {
  // The copy is made under the lock, so the caller can read it while the window goes on changing.
  MutexLock lock(&mu_);
  return requests_;
}

void RequestWindow::SetRequestForTest(uint32_t id, const PacketRequest& request) {
  MutexLock lock(&mu_);
  // Stored as given, without a send or a token. A record whose send_seq is 0 is never treated as
  // overtaken.
  requests_[id] = request;
}

void RequestWindow::SetRecentlyReqForTest(uint32_t id) {
  MutexLock lock(&mu_);
  recently_req_ = id;
}

bool RequestWindow::CheckInvariant() {
  MutexLock lock(&mu_);
  for (const auto& [id, r] : requests_) {
    // Id 0 is barred because HighestId and RecentlyReq use 0 for none.
    if (id == 0 || r.tries == 0 || r.node.IsNull()) return false;
    // A complete packet never waits in the table.
    if (packets_->IsComplete(id)) return false;
  }
  return true;
}

}  // namespace miravo
