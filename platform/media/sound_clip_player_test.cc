// The notification sounds' player over the shipped sounds, with sinks of the test's own:
// what it decodes, one clip at a time, and what it says (once) when nothing can play.
#include "platform/media/sound_clip_player.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "testing/socket_helpers/socket_helpers.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo::media {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Shipped(const char* name) { return std::string(MIRAVO_SOUND_DIR) + "/" + name; }

// A sink that keeps what it is given and holds the clip's thread in Write until the test
// lets it go.
class GateSink final : public AudioSink {
 public:
  // Each record lives in the fixture rather than in the sink, so the results stay readable however
  // long the player keeps the sink. A rate of 0 means Open was never called.
  struct Seen {
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;
    bool closed = false;
  };
  // The pointers are all borrowed from the fixture. The one mutex guards the records, the gate and
  // the log together.
  GateSink(Seen* seen, std::mutex* mu, std::condition_variable* cv, const bool* open_gate)
      : seen_(seen), mu_(mu), cv_(cv), open_gate_(open_gate) {}
  bool Open(int rate, int channels) override {
    std::lock_guard<std::mutex> lock(*mu_);
    seen_->rate = rate;
    seen_->channels = channels;
    return true;
  }
  // Samples are interleaved, so 100 stereo frames append 200 values. The channel count comes from
  // Open; without it the count is 0 and nothing would be kept. The stop flag is ignored, so a clip
  // held here is freed only by the gate.
  void Write(const int16_t* samples, size_t frames, const std::atomic<bool>*) override {
    std::unique_lock<std::mutex> lock(*mu_);
    // The wait gives up the mutex, so the test can still open the gate or read the log. The
    // predicate also lets a Write through when the gate was opened before it came.
    cv_->wait(lock, [&] { return *open_gate_; });
    seen_->samples.insert(seen_->samples.end(), samples, samples + frames * static_cast<size_t>(seen_->channels));
  }
  void SetPaused(bool) override {}
  void Close(int, const std::atomic<bool>*) override {
    std::lock_guard<std::mutex> lock(*mu_);
    seen_->closed = true;
  }

 private:
  Seen* seen_;
  std::mutex* mu_;
  std::condition_variable* cv_;
  const bool* open_gate_;
};

class SoundClipPlayerTest : public ::testing::Test {
 protected:
  SoundClipPlayer::SinkFactory Sinks() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu_);
      // The sink keeps a pointer to this record. Growing a deque at its end leaves earlier
      // elements where they are, while a vector could move them under a sink still in use.
      seen_.emplace_back();
      return std::make_unique<GateSink>(&seen_.back(), &mu_, &cv_, &open_gate_);
    };
  }
  SoundClipPlayer::Log Log() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_.emplace_back(line);
    };
  }
  // The gate never closes again, so later clips in the same test pass straight through.
  void OpenGate() {
    {
      // The flag changes under the mutex so that a writer between testing it and falling asleep
      // cannot miss the notification.
      std::lock_guard<std::mutex> lock(mu_);
      open_gate_ = true;
    }
    cv_.notify_all();
  }
  // Returns a copy made under the lock, so the caller can inspect it even if another line arrives.
  std::vector<std::string> Logged() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

  // Players are locals of the test bodies, so they are destroyed before these members, which their
  // sinks and log callback point into.
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_gate_ = false;
  std::deque<GateSink::Seen> seen_;  // one per sink made; stable addresses
  std::vector<std::string> log_;
};

TEST(SoundClipTest, TheShippedSoundsAreShortChimes) {
  for (const char* name : {"user.wav", "business.wav"}) {
    SCOPED_TRACE(name);
    SoundClip clip;
    std::string error;
    ASSERT_TRUE(DecodeSoundClip(Shipped(name), &clip, &error)) << error;
    EXPECT_EQ(clip.sample_rate, 22050);
    EXPECT_EQ(clip.channels, 1);
    EXPECT_GE(clip.duration_ms(), 200);
    EXPECT_LE(clip.duration_ms(), 1000);
    int peak = 0;
    // Widening to int first matters for -32768, whose magnitude of 32768 does not fit in int16_t.
    for (int16_t s : clip.samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    EXPECT_GT(peak, 8000);  // heard, not silence
  }
}

TEST(SoundClipTest, AFileWithoutSoundIsRefused) {
  TempDir dir("miravo-clip");
  ASSERT_TRUE(WriteFileAtomic(dir / "text.wav", "not a sound at all, only words\n", 0600));
  ASSERT_TRUE(WriteFileAtomic(dir / "empty.wav", "", 0600));
  // Four ways to fail: no such file, content that is not audio, no content, and a URL in place of
  // a path. Each must give a reason and leave the clip without samples.
  for (const std::string& path : {dir / "missing.wav", dir / "text.wav", dir / "empty.wav", std::string("http://x/a")}) {
    SCOPED_TRACE(path);
    SoundClip clip;
    std::string error;
    EXPECT_FALSE(DecodeSoundClip(path, &clip, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(clip.samples.empty());
  }
}

// A sound file is read from the disk only: a playlist naming a sound on a server is not
// fetched.
TEST(SoundClipTest, APlaylistIsNotFollowedOntoTheNetwork) {
  // Non-blocking, so that the accept below fails at once when nobody has connected; a blocking one
  // would hang in exactly the case that should pass.
  const int server = net_test::PlainSocket(SOCK_STREAM | SOCK_NONBLOCK);
  ASSERT_GE(server, 0);
  // The kernel completes connections into the backlog by itself, so an attempt made during
  // decoding would still be waiting when accept is called.
  ASSERT_EQ(::listen(server, 4), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(net_test::LocalPort(server)) + "/chime.wav";
  TempDir dir("miravo-clip");
  ASSERT_TRUE(WriteFileAtomic(dir / "list.m3u8",
                              "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + url + "\n#EXT-X-ENDLIST\n", 0600));
  SoundClip clip;
  std::string error;
  EXPECT_FALSE(DecodeSoundClip(dir / "list.m3u8", &clip, &error));
  EXPECT_LT(::accept(server, nullptr, nullptr), 0) << "the player connected to " << url;
  ::close(server);
}

TEST_F(SoundClipPlayerTest, OneClipPlaysAtATimeAndReachesTheSinkWhole) {
  SoundClipPlayer player(Sinks(), Log());
  // The gate is still shut, so this clip cannot finish before the next two checks, however short
  // it is.
  ASSERT_TRUE(player.PlayFile(Shipped("user.wav")));
  EXPECT_TRUE(player.playing());
  EXPECT_FALSE(player.PlayFile(Shipped("business.wav")));  // the first still plays
  OpenGate();
  // WaitIdle has to follow OpenGate: before it, the clip's thread would be held in Write and the
  // wait would not end.
  player.WaitIdle();
  EXPECT_FALSE(player.playing());
  ASSERT_TRUE(player.PlayFile(Shipped("business.wav")));
  player.WaitIdle();

  // Two records for three calls: the refused clip did not ask for a sink.
  ASSERT_EQ(seen_.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SoundClip clip;
    std::string error;
    ASSERT_TRUE(DecodeSoundClip(Shipped(i == 0 ? "user.wav" : "business.wav"), &clip, &error)) << error;
    EXPECT_EQ(seen_[i].rate, clip.sample_rate);
    EXPECT_EQ(seen_[i].channels, clip.channels);
    // A separate decode is the reference. Equal vectors mean that no block was lost, repeated or
    // reordered on its way through Write.
    EXPECT_EQ(seen_[i].samples, clip.samples);
    EXPECT_TRUE(seen_[i].closed);
  }
  EXPECT_TRUE(Logged().empty());
}

TEST_F(SoundClipPlayerTest, WithoutASoundOutputItSaysSoOnceAndPlaysNothing) {
  // A factory that returns null stands for a machine without sound output.
  SoundClipPlayer player([] { return std::unique_ptr<AudioSink>(); }, Log());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(player.PlayFile(Shipped("user.wav")));
  EXPECT_FALSE(player.playing());
  // ElementsAre with one matcher demands exactly one line, although three calls failed.
  EXPECT_THAT(Logged(), ElementsAre(HasSubstr("no sound output")));
}

TEST_F(SoundClipPlayerTest, AFileThatDoesNotPlayIsSaidOnceAndNeverReachesTheSink) {
  // With the gate open from the start, samples that wrongly reached a sink would fail the checks
  // below instead of hanging the test.
  OpenGate();
  SoundClipPlayer player(Sinks(), Log());
  TempDir dir("miravo-clip");
  for (int i = 0; i < 2; ++i) {
    // True means only that the clip was accepted. The missing file shows up in the log, not in the
    // return value.
    ASSERT_TRUE(player.PlayFile(dir / "missing.wav"));
    player.WaitIdle();
  }
  EXPECT_THAT(Logged(), ElementsAre(HasSubstr(dir / "missing.wav")));
  // A sink may or may not have been made for the failed clip; the loop accepts both, as long as
  // none was opened or written to.
  for (const GateSink::Seen& s : seen_) {
    EXPECT_EQ(s.rate, 0);  // never opened
    EXPECT_TRUE(s.samples.empty());
  }
}

}  // namespace
}  // namespace miravo::media
