// Playing a stream, side by side with ffplay in the same run: CPU seconds per second of
// played media, and our time to the first picture. Both play the same ffmpeg-made clip
// (320x240 wmv2 at 25 frames per second with wmav2 sound, 5 s) from the same loopback
// HTTP server, in real time, with the same output: the pictures shown at 320x240 and the
// sound on.
//   ours:   a PlayerSession whose pictures go to a shown 320x240 VideoWidget (Qt's
//           offscreen platform paints it) and whose sound goes to the null sink;
//   ffplay: `ffplay -autoexit -x 320 -y 240` with SDL's dummy video driver (its software
//           renderer draws every picture into a 320x240 window surface in memory) and
//           dummy sound output (the samples are decoded, resampled and taken at the
//           device's pace).
// CPU is the process's user + system time over the play (ours: this process, whose only
// other work is the HTTP fixture's one write of the clip; ffplay: its own, from wait4).
// Rounds alternate which one plays first; the ratio ours / ffplay is printed per round
// and as min/median/max. Ends with one line per goal, "GOAL<TAB>name<TAB>measured<TAB>
// target<TAB>met|NOT met", for scripts/bench (a run that could not play fails the goal).
//
//   build/release/bench/player/player_bench [rounds, default 3]

#include <QApplication>
#include <QEventLoop>
#include <QObject>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/media/player_session.h"
#include "platform/media/video_widget.h"
#include "testing/http_fixture/http_fixture.h"
#include "testing/media/media_files.h"
#include "testing/temp_dir/temp_dir.h"

extern char** environ;

namespace miravo::media {
namespace {

constexpr double kClipSeconds = 5.0;
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr double kGoalRatio = 1.2;  // our CPU per media second at most this times ffplay's

double CpuSeconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Server {
  TempDir temp{"miravo-media"};
  std::string dir = temp.path();
  testing::HttpFixture http;
  bool ok = false;

  Server() {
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
  }
};

// Ends the loop once the session has stopped (the end of the clip) or failed.
class EndListener final : public PlayerListener {
 public:
  explicit EndListener(QEventLoop* loop) : loop_(loop) {}
  void OnState(PlayerState state, int) override {
    if (state == PlayerState::kStopped || state == PlayerState::kError) loop_->quit();
  }
  void OnMediaOpen(const MediaInfo&) override {}
  void OnError(const std::string& m) override { error = m; }
  std::string error;

 private:
  QEventLoop* const loop_;
};

// Counts the pictures and notes the first one, then shows them in the widget.
class TimedVideo final : public VideoOutput {
 public:
  explicit TimedVideo(VideoWidget* widget) : widget_(widget) {}
  void ShowFrame(const QImage& frame) override {
    if (frames++ == 0) first = std::chrono::steady_clock::now();
    widget_->ShowFrame(frame);
  }
  int frames = 0;
  std::chrono::steady_clock::time_point first;

 private:
  VideoWidget* const widget_;
};

struct Run {
  bool ok = false;
  double cpu_per_media_s = 0;
  double first_frame_ms = 0;
  int frames = 0;
  std::string error;
};

Run PlayOurs(Server* server) {
  Run run;
  QEventLoop loop;
  QObject context;
  EndListener listener(&loop);
  VideoWidget widget;
  widget.resize(kWidth, kHeight);
  widget.show();
  TimedVideo video(&widget);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  {
    PlayerSession session(QtPoster(&context), &listener, &video, std::make_unique<NullAudioSink>(),
                          SystemClock::Default());
    session.Open(server->http.Url("/clip.asf"), PlayerKind::kWindowsMedia);
    loop.exec();
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  widget.hide();
  run.error = listener.error;
  run.frames = video.frames;
  run.ok = listener.error.empty() && video.frames > 0;
  run.cpu_per_media_s = (CpuSeconds(after) - CpuSeconds(before)) / kClipSeconds;
  if (video.frames > 0) run.first_frame_ms = std::chrono::duration<double, std::milli>(video.first - start).count();
  return run;
}

Run PlayFfplay(Server* server) {
  Run run;
  const std::string url = server->http.Url("/clip.asf");
  const std::string width = std::to_string(kWidth), height = std::to_string(kHeight);
  const char* argv[] = {"ffplay", "-nostats", "-autoexit", "-x", width.c_str(), "-y", height.c_str(), "-loglevel", "error",
                        url.c_str(), nullptr};
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ffplay", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    run.error = "ffplay is missing";
    return run;
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.error = "ffplay failed";
    return run;
  }
  run.ok = true;
  run.cpu_per_media_s = CpuSeconds(usage) / kClipSeconds;
  return run;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Spread(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  char one[32];
  std::string out;
  for (double x : {*std::min_element(v.begin(), v.end()), Median(v), *std::max_element(v.begin(), v.end())}) {
    std::snprintf(one, sizeof(one), format, x);
    if (!out.empty()) out += '/';
    out += one;
  }
  return out;
}

int Main(int rounds) {
  Server server;
  if (!server.ok) {
    std::printf("no clip or server (ffmpeg missing?)\n");
    std::printf("GOAL\tplayer CPU per media second vs ffplay\tno figure\t<= %.2f\tNOT met\n", kGoalRatio);
    return 1;
  }
  std::printf("player vs ffplay: 320x240 wmv2 25 fps + wmav2, %.0f s clip over loopback HTTP; pictures shown at "
              "%dx%d, sound on; %d rounds\n",
              kClipSeconds, kWidth, kHeight, rounds);
  std::printf("%5s %14s %14s %8s %10s %8s\n", "round", "ours cpu s/s", "ffplay cpu s/s", "ratio", "first ms", "frames");
  std::vector<double> ours, theirs, ratios, first;
  std::string failure;
  for (int round = 0; round < rounds; ++round) {
    Run a, b;
    if (round % 2 == 0) {
      a = PlayOurs(&server);
      b = PlayFfplay(&server);
    } else {
      b = PlayFfplay(&server);
      a = PlayOurs(&server);
    }
    if (!a.ok) failure = "ours: " + (a.error.empty() ? std::string("no picture") : a.error);
    if (!b.ok) failure = b.error;
    if (!a.ok || !b.ok) {
      std::printf("%5d failed: %s\n", round, failure.c_str());
      continue;
    }
    ours.push_back(a.cpu_per_media_s);
    theirs.push_back(b.cpu_per_media_s);
    ratios.push_back(a.cpu_per_media_s / b.cpu_per_media_s);
    first.push_back(a.first_frame_ms);
    std::printf("%5d %14.4f %14.4f %8.2f %10.1f %8d\n", round, a.cpu_per_media_s, b.cpu_per_media_s, ratios.back(),
                a.first_frame_ms, a.frames);
    std::fflush(stdout);
  }
  std::printf("min/median/max: ours %s cpu s/s, ffplay %s cpu s/s, ratio %s, first picture %s ms\n",
              Spread(ours, "%.4f").c_str(), Spread(theirs, "%.4f").c_str(), Spread(ratios, "%.2f").c_str(),
              Spread(first, "%.0f").c_str());
  // Every round must have played for the goal to count.
  const bool complete = static_cast<int>(ratios.size()) == rounds && !ratios.empty();
  char measured[96];
  if (complete) {
    std::snprintf(measured, sizeof(measured), "%.2f (median ratio, %s)", Median(ratios), Spread(ratios, "%.2f").c_str());
  } else {
    std::snprintf(measured, sizeof(measured), "no figure (%s)", failure.c_str());
  }
  std::printf("GOAL\tplayer CPU per media second vs ffplay\t%s\t<= %.2f\t%s\n", measured, kGoalRatio,
              complete && Median(ratios) <= kGoalRatio ? "met" : "NOT met");
  return complete ? 0 : 1;
}

}  // namespace
}  // namespace miravo::media

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  signal(SIGPIPE, SIG_IGN);
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') rounds = std::max(1, std::atoi(argv[i]));  // --benchmark_* flags are ignored
  }
  QApplication app(argc, argv);
  return miravo::media::Main(rounds);
}
