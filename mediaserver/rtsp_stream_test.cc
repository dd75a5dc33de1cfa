// RTSP with RDT through a connector, on a fake socket object and the recording channel
// manager.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "mediaserver/media_server.h"
#include "mediaserver/rtsp_stream.h"
#include "testing/media_server/media_server_fixture.h"

namespace miravo {
namespace {

// Must be the current channel's id: StartRtspPlay ignores a PLAY for any other.
const Id16 kChannel = Id16::FromString("abc");

// A frame without payload: 12 bytes, of which the length field counts the 8 behind the 4-byte
// header. The tests count frames by this size.
std::vector<uint8_t> DataFrame(uint32_t stream, uint16_t seq, uint32_t ts) {
  return {'$', 0, 0, 8, static_cast<uint8_t>(stream << 1), static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
          0, static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16), static_cast<uint8_t>(ts >> 8),
          static_cast<uint8_t>(ts)};
}

class RtspStreamTest : public ::testing::Test, protected MediaServerFixture {
 protected:
  RtspStreamTest() {
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function with a value,
    // which a constructor cannot do.
    EXPECT_TRUE(StartServer());
    ChannelMediaAnswers a;
    // With a byte rate of 0, KeepPushing does not hold frames back for their rate, so one tick can
    // send all three.
    a.channel_info_xml = "<channel ptl=\"rtsp\" ptlimpl=\"real\" byterate=\"0\"/>";
    // Any result but 0 stands for a channel not yet accepted here; the tests set 0 to let the
    // DESCRIBE through.
    a.check_stream_result = 3;
    a.sdp = "v=0\r\ns=test\r\n";
    a.no_vod_begin = 10;
    a.packets[10] = DataFrame(0, 500, 100);
    a.packets[11] = DataFrame(1, 20, 150);
    a.packets[12] = DataFrame(0, 503, 200);  // two numbers missing in the store
    cm_.SetMediaAnswers(a);
    ctx_.SetCurrentChannelId(kChannel);
    Connect(3);
  }
  void Receive(const std::string& text) { MediaServerFixture::Receive(3, text); }
  std::string Take() { return MediaServerFixture::Take(3); }
  RtspStream::State State() { return StreamState<RtspStream>(3); }
};

TEST_F(RtspStreamTest, DescribeIsAnsweredInTheTickTheEngineAcceptsThenPlayStreams) {
  Receive("OPTIONS rtsp://127.0.0.1:9906/abc.rm RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_NE(Take().find("CSeq: 1\r\n"), std::string::npos);
  Receive("DESCRIBE rtsp://127.0.0.1:9906/abc.rm RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  // Each tick asks for the channel again while the DESCRIBE is pending, and a failed try must
  // leave the state alone.
  Tick();
  Tick();
  EXPECT_EQ(Take(), "");
  EXPECT_EQ(State(), RtspStream::State::kDescribePending);
  EXPECT_EQ(cm_.Calls("CheckStreamRequest").back().texts, std::vector<std::string>{"rtsp"});
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->check_stream_result = 0; });
  Tick();
  const std::string describe = Take();
  EXPECT_NE(describe.find("Content-length: 13\r\n\r\nv=0\r\ns=test\r\n"), std::string::npos) << describe;
  EXPECT_EQ(State(), RtspStream::State::kDescribed);

  Receive("SETUP rtsp://127.0.0.1:9906/abc.rm/streamid=0 RTSP/1.0\r\nCSeq: 3\r\n\r\n"
          "PLAY rtsp://127.0.0.1:9906/abc.rm RTSP/1.0\r\nCSeq: 4\r\nRange: npt=0-\r\n\r\n");
  // No frame has been rewritten yet, so the reply reports zeros.
  EXPECT_NE(Take().find("seq=0;rtptime=0"), std::string::npos);
  EXPECT_EQ(State(), RtspStream::State::kPlaying);
  Tick();
  const std::string frames = Take();
  ASSERT_EQ(frames.size(), 36u);
  auto seq_at = [&](size_t frame) {
    return (static_cast<uint8_t>(frames[frame * 12 + 5]) << 8) | static_cast<uint8_t>(frames[frame * 12 + 6]);
  };
  EXPECT_EQ(seq_at(0), 0);
  EXPECT_EQ(seq_at(1), 0);
  EXPECT_EQ(seq_at(2), 3);  // the stored gap of two reappears

  // PAUSE stops the pushes; a PLAY resumes where the stream was.
  Receive("PAUSE rtsp://127.0.0.1:9906/abc.rm RTSP/1.0\r\nCSeq: 5\r\n\r\n");
  Take();
  // The new packet is stored during the pause, so the empty Take below proves that the state holds
  // it back, not a lack of data.
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->packets[13] = DataFrame(0, 504, 250); });
  Tick();
  EXPECT_EQ(Take(), "");
  Receive("PLAY rtsp://127.0.0.1:9906/abc.rm RTSP/1.0\r\nCSeq: 6\r\n\r\n");
  // Stream 0 last sent number 3 with timestamp 200, so it continues at 4. A PLAY from the paused
  // state changes only the state and keeps the cursor.
  EXPECT_NE(Take().find("streamid=0;seq=4;rtptime=200"), std::string::npos);
  Tick();
  const std::string more = Take();
  ASSERT_EQ(more.size(), 12u);
  EXPECT_EQ((static_cast<uint8_t>(more[5]) << 8) | static_cast<uint8_t>(more[6]), 4);
}

TEST_F(RtspStreamTest, LiveGapIsJumpedAfterSevenSecondsOfSilence) {
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) {
    a->check_stream_result = 0;
    a->next_packet = 20;
    a->packets[20] = DataFrame(0, 600, 900);
  });
  Receive("DESCRIBE rtsp://h/abc.rm RTSP/1.0\r\n\r\n");
  Tick();
  Receive("PLAY rtsp://h/abc.rm RTSP/1.0\r\n\r\n");
  Tick();  // 10-12 go, 13 is missing
  Take();
  clock_.AdvanceMs(7000);
  Tick();
  // After 7000 ms the stream still waits for packet 13 and has not looked for a later one; the
  // jump needs the further second.
  EXPECT_EQ(cm_.Count("NextPacket"), 0u);
  clock_.AdvanceMs(1000);
  Tick();
  // The range names the missing packets, both ends included: 13 is the first one absent, and 20 is
  // the next one stored.
  EXPECT_EQ(output_.CountLog("Push Rtsp Data(Lost Frame),Sk:3,Range:13-19"), 1u);
  Tick();
  // One 12-byte frame in all: packet 20 went out once, and nothing was sent for the gap.
  EXPECT_EQ(Take().size(), 12u);
}

}  // namespace
}  // namespace miravo
