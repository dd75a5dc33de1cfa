// The one gap rule of the packet streams, per protocol: when a live stream jumps over a
// missing packet (and how far MMS over HTTP may), when a packet still in the engine's
// pool is marked and waited for, and what the log lines call it.
#include "mediaserver/packet_pacing.h"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "mediaserver/connector.h"
#include "testing/fake_engine_components/recording_components.h"

namespace miravo {
namespace {

// The base alone: the gap rule does not send.
class GapOnly final : public PacketPacing {
 public:
  using PacketPacing::PacketPacing;
  bool Send(uint8_t*, uint32_t) override { return false; }
};

TEST(PacketPacingTest, OneGapRuleServesEveryPacketStream) {
  using Gap = PacketPacing::Gap;
  struct Case {
    const char* what;
    const GapRule& rule;
    bool vod;
    uint32_t quiet_s;  // since the last push
    uint32_t next;     // the next stored packet after the missing 13 (0: none)
    bool in_pool;      // packet 13 is still in the engine's pool
    Gap gap;
    uint32_t current;  // the cursor afterwards
    bool marked;       // the cursor's in-pool mark afterwards
    const char* line;  // a log line it writes ("" = none of these)
  } cases[] = {
      {"rtsp jumps after 7 s", kRtspGapRule, false, 8, 20, false, Gap::kJumped, 20, false,
       "Push Rtsp Data(Lost Frame),Sk:3,Range:13-19,Bytes:5,Rdt:0"},
      {"mmst jumps after 7 s", kMmstGapRule, false, 8, 20, false, Gap::kJumped, 20, false,
       "Push Mmst Data(Lost Frame),Sk:3,Range:13-19,Bytes:5,Rdt:0"},
      {"mms over http jumps 3", kWmsGapRule, false, 8, 16, false, Gap::kJumped, 16, false,
       "Push HttpPacket Data(Lost Frame),Sk:3,Range:13-15,Bytes:5,Rdt:0"},
      {"mms over http does not jump 4", kWmsGapRule, false, 8, 17, false, Gap::kTooFar, 13, false,
       "Push HttpPacket Data(Lost Frame,Reset),Sk:3,Range:13-16,Bytes:5,Rdt:0"},
      {"no next packet: no jump, no mark", kRtspGapRule, false, 8, 0, true, Gap::kWait, 13, false, ""},
      {"7 s is not yet a stall: in pool", kRtspGapRule, false, 7, 20, true, Gap::kWait, 13, true,
       "Push Rtsp Data In Pool"},
      {"1 s is too soon for the pool", kMmstGapRule, false, 1, 20, true, Gap::kWait, 13, false, ""},
      {"not in the pool", kMmstGapRule, false, 2, 20, false, Gap::kWait, 13, false, ""},
      {"on-demand rtsp asks again", kRtspGapRule, true, 8, 20, true, Gap::kWait, 13, false, ""},
      {"on-demand mms over http waits", kWmsGapRule, true, 8, 20, true, Gap::kWait, 13, true,
       "Push HttpPack Data In Pool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    RecordingOutput output;
    EngineContext ctx(&clock, &output);
    RecordingChannelManager cm(&ctx);
    ChannelMediaAnswers answers;
    answers.next_packet = c.next;
    answers.in_pool = c.in_pool;
    cm.SetMediaAnswers(answers);
    StreamFacts facts(&clock);
    facts.vod = c.vod;
    const uint32_t now = 1000;
    facts.last_push_time = now - c.quiet_s;
    PacketCursor cursor;
    cursor.current_packet_id = 13;
    GapOnly pacing(PushTick{&ctx, &cm, &facts, 3, now}, &cursor, c.rule);
    EXPECT_EQ(pacing.HandleGap(5), c.gap);
    EXPECT_EQ(cursor.current_packet_id, c.current);
    EXPECT_EQ(cursor.in_pool, c.marked);
    if (*c.line != '\0') EXPECT_EQ(output.CountLog(c.line), 1u);
    EXPECT_EQ(output.CountLog("Lost Frame") + output.CountLog("In Pool"), *c.line != '\0' ? 1u : 0u);
    if (c.vod) EXPECT_EQ(cm.Count("NextPacket"), 0u);
  }
}

}  // namespace
}  // namespace miravo
