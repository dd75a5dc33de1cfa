/*
 * Counts traffic per peer address and for the whole engine, and derives from it pack estimates,
 * node weights and a log report. The Count methods feed the meters, and the estimates and weights
 * read their rates back. Weighting joins two maps: endpoints_ turns a node id into an address and
 * link kind, and peers_ holds the counters of that address, so a node's traffic affects its weight
 * only after SetNodeEndpoint. Public methods take mu_ themselves, while Peer and the methods
 * ending in Locked expect it to be held already.
 */
#include "engine/stats/traffic_stats.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/log/engine_log.h"
#include "platform/net/zq_net.h"

namespace miravo {

namespace {

// Meter shapes: period in ms, smoothing weight in %.
constexpr uint32_t kEngineMeterWeight = 30;
constexpr uint32_t kPeerDataPeriodMs = 10000;
constexpr uint32_t kPeerDataWeight = 30;
constexpr uint32_t kPeerEventPeriodMs = 30000;
constexpr uint32_t kPeerEventWeight = 10;
// A peer is listed in the report while its last data is younger than this (s).
constexpr uint32_t kReportRecentS = 60;
// Log pacing of the estimates (every n-th call).
constexpr uint32_t kWidthLogEvery = 30;
constexpr uint32_t kWindowLogEvery = 50;
// Weighting: base weights per link kind and the defaults without traffic (%).
constexpr uint32_t kBaseSameInner = 50;
constexpr uint32_t kBasePublic = 30;
constexpr uint32_t kBaseOther = 15;
constexpr uint32_t kIdleFailurePercent = 30;
constexpr uint32_t kIdlePenaltyPercent = 30;

// The clock is set first so that the meter measures time on the context's clock, as the per-peer
// meters do, and not on its default.
void InitMeter(RateMeter* m, Clock* clock, uint32_t period_ms, uint32_t weight) {
  m->SetClock(clock);
  m->Clear();
  m->Init(period_ms, weight);
}

int AsInt(uint32_t v) { return static_cast<int>(v); }

}  // namespace

TrafficStats::NodeStats::NodeStats(Clock* clock) : send(clock), receive(clock), timeout(clock), failure(clock) {
  send.Init(kPeerDataPeriodMs, kPeerDataWeight);
  receive.Init(kPeerDataPeriodMs, kPeerDataWeight);
  timeout.Init(kPeerEventPeriodMs, kPeerEventWeight);
  failure.Init(kPeerEventPeriodMs, kPeerEventWeight);
}

TrafficStats::TrafficStats(EngineContext* ctx) : ctx_(ctx) {
  // The engine-wide meters use the request timeout as their window, converted to ms: a timeout of
  // 5 s gives 5000.
  const uint32_t period = ctx_->tuning().request_timeout_s * 1000;
  MutexLock lock(&mu_);
  for (RateMeter* m : {&receive_, &send_, &timeouts_, &whole_retries_, &piece_retries_, &failures_, &surplus_}) {
    InitMeter(m, ctx_->clock(), period, kEngineMeterWeight);
  }
}

// Finds the peer's counters or creates them on first use. The caller must hold mu_ for as long as
// it uses the reference, because Reset empties the map.
TrafficStats::NodeStats& TrafficStats::Peer(uint32_t ip, uint16_t port) {
  auto it = peers_.find(PeerKey{ip, port});
  if (it == peers_.end()) it = peers_.emplace(PeerKey{ip, port}, NodeStats(ctx_->clock())).first;
  return it->second;
}

void TrafficStats::CountSent(uint32_t ip, uint16_t port, uint32_t bytes) {
  MutexLock lock(&mu_);
  send_.Add(bytes);
  NodeStats& peer = Peer(ip, port);
  peer.send_time = ctx_->NowSeconds();
  peer.flags |= kPeerDataSent;
  peer.send.Add(bytes);
}

bool TrafficStats::SentToWithin(uint32_t ip, uint16_t port, uint32_t seconds) const {
  MutexLock lock(&mu_);
  auto it = peers_.find(PeerKey{ip, port});
  // A send_time of 0 means nothing was sent. The limit is inclusive, and the lookup creates no
  // entry for an unknown address.
  return it != peers_.end() && it->second.send_time != 0 && ctx_->NowSeconds() - it->second.send_time <= seconds;
}

void TrafficStats::CountReceived(uint32_t ip, uint16_t port, uint32_t bytes) {
  MutexLock lock(&mu_);
  receive_.Add(bytes);
  NodeStats& peer = Peer(ip, port);
  peer.receive_time = ctx_->NowSeconds();
  peer.flags |= kPeerDataReceived;
  peer.receive.Add(bytes);
}

void TrafficStats::CountTimeout(uint32_t ip, uint16_t port, uint32_t n) {
  MutexLock lock(&mu_);
  NodeStats& peer = Peer(ip, port);
  peer.flags |= kPeerDataReceived;
  // The meter takes n as its byte amount, so one call is one event in the packet rates that the
  // estimates and weights read, whatever n is.
  peer.timeout.Add(n);
  timeouts_.Add(n);
}

void TrafficStats::CountFailure(uint32_t ip, uint16_t port, uint32_t n) {
  MutexLock lock(&mu_);
  NodeStats& peer = Peer(ip, port);
  peer.flags |= kPeerDataReceived;
  peer.failure.Add(n);
  failures_.Add(n);
}

// Retries and surplus are kept for the engine as a whole only, so the address is ignored here and
// in the next two methods.
void TrafficStats::CountWholeRetry(uint32_t, uint16_t, uint32_t n) {
  MutexLock lock(&mu_);
  whole_retries_.Add(n);
}

void TrafficStats::CountPieceRetry(uint32_t, uint16_t, uint32_t n) {
  MutexLock lock(&mu_);
  piece_retries_.Add(n);
}

void TrafficStats::CountSurplus(uint32_t, uint16_t, uint32_t n) {
  MutexLock lock(&mu_);
  surplus_.Add(n);
}

uint32_t TrafficStats::ReceiveByteRate() const {
  MutexLock lock(&mu_);
  return receive_.ByteRate();
}

uint32_t TrafficStats::SendByteRate() const {
  MutexLock lock(&mu_);
  return send_.ByteRate();
}

uint32_t TrafficStats::ReceiveAverageSize() const {
  MutexLock lock(&mu_);
  return receive_.AverageSize();
}

uint32_t TrafficStats::ReceivePacketRate() const {
  MutexLock lock(&mu_);
  return receive_.PacketRate();
}

uint32_t TrafficStats::EstimateBandWidthPack() {
  MutexLock lock(&mu_);
  return EstimateLocked();
}

// Starts from the receive rate, adds for retries and a base margin, and subtracts for failures,
// timeouts and surplus. The caller must hold mu_.
uint32_t TrafficStats::EstimateLocked() {
  const double s = receive_.PacketRate();
  const double t1 = timeouts_.PacketRate();
  const double t2 = whole_retries_.PacketRate();
  const double t3 = piece_retries_.PacketRate();
  const double f = failures_.PacketRate();
  const double m = surplus_.PacketRate();
  // The rates are whole numbers, so this is true only when all four are 0; an idle engine then
  // gets a fixed starting value.
  if (s + t2 + t1 + f < 1) return 10;

  // Average packet size in whole units of 1024 bytes, held between 1 and 10: 3000 bytes gives 2,
  // and anything under 2048 gives 1.
  const double u = std::clamp<uint32_t>(receive_.AverageSize() / 1024, 1, 10);
  // Whole retries count only up to a limit tied to the receive rate, so a burst of them cannot
  // drive the estimate up on its own.
  const double a = std::min(std::max(2 * s, 8.0) * u, t2);
  const double b = std::max({10 / u, 3.0, s / 10});
  // With u 1, s 20, t1 4, t2 6, t3 2, f 1 and m 0: a is 6 and b is 10, so e = 5 + 20 − 1 − 1 + 10
  // = 33.
  double e = ((2.0 / 3.0) * a + 0.5 * t3) / u + s - f - 0.25 * t1 - 2 * m / u + b;
  if (e < 1) e = 1;
  // The ceiling falls as packets grow: 300 at u = 1, 30 at u = 10.
  if (e >= 300 / u) e = 300 / u;

  // Window estimates pass through here too and advance this counter; calls that returned early as
  // idle do not.
  if (++width_calls_ % kWidthLogEvery == 0) {
    const int ei = static_cast<int>(e), fi = static_cast<int>(f), t1i = static_cast<int>(t1),
              t2i = static_cast<int>(t2), t3i = static_cast<int>(t3), si = static_cast<int>(s),
              mi = static_cast<int>(m);
    ctx_->DebugPrintf("EstimateBandWidthPack:%d,F:%d,T1:%d,T2:%d,T3:%d,S:%d,M:%d", ei, fi, t1i, t2i, t3i, si, mi);
    ctx_->Printf("EstimateBandWidthPack:%d,F:%d,T1:%d,T2:%d,T3:%d,S:%d,m:%d", ei, fi, t1i, t2i, t3i, si, mi);
  }
  return static_cast<uint32_t>(e);
}

uint32_t TrafficStats::EstimateBandWindowPack() {
  MutexLock lock(&mu_);
  const uint32_t e = EstimateLocked();
  const double r = receive_.ByteRate();
  // The divisor grows with the square root of the byte rate and is at least 1, which keeps the
  // division below valid. At 1000000 bytes/s it is 2, so an estimate of 33 gives 39.6 / 2, cut to
  // 19.
  const uint32_t q = std::max<uint32_t>(static_cast<uint32_t>(std::sqrt(r * 4.8828125e-6)), 1);
  const uint32_t w = static_cast<uint32_t>(e * 1.2 / q);
  if (++window_calls_ % kWindowLogEvery == 0) {
    ctx_->PrintfBoth("EstimateBandWindowPack:%d", AsInt(w));
  }
  return w;
}

void TrafficStats::SetNodeEndpoint(const Id16& id, uint32_t ip, uint16_t port, LinkKind kind) {
  MutexLock lock(&mu_);
  endpoints_[id] = NodeEndpoint{ip, port, kind};
}

void TrafficStats::ComputeWeights(const std::vector<Id16>& ids, std::map<Id16, NodeWeight>* out, uint64_t* total) {
  MutexLock lock(&mu_);
  ComputeWeightsLocked(ids, out, total);
}

void TrafficStats::ComputeWeightsLocked(const std::vector<Id16>& ids, std::map<Id16, NodeWeight>* out,
                                        uint64_t* total) {
  out->clear();
  // An empty list leaves *total untouched, so callers must set it beforehand or not pass one.
  if (ids.empty()) return;
  uint64_t rate_sum = 0;
  for (const Id16& id : ids) {
    auto ep = endpoints_.find(id);
    // A node without an endpoint, or whose address has no counters yet, gets the lowest base
    // weight and rate 0.
    auto peer = ep == endpoints_.end() ? peers_.end() : peers_.find(PeerKey{ep->second.ip, ep->second.port});
    if (peer == peers_.end()) {
      (*out)[id] = NodeWeight{kBaseOther, 0};
      continue;
    }
    uint32_t base = kBaseOther;
    if (ep->second.kind == LinkKind::kInSameInner) {
      base = kBaseSameInner;
    } else if (ep->second.kind == LinkKind::kNodePub || ep->second.kind == LinkKind::kBothPub) {
      base = kBasePublic;
    }
    // The temporary server gets the lowest base weight whatever its link kind.
    if (id == ctx_->TempServerId()) base = kBaseOther;
    const uint32_t r = peer->second.receive.PacketRate();
    const uint32_t t = peer->second.timeout.PacketRate();
    const uint32_t fp = peer->second.failure.PacketRate();
    const uint64_t sum = static_cast<uint64_t>(t) + fp + r;
    uint64_t f = kIdleFailurePercent;
    uint64_t p = kIdlePenaltyPercent;
    // Any event in the window replaces both idle defaults: the failure share is then measured and
    // the idle penalty dropped.
    if (sum != 0) {
      f = std::min<uint64_t>(static_cast<uint64_t>(fp) * 100 / sum, 100);
      p = 0;
    }
    // On a same-inner link, r 90, t 5 and fp 5 give f = 5 and 95 × 50 / 100 = 47. Without traffic
    // the same link gives 35, then 35 × 70 / 100 = 24.
    const uint64_t weight = (((100 - f) * base) / 100 * (100 - p)) / 100;
    // A repeated id overwrites its entry, and its rate counts again (as listed).
    (*out)[id] = NodeWeight{weight, r};
    rate_sum += r;
  }
  const uint64_t n = out->size();
  // The average is at least 1, so that scaling by it cannot wipe out an idle node's weight. The
  // total starts at 1, so dividing by it is always defined.
  const uint64_t average = rate_sum > n ? rate_sum / n : 1;
  *total = 1;
  for (auto& [id, w] : *out) {
    // Nodes with traffic scale by their own rate, idle ones by the average, so a new node can
    // still compete with busy ones.
    w.weight *= w.rate != 0 ? w.rate : average;
    *total += w.weight;
  }
}

uint32_t TrafficStats::NodeSharePercent(const Id16& id) {
  if (id.IsNull()) return 0;
  MutexLock lock(&mu_);
  std::vector<Id16> ids;
  ids.reserve(endpoints_.size());
  for (const auto& [key, ep] : endpoints_) ids.push_back(key);
  std::map<Id16, NodeWeight> weights;
  uint64_t total = 0;
  ComputeWeightsLocked(ids, &weights, &total);
  auto it = weights.find(id);
  if (total == 0 || it == weights.end()) return 0;
  // The extra 1 in the total keeps the share under 100: a single node of weight 24 gets 2400 / 25
  // = 96.
  return static_cast<uint32_t>(it->second.weight * 100 / total);
}

Id16 TrafficStats::BestNode(const std::vector<Id16>& ids) {
  if (ids.empty()) return Id16::Null();
  MutexLock lock(&mu_);
  std::map<Id16, NodeWeight> weights;
  uint64_t total = 0;
  ComputeWeightsLocked(ids, &weights, &total);
  Id16 best = Id16::Null();
  uint64_t best_weight = 0;
  for (const auto& [id, w] : weights) {
    // On a tie the id that comes first in map order wins. If all weights are 0 the result stays
    // null.
    if (w.weight > best_weight) {
      best = id;
      best_weight = w.weight;
    }
  }
  return best;
}

void TrafficStats::WeightedNodeList(const std::vector<Id16>& ids, std::vector<Id16>* out) {
  out->clear();
  if (ids.empty()) return;
  MutexLock lock(&mu_);
  std::map<Id16, NodeWeight> weights;
  uint64_t total = 0;
  ComputeWeightsLocked(ids, &weights, &total);
  for (const auto& [id, w] : weights) {
    // One copy for each full tenth of the total: two nodes of weight 50 share a total of 101 and
    // get 4 copies each. A smaller non-zero weight still gets one entry, and weight 0 is left out.
    const uint64_t copies = w.weight * 10 / total;
    if (copies > 0) {
      out->insert(out->end(), copies, id);
    } else if (w.weight != 0) {
      out->push_back(id);
    }
  }
}

void TrafficStats::Report() {
  MutexLock lock(&mu_);
  const uint32_t now = ctx_->NowSeconds();
  ctx_->Printf("Node Map");
  ctx_->Printf("Node Total,UpLoad:%d bytes/s,%d packet/s DownLoad:%d bytes/s %d packet/s", AsInt(send_.ByteRate()),
               AsInt(send_.PacketRate()), AsInt(receive_.ByteRate()), AsInt(receive_.PacketRate()));
  for (const auto& [key, peer] : peers_) {
    // Receiving and sending are listed in separate passes, each with its own flag and time, so one
    // peer can appear in both.
    if ((peer.flags & kPeerDataReceived) == 0 || now - peer.receive_time >= kReportRecentS) continue;
    const std::string text = ZqUL2A(key.ip);
    ctx_->Printf("Node IP:%s,Port:%d, DownLoad Data:%d bytes/s, %d packet/s,%d packet(TimeOut)/s,%d packet(Fail)/s",
                 text.c_str(), key.port, AsInt(peer.receive.ByteRate()), AsInt(peer.receive.PacketRate()),
                 AsInt(peer.timeout.PacketRate()), AsInt(peer.failure.PacketRate()));
  }
  for (const auto& [key, peer] : peers_) {
    if ((peer.flags & kPeerDataSent) == 0 || now - peer.send_time >= kReportRecentS) continue;
    const std::string text = ZqUL2A(key.ip);
    ctx_->Printf("Node IP:%s,Port:%d, UpLoad Data:%d bytes/s %d packet/s", text.c_str(), key.port,
                 AsInt(peer.send.ByteRate()), AsInt(peer.send.PacketRate()));
  }
}

void TrafficStats::Reset() {
  MutexLock lock(&mu_);
  peers_.clear();
  endpoints_.clear();
  // Resetting a meter keeps its period and weight, so counting can go on without another
  // InitMeter.
  receive_.Reset();
  send_.Reset();
}

bool TrafficStats::GetPeerCounters(uint32_t ip, uint16_t port, PeerCounters* out) const {
  MutexLock lock(&mu_);
  auto it = peers_.find(PeerKey{ip, port});
  // An unknown peer leaves *out unchanged.
  if (it == peers_.end()) return false;
  const NodeStats& p = it->second;
  out->flags = p.flags;
  out->send_time = p.send_time;
  out->receive_time = p.receive_time;
  out->send_byte_rate = p.send.ByteRate();
  out->send_packet_rate = p.send.PacketRate();
  out->receive_byte_rate = p.receive.ByteRate();
  out->receive_packet_rate = p.receive.PacketRate();
  out->timeout_packet_rate = p.timeout.PacketRate();
  out->failure_packet_rate = p.failure.PacketRate();
  return true;
}

EngineRates TrafficStats::Rates() const {
  MutexLock lock(&mu_);
  // The values are matched to the fields by position, so their order must follow EngineRates. One
  // lock covers all six, which makes them a consistent snapshot.
  return EngineRates{receive_.PacketRate(),       timeouts_.PacketRate(), whole_retries_.PacketRate(),
                     piece_retries_.PacketRate(), failures_.PacketRate(), surplus_.PacketRate()};
}

size_t TrafficStats::PeerCount() const {
  MutexLock lock(&mu_);
  return peers_.size();
}

size_t TrafficStats::EndpointCount() const {
  MutexLock lock(&mu_);
  return endpoints_.size();
}

}  // namespace miravo
