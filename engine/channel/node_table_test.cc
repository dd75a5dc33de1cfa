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

}  // namespace
}  // namespace miravo
