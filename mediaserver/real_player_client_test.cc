// Real players against the media server over loopback: curl fetches the channel (whole and
// a byte range) and ffprobe reads its video and audio streams over http and mmsh, every
// packet compared with the file's own. The channel is an ASF file that ffmpeg makes for
// the test, held by the fake channel manager as the fixed-size packets of its header's
// packet size. These tools are required: a missing one fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/clock.h"
#include "mediaserver/media_server.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/media/media_files.h"

namespace miravo {
namespace {

const Id16 kChannel = Id16::FromString("5eed");

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeMediaTempDir();
    ASSERT_FALSE(dir_.empty());
    const std::string asf = dir_ + "/channel.asf";
    std::string error;
    ASSERT_TRUE(MakeTestAsf(asf, &error)) << error;
    ASSERT_TRUE(ReadBinaryFile(asf, &file_));
    AsfLayout layout;
    ASSERT_TRUE(ReadAsfLayout(file_, &layout));
    ASSERT_GT(layout.packet_count, 0u);
    ASSERT_GE(file_.size(), layout.data_offset + layout.packet_count * layout.packet_size);

    ChannelMediaAnswers a;
    a.channel_info_xml = "<channel ptl=\"http\" ptlimpl=\"wm\" vod=\"1\" filesize=\"" + std::to_string(file_.size()) +
                         "\" avgpacksize=\"" + std::to_string(layout.packet_size) + "\"/>";
    a.vod = true;
    a.check_stream_result = 0;
    a.packet_size = layout.packet_size;
    a.packets = SplitFixed(file_, layout.packet_size);
    a.packets_ahead = 1000;
    cm_.SetMediaAnswers(std::move(a));
    cm_.RecordPacketMessages(false);
    cm_.AttachTo(&bus_);
    ctx_.SetCurrentChannelId(kChannel);

    server_ = std::make_unique<MediaServer>(&bus_, &ctx_);
    ASSERT_TRUE(server_->Start(0, 0));
    server_->GetPort(&port_);
    ASSERT_NE(port_, 0);
    // The engine clock's part: a push every few milliseconds while the players run.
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
    if (!dir_.empty()) (void)RunCommand("rm -rf '" + dir_ + "'", nullptr);
  }
  // Every packet ffprobe reads from `source`: stream, time, size and MD5 of its data, one
  // line each; at most `limit` packets when it is not 0 (a channel's stream does not end by
  // itself). A failed run answers its message, which matches no packet list.
  static std::string ProbePackets(const std::string& source, size_t limit) {
    const std::string interval = limit != 0 ? "-read_intervals '%+#" + std::to_string(limit) + "' " : "";
    std::string out;
    const int status = RunCommand("timeout 60 ffprobe -v error " + interval +
                                      "-show_data_hash MD5 -show_entries packet=stream_index,pts,size,data_hash "
                                      "-of csv=p=0 '" + source + "' 2>&1",
                                  &out);
    if (status != 0) return "ffprobe failed (status " + std::to_string(status) + "): " + out;
    return out;
  }
  // The file's own packets, read from the disk: what a player must get over the network.
  std::string LocalPackets(size_t* count) const {
    const std::string local = ProbePackets(dir_ + "/channel.asf", 0);
    *count = static_cast<size_t>(std::count(local.begin(), local.end(), '\n'));
    return local;
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/stream/" + kChannel.ToString() + ".asf";
  }

  std::string dir_;
  std::vector<uint8_t> file_;
  FakeClock clock_;
  EngineContext ctx_{&clock_, &output_};
  RecordingOutput output_;
  ComponentBus bus_;
  RecordingChannelManager cm_{&ctx_};
  std::unique_ptr<MediaServer> server_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread pusher_;
};

TEST_F(HttpClientTest, CurlFetchesTheWholeChannelAndARange) {
  struct Case {
    std::string range;  // curl -r, empty for none
    std::string status;
    size_t from, count;
  } cases[] = {
      {"", "200", 0, file_.size()},
      {"1000-4999", "206", 1000, 4000},
      {"7000-", "206", 7000, file_.size() - 7000},
      {"-500", "206", file_.size() - 500, 500},  // the last 500 bytes
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string body = dir_ + "/body" + std::to_string(++n);
    const std::string head = dir_ + "/head" + std::to_string(n);
    std::string out;
    const int status = RunCommand("timeout 30 curl -sS --max-time 20 " +
                                      (c.range.empty() ? std::string() : "-r " + c.range + " ") + "-o '" + body +
                                      "' -D '" + head + "' '" + Url() + "' 2>&1",
                                  &out);
    ASSERT_EQ(status, 0) << "curl: " << out;
    std::vector<uint8_t> got, head_bytes;
    ASSERT_TRUE(ReadBinaryFile(body, &got));
    ASSERT_TRUE(ReadBinaryFile(head, &head_bytes));
    const std::string head_text(head_bytes.begin(), head_bytes.end());
    EXPECT_EQ(head_text.rfind("HTTP/1.1 " + c.status, 0), 0u) << head_text;
    ASSERT_EQ(got.size(), c.count) << head_text;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), file_.begin() + static_cast<long>(c.from))) << c.range;
  }
}

// curl's HEAD gets the head alone and the connection's end at once (no wait for its own
// time-out), over IPv4 and over IPv6 loopback ("localhost" may resolve to ::1).
TEST_F(HttpClientTest, CurlHeadEndsAtOnceOverIpv4AndIpv6) {
  const std::string path = "/stream/" + kChannel.ToString() + ".asf";
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    std::string out;
    const int status = RunCommand("timeout 30 curl -sS -g --max-time 10 -I 'http://" + host + ":" +
                                      std::to_string(port_) + path + "' 2>&1",
                                  &out);
    ASSERT_EQ(status, 0) << host << ": " << out;
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
    EXPECT_NE(out.find("Content-Length: " + std::to_string(file_.size()) + "\r\n"), std::string::npos) << out;
  }
}

TEST_F(HttpClientTest, FfprobeReadsVideoAndAudioOverHttp) {
  std::string out;
  const int status = RunCommand(
      "timeout 60 ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 '" + Url() + "' 2>&1", &out);
  ASSERT_EQ(status, 0) << "ffprobe: " << out;
  EXPECT_NE(out.find("wmv2,video"), std::string::npos) << out;
  EXPECT_NE(out.find("wmav2,audio"), std::string::npos) << out;
  // Every packet of both streams arrives unchanged, to the end of the file.
  size_t count = 0;
  const std::string local = LocalPackets(&count);
  ASSERT_GT(count, 0u) << local;
  EXPECT_EQ(ProbePackets(Url(), 0), local);
}

// The same file as a channel of the MMS-over-HTTP kind: the tag head is the header frame,
// each stored packet one data frame, and an end frame closes the stream.
TEST_F(HttpClientTest, FfprobeReadsVideoAndAudioOverMmsh) {
  AsfLayout layout;
  ASSERT_TRUE(ReadAsfLayout(file_, &layout));
  const auto data = AsfDataPackets(file_, layout);
  ASSERT_EQ(data.size(), layout.packet_count);
  cm_.ChangeMediaAnswers([&](ChannelMediaAnswers* a) {
    a->channel_info_xml = "<channel ptl=\"http\" ptlimpl=\"ms_wms\" vod=\"1\"/>";
    a->tag_head = MmsHttpFrame('H', 0, AsfStreamHeader(file_, layout));
    a->packets.clear();
    a->packet_size = 0;
    for (uint32_t i = 0; i < data.size(); ++i) a->packets[i + 1] = MmsHttpFrame('D', i + 1, data[i]);
    a->packets[static_cast<uint32_t>(data.size()) + 1] = MmsHttpFrame('E', 0, {});
    a->drag_first_packet = 1;
  });
  const std::string url = "mmsh://127.0.0.1:" + std::to_string(port_) + "/" + kChannel.ToString() + ".asf";
  std::string out;
  const int status = RunCommand(
      "timeout 60 ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 '" + url + "' 2>&1", &out);
  ASSERT_EQ(status, 0) << "ffprobe: " << out;
  EXPECT_NE(out.find("wmv2,video"), std::string::npos) << out;
  EXPECT_NE(out.find("wmav2,audio"), std::string::npos) << out;
  // The packets of both streams arrive unchanged. The stream stays open after its end
  // frame, so the player stops by count: it reads one packet past those it shows, and
  // the last one of the file is read but not shown.
  size_t count = 0;
  const std::string local = LocalPackets(&count);
  ASSERT_GT(count, 1u) << local;
  size_t shown = 0;
  for (size_t i = 0; i + 1 < count; ++i) shown = local.find('\n', shown) + 1;
  EXPECT_EQ(ProbePackets(url, count - 1), local.substr(0, shown));
  EXPECT_GE(cm_.Count("VodDragByTime"), 1u);
  EXPECT_GT(output_.CountDebug("Push HttpPacket Data,Sk:"), 0u);
}

// The same file as a live channel of the MMS-over-TCP kind: the tag head is stored as the
// MMS-over-HTTP header frame (the server sends the ASF header inside it), and each stored
// packet is an MMS data packet around one ASF data packet. ffmpeg plays it over mmst://
// and gets every packet of both streams unchanged.
TEST_F(HttpClientTest, FfprobeReadsVideoAndAudioOverMmst) {
  AsfLayout layout;
  ASSERT_TRUE(ReadAsfLayout(file_, &layout));
  const auto data = AsfDataPackets(file_, layout);
  cm_.ChangeMediaAnswers([&](ChannelMediaAnswers* a) {
    a->channel_info_xml = "<channel ptl=\"mmst\" ptlimpl=\"ms_wms\" vod=\"0\"/>";
    a->vod = false;
    a->tag_head = MmsHttpFrame('H', 0, AsfStreamHeader(file_, layout));
    a->packets.clear();
    a->packet_size = 0;
    a->no_vod_begin = 1;
    for (uint32_t i = 0; i < data.size(); ++i) a->packets[i + 1] = MmsTcpDataPacket(i, data[i]);
  });
  const std::string url = "mmst://127.0.0.1:" + std::to_string(port_) + "/" + kChannel.ToString() + ".asf";
  std::string out;
  const int status = RunCommand(
      "timeout 60 ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 '" + url + "' 2>&1", &out);
  ASSERT_EQ(status, 0) << "ffprobe: " << out;
  EXPECT_NE(out.find("wmv2,video"), std::string::npos) << out;
  EXPECT_NE(out.find("wmav2,audio"), std::string::npos) << out;
  size_t count = 0;
  const std::string local = LocalPackets(&count);
  ASSERT_GT(count, 1u) << local;
  // A live stream does not end: the player stops by count and reads one packet past
  // those it shows.
  size_t shown = 0;
  for (size_t i = 0; i + 1 < count; ++i) shown = local.find('\n', shown) + 1;
  EXPECT_EQ(ProbePackets(url, count - 1), local.substr(0, shown));
  EXPECT_GT(output_.CountDebug("Push Mmst Data,Sk:"), 0u);
}

}  // namespace
}  // namespace miravo
