#include "engine/channel/node_table.h"

#include <vector>

#include "base/clock.h"
#include "gtest/gtest.h"
#include "testing/fake_engine_components/recording_components.h"

namespace miravo {
namespace {

Id16 IdOf(char c) { return Id16::FromString(std::string(32, c)); }

// The table on its own, without links or a transport: what it tells the requests.
class NodeTableTest : public ::testing::Test {
 protected:
  NodeTableTest() {
    for (const Id16& id : {a_, b_}) table_.AddNew(id);
  }
  // A live range reply from the record of `id` (the address it was given).
  void Reply(const Id16& id, uint8_t ret, uint32_t first, uint32_t last) {
    bool known = false;
    ASSERT_TRUE(table_.OnRangeReply(ret, first, last, 0, 0, id == ctx_.TempServerId() ? 1 : 0, view_, &events_,
                                    &known));
  }

  FakeClock clock_;
  RecordingOutput output_;
  EngineContext ctx_{&clock_, &output_};
  TrafficStats traffic_{&ctx_};
  CacheRangeMap cache_;
  NodeTable table_{&ctx_, &traffic_, &cache_};
  ChannelView view_;
  NodeEvents events_;
  const Id16 a_ = IdOf('a');
  const Id16 b_ = IdOf('b');
};

TEST_F(NodeTableTest, ReplacingTheMasterTellsTheRequestsOnceAndSettingItAgainNothing) {
  table_.SetMasterNode(a_, &events_);
  EXPECT_TRUE(events_.empty());  // there was no master
  table_.SetMasterNode(a_, &events_);
  EXPECT_TRUE(events_.empty());
  table_.SetMasterNode(b_, &events_);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, NodeEvent::Kind::kMasterReplaced);
  EXPECT_EQ(events_[0].node, a_);
  EXPECT_EQ(table_.Master(), b_);
}

TEST_F(NodeTableTest, AFailedRangeQueryOfTheMasterDropsItsRangeThenFallsBackToTheServer) {
  // Both records share the address 0:0 before their links come up: the first in id order
  // answers, which is a_.
  Reply(a_, 0, 10, 20);
  ASSERT_EQ(table_.Master(), a_);
  ASSERT_TRUE(events_.empty());
  Reply(a_, 4, 0, 0);
  // The range goes first (its requests move to the master), then the master is chosen
  // anew; a_ was cleared as master before, so its replacement is no second event.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, NodeEvent::Kind::kRangeDropped);
  EXPECT_EQ(events_[0].node, a_);
  EXPECT_EQ(table_.Master(), ctx_.TempServerId());
  EXPECT_TRUE(table_.Ranges().empty());
  EXPECT_TRUE(table_.CheckInvariant());
}

TEST_F(NodeTableTest, StuckMasterIsAskedPastItsLastBeforeTheServer) {
  struct Case {
    bool ask_ahead;
    uint32_t stuck_ms;  // since the master's last grew
    uint32_t want_ceiling, want_ahead;
  };
  // Bypass after 500 ms, the server after 1000 ms; the channel brings 10 packets a second.
  const Case cases[] = {
      {true, 300, 1100, 0},      // not stuck yet: up to the master's last
      {true, 800, 1109, 1109},   // the master itself, for 0.8 s of packets past its last
      {true, 1200, 1400, 1113},  // then the server for what lies further
      {false, 800, 1100, 0},     // without the rule: nothing before the server's turn
      {false, 1200, 1400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ask_ahead << " " << c.stuck_ms);
    EngineTuning t;
    t.hole_bypass_after_ms = 500;
    t.hole_bypass_server_after_ms = 1000;
    t.stuck_master_asked_ahead = c.ask_ahead;
    ctx_.SetTuning(t);
    table_.Clear();
    table_.AddNew(a_);
    view_.cont_flow = 10;
    clock_.AdvanceMs(1000);
    Reply(a_, 0, 1, 1100);  // the master; its run stops at a hole
    table_.AddServerBackupNode(view_);
    Reply(ctx_.TempServerId(), 0, 1, 1400);
    ASSERT_EQ(table_.Master(), a_);
    clock_.AdvanceMs(c.stuck_ms);  // the master's last stays
    uint32_t ahead = 0;
    EXPECT_EQ(table_.RequestCeiling(view_, &ahead), c.want_ceiling);
    EXPECT_EQ(ahead, c.want_ahead);
  }
}

TEST_F(NodeTableTest, QuietMasterIsAskedForItsRangeAtTheOtherNodesCadence) {
  struct Case {
    uint32_t quiet_after_ms;  // 0: the master's interval always
    uint32_t recently_req;    // the highest id asked, which is here (the master's last: 50)
    size_t want_queries;      // in 10 s, the master's last standing still
  };
  // Every 0.5 s for 10 s; or for 5 s, then every resend interval (2-3 s) as other nodes.
  // Short of the master's last, or past it (a stuck master asked ahead), the close view
  // still serves.
  const Case cases[] = {{5000, 50, 13}, {5000, 40, 21}, {5000, 60, 21}, {0, 50, 21}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.quiet_after_ms << " " << c.recently_req);
    EngineTuning t;
    t.master_range_query_interval_ms = 500;
    t.master_range_query_quiet_after_ms = c.quiet_after_ms;
    ctx_.SetTuning(t);
    table_.Clear();
    table_.AddNew(a_);
    RecordingPeerTransport transport;
    RecordingNodeLinkManager links;
    view_.transport = &transport;
    view_.links = &links;
    view_.recently_req = c.recently_req;
    view_.recently_req_complete = true;
    clock_.AdvanceMs(1000);
    Reply(a_, 0, 1, 50);
    ASSERT_EQ(table_.Master(), a_);
    table_.QueryNodeRange(a_, view_);  // its cycle of queries starts (the first of them)
    for (int tick = 0; tick < 100; ++tick) {
      clock_.AdvanceMs(100);
      table_.SelectMaster(view_, &events_);
    }
    ASSERT_EQ(table_.Master(), a_);
    // Each query goes out twice; calendar seconds move the resend edges a second either way.
    EXPECT_NEAR(static_cast<double>(transport.Count("SendQueryDataRange")), 2.0 * c.want_queries, 4.0);
    view_ = ChannelView{};
  }
}

}  // namespace
}  // namespace miravo
