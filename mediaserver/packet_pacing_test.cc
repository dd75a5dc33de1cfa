// The one gap rule of the packet streams, per protocol: when a live stream jumps over a
// missing packet (and how far MMS over HTTP may), when a packet still in the engine's
// pool is marked and waited for, and what the log lines call it. And the live catch-up:
// which streams catch up, and live players of every packet protocol that start far behind
// or stall, played through the media server on a hand-driven clock.
#include "mediaserver/packet_pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/clock.h"
#include "mediaserver/connector.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/media_server/media_server_fixture.h"
#include "testing/media_server/mmst_request.h"

namespace miravo {
namespace {

// The base alone: the gap rule does not send.
class GapOnly final : public PacketPacing {
 public:
  using PacketPacing::PacketPacing;
  bool Send(uint8_t*, uint32_t) override { return false; }
};

// What one pacing object works with: a clock, the log, the recording channel manager
// answering `answers`, and a connection's facts (a send meter that has counted nothing).
struct PacingEngine {
  explicit PacingEngine(const ChannelMediaAnswers& answers) : ctx(&clock, &output), cm(&ctx), facts(&clock) {
    cm.SetMediaAnswers(answers);
    facts.send_meter.Init(push_pacing::kSendMeterPeriodMs, push_pacing::kSendMeterWeight);
  }
  PushTick Tick(uint32_t now) { return PushTick{&ctx, &cm, &facts, 3, now}; }

  FakeClock clock;
  RecordingOutput output;
  EngineContext ctx;
  RecordingChannelManager cm;
  StreamFacts facts;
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
    ChannelMediaAnswers answers;
    answers.next_packet = c.next;
    answers.in_pool = c.in_pool;
    PacingEngine e(answers);
    e.facts.vod = c.vod;
    const uint32_t now = 1000;
    e.facts.last_push_time = now - c.quiet_s;
    PacketCursor cursor;
    cursor.current_packet_id = 13;
    GapOnly pacing(e.Tick(now), &cursor, c.rule);
    EXPECT_EQ(pacing.HandleGap(5), c.gap);
    EXPECT_EQ(cursor.current_packet_id, c.current);
    EXPECT_EQ(cursor.in_pool, c.marked);
    if (*c.line != '\0') {
      EXPECT_EQ(e.output.CountLog(c.line), 1u);
    }
    EXPECT_EQ(e.output.CountLog("Lost Frame") + e.output.CountLog("In Pool"), *c.line != '\0' ? 1u : 0u);
    if (c.vod) {
      EXPECT_EQ(e.cm.Count("NextPacket"), 0u);
    }
  }
}

// Whether a tick catches up, at the boundary: the engine holds more than 2 s of the
// channel past the player (counted in packets of the average size sent, 1024 bytes before
// any), the channel is live, its byte rate known and the catch-up not turned off.
TEST(PacketPacingTest, OnlyALiveStreamHeldMoreThanTwoSecondsAheadCatchesUp) {
  struct Case {
    const char* what;
    bool vod;
    uint32_t byte_rate;
    uint32_t packets_ahead;
    bool catching_up;
    uint32_t percent = 300;  // EngineTuning::live_catch_up_percent
    uint32_t behind_ms = 2000;  // EngineTuning::live_catch_up_behind_ms
  } cases[] = {
      {"2 s held: at the edge", false, 10240, 20, false},
      {"one packet more", false, 10240, 21, true},
      {"on demand", true, 10240, 1000, false},
      {"byte rate unknown", false, 0, 1000, false},
      {"turned off: held to the byte rate, as first built", false, 10240, 1000, false, 0},
      {"1 s held, 1 s wanted", false, 10240, 11, true, 300, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChannelMediaAnswers answers;
    answers.packets_ahead = c.packets_ahead;
    PacingEngine e(answers);
    EngineTuning t;
    t.live_catch_up_percent = c.percent;
    t.live_catch_up_behind_ms = c.behind_ms;
    e.ctx.SetTuning(t);
    e.facts.vod = c.vod;
    e.facts.byte_rate = c.byte_rate;
    PacketCursor cursor;
    cursor.current_packet_id = 13;
    GapOnly pacing(e.Tick(1000), &cursor, kRtspGapRule);
    EXPECT_EQ(pacing.catching_up(), c.catching_up);
    EXPECT_EQ(pacing.CatchUpLeft(), c.catching_up);
  }
}

// A live channel of 20,000 bytes per second in packets of 1000 bytes, each carrying its id
// in its last four bytes, where no protocol writes.
constexpr uint32_t kLiveRate = 20000;
constexpr uint32_t kLiveSize = 1000;
constexpr uint32_t kLivePps = kLiveRate / kLiveSize;  // packets per second
constexpr uint32_t kPushMs = 300;                      // the engine clock's push
const Id16 kLiveChannel = Id16::FromString("11fe");

enum class Protocol { kMmsHttp, kRtsp, kMmst };
enum class Stall { kPlayerStopsReading, kEngineLacksPackets };

std::vector<uint8_t> LivePacket(Protocol protocol, uint32_t id) {
  std::vector<uint8_t> p(kLiveSize, 0x5A);
  switch (protocol) {
    case Protocol::kMmsHttp:  // '$' 'D', length, sequence number
      p[0] = '$';
      p[1] = 'D';
      StoreLe16(p.data() + 2, kLiveSize - 4);
      StoreLe32(p.data() + 4, id);
      break;
    case Protocol::kRtsp:  // '$', channel, length, stream 0, sequence number, timestamp
      p[0] = '$';
      p[1] = 0;
      StoreBe16(p.data() + 2, kLiveSize - 4);
      p[4] = 0;
      StoreBe16(p.data() + 5, static_cast<uint16_t>(id));
      StoreBe32(p.data() + 8, id * 1000 / kLivePps);
      break;
    case Protocol::kMmst:  // location id, incarnation, flags, size
      StoreLe32(p.data(), id);
      p[4] = 0;
      p[5] = 0x04;
      StoreLe16(p.data() + 6, kLiveSize);
      break;
  }
  StoreLe32(p.data() + kLiveSize - 4, id);
  return p;
}

class LiveCatchUpTest : public ::testing::Test, protected MediaServerFixture {
 protected:
  static constexpr ZqSocket kPlayer = 3;

  LiveCatchUpTest() { EXPECT_TRUE(StartServer()); }

  // The engine holds packets 1 to `edge` of a live channel that `protocol` plays.
  void ServeLive(Protocol protocol, uint32_t edge) {
    protocol_ = protocol;
    ChannelMediaAnswers a;
    const std::string rate = " byterate=\"" + std::to_string(kLiveRate) + "\"";
    switch (protocol) {
      case Protocol::kMmsHttp: a.channel_info_xml = "<channel ptl=\"http\" ptlimpl=\"ms_wms\"" + rate + "/>"; break;
      case Protocol::kRtsp: a.channel_info_xml = "<channel ptl=\"rtsp\" ptlimpl=\"real\"" + rate + "/>"; break;
      case Protocol::kMmst: a.channel_info_xml = "<channel ptl=\"mmst\"" + rate + "/>"; break;
    }
    a.byte_rate = kLiveRate;
    a.check_stream_result = 0;
    a.tag_head = std::vector<uint8_t>(64, 0x11);
    a.sdp = "v=0\r\n";
    a.no_vod_begin = 1;  // the oldest packet held, as for a player asking stream time 0
    a.count_packets_ahead = true;
    for (uint32_t id = 1; id <= edge; ++id) a.packets[id] = LivePacket(protocol, id);
    cm_.SetMediaAnswers(a);
    cm_.SetRecording(false);  // thousands of packets: answered, not kept
    ctx_.SetCurrentChannelId(kLiveChannel);
  }

  // The player connects and asks to play; its replies are dropped.
  void Play() {
    Connect(kPlayer);
    switch (protocol_) {
      case Protocol::kMmsHttp:
        Receive(kPlayer, "GET /11fe.asf HTTP/1.1\r\nPragma: stream-switch-count=1\r\n\r\n");
        Tick();
        break;
      case Protocol::kRtsp:
        Receive(kPlayer, "DESCRIBE rtsp://h/11fe.rm RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        Tick();
        Receive(kPlayer, "PLAY rtsp://h/11fe.rm RTSP/1.0\r\nCSeq: 2\r\n\r\n");
        break;
      case Protocol::kMmst: {
        std::string open = MmstRequest(0x05, 96);
        const char16_t name[] = u"/11fe.asf";
        std::memcpy(open.data() + 56, name, sizeof(name));
        Receive(kPlayer, open);
        Tick();
        Receive(kPlayer, MmstRequest(0x07, 72));
        break;
      }
    }
    Take(kPlayer);
  }

  // The packet ids the player received since the last call, in order.
  std::vector<uint32_t> Received() {
    const std::string bytes = Take(kPlayer);
    EXPECT_EQ(bytes.size() % kLiveSize, 0u);
    std::vector<uint32_t> ids;
    for (size_t at = 0; at + kLiveSize <= bytes.size(); at += kLiveSize) {
      ids.push_back(LoadLe32(reinterpret_cast<const uint8_t*>(bytes.data() + at + kLiveSize - 4)));
    }
    return ids;
  }

  void Store(uint32_t id) {
    cm_.ChangeMediaAnswers([&](ChannelMediaAnswers* a) { a->packets[id] = LivePacket(protocol_, id); });
  }

  Protocol protocol_ = Protocol::kMmsHttp;
};

// A live player that starts 20 s behind (at the oldest packet the engine holds), plays at
// the edge, then stalls for 12 s. Each time it comes back to within the 4 s playout delay
// of the live edge at the catch-up rate and stays there: once it has caught up, it is
// never more than one push behind what the engine holds. It is never sent more than
// three times the byte rate over any 3 s, and gets every packet once, in order.
TEST_F(LiveCatchUpTest, AStalledOrLatePlayerReturnsToTheLiveEdgeAtABoundedRate) {
  constexpr uint32_t kHistoryS = 20, kStallAtS = 45, kStallS = 12, kEndS = 100;
  constexpr double kPlayoutDelayS = 4;
  // How long a player `lag_s` behind takes to come within the playout delay: two seconds
  // of its lag made good per second (300 % of the byte rate), a second more for the
  // ticks' steps.
  const auto back_within = [&](double lag_s) { return (lag_s - kPlayoutDelayS) / 2 + 1; };
  constexpr size_t kWindowTicks = 10;  // 3 s
  constexpr uint64_t kWindowBound = uint64_t{kLiveRate} * 3 * kWindowTicks * kPushMs / 1000 + kLiveSize;
  struct Case {
    const char* what;
    Protocol protocol;
    Stall stall;
  } cases[] = {
      {"mms over http, player stops reading", Protocol::kMmsHttp, Stall::kPlayerStopsReading},
      {"mms over http, engine lacks the packets", Protocol::kMmsHttp, Stall::kEngineLacksPackets},
      {"rtsp, player stops reading", Protocol::kRtsp, Stall::kPlayerStopsReading},
      {"rtsp, engine lacks the packets", Protocol::kRtsp, Stall::kEngineLacksPackets},
      {"mms over tcp, player stops reading", Protocol::kMmst, Stall::kPlayerStopsReading},
      {"mms over tcp, engine lacks the packets", Protocol::kMmst, Stall::kEngineLacksPackets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t edge = kHistoryS * kLivePps;  // the newest packet of the source
    ServeLive(c.protocol, edge);
    Play();
    uint32_t last = 0;  // the last packet the player got
    std::vector<uint64_t> tick_bytes;
    uint64_t pushed_before = 0;
    std::vector<uint32_t> lacked;  // what the engine lacks while it stalls
    // Seconds until the player is within the playout delay, from the start and from the
    // stall's end (-1: never), and the most it lags once it is, before and after the stall.
    double back_at_edge_s = -1, back_after_stall_s = -1;
    double worst_lag_s[2] = {0, 0};
    // Once it has caught up, before the stall and after it: the most it lags.
    bool caught_up[2] = {false, false};
    double worst_caught_up_lag_s = 0;
    double lag_after_stall_s = 0;
    for (uint32_t ms = kPushMs; ms <= kEndS * 1000; ms += kPushMs) {
      clock_.AdvanceMs(kPushMs);
      const double t = ms / 1000.0;
      const bool stalled = t > kStallAtS && t <= kStallAtS + kStallS;
      tcp_->refuse_sends = stalled && c.stall == Stall::kPlayerStopsReading;
      const bool engine_lacks = stalled && c.stall == Stall::kEngineLacksPackets;
      for (; edge < (kHistoryS * 1000 + ms) * kLivePps / 1000; ++edge) {
        if (engine_lacks) {
          lacked.push_back(edge + 1);
        } else {
          Store(edge + 1);
        }
      }
      if (!engine_lacks) {
        for (uint32_t id : lacked) Store(id);
        lacked.clear();
      }
      Tick();
      const std::vector<uint32_t> ids = Received();
      for (uint32_t id : ids) ASSERT_EQ(id, ++last);  // every packet once, in order
      // What the tick sent (a player that does not read gets it when it reads again).
      uint64_t pushed = 0;
      server_->WithConnector(kPlayer, [&](const Connector& k) { pushed = k.pushed_bytes(); });
      tick_bytes.push_back(pushed - pushed_before);
      pushed_before = pushed;
      const double lag_s = static_cast<double>(edge - last) / kLivePps;
      if (stalled) lag_after_stall_s = lag_s;
      if (t <= kStallAtS) {
        if (back_at_edge_s < 0 && lag_s <= kPlayoutDelayS) back_at_edge_s = t;
        if (back_at_edge_s >= 0) worst_lag_s[0] = std::max(worst_lag_s[0], lag_s);
      } else if (t > kStallAtS + kStallS) {
        if (back_after_stall_s < 0 && lag_s <= kPlayoutDelayS) back_after_stall_s = t - kStallAtS - kStallS;
        if (back_after_stall_s >= 0) worst_lag_s[1] = std::max(worst_lag_s[1], lag_s);
      }
      const int phase = t <= kStallAtS ? 0 : 1;
      if (!stalled && lag_s == 0) caught_up[phase] = true;
      if (!stalled && caught_up[phase]) worst_caught_up_lag_s = std::max(worst_caught_up_lag_s, lag_s);
    }
    EXPECT_GE(back_at_edge_s, 0);
    EXPECT_LE(back_at_edge_s, back_within(kHistoryS));
    EXPECT_LE(worst_lag_s[0], kPlayoutDelayS);
    EXPECT_GE(lag_after_stall_s, kStallS);  // the stall did hold it back
    EXPECT_GE(back_after_stall_s, 0);
    EXPECT_LE(back_after_stall_s, back_within(lag_after_stall_s));
    EXPECT_LE(worst_lag_s[1], kPlayoutDelayS);
    EXPECT_TRUE(caught_up[0] && caught_up[1]);
    EXPECT_LE(worst_caught_up_lag_s, kPushMs / 1000.0);  // what the engine gets goes within a push
    uint64_t worst_window = 0;
    for (size_t i = 0; i + kWindowTicks <= tick_bytes.size(); ++i) {
      uint64_t bytes = 0;
      for (size_t k = i; k < i + kWindowTicks; ++k) bytes += tick_bytes[k];
      worst_window = std::max(worst_window, bytes);
    }
    EXPECT_LE(worst_window, kWindowBound);
    server_->OnClose(kPlayer);
    cm_.Clear();
  }
}

// A catch-up ends where what the engine holds ends. A player 3 s behind catches up while
// the engine gets nothing new; the tick after it reached the edge sends what the engine got
// meanwhile, one push's share of the byte rate and no more. A burst below the catch-up
// threshold (1.5 s, as when a hole at the engine is filled) then goes to the player as to
// any player at the edge, under the byte-rate rules on the meter that started afresh: whole
// at the next push, not held to the catch-up's 300 % (0.9 s a push), which would mean the
// catch-up never ended.
TEST_F(LiveCatchUpTest, ACatchUpEndsAtTheEndOfWhatTheEngineHolds) {
  constexpr uint32_t kShare = kLivePps * kPushMs / 1000;  // packets a push brings
  for (const Protocol protocol : {Protocol::kMmsHttp, Protocol::kRtsp, Protocol::kMmst}) {
    SCOPED_TRACE(static_cast<int>(protocol));
    uint32_t edge = 3 * kLivePps;
    ServeLive(protocol, edge);
    Play();
    uint32_t last = 0;
    int pushes = 0;
    for (; last < edge && pushes < 20; ++pushes) {  // the engine gets nothing meanwhile
      clock_.AdvanceMs(kPushMs);
      Tick();
      for (uint32_t id : Received()) ASSERT_EQ(id, ++last);
    }
    ASSERT_EQ(last, edge) << "the catch-up never reached the edge";
    ASSERT_GT(pushes, 2) << "no catch-up: the player got it all at once";
    const auto push_after = [&](uint32_t packets) {
      for (uint32_t i = 0; i < packets; ++i) Store(++edge);
      clock_.AdvanceMs(kPushMs);
      Tick();
      const std::vector<uint32_t> ids = Received();
      for (uint32_t id : ids) EXPECT_EQ(id, ++last);
      return ids.size();
    };
    EXPECT_EQ(push_after(kShare), kShare);
    EXPECT_EQ(push_after(kLivePps * 3 / 2), kLivePps * 3 / 2);
    server_->OnClose(kPlayer);
    cm_.Clear();
  }
}

// A live MMS-over-HTTP player that starts while the engine holds less than its pool (any
// player in a channel's first 20 s) goes on with what the engine gets after its first
// burst. As first built, it stood still for mms_push_wait_s while the engine went on.
TEST_F(LiveCatchUpTest, ALivePlayerStartedBeforeThePoolIsFullFollowsTheEngine) {
  struct Case {
    const char* what;
    bool waits;  // EngineTuning::mms_live_start_waits_for_pool
  } cases[] = {{"goes on", false}, {"as first built: waits", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineTuning t;  // "goes on" is the engine's own default
    if (c.waits) t.mms_live_start_waits_for_pool = true;
    ctx_.SetTuning(t);
    uint32_t edge = kLivePps / 2;  // half a second held
    ServeLive(Protocol::kMmsHttp, edge);
    cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->in_pool = true; });
    Play();
    uint32_t last = 0;
    double worst_lag_s = 0;
    for (uint32_t ms = kPushMs; ms <= 8000; ms += kPushMs) {
      clock_.AdvanceMs(kPushMs);
      for (; edge < kLivePps / 2 + ms * kLivePps / 1000; ++edge) Store(edge + 1);
      Tick();
      for (uint32_t id : Received()) ASSERT_EQ(id, ++last);
      if (ms > 1000) worst_lag_s = std::max(worst_lag_s, static_cast<double>(edge - last) / kLivePps);
    }
    if (c.waits) {
      EXPECT_GE(worst_lag_s, t.mms_push_wait_s - 1.0);
    } else {
      EXPECT_LE(worst_lag_s, kPushMs / 1000.0);
    }
    server_->OnClose(kPlayer);
    cm_.Clear();
  }
}

}  // namespace
}  // namespace miravo
