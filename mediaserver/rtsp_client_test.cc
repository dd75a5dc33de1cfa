// Real players against the media server's RTSP with RDT interleaved on TCP. The channel is
// an rv20 + real_144 RealMedia file that ffmpeg makes for the test, turned into the
// channel's SDP and stored RDT frames by testing/media/realmedia_channel; the server gets
// it from a recording channel manager, or from a whole engine that fetched it from the
// tracking server fixture (live, and on demand).
//
// - VLC's RealMedia RTSP client (its "realrtsp" access) plays the channel: it takes the
//   replies, rebuilds the RealMedia stream from the SDP and the RDT packets, and every
//   video and audio frame decoded from what it rebuilt equals the frame decoded from the
//   file.
// - ffmpeg (5.1) completes the same exchange and turns the RDT packets into exactly the
//   file's packets, but never sets up a decoder for them: its RealMedia stream-header
//   reader refuses the header of a stream whose media type is already known (a guard
//   against duplicate headers in files), and its RTSP reader has taken that type from the
//   SDP's "m=" line before the RDT reader hands it the "OpaqueData" header. No server can
//   change that, so the test checks what ffmpeg does get: the packets, byte for byte.
//
// Both players are required: a missing one fails the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "base/byte_order.h"
#include "base/clock.h"
#include "mediaserver/media_server.h"
#include "testing/engine_harness/engine_harness.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/media/media_files.h"
#include "testing/media/realmedia_channel.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

const Id16 kChannel = Id16::FromString("4ea1");
constexpr uint32_t kPassMs = 3000;  // the file's length

// The channel and the players' runs; the fixtures below add the server.
class RtspPlayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_path_ = dir_ + "/channel.rm";
    std::string error;
    ASSERT_TRUE(MakeTestRealMedia(file_path_, &error)) << error;
    std::vector<uint8_t> file;
    ASSERT_TRUE(ReadBinaryFile(file_path_, &file));
    ASSERT_TRUE(RealMediaToRdtChannel(file, &channel_, &error)) << error;
    ASSERT_EQ(channel_.streams, 2u);
    // The file twice: the second pass (timestamps moved on by the first's length) follows
    // the first like a live channel goes on.
    uint32_t id = 1;
    for (int pass = 0; pass < 2; ++pass) {
      for (std::vector<uint8_t> frame : channel_.frames) {
        if (pass == 1) StoreBe32(frame.data() + 8, LoadBe32(frame.data() + 8) + kPassMs);
        packets_[id++] = std::move(frame);
      }
    }
  }
  std::string UrlAt(uint16_t port, const Id16& channel) const {
    return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + channel.ToString() + ".rm";
  }

  void ExpectVlcRebuildsTheFile();
  void ExpectFfmpegGetsTheFilesPackets();

  // The checksum of every decoded frame of one stream ("v" or "a") of a file, one per
  // line; a failed run answers its message, which matches no checksum list.
  static std::string FrameChecksums(const std::string& path, const char* stream) {
    std::string out;
    const int status = RunCommand(
        "timeout 60 ffmpeg -v error -i '" + path + "' -map 0:" + stream + " -f framemd5 - 2>&1", &out);
    if (status != 0) return "ffmpeg failed (status " + std::to_string(status) + "): " + out;
    return LastFields(out, ',');
  }
  // The last field of every line that is not a comment, one per line.
  static std::string LastFields(const std::string& text, char separator) {
    std::istringstream lines(text);
    std::string line, fields;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] == '#') continue;
      fields += line.substr(line.rfind(separator) + 1) + "\n";
    }
    return fields;
  }
  static size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

  // The RealMedia stream VLC rebuilt holds the first pass on the disk: its data chunk
  // ("DATA", u32 size, u16 version, u32 packet count, u32 next) is followed by one packet
  // per RDT frame, a 12-byte packet head instead of the frame's 4-byte head and 10-byte
  // RDT head.
  bool DumpHoldsFirstPass(const std::string& path) const {
    std::vector<uint8_t> bytes;
    if (!ReadBinaryFile(path, &bytes)) return false;
    static const char kData[] = "DATA";
    const auto data = std::search(bytes.begin(), bytes.end(), kData, kData + 4);
    if (data == bytes.end()) return false;
    size_t packets = 0;
    for (const auto& frame : channel_.frames) packets += frame.size() - 2;
    return static_cast<size_t>(bytes.end() - data) >= 18 + packets;
  }
  static bool ReadTextFile(const std::string& path, std::string* out) {
    std::vector<uint8_t> bytes;
    if (!ReadBinaryFile(path, &bytes)) return false;
    out->assign(bytes.begin(), bytes.end());
    return true;
  }

  // VLC refuses to run as root: then it runs as nobody, in a folder it may write.
  std::string AsPlayer(const std::string& command) {
    const std::string home = dir_ + "/player";
    mkdir(home.c_str(), 0700);
    chmod(dir_.c_str(), 0755);
    if (geteuid() == 0 && chown(home.c_str(), 65534, 65534) != 0) return "false";
    const std::string env = "env HOME='" + home + "' XDG_CONFIG_HOME='" + home + "' XDG_CACHE_HOME='" + home +
                            "' XDG_DATA_HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "' ";
    if (geteuid() != 0) return env + command;
    return "setpriv --reuid=65534 --regid=65534 --clear-groups " + env + command;
  }

  TempDir temp_{"miravo-media"};
  std::string dir_ = temp_.path();
  std::string file_path_;
  std::string url_;  // set by the fixture that starts the server
  RdtChannel channel_;
  std::map<uint32_t, std::vector<uint8_t>> packets_;  // the channel's packets, from 1
};

// The media server alone, its channel held by a recording channel manager.
class RtspClientTest : public RtspPlayersTest {
 protected:
  void SetUp() override {
    RtspPlayersTest::SetUp();
    if (HasFatalFailure()) return;
    ChannelMediaAnswers a;
    a.channel_info_xml = "<channel ptl=\"rtsp\" ptlimpl=\"real\" vod=\"0\" byterate=\"0\"/>";
    a.check_stream_result = 0;
    a.sdp = channel_.sdp;
    a.no_vod_begin = 1;
    a.packets = packets_;
    cm_.SetMediaAnswers(std::move(a));
    cm_.RecordPacketMessages(false);
    cm_.AttachTo(&bus_);
    ctx_.SetCurrentChannelId(kChannel);

    server_ = std::make_unique<MediaServer>(&bus_, &ctx_);
    ASSERT_TRUE(server_->Start(0, 0));
    uint16_t port = 0;
    server_->GetPort(&port);
    ASSERT_NE(port, 0);
    url_ = UrlAt(port, kChannel);
    // The engine clock's push, faster than every 300 ms so the tests stay short; the
    // channel's byte rate 0 lets each push send up to its byte limit.
    pusher_ = std::thread([this] {
      uint32_t tick = 0;
      while (!stop_) {
        server_->Push(tick += 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    if (pusher_.joinable()) pusher_.join();
    server_.reset();
    RtspPlayersTest::TearDown();
  }

  FakeClock clock_;
  RecordingOutput output_;
  EngineContext ctx_{&clock_, &output_};
  ComponentBus bus_;
  RecordingChannelManager cm_{&ctx_};
  std::unique_ptr<MediaServer> server_;
  std::atomic<bool> stop_{false};
  std::thread pusher_;
};

// A whole engine that fetched the channel (its description, SDP and packets) from the
// tracking server fixture, and serves it on its media server.
class RtspEngineTest : public RtspPlayersTest {
 protected:
  static constexpr const char* kEngineChannel = "4ea1e4";

  // The channel is live unless a fixture below says otherwise.
  virtual bool OnDemand() const { return false; }

  void SetUp() override {
    RtspPlayersTest::SetUp();
    if (HasFatalFailure()) return;
    TrackerChannel channel;
    channel.id = TrackerIdFromHex(kEngineChannel);
    channel.info = std::string("<channel ptl=\"rtsp\" ptlimpl=\"real\" havesdp=\"1\" vod=\"") +
                   (OnDemand() ? "1\" packnum=\"" + std::to_string(packets_.size()) : std::string("0")) + "\" />";
    channel.sdp = channel_.sdp;
    for (const auto& [id, bytes] : packets_) channel.packets[id] = TrackerBytes(bytes.begin(), bytes.end());
    EngineHarnessOptions options;
    options.channel_id = kEngineChannel;
    options.channel = std::move(channel);
    std::string error;
    harness_ = EngineHarness::Start(options, &error);
    ASSERT_NE(harness_, nullptr) << error;
    url_ = UrlAt(harness_->media_port(), Id16::FromString(kEngineChannel));
  }
  void TearDown() override {
    harness_.reset();
    RtspPlayersTest::TearDown();
  }

  std::unique_ptr<EngineHarness> harness_;
};

class RtspOnDemandEngineTest : public RtspEngineTest {
 protected:
  bool OnDemand() const override { return true; }
};

void RtspPlayersTest::ExpectVlcRebuildsTheFile() {
  const std::string dump = dir_ + "/player/rebuilt.rm";
  const std::string pid_file = dir_ + "/player.pid";
  // VLC writes the RealMedia stream its RTSP client rebuilt. It never ends a stream by
  // itself (not even at the server's close), so it is stopped once the first pass of the
  // channel is in its file; the second pass pushes the first out of its write buffer.
  std::string vlc_output;
  int vlc_status = -1;
  std::thread player([&] {
    vlc_status = RunCommand(AsPlayer("timeout 60 cvlc -q --ignore-config --demux=dump --demuxdump-file='" + dump +
                                     "' '" + url_ + "'") +
                                " > '" + dir_ + "/player.log' 2>&1 & echo $! > '" + pid_file + "'; wait $!",
                            &vlc_output);
  });
  const bool first_pass = miravo::testing::WaitUntil([&] { return DumpHoldsFirstPass(dump); },
                                                     std::chrono::milliseconds(60000));
  std::string pid;
  if (ReadTextFile(pid_file, &pid) && std::atoi(pid.c_str()) > 0) kill(std::atoi(pid.c_str()), SIGTERM);
  player.join();
  std::string log;
  (void)ReadTextFile(dir_ + "/player.log", &log);
  ASSERT_TRUE(first_pass) << "VLC did not rebuild the channel: " << log;
  // VLC ends cleanly on its stop signal.
  ASSERT_EQ(vlc_status, 0) << log;

  for (const char* stream : {"v", "a"}) {
    SCOPED_TRACE(stream);
    const std::string expected = FrameChecksums(file_path_, stream);
    ASSERT_GT(Lines(expected), 20u) << expected;
    const std::string rebuilt = FrameChecksums(dump, stream);
    EXPECT_EQ(rebuilt.substr(0, expected.size()), expected);
  }
}

void RtspPlayersTest::ExpectFfmpegGetsTheFilesPackets() {
  constexpr int kPackets = 60;
  const std::string entries =
      " -show_packets -show_data_hash md5 -show_entries packet=stream_index,data_hash -of csv=p=0 ";
  std::string received, file_packets;
  // No decoder comes up (see the top of this file), so stream probing is cut short.
  ASSERT_EQ(RunCommand("timeout 60 ffprobe -v error -probesize 32 -analyzeduration 0 -rtsp_transport tcp "
                       "-read_intervals %+#" + std::to_string(kPackets) + entries + "'" + url_ + "'",
                       &received),
            0)
      << received;
  ASSERT_EQ(RunCommand("timeout 60 ffprobe -v error" + entries + "'" + file_path_ + "'", &file_packets), 0);
  // Per stream: the checksums of its packets in order.
  const auto by_stream = [](const std::string& csv, size_t limit_per_stream[2]) {
    std::string streams[2];
    std::istringstream lines(csv);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t comma = line.find(',');
      if (comma == std::string::npos) continue;
      const int s = line[0] == '1' ? 1 : 0;
      if (limit_per_stream != nullptr && limit_per_stream[s] == 0) continue;
      if (limit_per_stream != nullptr) --limit_per_stream[s];
      streams[s] += line.substr(comma + 1) + "\n";
    }
    return std::pair<std::string, std::string>(streams[0], streams[1]);
  };
  const auto got = by_stream(received, nullptr);
  ASSERT_EQ(Lines(got.first) + Lines(got.second), static_cast<size_t>(kPackets)) << received;
  ASSERT_GT(Lines(got.first), 2u);
  ASSERT_GT(Lines(got.second), 2u);
  size_t counts[2] = {Lines(got.first), Lines(got.second)};
  const auto want = by_stream(file_packets, counts);
  EXPECT_EQ(got.first, want.first);
  EXPECT_EQ(got.second, want.second);
}

TEST_F(RtspClientTest, VlcRebuildsTheChannelFrameForFrameLikeTheFile) { ExpectVlcRebuildsTheFile(); }

TEST_F(RtspClientTest, FfmpegTurnsTheRdtPacketsIntoTheFilesPackets) { ExpectFfmpegGetsTheFilesPackets(); }

TEST_F(RtspEngineTest, VlcRebuildsTheEnginesChannelFrameForFrameLikeTheFile) { ExpectVlcRebuildsTheFile(); }

TEST_F(RtspEngineTest, FfmpegTurnsTheEnginesRdtPacketsIntoTheFilesPackets) { ExpectFfmpegGetsTheFilesPackets(); }

TEST_F(RtspOnDemandEngineTest, VlcRebuildsTheOnDemandChannelFrameForFrameLikeTheFile) {
  ExpectVlcRebuildsTheFile();
}

}  // namespace
}  // namespace miravo
