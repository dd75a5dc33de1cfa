// The player session against the real local media server, its channel an ffmpeg-made file
// held by the recording channel manager: over plain HTTP and MMS over HTTP the pictures
// decoded equal those ffmpeg decodes from the file, and a seek on the on-demand channel
// lands on the key frame at or before the target.
#include <gtest/gtest.h>

#include <QObject>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "mediaserver/media_server.h"
#include "platform/media/player_session.h"
#include "platform/media/player_test_util.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/media/media_files.h"

namespace miravo::media {
namespace {

const Id16 kChannel = Id16::FromString("5eed");

class PlayerSessionServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeMediaTempDir();
    ASSERT_FALSE(dir_.empty());
    const std::string asf = dir_ + "/channel.asf";
    std::string error;
    ASSERT_TRUE(MakeTestAsf(asf, &error)) << error;
    ASSERT_TRUE(ReadBinaryFile(asf, &file_));
    ASSERT_TRUE(ReadAsfLayout(file_, &layout_));
    reference_ = FfmpegVideoMd5s(asf);
    ASSERT_EQ(reference_.size(), 30u);

    ChannelMediaAnswers a;
    a.channel_info_xml = "<channel ptl=\"http\" ptlimpl=\"wm\" vod=\"1\" filesize=\"" + std::to_string(file_.size()) +
                         "\" avgpacksize=\"" + std::to_string(layout_.packet_size) + "\"/>";
    a.vod = true;
    a.check_stream_result = 0;
    a.packet_size = layout_.packet_size;
    a.packets = SplitFixed(file_, layout_.packet_size);
    a.packets_ahead = 1000;
    cm_.SetMediaAnswers(std::move(a));
    cm_.RecordPacketMessages(false);
    cm_.AttachTo(&bus_);
    ctx_.SetCurrentChannelId(kChannel);
    server_ = std::make_unique<MediaServer>(&bus_, &ctx_);
    ASSERT_TRUE(server_->Start(0, 0));
    server_->GetPort(&port_);
    ASSERT_NE(port_, 0);
    pusher_ = std::thread([this] {
      uint32_t tick = 0;
      while (!stop_) {
        server_->Push(tick += 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void TearDown() override {
    session_.reset();
    stop_ = true;
    if (pusher_.joinable()) pusher_.join();
    server_.reset();
    if (!dir_.empty()) (void)RunCommand("rm -rf '" + dir_ + "'", nullptr);
  }
  void MakeSession() {
    PlayerTuning t;
    t.realtime = false;
    t.hash_frames = true;
    t.buffer_target_ms = 500;
    session_ = std::make_unique<PlayerSession>(QtPoster(&context_), &listener_, nullptr,
                                               std::make_unique<NullAudioSink>(), SystemClock::Default(), t);
    session_->SetFrameObserver([this](const DecodedFrame& f) { frames_.Add(f); });
  }
  std::string Url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/stream/" + kChannel.ToString() + ".asf";
  }
  void UseMmsHttpChannel() {
    const auto data = AsfDataPackets(file_, layout_);
    cm_.ChangeMediaAnswers([&](ChannelMediaAnswers* a) {
      a->channel_info_xml = "<channel ptl=\"http\" ptlimpl=\"ms_wms\" vod=\"1\"/>";
      a->tag_head = MmsHttpFrame('H', 0, AsfStreamHeader(file_, layout_));
      a->packets.clear();
      a->packet_size = 0;
      for (uint32_t i = 0; i < data.size(); ++i) a->packets[i + 1] = MmsHttpFrame('D', i + 1, data[i]);
      a->packets[static_cast<uint32_t>(data.size()) + 1] = MmsHttpFrame('E', 0, {});
      a->drag_first_packet = 1;
    });
  }

  std::string dir_;
  std::vector<uint8_t> file_;
  AsfLayout layout_;
  std::vector<std::string> reference_;
  FakeClock clock_;
  RecordingOutput output_;
  EngineContext ctx_{&clock_, &output_};
  ComponentBus bus_;
  RecordingChannelManager cm_{&ctx_};
  std::unique_ptr<MediaServer> server_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread pusher_;

  QObject context_;
  RecordingListener listener_;
  FrameRecorder frames_;
  std::unique_ptr<PlayerSession> session_;
};

TEST_F(PlayerSessionServerTest, HttpChannelDecodesAsFfmpegDoes) {
  MakeSession();
  session_->Open(Url("http"), PlayerKind::kWindowsMedia);
  ASSERT_TRUE(PumpUntil([&] { return listener_.Last() == PlayerState::kStopped; })) << listener_.Names();
  EXPECT_EQ(Md5s(frames_.Video(), 100), reference_);
  EXPECT_TRUE(listener_.Saw(PlayerState::kPlaying)) << listener_.Names();
  EXPECT_NEAR(listener_.info.duration_s, 3.0, 0.5);
}

// MMS over HTTP on a channel of that kind. The stream stays open after its end frame, so
// the first 25 pictures are compared.
TEST_F(PlayerSessionServerTest, MmsOverHttpChannelDecodesAsFfmpegDoes) {
  UseMmsHttpChannel();
  MakeSession();
  session_->Open(Url("mmsh"), PlayerKind::kWindowsMedia);
  ASSERT_TRUE(PumpUntil([&] { return frames_.VideoCount() >= 25; })) << listener_.Names();
  EXPECT_EQ(Md5s(frames_.Video(), 25), std::vector<std::string>(reference_.begin(), reference_.begin() + 25));
  ASSERT_TRUE(PumpUntil([&] { return listener_.Saw(PlayerState::kPlaying); })) << listener_.Names();
}

// "mms" is MMS over TCP, here on a live channel of that kind. The stream does not end, so
// the first 25 pictures are compared.
TEST_F(PlayerSessionServerTest, MmsOverTcpChannelDecodesAsFfmpegDoes) {
  const auto data = AsfDataPackets(file_, layout_);
  cm_.ChangeMediaAnswers([&](ChannelMediaAnswers* a) {
    a->channel_info_xml = "<channel ptl=\"mmst\" ptlimpl=\"ms_wms\" vod=\"0\"/>";
    a->vod = false;
    a->tag_head = MmsHttpFrame('H', 0, AsfStreamHeader(file_, layout_));
    a->packets.clear();
    a->packet_size = 0;
    a->no_vod_begin = 1;
    for (uint32_t i = 0; i < data.size(); ++i) a->packets[i + 1] = MmsTcpDataPacket(i, data[i]);
  });
  MakeSession();
  session_->Open(Url("mms"), PlayerKind::kWindowsMedia);
  ASSERT_TRUE(PumpUntil([&] { return frames_.VideoCount() >= 25; })) << listener_.Names();
  EXPECT_EQ(Md5s(frames_.Video(), 25), std::vector<std::string>(reference_.begin(), reference_.begin() + 25));
  ASSERT_TRUE(PumpUntil([&] { return listener_.Saw(PlayerState::kPlaying); })) << listener_.Names();
}

// On the on-demand channel over plain HTTP (byte ranges), a seek to 2 s shows next the key
// frame at or before 2 s, less than one key-frame distance (12 frames, 1.2 s) before it.
TEST_F(PlayerSessionServerTest, SeekLandsOnTheKeyFrameBeforeTheTarget) {
  MakeSession();
  session_->Open(Url("http"), PlayerKind::kWindowsMedia);
  ASSERT_TRUE(PumpUntil([&] { return listener_.Last() == PlayerState::kStopped; })) << listener_.Names();
  frames_.Clear();
  listener_.states.clear();
  session_->Seek(2.0);
  ASSERT_TRUE(PumpUntil([&] { return frames_.VideoCount() > 0 && listener_.Last() == PlayerState::kStopped; }))
      << listener_.Names();
  const DecodedFrame first = frames_.Video().front();
  EXPECT_TRUE(first.key);
  EXPECT_LE(first.pts_ms, 2000);
  EXPECT_GT(first.pts_ms, 2000 - 1200);
  EXPECT_EQ(listener_.states.front().state, PlayerState::kSeeking) << listener_.Names();
  EXPECT_TRUE(listener_.Saw(PlayerState::kPlaying)) << listener_.Names();
}

}  // namespace
}  // namespace miravo::media
