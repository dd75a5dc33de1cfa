/*
 * Checks the request answering and the RDT renumbering without a socket: a fake owner records what
 * would go to the player. Text goes in through Feed and frames through Rewrite; replies, data
 * frames, refusals and callbacks land in the owner's vectors, which the tests compare whole or by
 * fragment. Replies and data share one list, so their order shows. A test sets the owner's tick
 * and queue_full by hand, which makes timing and a full queue repeatable. The owner is built
 * before the session or rewriter, since both keep a pointer to it.
 */
#include "mediaserver/rtsp_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace miravo {
namespace {

class RecordingOwner : public RtspSessionOwner {
 public:
  // Copies the bytes at once: Rewrite works in place on the caller's buffer, so a kept pointer
  // could later show other data.
  void RtspSend(const uint8_t* d, uint32_t n) override { sends.emplace_back(reinterpret_cast<const char*>(d), n); }
  // Checks the queue before recording, because false promises that no byte of the frame went out.
  bool RtspSendData(const uint8_t* d, uint32_t n) override {
    if (queue_full) return false;
    RtspSend(d, n);
    return true;
  }
  // Records the reply among the sends too, so All() includes what a refused player receives.
  void RefuseRtsp(const std::string& reply, const char* reason) override {
    refusals.push_back(reason);
    RtspSend(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<uint32_t>(reply.size()));
  }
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
  std::vector<std::string> refusals;
  int pauses = 0;
  // Stands still until a test moves it, so the lead that Rewrite reports can be checked as an
  // exact number.
  uint32_t tick = 1000;
  bool queue_full = false;
};

bool Feed(RtspSession* s, const std::string& text) {
  return s->Feed(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

// A stored data frame: '$', channel, u16 length, flags (stream in bits 1-5), u16 sequence,
// one byte, u32 timestamp, payload. Big-endian.
std::vector<uint8_t> DataFrame(uint32_t stream, uint16_t seq, uint32_t ts, const std::string& payload = "xy") {
  // The length field stays 0; the tests pass the real size to Rewrite instead. Stream 1 gives
  // flags 0x02, and sequence 500 gives the bytes 0x01 0xF4.
  std::vector<uint8_t> f = {'$', 0, 0, 0, static_cast<uint8_t>(stream << 1), static_cast<uint8_t>(seq >> 8),
                            static_cast<uint8_t>(seq), 0, static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                            static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Offset 5 lies behind '$', the channel, two length bytes and the flags. The casts to uint8_t
// matter: where char is signed, a byte of 0x80 or more would turn negative and spoil the number.
uint16_t SentSequence(const std::string& frame, size_t at = 5) {
  return static_cast<uint16_t>((static_cast<uint8_t>(frame[at]) << 8) | static_cast<uint8_t>(frame[at + 1]));
}

TEST(RtspSessionTest, RepliesCarryTheCSeqAndFixedServerValues) {
  RecordingOwner owner;
  RtspSession session(&owner);
  ASSERT_TRUE(Feed(&session, "OPTIONS rtsp://h/x RTSP/1.0\r\n\r\n"));
  ASSERT_EQ(owner.sends.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // request has no CSeq, and the reply then carries 0.
  EXPECT_EQ(owner.sends[0].rfind("RTSP/1.0 200 OK\r\nCSeq: 0\r\nSession: 12805-1\r\n", 0), 0u) << owner.sends[0];
  EXPECT_NE(owner.sends[0].find("RealChallenge1: " + std::string(RtspSession::kChallenge1) + "\r\nStatsMask: 3\r\n\r\n"),
            std::string::npos);
  ASSERT_TRUE(Feed(&session, "SETUP rtsp://h/x/streamid=1 RTSP/1.0\r\nCSeq: 3\r\nTransport: x\r\n\r\n"));
  EXPECT_NE(owner.sends[1].find("CSeq: 3\r\n"), std::string::npos);
  EXPECT_NE(owner.sends[1].find("Transport: x-pn-tng/tcp;interleaved=1\r\n"), std::string::npos) << owner.sends[1];
  // TEARDOWN gets nothing; an interleaved frame of the player is skipped whole, and the
  // request behind it is answered.
  const std::string frame("$\x00\x00\x01z", 5);
  // The explicit size in `frame` keeps its zero bytes, which would end a plain C string. Its
  // length field says 1, so only the z is payload and the OPTIONS starts right behind it.
  ASSERT_TRUE(Feed(&session, "TEARDOWN rtsp://h/x RTSP/1.0\r\nCSeq: 4\r\n\r\n" + frame +
                                 "OPTIONS r RTSP/1.0\r\nCSeq: 5\r\n\r\n"));
  ASSERT_EQ(owner.sends.size(), 3u);
  EXPECT_NE(owner.sends[2].find("CSeq: 5\r\n"), std::string::npos);
  EXPECT_TRUE(owner.refusals.empty());
}

// Fields the reply echoes must not carry control bytes (a lone LF would add a header line
// of the player's choosing), and what is not an RTSP request line is not served: both are
// answered with 400 and the session takes nothing more.
TEST(RtspSessionTest, InjectedLinesAndForeignRequestLinesAreRefused) {
  // In order: a lone LF inside CSeq, control bytes in the URL and in the stream id, an HTTP
  // request, a line with no request form, and a negative body length. A hex escape takes every hex
  // digit that follows, so the letter after \x01 must not be one of a to f.
  const char* requests[] = {
      "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\nInjected-Header: yes\r\n\r\n",
      "OPTIONS rtsp://h/x\x01y RTSP/1.0\r\nCSeq: 1\r\n\r\n",
      "SETUP rtsp://h/x/streamid=0\x0b RTSP/1.0\r\nCSeq: 1\r\n\r\n",
      "GET /x.rm HTTP/1.1\r\n\r\n",
      "garbage\r\n\r\n",
      "OPTIONS rtsp://h/x RTSP/1.0\r\nContent-length: -5\r\n\r\n",
  };
  for (const char* r : requests) {
    RecordingOwner owner;
    RtspSession session(&owner);
    // Feed returns true even for a refused request, since the refusal already went through the
    // owner. RtspStream::Feed answers a false with a refusal of its own, so false here would
    // refuse twice.
    ASSERT_TRUE(Feed(&session, r));
    // A valid request after the refusal must leave no trace: one refusal and the bare 400 are all
    // that the owner holds.
    ASSERT_TRUE(Feed(&session, "OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
    ASSERT_EQ(owner.refusals.size(), 1u) << r;
    EXPECT_EQ(owner.All(), "RTSP/1.0 400 Bad Request\r\n\r\n") << r;
  }
}

TEST(RtspSessionTest, ARequestBodyIsSkippedNotReadAsTheNextRequest) {
  RecordingOwner owner;
  RtspSession session(&owner);
  // The body is CR LF CR LF plus abcd, 8 bytes. Read as request text, it would give an empty
  // request and then a method abcdOPTIONS.
  ASSERT_TRUE(Feed(&session, "SET_PARAMETER rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nContent-length: 8\r\n\r\n"
                             "\r\n\r\nabcdOPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
  ASSERT_EQ(owner.sends.size(), 2u);
  EXPECT_NE(owner.sends[1].find("CSeq: 2\r\n"), std::string::npos);
  EXPECT_TRUE(owner.refusals.empty());
}

TEST(RtspSessionTest, DescribeWaitsForTheSdpAndLaterRequestsGoFirst) {
  RecordingOwner owner;
  RtspSession session(&owner);
  ASSERT_TRUE(Feed(&session, "DESCRIBE rtsp://h:9906/abc.rm RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
  EXPECT_EQ(owner.deferred, std::vector<std::string>{"rtsp://h:9906/abc.rm"});
  EXPECT_TRUE(owner.sends.empty());
  ASSERT_TRUE(Feed(&session, "SET_PARAMETER rtsp://h RTSP/1.0\r\nCSeq: 3\r\n\r\n"));
  ASSERT_EQ(owner.sends.size(), 1u);  // answered while the DESCRIBE waits
  EXPECT_NE(owner.sends[0].find("CSeq: 3\r\n"), std::string::npos);
  EXPECT_EQ(session.held_describes(), 1u);
  session.SetSdp("v=0\r\n");
  // The held DESCRIBE adds two sends, the header and then the SDP. Content-length 5 counts the SDP
  // alone: three characters plus CR LF.
  ASSERT_EQ(owner.sends.size(), 3u);
  EXPECT_EQ(owner.sends[1],
            "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-base: rtsp://h:9906/abc.rm\r\nSession: 12805-1\r\nETag: 12805-1\r\n"
            "Content-type: application/sdp\r\nContent-length: 5\r\n\r\n");
  EXPECT_EQ(owner.sends[2], "v=0\r\n");
  EXPECT_TRUE(session.request_text().empty());
  EXPECT_EQ(session.held_describes(), 0u);
}

TEST(RtspSessionTest, PlayReadsTheNptStartAndReportsTheRewriterValues) {
  struct Case {
    // Only a number followed by a dash counts as a start; without the dash, or without a Range
    // line, play starts at 0. Each range brings its own CR LF, so the empty one leaves just the
    // blank line that ends the request.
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
  int32_t lead = 0;
  // Run before the PLAY so that the rewriter has something to report: stored number 500 goes out
  // as 0, which leaves 1 as the next number of stream 1 and 4000 as its last timestamp.
  ASSERT_TRUE(session.rewriter().Rewrite(f.data(), static_cast<uint32_t>(f.size()), &lead));
  ASSERT_TRUE(Feed(&session, "PAUSE rtsp://h/x RTSP/1.0\r\n\r\nPLAY rtsp://h/x RTSP/1.0\r\n\r\n"));
  EXPECT_EQ(owner.pauses, 1);
  EXPECT_NE(owner.All().find("streamid=1;seq=1;rtptime=4000"), std::string::npos) << owner.All();
}

TEST(RtspSessionTest, EndlessRequestTextIsDropped) {
  RecordingOwner owner;
  RtspSession session(&owner);
  // Fills the buffer to exactly kMaxRtspRequestText, which is still accepted; the single byte
  // after it goes over. The text must not start with '$', or it would count as an interleaved
  // frame.
  EXPECT_TRUE(Feed(&session, "O" + std::string(kMaxRtspRequestText - 1, 'a')));
  EXPECT_FALSE(Feed(&session, "b"));
  EXPECT_TRUE(session.request_text().empty());
}

// A player's session cut into pieces at every byte is answered exactly as in one piece,
// including the held DESCRIBE that the SDP releases.
TEST(RtspSessionTest, RequestsSplitAtEveryByteGetTheSameReplies) {
  // The traps are the payloads: the 3-byte frame holds CR LF CR, and the 4-byte body is itself a
  // blank line. A parser that loses its place at a cut would take either for the end of a request.
  const std::string text =
      "OPTIONS rtsp://h:9906/abc.rm RTSP/1.0\r\nCSeq: 1\r\n\r\n" + std::string("$\x01\x00\x03\r\n\r", 7) +
      "DESCRIBE rtsp://h:9906/abc.rm RTSP/1.0\r\nCSeq: 2\r\n\r\n"
      "SETUP rtsp://h:9906/abc.rm/streamid=0 RTSP/1.0\r\nCSeq: 3\r\n\r\n"
      "SET_PARAMETER rtsp://h:9906/abc.rm RTSP/1.0\r\nCSeq: 4\r\nContent-Length: 4\r\n\r\n\r\n\r\n"
      "PLAY rtsp://h:9906/abc.rm RTSP/1.0\r\nCSeq: 5\r\nRange: npt=2.5-\r\n\r\n";
  // The SDP comes after both pieces, so the DESCRIBE reply is last wherever the cut falls. A cut
  // at 0 or at the full size also feeds an empty piece.
  auto run = [&](size_t cut, RecordingOwner* owner) {
    RtspSession session(owner);
    EXPECT_TRUE(Feed(&session, text.substr(0, cut)));
    EXPECT_TRUE(Feed(&session, text.substr(cut)));
    session.SetSdp("v=0\r\n");
    EXPECT_TRUE(session.request_text().empty()) << cut;
    EXPECT_EQ(session.held_describes(), 0u) << cut;
  };
  RecordingOwner whole;
  run(text.size(), &whole);
  // The uncut run is checked by itself first; otherwise equal but wrong replies would pass the
  // comparison below.
  ASSERT_NE(whole.All().find("CSeq: 5\r\n"), std::string::npos);
  ASSERT_TRUE(whole.refusals.empty());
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
  // Each output grows by the step of its own stream's input: 105 to 106 adds 1, and 106 to 65279
  // adds 65173, which gives 65179. From 65279 to 0 is one step modulo 65280.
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
  auto rewrite = [&](std::vector<uint8_t>* f) {
    int32_t lead = -1;
    // True is expected for dropped frames as well: false means a full queue and asks for the same
    // frame again.
    EXPECT_TRUE(r.Rewrite(f->data(), static_cast<uint32_t>(f->size()), &lead));
    return lead;
  };
  auto first = DataFrame(0, 300, 1000);
  EXPECT_EQ(rewrite(&first), 0);
  ASSERT_EQ(owner.sends.size(), 1u);
  EXPECT_EQ(SentSequence(owner.sends[0]), 0);
  EXPECT_EQ(owner.sends[0].size(), first.size());

  // A 0xFF08 control packet of 6 bytes in front of a data packet of stream 1: one frame
  // of the data packet alone goes out, in one send.
  std::vector<uint8_t> control = {'$', 0, 0, 0, 0x00, 0xFF, 0x08, 0x00, 0x06, 0xAA};
  const auto inner = DataFrame(1, 40, 1500, "payload");
  // Skips the inner frame's own 4-byte header, since both packets share the one at the front.
  control.insert(control.end(), inner.begin() + 4, inner.end());
  owner.tick += 200;
  // The timing base is shared by the streams: stream 0 set it at timestamp 1000, and stream 1 is
  // measured against it.
  EXPECT_EQ(rewrite(&control), 300);  // 500 ms of stream in 200 ms
  ASSERT_EQ(owner.sends.size(), 2u);
  const uint32_t inner_length = static_cast<uint32_t>(control.size()) - 4 - 6;
  ASSERT_EQ(owner.sends[1].size(), 4 + inner_length);
  EXPECT_EQ(owner.sends[1].substr(0, 4),
            std::string({'$', 0, static_cast<char>(inner_length >> 8), static_cast<char>(inner_length)}));
  EXPECT_EQ(SentSequence(owner.sends[1], 5), 0);
  // Behind the flags byte, only the two sequence bytes may differ from the stored packet: 40
  // became 0.
  EXPECT_EQ(owner.sends[1].substr(4), std::string(inner.begin() + 4, inner.end()).replace(1, 2, std::string(2, '\0')));
  EXPECT_EQ(r.last_timestamp(1), 1500u);

  // Other control packets and frames too short for their offsets are not sent.
  std::vector<uint8_t> other = {'$', 0, 0, 0, 0, 0xFF, 0x02, 0};
  std::vector<uint8_t> short_data = {'$', 0, 0, 0, 0, 0x00, 0x05, 0};
  std::vector<uint8_t> bad_length = {'$', 0, 0, 0, 0, 0xFF, 0x08, 0x40, 0x00, 1, 2, 3};
  // The first has a control number other than 0xFF08, the second ends before its timestamp, and
  // the third claims a control length of 0x4000 in a 12-byte frame.
  for (auto* f : {&other, &short_data, &bad_length}) rewrite(f);
  EXPECT_EQ(owner.sends.size(), 2u);
}

// A full send queue takes nothing, and the rewriter stays as it was: the same stored frame
// goes again later with the number it would have had, so the player sees no gap.
TEST(RdtRewriterTest, AFrameTheQueueCannotTakeLeavesTheNumberingUnchanged) {
  RecordingOwner owner;
  RdtRewriter r(&owner);
  int32_t lead = 0;
  auto a = DataFrame(0, 10, 100);
  ASSERT_TRUE(r.Rewrite(a.data(), static_cast<uint32_t>(a.size()), &lead));
  owner.queue_full = true;
  auto b = DataFrame(0, 11, 200);
  EXPECT_FALSE(r.Rewrite(b.data(), static_cast<uint32_t>(b.size()), &lead));
  EXPECT_EQ(r.next_sequence(0), 1u);
  EXPECT_EQ(r.last_timestamp(0), 100u);
  owner.queue_full = false;
  // Built anew because Rewrite changes frames in place; the number 1 then depends on the
  // rewriter's state alone.
  auto again = DataFrame(0, 11, 200);
  ASSERT_TRUE(r.Rewrite(again.data(), static_cast<uint32_t>(again.size()), &lead));
  ASSERT_EQ(owner.sends.size(), 2u);
  EXPECT_EQ(SentSequence(owner.sends[1]), 1);
}

}  // namespace
}  // namespace miravo
