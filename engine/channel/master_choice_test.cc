// The master choice as a joining engine meets it: a peer whose link comes up late, and a
// node list whose every peer refuses its range.
#include "engine/channel/master_choice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/bus/component_bus.h"
#include "engine/channel/channel_manager.h"
#include "testing/fake_engine_components/recording_components.h"

namespace miravo {
namespace {

Id16 IdOf(char c) { return Id16::FromString(std::string(32, c)); }
std::string Record(const Id16& id) { return "<addrs id=\"" + id.ToString() + "\" />"; }

constexpr uint32_t kServerIp = 0x0100000A;  // 10.0.0.1
constexpr uint16_t kServerPort = 7000;

class MasterChoiceTest : public ::testing::Test {
 protected:
  MasterChoiceTest() {
    ctx_.SetLocalNodeId(IdOf('1'));
    ctx_.SelfStatus().store(kStatusOnline);
    transport_.SetServer(kServerIp, kServerPort);
    links_.address[ctx_.TempServerId()] = {kServerIp, kServerPort};
    for (BusClient* c : std::initializer_list<BusClient*>{&transport_, &links_}) c->AttachTo(&bus_);
  }
  ~MasterChoiceTest() override {
    if (cm_ != nullptr) {
      EXPECT_TRUE(cm_->CheckInvariant());
    }
  }

  // A fresh engine with `tuning`, its channel selected and described by `attrs`.
  void Start(const EngineTuning& tuning, const std::string& attrs) {
    ctx_.SetTuning(tuning);
    cm_ = std::make_unique<ChannelManager>(&ctx_);
    cm_->AttachTo(&bus_);
    cm_->SelectChannel(channel_);
    cm_->OnChannelInfo("<channel " + attrs + " />");
  }

  FakeClock clock_;
  RecordingOutput output_;
  EngineContext ctx_{&clock_, &output_};
  ComponentBus bus_;
  RecordingPeerTransport transport_;
  ScriptedNodeLinks links_;
  std::unique_ptr<ChannelManager> cm_;
  const Id16 channel_ = IdOf('c');
};

// On demand (a 120 s plain-HTTP channel), this engine's datagrams to its only listed peer g
// are lost for its first 14 s; the server answers range queries until 10 s and then falls
// silent (its data role stopped). g holds the whole channel and answers each range query a
// tick after it is sent. g's link comes up either by an attempt of this engine's that
// starts before 14 s and pings on, or by g's own punch through the server at 25.9 s, while
// this engine's pings never get through. Either way g leads within 2 s of its link coming
// up. As first built, g's node record went when its first attempt timed out (10 s), so no
// range query reached g and the silent server stayed the master until the next node list.
TEST_F(MasterChoiceTest, APeerWhoseLinkComesUpLateLeadsWithinTwoSeconds) {
  struct Row {
    const char* name;
    uint32_t retry_ms;   // failed_link_retry_ms (0: as first built)
    uint32_t reach_ms;   // from then on this engine's pings get through (0: never)
    uint32_t punch_ms;   // g's punch makes the link (0: never)
    bool leads;
  };
  const Row rows[] = {
      {"a retry gets through", 2000, 14000, 0, true},
      {"the peer's own punch", 2000, 0, 25900, true},
      {"as first built: pings get through from 14 s", 0, 14000, 0, false},
      {"as first built: the peer's own punch", 0, 0, 25900, false},
  };
  constexpr uint32_t kG = 0x0200000A;
  constexpr uint16_t kGPort = 8000;
  const Id16 g = IdOf('d');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineTuning tuning;
    tuning.failed_link_retry_ms = row.retry_ms;
    links_.state.clear();
    links_.address[g] = {kG, kGPort};
    // The node links: an attempt pings once a second for connect_time_s (10 s).
    uint32_t now_ms = 0, attempt_ms = 0, link_up_ms = 0;
    bool attempting = false;
    links_.on_connect = [&](const Id16& id) {
      if (id != g || links_.state[g] == LinkState::kConnected) return;
      attempting = true;
      attempt_ms = now_ms;
      links_.state[g] = LinkState::kConnectingDirect;
    };
    Start(tuning, "vod=\"1\" ptl=\"http\" ptlimpl=\"std\" packnum=\"739\" avgpacksize=\"4096\"");
    transport_.Clear();
    size_t answered = 0;
    int64_t led_ms = -1;
    for (now_ms = 100; now_ms <= 40000; now_ms += 100) {
      clock_.AdvanceMs(100);
      if (now_ms == 100) cm_->OnChannelNodes(0, 1, {Record(g)});
      if (now_ms == 600) (void)cm_->VodDragByBytes(0, 0, 1);
      if (attempting && row.reach_ms != 0 && now_ms >= row.reach_ms) {
        attempting = false;
        links_.state[g] = LinkState::kConnected;
      } else if (attempting && now_ms - attempt_ms >= 10000) {
        attempting = false;
        links_.state[g] = LinkState::kConnectTimedOut;
      }
      if (row.punch_ms != 0 && now_ms == row.punch_ms) links_.state[g] = LinkState::kConnected;
      if (link_up_ms == 0 && links_.state[g] == LinkState::kConnected) link_up_ms = now_ms;
      // The replies to the range queries sent before this step.
      const std::vector<EngineCall> queries = transport_.Calls("SendQueryDataRange");
      for (; answered < queries.size(); ++answered) {
        const EngineCall& q = queries[answered];
        if (q.ip == kG) {
          cm_->OnDataRange(channel_, 0, {1, 739}, kG, kGPort, 0);
        } else if (q.ip == kServerIp && now_ms < 10000) {
          cm_->OnDataRange(channel_, 0, {1, 739}, kServerIp, kServerPort, 1);
        }
      }
      cm_->OnTick(now_ms / 100);
      if (led_ms < 0 && cm_->Master() == g) led_ms = now_ms;
    }
    links_.on_connect = nullptr;
    if (!row.leads) {
      EXPECT_EQ(led_ms, -1) << "the peer led";
      EXPECT_EQ(cm_->Master(), ctx_.TempServerId());
      continue;
    }
    ASSERT_NE(link_up_ms, 0u) << "the link never came up";
    EXPECT_GE(led_ms, 0) << "the peer never led";
    EXPECT_LE(led_ms, int64_t{link_up_ms} + 2000) << "the peer led late";
    EXPECT_EQ(cm_->Master(), g);
  }
}

// A newcomer whose list names peers that all refuse their range (one holds nothing yet,
// one feeds as many followers as it may: the reply says only "no range") takes the server
// at once instead of waiting out the "nobody reachable" time (2 s). A peer whose link is
// not up yet has not answered: then the wait stays. Each refusal is logged with the
// reply's reason.
TEST_F(MasterChoiceTest, ANewcomerThatEveryListedPeerRefusesTakesTheServerAtOnce) {
  struct Row {
    const char* name;
    bool rule;          // server_when_every_listed_node_refuses (false: as first built)
    bool second_linked;  // b's link is up (else b never answers)
    bool at_once;       // the server leads right after the last refusal
  };
  const Row rows[] = {
      {"every listed peer refuses", true, true, true},
      {"a listed peer has not answered", true, false, false},
      {"as first built", false, true, false},
  };
  constexpr uint32_t kA = 0x0200000A, kB = 0x0300000A;
  const Id16 a = IdOf('a'), b = IdOf('b');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineTuning tuning;
    tuning.server_when_every_listed_node_refuses = row.rule;
    links_.state.clear();
    links_.state[a] = LinkState::kConnected;
    links_.state[b] = row.second_linked ? LinkState::kConnected : LinkState::kConnectingByServer;
    links_.address[a] = {kA, 8000};
    links_.address[b] = {kB, 8000};
    output_.Clear();
    Start(tuning, "ptl=\"http\" ptlimpl=\"std\"");
    cm_->OnChannelNodes(0, 1, {Record(a), Record(b)});
    cm_->SelectMaster();  // linked and asked
    clock_.AdvanceMs(200);
    cm_->OnDataRange(channel_, 5, {}, kA, 8000, 0);
    EXPECT_TRUE(cm_->Master().IsNull()) << "the server led while a peer was still to answer";
    if (row.second_linked) cm_->OnDataRange(channel_, 5, {}, kB, 8000, 0);
    cm_->Timers();
    EXPECT_EQ(cm_->Master(), row.at_once ? ctx_.TempServerId() : Id16::Null());
    EXPECT_EQ(output_.CountLog("Select Master Of Every Listed Node Refused"), row.at_once ? 1u : 0u);
    EXPECT_EQ(output_.CountLog("Query Range Refused,Node:10.0.0.2:8000,Server:0,Ret:5,Reason:no range"), 1u);
    // Otherwise "nobody reachable" decides, 2 s after the list.
    clock_.AdvanceMs(2900);
    cm_->Timers();
    EXPECT_EQ(cm_->Master(), ctx_.TempServerId());
    EXPECT_EQ(output_.CountLog("Null Other Node Can Connect"), row.at_once ? 0u : 1u);
  }
}

}  // namespace
}  // namespace miravo
