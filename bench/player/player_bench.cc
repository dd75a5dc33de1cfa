// Playing a stream, side by side with ffplay: CPU seconds per second of played media and
// the time to the first picture. Both play the same ffmpeg-made clip (320x240 wmv2 at 25
// frames per second with wmav2 sound, 5 s) from the same loopback HTTP server in the same
// run, in real time. ffplay runs as `ffplay -nodisp -autoexit` with SDL's dummy sound
// output; with -nodisp it decodes no pictures, so its figure is a floor for demuxing and
// sound. It prints no first-frame time: its "startup" counter is the wall time beyond the
// clip's length, which holds the same for the session.
//
//   build/release/bench/player/player_bench

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QObject>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/media/player_session.h"
#include "testing/http_fixture/http_fixture.h"
#include "testing/media/media_files.h"

extern char** environ;

namespace miravo::media {
namespace {

constexpr double kClipSeconds = 5.0;

double CpuSeconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Server {
  std::string dir;
  testing::HttpFixture http;
  bool ok = false;

  Server() {
    dir = MakeMediaTempDir();
    if (dir.empty()) return;
    const std::string clip = dir + "/clip.asf";
    if (RunCommand("timeout 120 ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=5:size=320x240:rate=25 "
                   "-f lavfi -i sine=duration=5 -c:v wmv2 -b:v 600k -c:a wmav2 -f asf '" + clip + "' 2>&1",
                   nullptr) != 0) {
      return;
    }
    std::vector<uint8_t> bytes;
    if (!ReadBinaryFile(clip, &bytes) || !http.Start()) return;
    testing::HttpFixtureRoute route;
    route.headers = {{"Content-Type", "video/x-ms-asf"}};
    route.body.assign(bytes.begin(), bytes.end());
    http.Set("/clip.asf", route);
    ok = true;
  }
  ~Server() {
    http.Stop();
    if (!dir.empty()) (void)RunCommand("rm -rf '" + dir + "'", nullptr);
  }
};

Server* TheServer() {
  static Server* server = new Server();
  return server;
}

class FirstFrameListener final : public PlayerListener {
 public:
  void OnState(PlayerState state, int) override { last = state; }
  void OnMediaOpen(const MediaInfo&) override {}
  void OnError(const std::string& m) override { error = m; }
  PlayerState last = PlayerState::kIdle;
  std::string error;
};

class FirstFrameVideo final : public VideoOutput {
 public:
  void ShowFrame(const QImage&) override {
    if (frames++ == 0) first = std::chrono::steady_clock::now();
  }
  int frames = 0;
  std::chrono::steady_clock::time_point first;
};

void BM_PlayerSession(benchmark::State& state) {
  Server* server = TheServer();
  if (!server->ok) {
    state.SkipWithError("no clip or server (ffmpeg missing?)");
    return;
  }
  double cpu = 0, first_ms = 0, startup = 0;
  for (auto _ : state) {
    QObject context;
    FirstFrameListener listener;
    FirstFrameVideo video;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    {
      PlayerSession session(QtPoster(&context), &listener, &video, std::make_unique<NullAudioSink>(),
                            SystemClock::Default());
      session.Open(server->http.Url("/clip.asf"), PlayerKind::kWindowsMedia);
      while (listener.last != PlayerState::kStopped && listener.last != PlayerState::kError) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      }
    }
    const auto end = std::chrono::steady_clock::now();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    if (!listener.error.empty() || video.frames == 0) {
      state.SkipWithError(("playing failed: " + listener.error).c_str());
      return;
    }
    const double wall = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(wall);
    cpu += CpuSeconds(after) - CpuSeconds(before);
    first_ms += std::chrono::duration<double, std::milli>(video.first - start).count();
    startup += wall - kClipSeconds;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_s_per_media_s"] = cpu / n / kClipSeconds;
  state.counters["first_frame_ms"] = first_ms / n;
  state.counters["startup_s"] = startup / n;
}
BENCHMARK(BM_PlayerSession)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Ffplay(benchmark::State& state) {
  Server* server = TheServer();
  if (!server->ok) {
    state.SkipWithError("no clip or server (ffmpeg missing?)");
    return;
  }
  double cpu = 0, startup = 0;
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  for (auto _ : state) {
    const std::string url = server->http.Url("/clip.asf");
    char* argv[] = {const_cast<char*>("ffplay"), const_cast<char*>("-nodisp"), const_cast<char*>("-autoexit"),
                    const_cast<char*>("-loglevel"), const_cast<char*>("error"), const_cast<char*>(url.c_str()),
                    nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ffplay", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("ffplay is missing");
      return;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ffplay failed");
      return;
    }
    state.SetIterationTime(wall);
    cpu += CpuSeconds(usage);
    startup += wall - kClipSeconds;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_s_per_media_s"] = cpu / n / kClipSeconds;
  state.counters["startup_s"] = startup / n;
}
BENCHMARK(BM_Ffplay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace miravo::media

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
