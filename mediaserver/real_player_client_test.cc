// Real players against the whole engine: the fake tracking server serves an ffmpeg-made
// channel, the real engine (channel manager, transport, session) fetches it and the real
// media server hands it to curl and ffmpeg (testing/engine_harness). What the players get
// is compared with the source file. curl and ffmpeg are required: a missing one fails
// the test.
//
//   protocol       on demand                         live
//   plain HTTP     curl whole, ranges, suffix, HEAD;
//                  ffmpeg whole and from 20 s
//   MMS over HTTP  ffmpeg frame for frame            ffmpeg frame for frame (engine_road_test)
//   MMS over TCP   header only, never streamed       ffmpeg frame for frame
//   RTSP           -                                 (the RealMedia channel's test goes here)
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>

#include "testing/engine_harness/engine_harness.h"
#include "testing/media/media_files.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

// Frames per stream index in framemd5 lines ("index, dts, pts, duration, size, hash").
std::map<std::string, size_t> FramesPerStream(const std::string& lines) {
  std::map<std::string, size_t> n;
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line)) ++n[line.substr(0, line.find(','))];
  return n;
}

class RealPlayerTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { harnesses_.clear(); }

  // The engine serving a channel of `kind`, started once for the whole suite (making the
  // media and the engine's log-in take a few seconds); null with the reason in `error`.
  static EngineHarness* Harness(AsfChannelKind kind, std::string* error) {
    auto it = harnesses_.find(kind);
    if (it != harnesses_.end()) return it->second.get();
    EngineHarnessOptions o;
    o.kind = kind;
    o.channel_id = "c1e47" + std::to_string(static_cast<int>(kind));
    if (kind == AsfChannelKind::kOnDemandHttp) {
      // Long enough to seek 20 s in; packets longer than the server's 2048-byte reads, so
      // that ranges start inside packets that cannot be read whole.
      o.media_seconds = 30;
      o.packet_size = 4096;
    }
    auto h = EngineHarness::Start(o, error);
    if (h == nullptr) return nullptr;
    return (harnesses_[kind] = std::move(h)).get();
  }

  // A stream that does not end by itself (live, or MMS on demand, which ends with no end
  // frame): the demuxer hands out the payloads of a data packet only once the next one has
  // begun, so everything but the file's last frame arrives. Answers the source's frames
  // without that one and sets `limit` to ffmpeg's frame counts that stop there.
  static std::string AllButTheLastFrame(const std::string& want, std::string* limit) {
    auto frames = FramesPerStream(want);
    const size_t last_line = want.rfind('\n', want.size() - 2) + 1;
    --frames[want.substr(last_line, want.find(',', last_line) - last_line)];
    *limit = "";
    for (const auto& [stream, count] : frames) *limit += "-frames:" + stream + " " + std::to_string(count) + " ";
    return want.substr(0, last_line);
  }

  // curl's body and head of `url` with `options`; false when curl fails.
  bool Curl(const std::string& options, const std::string& url, std::vector<uint8_t>* body, std::string* head) {
    const std::string body_path = dir_ + "/body" + std::to_string(++files_);
    const std::string head_path = dir_ + "/head" + std::to_string(files_);
    std::string out;
    const int status = RunCommand("timeout 30 curl -sS -g --max-time 20 " + options + " -o '" + body_path + "' -D '" +
                                      head_path + "' '" + url + "' 2>&1",
                                  &out);
    std::vector<uint8_t> head_bytes;
    if (status != 0 || !ReadBinaryFile(body_path, body) || !ReadBinaryFile(head_path, &head_bytes)) {
      ADD_FAILURE() << "curl " << options << " " << url << ": status " << status << ": " << out;
      return false;
    }
    head->assign(head_bytes.begin(), head_bytes.end());
    return true;
  }

  TempDir temp_{"miravo-media"};
  std::string dir_ = temp_.path();
  int files_ = 0;
  static std::map<AsfChannelKind, std::unique_ptr<EngineHarness>> harnesses_;
};

std::map<AsfChannelKind, std::unique_ptr<EngineHarness>> RealPlayerTest::harnesses_;

// Ranges that start inside a 4096-byte packet (which the server reads 2048 bytes at a
// time) and inside the file's short last packet get exactly the file's bytes.
TEST_F(RealPlayerTest, CurlGetsTheWholeOnDemandChannelAndItsRanges) {
  std::string error;
  EngineHarness* h = Harness(AsfChannelKind::kOnDemandHttp, &error);
  ASSERT_NE(h, nullptr) << error;
  const std::vector<uint8_t>& file = h->media();
  ASSERT_GT(file.size() % 4096, 500u) << "the suffix below should start inside the short last packet";
  struct Case {
    std::string range;  // curl -r, empty for none
    std::string status;
    size_t from, count;
  } cases[] = {
      {"", "200", 0, file.size()},
      {"100-4195", "206", 100, 4096},  // across the first packet's end
      {"7000-", "206", 7000, file.size() - 7000},
      {"-500", "206", file.size() - 500, 500},  // the last 500 bytes
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> got;
    std::string head;
    ASSERT_TRUE(Curl(c.range.empty() ? "" : "-r " + c.range, h->HttpUrl(), &got, &head));
    EXPECT_EQ(head.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.range << ": " << head;
    ASSERT_EQ(got.size(), c.count) << c.range << ": " << head;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), file.begin() + static_cast<long>(c.from))) << c.range;
  }
}

// curl's HEAD gets the head alone and the connection's end at once (no wait for its own
// time-out), over IPv4 and over IPv6 loopback ("localhost" may resolve to ::1).
TEST_F(RealPlayerTest, CurlHeadGetsTheHeadAloneOverIpv4AndIpv6) {
  std::string error;
  EngineHarness* h = Harness(AsfChannelKind::kOnDemandHttp, &error);
  ASSERT_NE(h, nullptr) << error;
  const std::string path = h->HttpUrl().substr(h->HttpUrl().find('/', 7));
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    std::vector<uint8_t> body;
    std::string head;
    ASSERT_TRUE(Curl("-I", "http://" + host + ":" + std::to_string(h->media_port()) + path, &body, &head));
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << host << ": " << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(h->media().size()) + "\r\n"), std::string::npos) << head;
  }
}

// ffmpeg plays the whole channel packet for packet, and a seek 20 s in (which reads the
// index at the file's end, then jumps into the middle of a packet by a byte range) decodes
// the same frames as the same seek on the source file: ffmpeg seeks both through the same
// demuxer and index, so the pictures and sound from the key frame on must be equal.
TEST_F(RealPlayerTest, FfmpegPlaysAndSeeksTheOnDemandChannelOverHttpAsOnTheSource) {
  std::string error;
  EngineHarness* h = Harness(AsfChannelKind::kOnDemandHttp, &error);
  ASSERT_NE(h, nullptr) << error;
  const std::string want = FrameChecksums(h->media_path());
  ASSERT_EQ(FramesPerStream(want).size(), 2u) << want;
  EXPECT_EQ(FrameChecksums(h->HttpUrl()), want);

  auto decoded_from_20s = [](const std::string& source) {
    std::string out;
    const int status = RunCommand("timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -ss 20 -i '" + source +
                                      "' -f framemd5 - 2>&1 | grep -v '^#'",
                                  &out);
    return status == 0 ? out : "ffmpeg failed: " + out;
  };
  const std::string seek_want = decoded_from_20s(h->media_path());
  const auto frames = FramesPerStream(seek_want);
  ASSERT_EQ(frames.size(), 2u) << seek_want;
  EXPECT_LT(frames.at("0"), FramesPerStream(want).at("0")) << "the seek must skip frames";
  EXPECT_EQ(decoded_from_20s(h->HttpUrl()), seek_want);
}

TEST_F(RealPlayerTest, FfmpegPlaysAnOnDemandChannelOverMmshFrameForFrame) {
  std::string error;
  EngineHarness* h = Harness(AsfChannelKind::kOnDemandWms, &error);
  ASSERT_NE(h, nullptr) << error;
  std::string limit;
  const std::string want = AllButTheLastFrame(FrameChecksums(h->media_path()), &limit);
  ASSERT_EQ(FramesPerStream(want).size(), 2u) << want;
  EXPECT_EQ(FrameChecksums(h->MmshUrl(), limit), want);
  EXPECT_GE(h->output().CountLog("VodDrag:Time:"), 1u);
}

TEST_F(RealPlayerTest, FfmpegPlaysALiveChannelOverMmstFrameForFrame) {
  std::string error;
  EngineHarness* h = Harness(AsfChannelKind::kLiveMmst, &error);
  ASSERT_NE(h, nullptr) << error;
  std::string limit;
  const std::string want = AllButTheLastFrame(FrameChecksums(h->media_path()), &limit);
  ASSERT_EQ(FramesPerStream(want).size(), 2u) << want;
  EXPECT_EQ(FrameChecksums(h->MmstUrl(), limit), want);
  EXPECT_GT(h->output().CountDebug("Push Mmst Data,Sk:"), 0u);
}

// MMS over TCP streams live channels only: the player of an on-demand channel gets the
// stream header and its play start is answered, but no data packet follows. ffmpeg is
// stopped after a few seconds (more than ten push ticks, with the channel's packets at
// hand).
TEST_F(RealPlayerTest, AnOnDemandChannelIsNotStreamedOverMmst) {
  std::string error;
  EngineHarness* h = Harness(AsfChannelKind::kOnDemandMmst, &error);
  ASSERT_NE(h, nullptr) << error;
  ASSERT_TRUE(h->server().WaitUntil([&] { return h->server().PacketBytesServed() >= h->media().size() / 2; }));
  std::string out;
  (void)RunCommand("timeout -s INT -k 10 4 ffmpeg -nostdin -hide_banner -i '" + h->MmstUrl() +
                       "' -map 0 -c copy -f framemd5 - 2>&1",
                   &out);
  EXPECT_NE(out.find("Video: wmv2"), std::string::npos) << out;
  EXPECT_NE(out.find("Audio: wmav2"), std::string::npos) << out;
  EXPECT_EQ(out.find("\n0,"), std::string::npos) << out;
  EXPECT_EQ(out.find("\n1,"), std::string::npos) << out;
  EXPECT_EQ(h->output().CountDebug("Push Mmst Data"), 0u);
}

}  // namespace
}  // namespace miravo
