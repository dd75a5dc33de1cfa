#include "engine/stats/traffic_stats.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "gtest/gtest.h"
#include "platform/net/zq_net.h"
#include "testing/fake_engine_components/recording_components.h"

namespace miravo {
namespace {

// All counts of a test happen at one tick unless it moves the clock, so each meter's rate
// is its count over its period: engine meters n / 4 per second, a peer's data meters
// n / 10, its time-out and failure meters n / 30.
class TrafficStatsTest : public ::testing::Test {
 protected:
  static uint32_t Ip(const char* dotted) { return ZqDns2UL(dotted); }
  void Times(int n, const std::function<void()>& f) {
    for (int i = 0; i < n; ++i) f();
  }

  FakeClock clock_{1000};
  RecordingOutput output_;
  EngineContext ctx_{&clock_, &output_};
  TrafficStats stats_{&ctx_};
};

TEST_F(TrafficStatsTest, EachCounterFeedsItsEngineMeterAndOnlyTheFirstFourRecordThePeer) {
  struct Case {
    const char* what;
    void (TrafficStats::*count)(uint32_t, uint16_t, uint32_t);
    bool peer;
    uint32_t flags;
    bool sent_at, received_at;
    EngineRates rates;
    uint32_t send_byte_rate;
  } cases[] = {
      {"sent", &TrafficStats::CountSent, true, kPeerDataSent, true, false, {}, 1000},
      {"received", &TrafficStats::CountReceived, true, kPeerDataReceived, false, true, {.received = 1}, 0},
      {"time-out", &TrafficStats::CountTimeout, true, kPeerDataReceived, false, false, {.timeouts = 1}, 0},
      {"failure", &TrafficStats::CountFailure, true, kPeerDataReceived, false, false, {.failures = 1}, 0},
      {"whole retry", &TrafficStats::CountWholeRetry, false, 0, false, false, {.whole_retries = 1}, 0},
      {"piece retry", &TrafficStats::CountPieceRetry, false, 0, false, false, {.piece_retries = 1}, 0},
      {"surplus", &TrafficStats::CountSurplus, false, 0, false, false, {.surplus = 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrafficStats stats(&ctx_);
    Times(4, [&] { (stats.*c.count)(Ip("10.0.0.1"), 7001, 1000); });
    const EngineRates r = stats.Rates();
    EXPECT_EQ(r.received, c.rates.received);
    EXPECT_EQ(r.timeouts, c.rates.timeouts);
    EXPECT_EQ(r.whole_retries, c.rates.whole_retries);
    EXPECT_EQ(r.piece_retries, c.rates.piece_retries);
    EXPECT_EQ(r.failures, c.rates.failures);
    EXPECT_EQ(r.surplus, c.rates.surplus);
    EXPECT_EQ(stats.SendByteRate(), c.send_byte_rate);
    EXPECT_EQ(stats.ReceiveByteRate(), c.rates.received * 1000);
    PeerCounters p;
    ASSERT_EQ(stats.GetPeerCounters(Ip("10.0.0.1"), 7001, &p), c.peer);
    EXPECT_EQ(stats.PeerCount(), c.peer ? 1u : 0u);
    if (!c.peer) continue;
    EXPECT_EQ(p.flags, c.flags);
    EXPECT_EQ(p.send_time, c.sent_at ? ctx_.NowSeconds() : 0u);
    EXPECT_EQ(p.receive_time, c.received_at ? ctx_.NowSeconds() : 0u);
    EXPECT_FALSE(stats.GetPeerCounters(Ip("10.0.0.1"), 7002, &p));  // another port is another peer
  }
}

TEST_F(TrafficStatsTest, EstimatesFollowTheMeasuredRates) {
  struct Case {
    const char* what;
    int received;
    uint32_t size;
    int whole, piece, timeouts, failures, surplus;
    uint32_t width, window;
  } cases[] = {
      {"no traffic and no events", 0, 0, 0, 0, 0, 0, 0, 10, 12},
      {"surplus alone is no traffic", 0, 0, 0, 0, 0, 0, 40, 10, 12},
      // S = 50, U = 1: A = 0, B = 10, E = 60; R / 204800 < 1.
      {"50 packets/s of 1000 bytes", 200, 1000, 0, 0, 0, 0, 0, 60, 72},
      // S = 200: B = S / 10 = 20, E = 220.
      {"200 packets/s of 1000 bytes", 800, 1000, 0, 0, 0, 0, 0, 220, 264},
      // U = 10 (12 KB): E = 55 is held to 300 / 10; R / 204800 = 3, Q = 1.
      {"12 KB packets", 200, 12288, 0, 0, 0, 0, 0, 30, 36},
      // E = 1 - 20 + 10 < 1.
      {"failures outweigh everything", 4, 1000, 0, 0, 0, 80, 0, 1, 1},
      // T2 = 5, U = 1 (no packets: 1024 bytes): A = min(8, 5) = 5, E = 10/3 + 10 = 13.3.
      {"retries without data", 0, 0, 20, 0, 0, 0, 0, 13, 15},
      // S 50, T2 20, T3 8, T1 4, F 2, M 5: A = 20; E = 40/3 + 4 + 50 - 2 - 1 - 10 + 10 = 64.3.
      {"every kind of event", 200, 1000, 80, 32, 16, 8, 20, 64, 76},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrafficStats stats(&ctx_);
    const uint32_t peer = Ip("10.0.0.1");
    Times(c.received, [&] { stats.CountReceived(peer, 1, c.size); });
    Times(c.whole, [&] { stats.CountWholeRetry(peer, 1, 1000); });
    Times(c.piece, [&] { stats.CountPieceRetry(peer, 1, 1000); });
    Times(c.timeouts, [&] { stats.CountTimeout(peer, 1, 1000); });
    Times(c.failures, [&] { stats.CountFailure(peer, 1, 1000); });
    Times(c.surplus, [&] { stats.CountSurplus(peer, 1, 1000); });
    EXPECT_EQ(stats.EstimateBandWidthPack(), c.width);
    EXPECT_EQ(stats.EstimateBandWindowPack(), c.window);
  }
}

TEST_F(TrafficStatsTest, TheWindowShrinksWithTheSquareRootOfTheByteRate) {
  // 4000 packets of 1024 bytes in one window: R = 1024000 B/s, R / 204800 = 5, Q = 2;
  // S = 1000, U = 1: E is held to 300, W = 300 * 1.2 / 2.
  Times(4000, [&] { stats_.CountReceived(Ip("10.0.0.1"), 1, 1024); });
  EXPECT_EQ(stats_.ReceiveByteRate(), 1024000u);
  EXPECT_EQ(stats_.ReceiveAverageSize(), 1024u);
  EXPECT_EQ(stats_.ReceivePacketRate(), 1000u);
  EXPECT_EQ(stats_.EstimateBandWidthPack(), 300u);
  EXPECT_EQ(stats_.EstimateBandWindowPack(), 180u);
}

TEST_F(TrafficStatsTest, EstimateLinesAreWrittenOnEvery30thAndEvery50thCall) {
  Times(30, [&] { (void)stats_.EstimateBandWidthPack(); });  // no traffic: not counted
  EXPECT_EQ(output_.CountLog("EstimateBandWidthPack"), 0u);

  Times(200, [&] { stats_.CountReceived(Ip("10.0.0.1"), 1, 1000); });
  Times(29, [&] { (void)stats_.EstimateBandWidthPack(); });
  EXPECT_EQ(output_.CountLog("EstimateBandWidthPack"), 0u);
  (void)stats_.EstimateBandWidthPack();
  EXPECT_EQ(output_.LogLines(), std::vector<std::string>{"EstimateBandWidthPack:60,F:0,T1:0,T2:0,T3:0,S:50,m:0"});
  EXPECT_EQ(output_.DebugLines(),
            std::vector<std::string>{"EstimateBandWidthPack:60,F:0,T1:0,T2:0,T3:0,S:50,M:0"});

  // The window's own counter, and the width counter advanced by each window call.
  output_.Clear();
  Times(49, [&] { (void)stats_.EstimateBandWindowPack(); });
  EXPECT_EQ(output_.CountLog("EstimateBandWindowPack"), 0u);
  EXPECT_EQ(output_.CountLog("EstimateBandWidthPack"), 1u);  // call 60
  (void)stats_.EstimateBandWindowPack();
  EXPECT_EQ(output_.CountLog("EstimateBandWindowPack:72"), 1u);
  EXPECT_EQ(output_.CountDebug("EstimateBandWindowPack:72"), 1u);
}

TEST_F(TrafficStatsTest, WeightsFollowLinkKindTrafficAndFailures) {
  const Id16 same_inner = Id16::FromString("01"), idle_public = Id16::FromString("02"),
             no_stats = Id16::FromString("03"), no_endpoint = Id16::FromString("04"),
             failing = Id16::FromString("05"), dead = Id16::FromString("06");
  const uint32_t a = Ip("10.0.0.1"), b = Ip("10.0.0.2"), c = Ip("10.0.0.3"), e = Ip("10.0.0.5"),
                 f = Ip("10.0.0.6");
  stats_.SetNodeEndpoint(same_inner, a, 1, LinkKind::kInSameInner);
  stats_.SetNodeEndpoint(idle_public, b, 1, LinkKind::kNodePub);
  stats_.SetNodeEndpoint(no_stats, c, 1, LinkKind::kNodePub);
  stats_.SetNodeEndpoint(failing, e, 1, LinkKind::kLocalPub);
  Times(100, [&] { stats_.CountReceived(a, 1, 1000); });  // R 10
  stats_.CountSent(b, 1, 1000);                           // a peer with no receive-side traffic
  Times(10, [&] { stats_.CountReceived(e, 1, 1000); });   // R 1
  Times(60, [&] { stats_.CountFailure(e, 1, 1000); });    // Fp 2: f = 66 %

  // Base weights 50 / 30 / 15; idle peers keep 70 % of 70 % (14 of 30); rates 10, 0, 0,
  // 0, 1 average to 11 / 5 = 2 for those without one.
  std::map<Id16, NodeWeight> weights;
  uint64_t total = 99;
  stats_.ComputeWeights({failing, no_endpoint, same_inner, no_stats, idle_public}, &weights, &total);
  const std::map<Id16, std::pair<uint64_t, uint32_t>> expected = {
      {same_inner, {500, 10}}, {idle_public, {28, 0}}, {no_stats, {30, 0}}, {no_endpoint, {30, 0}}, {failing, {5, 1}}};
  ASSERT_EQ(weights.size(), expected.size());
  for (const auto& [id, w] : expected) {
    EXPECT_EQ(weights[id].weight, w.first) << id.ToString();
    EXPECT_EQ(weights[id].rate, w.second) << id.ToString();
  }
  EXPECT_EQ(total, 1u + 500 + 28 + 30 + 30 + 5);
  // A repeated id keeps one entry, but its rate counts again: 21 / 5 = 4 for the idle ones.
  stats_.ComputeWeights({failing, no_endpoint, same_inner, no_stats, idle_public, same_inner}, &weights, &total);
  EXPECT_EQ(weights.size(), 5u);
  EXPECT_EQ(total, 1u + 500 + 56 + 60 + 60 + 5);

  total = 99;
  stats_.ComputeWeights({}, &weights, &total);
  EXPECT_TRUE(weights.empty());
  EXPECT_EQ(total, 99u);

  // Shares among all endpoints (01, 02, 03, 05): rates 10, 0, 0, 1 average 11 / 4 = 2;
  // weights 500, 28, 30, 5, total 564.
  EXPECT_EQ(stats_.NodeSharePercent(same_inner), 500u * 100 / 564);
  EXPECT_EQ(stats_.NodeSharePercent(failing), 0u);  // 5 * 100 / 564
  EXPECT_EQ(stats_.NodeSharePercent(no_endpoint), 0u);
  EXPECT_EQ(stats_.NodeSharePercent(Id16::Null()), 0u);

  EXPECT_EQ(stats_.BestNode({failing, idle_public, same_inner}), same_inner);
  EXPECT_EQ(stats_.BestNode({no_endpoint, no_stats}), no_stats);  // 15 each: the smaller id
  EXPECT_EQ(stats_.BestNode({}), Id16::Null());

  // A peer answering with failures only weighs 0: never the best, never in the pool.
  stats_.SetNodeEndpoint(dead, f, 1, LinkKind::kNodePub);
  Times(30, [&] { stats_.CountFailure(f, 1, 1000); });
  EXPECT_EQ(stats_.BestNode({dead}), Id16::Null());

  std::vector<Id16> pool{dead};
  stats_.WeightedNodeList({}, &pool);
  EXPECT_TRUE(pool.empty());
  // Weights 500, 28, 30, 30, 5, 0 (average 11 / 6 = 1 for the idle ones: 14, 15, 15),
  // total 1 + 500 + 14 + 15 + 15 + 5 = 550: 9 copies of the first, one of each other.
  stats_.WeightedNodeList({same_inner, idle_public, no_stats, no_endpoint, failing, dead}, &pool);
  std::vector<Id16> want(9, same_inner);
  for (const Id16& id : {idle_public, no_stats, no_endpoint, failing}) want.push_back(id);
  EXPECT_EQ(pool, want);
}

TEST_F(TrafficStatsTest, TheTrackingServerWeighsAsAnOrdinaryNode) {
  const Id16 server = ctx_.TempServerId();
  const Id16 peer = Id16::FromString("01");
  stats_.SetNodeEndpoint(server, Ip("10.0.0.1"), 1, LinkKind::kNodePub);
  stats_.SetNodeEndpoint(peer, Ip("10.0.0.2"), 1, LinkKind::kNodePub);
  Times(10, [&] { stats_.CountReceived(Ip("10.0.0.1"), 1, 1000); });
  Times(10, [&] { stats_.CountReceived(Ip("10.0.0.2"), 1, 1000); });
  std::map<Id16, NodeWeight> weights;
  uint64_t total = 0;
  stats_.ComputeWeights({server, peer}, &weights, &total);
  EXPECT_EQ(weights[server].weight, 15u);
  EXPECT_EQ(weights[peer].weight, 30u);
}

TEST_F(TrafficStatsTest, ReportListsRecentPeersInAddressOrder) {
  const uint32_t stale = Ip("10.0.0.9");
  Times(10, [&] { stats_.CountReceived(stale, 9, 1000); });
  clock_.AdvanceMs(61000);
  Times(10, [&] { stats_.CountReceived(Ip("9.0.0.2"), 2, 1000); });
  Times(10, [&] { stats_.CountReceived(Ip("10.0.0.1"), 1, 1000); });
  Times(3, [&] { stats_.CountFailure(Ip("10.0.0.4"), 4, 1000); });  // bit 1, but no data
  Times(10, [&] { stats_.CountSent(Ip("10.0.0.3"), 3, 500); });
  stats_.Report();
  // Engine meters: the stale window restarted; 20 received (5/s, 5000 B/s), 10 sent
  // (2/s, 1250 B/s). Peers: 10 of 1000 bytes over 10 s. The address order is that of the
  // u32 values: 10.0.0.1 (0x0100000A) before 9.0.0.2 (0x02000009).
  const std::vector<std::string> want = {
      "Node Map",
      "Node Total,UpLoad:1250 bytes/s,2 packet/s DownLoad:5000 bytes/s 5 packet/s",
      "Node IP:10.0.0.1,Port:1, DownLoad Data:1000 bytes/s, 1 packet/s,0 packet(TimeOut)/s,0 packet(Fail)/s",
      "Node IP:9.0.0.2,Port:2, DownLoad Data:1000 bytes/s, 1 packet/s,0 packet(TimeOut)/s,0 packet(Fail)/s",
      "Node IP:10.0.0.3,Port:3, UpLoad Data:500 bytes/s 1 packet/s",
  };
  EXPECT_EQ(output_.LogLines(), want);
  EXPECT_TRUE(output_.DebugLines().empty());
}

TEST_F(TrafficStatsTest, ResetForgetsPeersAndRestartsDataMetersButKeepsEventHistory) {
  const uint32_t peer = Ip("10.0.0.1");
  Times(200, [&] { stats_.CountReceived(peer, 1, 1000); });
  Times(8, [&] { stats_.CountSent(peer, 1, 1000); });
  Times(16, [&] { stats_.CountTimeout(peer, 1, 1000); });
  Times(8, [&] { stats_.CountWholeRetry(peer, 1, 1000); });
  Times(8, [&] { stats_.CountFailure(peer, 1, 1000); });
  stats_.SetNodeEndpoint(Id16::FromString("01"), peer, 1, LinkKind::kNodePub);
  stats_.Reset();
  EXPECT_EQ(stats_.ReceiveByteRate(), 0u);
  EXPECT_EQ(stats_.SendByteRate(), 0u);
  EXPECT_EQ(stats_.PeerCount(), 0u);
  EXPECT_EQ(stats_.EndpointCount(), 0u);
  EXPECT_EQ(stats_.NodeSharePercent(Id16::FromString("01")), 0u);
  const EngineRates r = stats_.Rates();
  EXPECT_EQ(r.received, 0u);
  EXPECT_EQ(r.timeouts, 4u);
  EXPECT_EQ(r.whole_retries, 2u);
  EXPECT_EQ(r.failures, 2u);
  // The estimate still sees them: T1 4, T2 2, F 2, U 1: A = 2, E = 4/3 - 2 - 1 + 10.
  EXPECT_EQ(stats_.EstimateBandWidthPack(), 8u);
}

}  // namespace
}  // namespace miravo
