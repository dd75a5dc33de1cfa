#include "mediaserver/rtsp_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace miravo {
namespace {

class RecordingOwner : public RtspSessionOwner {
 public:
  void RtspSend(const uint8_t* d, uint32_t n) override { sends.emplace_back(reinterpret_cast<const char*>(d), n); }
  void DeferDescribe(const std::string& url) override { deferred.push_back(url); }
  void StartRtspPlay(double start) override { plays.push_back(start); }
  void PauseRtsp() override { ++pauses; }
  void RtspDebug(const std::string& line) override { debug.push_back(line); }
  uint32_t RtspTickMs() override { return tick; }

  std::string All() const {
    std::string s;
    for (const auto& x : sends) s += x;
    return s;
  }
  std::vector<std::string> sends;
  std::vector<std::string> deferred;
  std::vector<double> plays;
  std::vector<std::string> debug;
  int pauses = 0;
  uint32_t tick = 1000;
};

bool Feed(RtspSession* s, const std::string& text) {
  return s->Feed(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

// A stored data frame: '$', channel, u16 length, flags (stream in bits 1-5), u16 sequence,
// one byte, u32 timestamp, payload. Big-endian.
std::vector<uint8_t> DataFrame(uint32_t stream, uint16_t seq, uint32_t ts, const std::string& payload = "xy") {
  std::vector<uint8_t> f = {'$', 0, 0, 0, static_cast<uint8_t>(stream << 1), static_cast<uint8_t>(seq >> 8),
                            static_cast<uint8_t>(seq), 0, static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                            static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

uint16_t SentSequence(const std::string& frame, size_t at = 5) {
  return static_cast<uint16_t>((static_cast<uint8_t>(frame[at]) << 8) | static_cast<uint8_t>(frame[at + 1]));
}

TEST(RtspSessionTest, RepliesCarryTheCSeqAndFixedServerValues) {
  RecordingOwner owner;
  RtspSession session(&owner);
  ASSERT_TRUE(Feed(&session, "OPTIONS rtsp://h/x RTSP/1.0\r\n\r\n"));
  ASSERT_EQ(owner.sends.size(), 1u);
  EXPECT_EQ(owner.sends[0].rfind("RTSP/1.0 200 OK\r\nCSeq: 0\r\nSession: 12805-1\r\n", 0), 0u) << owner.sends[0];
  EXPECT_NE(owner.sends[0].find("RealChallenge1: " + std::string(RtspSession::kChallenge1) + "\r\nStatsMask: 3\r\n\r\n"),
            std::string::npos);
  ASSERT_TRUE(Feed(&session, "SETUP rtsp://h/x/streamid=1 RTSP/1.0\r\nCSeq: 3\r\nTransport: x\r\n\r\n"));
  EXPECT_NE(owner.sends[1].find("CSeq: 3\r\n"), std::string::npos);
  EXPECT_NE(owner.sends[1].find("Transport: x-pn-tng/tcp;interleaved=1\r\n"), std::string::npos) << owner.sends[1];
  // Unhandled methods and text before a request line get nothing.
  ASSERT_TRUE(Feed(&session, "TEARDOWN rtsp://h/x RTSP/1.0\r\nCSeq: 4\r\n\r\n$\x00\x00\x01zOPTIONS r RTSP/1.0\r\n\r\n"));
  EXPECT_EQ(owner.sends.size(), 2u);
}

TEST(RtspSessionTest, DescribeWaitsForTheSdpAndLaterRequestsGoFirst) {
  RecordingOwner owner;
  RtspSession session(&owner);
  ASSERT_TRUE(Feed(&session, "DESCRIBE rtsp://h:9906/abc.rm RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
  EXPECT_EQ(owner.deferred, std::vector<std::string>{"rtsp://h:9906/abc.rm"});
  EXPECT_TRUE(owner.sends.empty());
  ASSERT_TRUE(Feed(&session, "SET_PARAMETER rtsp://h RTSP/1.0\r\nCSeq: 3\r\n\r\n"));
  EXPECT_TRUE(owner.sends.empty());  // behind the held DESCRIBE for now
  session.SetSdp("v=0\r\n");
  ASSERT_EQ(owner.sends.size(), 3u);
  EXPECT_NE(owner.sends[0].find("CSeq: 3\r\n"), std::string::npos);
  EXPECT_EQ(owner.sends[1],
            "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-base: rtsp://h:9906/abc.rm\r\nSession: 12805-1\r\nETag: 12805-1\r\n"
            "Content-type: application/sdp\r\nContent-length: 5\r\n\r\n");
  EXPECT_EQ(owner.sends[2], "v=0\r\n");
  EXPECT_TRUE(session.request_text().empty());
}

TEST(RtspSessionTest, PlayReadsTheNptStartAndReportsTheRewriterValues) {
  struct Case {
    const char* range;
    double start;
  } cases[] = {{"Range: npt=12.5-\r\n", 12.5}, {"Range: npt=12.5\r\n", 0}, {"", 0}};
  for (const Case& c : cases) {
    RecordingOwner owner;
    RtspSession session(&owner);
    ASSERT_TRUE(Feed(&session, std::string("PLAY rtsp://h/x RTSP/1.0\r\nCSeq: 5\r\n") + c.range + "\r\n"));
    ASSERT_EQ(owner.plays.size(), 1u);
    EXPECT_DOUBLE_EQ(owner.plays[0], c.start) << c.range;
    EXPECT_NE(owner.sends[0].find("RTP-Info: url=rtsp://h/x/streamid=0;seq=0;rtptime=0, "
                                  "url=rtsp://h/x/streamid=1;seq=0;rtptime=0\r\n"),
              std::string::npos);
  }
  RecordingOwner owner;
  RtspSession session(&owner);
  auto f = DataFrame(1, 500, 4000);
  session.rewriter().Rewrite(f.data(), static_cast<uint32_t>(f.size()));
  ASSERT_TRUE(Feed(&session, "PAUSE rtsp://h/x RTSP/1.0\r\n\r\nPLAY rtsp://h/x RTSP/1.0\r\n\r\n"));
  EXPECT_EQ(owner.pauses, 1);
  EXPECT_NE(owner.All().find("streamid=1;seq=1;rtptime=4000"), std::string::npos) << owner.All();
}

TEST(RtspSessionTest, EndlessRequestTextIsDropped) {
  RecordingOwner owner;
  RtspSession session(&owner);
  EXPECT_TRUE(Feed(&session, std::string(kMaxRtspRequestText, 'a')));
  EXPECT_FALSE(Feed(&session, "b"));
  EXPECT_TRUE(session.request_text().empty());
}

// A player's session cut into pieces at every byte is answered exactly as in one piece,
// including the held DESCRIBE that the SDP releases.
TEST(RtspSessionTest, RequestsSplitAtEveryByteGetTheSameReplies) {
  const std::string text =
      "OPTIONS rtsp://h:9906/abc.rm RTSP/1.0\r\nCSeq: 1\r\n\r\n"
      "DESCRIBE rtsp://h:9906/abc.rm RTSP/1.0\r\nCSeq: 2\r\n\r\n"
      "SETUP rtsp://h:9906/abc.rm/streamid=0 RTSP/1.0\r\nCSeq: 3\r\n\r\n"
      "PLAY rtsp://h:9906/abc.rm RTSP/1.0\r\nCSeq: 4\r\nRange: npt=2.5-\r\n\r\n";
  auto run = [&](size_t cut, RecordingOwner* owner) {
    RtspSession session(owner);
    EXPECT_TRUE(Feed(&session, text.substr(0, cut)));
    EXPECT_TRUE(Feed(&session, text.substr(cut)));
    session.SetSdp("v=0\r\n");
    EXPECT_TRUE(session.request_text().empty()) << cut;
  };
  RecordingOwner whole;
  run(text.size(), &whole);
  ASSERT_NE(whole.All().find("CSeq: 4\r\n"), std::string::npos);
  ASSERT_EQ(whole.plays, std::vector<double>{2.5});
  for (size_t cut = 0; cut < text.size(); ++cut) {
    RecordingOwner owner;
    run(cut, &owner);
    EXPECT_EQ(owner.All(), whole.All()) << cut;
    EXPECT_EQ(owner.plays, whole.plays) << cut;
  }
}

TEST(RdtRewriterTest, StreamsAreRenumberedFromZeroKeepingGaps) {
  RecordingOwner owner;
  RdtRewriter r(&owner);
  struct Step {
    uint32_t stream, in, out;
  } steps[] = {
      {0, 100, 0}, {1, 7, 0}, {0, 101, 1}, {0, 105, 5}, {0, 106, 6}, {1, 8, 1},
      {0, 65279, 65179},  // a jump stays a jump
      {0, 0, 65180},      // the numbers wrap at 0xFF00
      {2, 9, 0},          // streams from 2 up are not numbered
  };
  for (const Step& s : steps) EXPECT_EQ(r.NextSequence(s.stream, s.in), s.out) << s.stream << " " << s.in;
}

TEST(RdtRewriterTest, FramesAreSentRenumberedAndLeadingControlPacketsStripped) {
  RecordingOwner owner;
  RdtRewriter r(&owner);
  auto first = DataFrame(0, 300, 1000);
  EXPECT_EQ(r.Rewrite(first.data(), static_cast<uint32_t>(first.size())), 0);
  ASSERT_EQ(owner.sends.size(), 1u);
  EXPECT_EQ(SentSequence(owner.sends[0]), 0);
  EXPECT_EQ(owner.sends[0].size(), first.size());

  // A 0xFF08 control packet of 6 bytes in front of a data packet of stream 1.
  std::vector<uint8_t> control = {'$', 0, 0, 0, 0x00, 0xFF, 0x08, 0x00, 0x06, 0xAA};
  const auto inner = DataFrame(1, 40, 1500, "payload");
  control.insert(control.end(), inner.begin() + 4, inner.end());
  owner.tick += 200;
  EXPECT_EQ(r.Rewrite(control.data(), static_cast<uint32_t>(control.size())), 300);  // 500 ms of stream in 200 ms
  ASSERT_EQ(owner.sends.size(), 3u);
  const uint32_t inner_length = static_cast<uint32_t>(control.size()) - 4 - 6;
  EXPECT_EQ(owner.sends[1], std::string({'$', 0, static_cast<char>(inner_length >> 8), static_cast<char>(inner_length)}));
  EXPECT_EQ(owner.sends[2].size(), inner_length);
  EXPECT_EQ(SentSequence(owner.sends[2], 1), 0);
  EXPECT_EQ(r.last_timestamp(1), 1500u);

  // Other control packets and frames too short for their offsets are not sent.
  std::vector<uint8_t> other = {'$', 0, 0, 0, 0, 0xFF, 0x02, 0};
  std::vector<uint8_t> short_data = {'$', 0, 0, 0, 0, 0x00, 0x05, 0};
  std::vector<uint8_t> bad_length = {'$', 0, 0, 0, 0, 0xFF, 0x08, 0x40, 0x00, 1, 2, 3};
  for (auto* f : {&other, &short_data, &bad_length}) r.Rewrite(f->data(), static_cast<uint32_t>(f->size()));
  EXPECT_EQ(owner.sends.size(), 3u);
}

}  // namespace
}  // namespace miravo
