// The player session's sound through Qt Multimedia on a real PulseAudio server that the
// test starts (a null sink, its own socket folder): what the sink's monitor records
// matches the clip's decoded sound in level and length, and Qt has nothing to warn about
// meanwhile (its sinks live on a thread with an event loop). pulseaudio, parec and pactl
// are required; a missing one fails the test.
#include <gtest/gtest.h>

#include <QObject>
#include <QtGlobal>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/media/player_session.h"
#include "platform/media/sound_clip_player.h"
#include "testing/http_fixture/http_fixture.h"
#include "testing/media/media_files.h"
#include "testing/player/player_test_util.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/wait/wait_until.h"

extern char** environ;

namespace miravo::media {
namespace {

// Starts `command` under /bin/sh with exec, so the pid is the program's own.
pid_t Spawn(const std::string& command) {
  pid_t pid = -1;
  const std::string line = "exec " + command;
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(line.c_str()), nullptr};
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}
void StopProcess(pid_t* pid, int signal_number) {
  if (*pid <= 0) return;
  kill(*pid, signal_number);
  int status = 0;
  waitpid(*pid, &status, 0);
  *pid = -1;
}

struct Level {
  size_t frames = 0;  // frames between the first and the last sound
  size_t start = 0;   // frame of the first sound
  size_t total = 0;   // frames recorded
  double rms = 0;
};

// Level and length of interleaved samples, silence at both ends left out.
Level Measure(const std::vector<int16_t>& samples, size_t channels) {
  size_t first = samples.size();
  size_t last = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > 200) {
      first = std::min(first, i);
      last = i;
    }
  }
  Level level;
  level.total = samples.size() / channels;
  if (first >= samples.size()) return level;
  level.start = first / channels;
  double sum = 0;
  for (size_t i = first; i <= last; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  level.frames = (last - first + 1) / channels;
  level.rms = std::sqrt(sum / static_cast<double>(last - first + 1));
  return level;
}

std::vector<int16_t> ReadSamples(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::vector<int16_t> out;
  if (!ReadBinaryFile(path, &bytes)) return out;
  out.resize(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// What Qt warns about while a test runs, from any thread.
std::mutex qt_warnings_mu;
std::vector<std::string> qt_warnings;
void KeepQtWarning(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  std::lock_guard<std::mutex> lock(qt_warnings_mu);
  qt_warnings.push_back(text.toStdString());
}
std::vector<std::string> QtWarnings() {
  std::lock_guard<std::mutex> lock(qt_warnings_mu);
  return qt_warnings;
}

// One sound server for the whole program: Qt Multimedia connects to the server once per
// process and keeps that connection, so a server started anew for a later test would not
// be seen.
class PlayerSoundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new TempDir("miravo-media");
    const std::string dir = temp_->path();
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + dir + "/pulse.sock").c_str(), 1);
    pulse_ = Spawn("pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=stderr "
                   "--load='module-null-sink sink_name=nullsink' "
                   "--load='module-native-protocol-unix socket=" + dir + "/pulse.sock auth-anonymous=1' 2>/dev/null");
  }
  static void TearDownTestSuite() {
    StopProcess(&pulse_, SIGTERM);
    delete temp_;
    temp_ = nullptr;
  }
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(qt_warnings_mu);
      qt_warnings.clear();
    }
    previous_handler_ = qInstallMessageHandler(&KeepQtWarning);
    ASSERT_GT(pulse_, 0);
    ASSERT_TRUE(testing::WaitUntil([&] { return RunCommand("pactl info >/dev/null 2>&1", nullptr) == 0; }))
        << "pulseaudio did not start";
  }
  void TearDown() override {
    StopProcess(&parec_, SIGTERM);
    qInstallMessageHandler(previous_handler_);
  }
  std::string SinkState() {
    std::string out;
    (void)RunCommand("pactl list sinks short 2>/dev/null", &out);
    return out;
  }
  // The sound of `file` as ffmpeg decodes it: mono, 44100 Hz.
  Level Decoded(const std::string& file) {
    EXPECT_EQ(RunCommand("timeout 60 ffmpeg -nostdin -v error -i '" + file + "' -vn -f s16le -ac 1 -ar 44100 '" + dir_ +
                             "/decoded.raw' 2>&1",
                         nullptr),
              0);
    return Measure(ReadSamples(dir_ + "/decoded.raw"), 1);
  }
  // Records what the sink plays; returns once the recorder writes (silence so far).
  void StartRecording() {
    parec_ = Spawn("parec -d nullsink.monitor --format=s16le --rate=44100 --channels=2 --raw > '" + dir_ +
                   "/recorded.raw' 2>/dev/null");
    ASSERT_GT(parec_, 0);
    ASSERT_TRUE(testing::WaitUntil([&] {
      std::vector<uint8_t> recorded;
      return ReadBinaryFile(dir_ + "/recorded.raw", &recorded) && recorded.size() >= 44100 * 4 / 10;
    })) << "parec records nothing";
  }
  // Once the sink has played everything out (the null sink runs about 2 s behind): what
  // was recorded is `decoded` in length and level. A mono sound goes to both channels of
  // the sink unchanged.
  void ExpectRecorded(const Level& decoded) {
    ASSERT_TRUE(PumpUntil([&] { return SinkState().find("RUNNING") == std::string::npos; })) << SinkState();
    StopProcess(&parec_, SIGTERM);
    const Level recorded = Measure(ReadSamples(dir_ + "/recorded.raw"), 2);
    EXPECT_NEAR(static_cast<double>(recorded.frames), static_cast<double>(decoded.frames), 44100 * 0.1)
        << "recorded " << recorded.frames << " frames of sound from frame " << recorded.start << " of "
        << recorded.total << ", decoded " << decoded.frames;
    EXPECT_NEAR(recorded.rms, decoded.rms, decoded.rms * 0.05) << "levels " << recorded.rms << " and " << decoded.rms;
  }

  static TempDir* temp_;
  static pid_t pulse_;
  TempDir files_{"miravo-media-files"};
  std::string dir_ = files_.path();
  pid_t parec_ = -1;
  QtMessageHandler previous_handler_ = nullptr;
};

TempDir* PlayerSoundTest::temp_ = nullptr;
pid_t PlayerSoundTest::pulse_ = -1;

TEST_F(PlayerSoundTest, RecordedSoundMatchesTheDecodedSound) {
  const std::string clip = dir_ + "/clip.asf";
  std::string error;
  ASSERT_TRUE(MakeTestAsf(clip, &error)) << error;
  // The clip's sound is mono: the session plays it as mono.
  const Level decoded = Decoded(clip);
  ASSERT_GT(decoded.frames, 44100u * 2);
  ASSERT_NO_FATAL_FAILURE(StartRecording());

  std::vector<uint8_t> bytes;
  ASSERT_TRUE(ReadBinaryFile(clip, &bytes));
  testing::HttpFixture http;
  ASSERT_TRUE(http.Start());
  testing::HttpFixtureRoute route;
  route.headers = {{"Content-Type", "video/x-ms-asf"}};
  route.body.assign(bytes.begin(), bytes.end());
  route.content_length = false;
  http.Set("/clip.asf", route);

  auto sink = CreateQtAudioSink();
  ASSERT_NE(sink, nullptr) << "Qt Multimedia found no output on the test's PulseAudio server";
  QObject context;
  RecordingListener listener;
  PlayerSession session(QtPoster(&context), &listener, nullptr, std::move(sink), SystemClock::Default());
  session.SetVolume(100);
  session.Open(http.Url("/clip.asf"), PlayerKind::kWindowsMedia);
  ASSERT_TRUE(PumpUntil([&] { return listener.Saw(PlayerState::kPlaying); })) << listener.Names();
  ASSERT_TRUE(PumpUntil([&] { return SinkState().find("RUNNING") != std::string::npos; })) << SinkState();
  ASSERT_TRUE(PumpUntil([&] { return listener.Last() == PlayerState::kStopped; })) << listener.Names();
  ExpectRecorded(decoded);
  EXPECT_EQ(QtWarnings(), std::vector<std::string>());
}

// A notification sound through the clip player is heard on the sound server whole: as long
// and as loud as the shipped file decodes.
TEST_F(PlayerSoundTest, ANotificationSoundIsHeardWhole) {
  const std::string file = std::string(MIRAVO_SOUND_DIR) + "/business.wav";
  const Level decoded = Decoded(file);
  ASSERT_GT(decoded.frames, 44100u / 5);
  ASSERT_NO_FATAL_FAILURE(StartRecording());

  std::vector<std::string> log;
  SoundClipPlayer player([] { return CreateQtAudioSink(); }, [&](std::string_view line) { log.emplace_back(line); });
  ASSERT_TRUE(player.PlayFile(file));
  ASSERT_TRUE(PumpUntil([&] { return !player.playing(); }));
  EXPECT_TRUE(log.empty()) << log.front();
  ExpectRecorded(decoded);
  EXPECT_EQ(QtWarnings(), std::vector<std::string>());
}

// The program ends (the clip player goes, as at the client's exit) while a long sound
// plays: the sound is cut where it is. The player once waited for the whole clip to play
// out before it let the program end. Both what the server had played when the player was
// gone and what it played in all are a small part of the clip's 10 s.
TEST_F(PlayerSoundTest, TheExitCutsANotificationSoundThatPlays) {
  const std::string file = dir_ + "/long.wav";
  ASSERT_EQ(RunCommand("timeout 60 ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=22050:duration=12 '" +
                           file + "' 2>&1",
                       nullptr),
            0);
  ASSERT_GE(Decoded(file).frames, 44100u * 11);
  ASSERT_NO_FATAL_FAILURE(StartRecording());
  const auto heard = [&] { return Measure(ReadSamples(dir_ + "/recorded.raw"), 2); };

  auto player = std::make_unique<SoundClipPlayer>([] { return CreateQtAudioSink(); }, nullptr);
  ASSERT_TRUE(player->PlayFile(file));
  ASSERT_TRUE(PumpUntil([&] { return heard().frames > 0; })) << "the clip is not heard";
  player.reset();
  const Level when_gone = heard();
  ASSERT_TRUE(PumpUntil([&] { return SinkState().find("RUNNING") == std::string::npos; })) << SinkState();
  StopProcess(&parec_, SIGTERM);
  const Level in_all = heard();
  EXPECT_LT(when_gone.frames, 44100u * 3) << "the player waited while the clip played";
  EXPECT_LT(in_all.frames, 44100u * 5) << "the clip played on after the player was gone";
  EXPECT_EQ(QtWarnings(), std::vector<std::string>());
}

}  // namespace
}  // namespace miravo::media
