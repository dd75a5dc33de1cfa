// The whole streaming road in one process: the fake tracking server serves an
// ffmpeg-made channel, the real engine (channel manager, transport, session, node links)
// fetches it and the real media server hands it to ffmpeg, whose per-frame checksums must
// equal the source file's. ffmpeg is required: a missing one fails the test.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "testing/engine_harness/engine_harness.h"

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

TEST(EngineRoadTest, AnOnDemandChannelPlaysOverHttpFrameForFrame) {
  std::string error;
  auto h = EngineHarness::Start({.kind = AsfChannelKind::kOnDemandHttp}, &error);
  ASSERT_NE(h, nullptr) << error;
  const std::string want = FrameChecksums(h->media_path());
  ASSERT_GT(FramesPerStream(want).size(), 1u) << want;
  EXPECT_EQ(FrameChecksums(h->HttpUrl()), want);
  EXPECT_GE(h->server().PacketBytesServed(), h->media().size());
}

TEST(EngineRoadTest, ALiveChannelPlaysOverMmshFrameForFrame) {
  std::string error;
  auto h = EngineHarness::Start({.kind = AsfChannelKind::kLiveWms, .channel_id = "11fe"}, &error);
  ASSERT_NE(h, nullptr) << error;
  const std::string want = FrameChecksums(h->media_path());
  auto frames = FramesPerStream(want);
  ASSERT_EQ(frames.size(), 2u) << want;
  // A live stream does not end, and the demuxer hands out the payloads of a data packet
  // only once the next one has begun: everything but the file's last frame arrives, and
  // ffmpeg stops after those frame counts.
  const size_t last_line = want.rfind('\n', want.size() - 2) + 1;
  const std::string shown = want.substr(0, last_line);
  --frames[want.substr(last_line, want.find(',', last_line) - last_line)];
  const std::string limit =
      "-frames:0 " + std::to_string(frames.at("0")) + " -frames:1 " + std::to_string(frames.at("1"));
  EXPECT_EQ(FrameChecksums(h->MmshUrl(), limit), shown);
}

}  // namespace
}  // namespace miravo
