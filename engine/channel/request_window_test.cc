#include "engine/channel/request_window.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "testing/fake_engine_components/recording_components.h"

namespace miravo {
namespace {

Id16 IdOf(char c) { return Id16::FromString(std::string(32, c)); }

// The window on its own: requests sent through a recording transport to nodes whose
// addresses read as 0:0, answers reported by hand.
class RequestWindowTest : public ::testing::Test {
 protected:
  RequestWindowTest() {
    clock_.AdvanceMs(1000);  // a tick count of 0 reads as "not known"
    services_.transport = &transport_;
    services_.links = &links_;
    services_.channel = IdOf('c');
    services_.master = a_;
  }

  void Tune(bool like_others, bool overtaken) {
    EngineTuning t;
    t.rerequest_unmeasured_like_others = like_others;
    t.rerequest_when_overtaken = overtaken;
    ctx_.SetTuning(t);
  }

  // `id` asked once of `node` now.
  void Send(uint32_t id, const Id16& node) { window_.Issue(id, id, {node}, services_); }

  // A walk over the whole window; the ids asked again, in order.
  std::vector<uint32_t> Walk() {
    transport_.Clear();
    uint32_t waiting = 0, re_requested = 0;
    std::vector<Id16> range_queries;
    window_.ReRequest(1, 100000, services_, &waiting, &re_requested, &range_queries);
    std::vector<uint32_t> ids;
    for (const EngineCall& c : transport_.Calls("SendRequestPackets")) ids.push_back(c.a);
    return ids;
  }

  FakeClock clock_;
  RecordingOutput output_;
  EngineContext ctx_{&clock_, &output_};
  TrafficStats traffic_{&ctx_};
  PacketAssembler packets_{nullptr, ""};
  RequestWindow window_{&ctx_, &traffic_, &packets_};
  RecordingPeerTransport transport_;
  RecordingNodeLinkManager links_;
  RequestServices services_;
  const Id16 a_ = IdOf('a');
  const Id16 b_ = IdOf('b');
};

TEST_F(RequestWindowTest, NodeNotMeasuredYetTakesTheRoundTripOfTheOthers) {
  struct Case {
    bool like_others;
    bool others_measured;
    uint32_t want_ms;  // b's timer
  };
  // a answers after 200 ms: 4 x 200 ms.
  const Case cases[] = {{true, true, 800}, {false, true, 4000}, {true, false, 4000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.like_others << " " << c.others_measured);
    Tune(c.like_others, true);
    window_.Clear();
    if (c.others_measured) {
      Send(10, a_);
      clock_.AdvanceMs(200);
      window_.SampleRoundTrip(10, a_);
      window_.Completed(10);
      EXPECT_EQ(window_.ReRequestTimeoutMs(a_), 800u);
    }
    EXPECT_EQ(window_.ReRequestTimeoutMs(b_), c.want_ms);
    EXPECT_EQ(window_.RoundTrip(b_).samples, 0u);  // b itself stays unmeasured
    Send(11, b_);  // b is silent: asked again on its timer, not before
    clock_.AdvanceMs(c.want_ms - 1);
    EXPECT_TRUE(Walk().empty());
    clock_.AdvanceMs(1);
    EXPECT_EQ(Walk(), std::vector<uint32_t>{11});
  }
}

TEST_F(RequestWindowTest, RequestOvertakenByALaterAnswerIsAskedAgainAtTheNextWalk) {
  for (const bool rule : {true, false}) {
    SCOPED_TRACE(rule);
    Tune(true, rule);
    window_.Clear();
    Send(20, a_);  // lost on the way
    Send(21, a_);  // its pieces are still coming in
    Send(22, a_);
    Send(30, b_);  // another node's requests are not judged by a's answers
    clock_.AdvanceMs(60);
    window_.Answered(21, PacketRequestStatus::kPartial, ctx_.NowSeconds());
    clock_.AdvanceMs(10);
    window_.SampleRoundTrip(22, a_);  // a answered 22, sent after 20 and 21
    window_.Completed(22);
    clock_.AdvanceMs(30);  // 21's last piece came 40 ms ago: maybe still on its way
    EXPECT_EQ(Walk(), rule ? std::vector<uint32_t>{20} : std::vector<uint32_t>{});
    clock_.AdvanceMs(20);  // now 21 has stalled too (none of its pieces is stored here)
    EXPECT_EQ(Walk(), rule ? std::vector<uint32_t>{21} : std::vector<uint32_t>{});
    // The new sends are later than the answer that overtook them: they wait for a's timer.
    clock_.AdvanceMs(100);
    EXPECT_TRUE(Walk().empty());
    const auto requests = window_.Requests();
    EXPECT_EQ(requests.at(20).tries, rule ? 2u : 1u);
    EXPECT_EQ(requests.at(21).tries, rule ? 2u : 1u);
    EXPECT_EQ(requests.at(30).tries, 1u);
  }
}

TEST_F(RequestWindowTest, OnlyAnswersToRequestsSentOnceOvertakeOthers) {
  Tune(true, true);
  Send(40, a_);
  Send(41, a_);
  PacketRequest repeated = window_.Requests().at(41);
  repeated.tries = 2;  // its answer may be to the first send, before 40 was sent
  window_.SetRequestForTest(41, repeated);
  clock_.AdvanceMs(60);
  window_.SampleRoundTrip(41, a_);
  window_.Completed(41);
  EXPECT_TRUE(Walk().empty());
}

}  // namespace
}  // namespace miravo
