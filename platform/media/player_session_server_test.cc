// The player session against the whole engine: the fake tracking server serves an
// ffmpeg-made channel, the real engine fetches it and the real local media server serves
// it (testing/engine_harness). Over plain HTTP, MMS over HTTP and MMS over TCP the pictures
// decoded equal those ffmpeg decodes from the file, and a seek on the on-demand channel
// lands on the key frame at or before the target.
#include <gtest/gtest.h>

#include <QObject>

#include <map>
#include <memory>

#include "base/clock.h"
#include "platform/media/player_session.h"
#include "testing/engine_harness/engine_harness.h"
#include "testing/player/player_test_util.h"

namespace miravo::media {
namespace {

class PlayerSessionServerTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { harnesses_.clear(); }

  // The engine serving a 3 s channel of `kind`, started once for the suite; the reference
  // pictures come from its source file.
  void UseChannel(AsfChannelKind kind) {
    auto it = harnesses_.find(kind);
    if (it == harnesses_.end()) {
      std::string error;
      auto h = EngineHarness::Start({.kind = kind, .channel_id = "5eed" + std::to_string(static_cast<int>(kind))},
                                    &error);
      ASSERT_NE(h, nullptr) << error;
      it = harnesses_.emplace(kind, std::move(h)).first;
    }
    h_ = it->second.get();
    reference_ = FfmpegVideoMd5s(h_->media_path());
    ASSERT_EQ(reference_.size(), 30u);
  }
  void TearDown() override { session_.reset(); }
  void MakeSession() {
    PlayerTuning t;
    t.realtime = false;
    t.hash_frames = true;
    t.buffer_target_ms = 500;
    session_ = std::make_unique<PlayerSession>(QtPoster(&context_), &listener_, nullptr,
                                               std::make_unique<NullAudioSink>(), SystemClock::Default(), t);
    session_->SetFrameObserver([this](const DecodedFrame& f) { frames_.Add(f); });
  }

  static std::map<AsfChannelKind, std::unique_ptr<EngineHarness>> harnesses_;
  EngineHarness* h_ = nullptr;
  std::vector<std::string> reference_;
  QObject context_;
  RecordingListener listener_;
  FrameRecorder frames_;
  std::unique_ptr<PlayerSession> session_;
};

std::map<AsfChannelKind, std::unique_ptr<EngineHarness>> PlayerSessionServerTest::harnesses_;

TEST_F(PlayerSessionServerTest, HttpChannelDecodesAsFfmpegDoes) {
  ASSERT_NO_FATAL_FAILURE(UseChannel(AsfChannelKind::kOnDemandHttp));
  MakeSession();
  session_->Open(h_->HttpUrl(), PlayerKind::kWindowsMedia);
  ASSERT_TRUE(PumpUntil([&] { return listener_.Last() == PlayerState::kStopped; })) << listener_.Names();
  EXPECT_EQ(Md5s(frames_.Video(), 100), reference_);
  EXPECT_TRUE(listener_.Saw(PlayerState::kPlaying)) << listener_.Names();
  EXPECT_NEAR(listener_.info.duration_s, 3.0, 0.5);
}

// MMS over HTTP on an on-demand channel of that kind. The stream does not end by itself,
// so the first 25 pictures are compared.
TEST_F(PlayerSessionServerTest, MmsOverHttpChannelDecodesAsFfmpegDoes) {
  ASSERT_NO_FATAL_FAILURE(UseChannel(AsfChannelKind::kOnDemandWms));
  MakeSession();
  session_->Open(h_->MmshUrl(), PlayerKind::kWindowsMedia);
  ASSERT_TRUE(PumpUntil([&] { return frames_.VideoCount() >= 25; })) << listener_.Names();
  EXPECT_EQ(Md5s(frames_.Video(), 25), std::vector<std::string>(reference_.begin(), reference_.begin() + 25));
  ASSERT_TRUE(PumpUntil([&] { return listener_.Saw(PlayerState::kPlaying); })) << listener_.Names();
}

// "mms" is MMS over TCP, here on a live channel of that kind. The stream does not end, so
// the first 25 pictures are compared.
TEST_F(PlayerSessionServerTest, MmsOverTcpChannelDecodesAsFfmpegDoes) {
  ASSERT_NO_FATAL_FAILURE(UseChannel(AsfChannelKind::kLiveMmst));
  MakeSession();
  session_->Open("mms" + h_->MmstUrl().substr(4), PlayerKind::kWindowsMedia);
  ASSERT_TRUE(PumpUntil([&] { return frames_.VideoCount() >= 25; })) << listener_.Names();
  EXPECT_EQ(Md5s(frames_.Video(), 25), std::vector<std::string>(reference_.begin(), reference_.begin() + 25));
  ASSERT_TRUE(PumpUntil([&] { return listener_.Saw(PlayerState::kPlaying); })) << listener_.Names();
}

// On the on-demand channel over plain HTTP (byte ranges), a seek to 2 s shows next the key
// frame at or before 2 s, less than one key-frame distance (12 frames, 1.2 s) before it.
TEST_F(PlayerSessionServerTest, SeekLandsOnTheKeyFrameBeforeTheTarget) {
  ASSERT_NO_FATAL_FAILURE(UseChannel(AsfChannelKind::kOnDemandHttp));
  MakeSession();
  session_->Open(h_->HttpUrl(), PlayerKind::kWindowsMedia);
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
