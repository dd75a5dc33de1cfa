// What a run of a swarm observed and the figures made of it, for the streaming benchmark:
// when each viewer (an engine, or a player reading an engine's media server) joined and
// first held each packet, and its continuity, lags, start-up and chain depths; the spread
// of a figure over rounds; the log files of development runs.
//
// Threading: plain values and functions; StampedFileOutput serialises its own writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "engine/net/engine_context.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"

namespace miravo::stream_bench {

using SteadyClock = std::chrono::steady_clock;
inline double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Playout buffers of the continuity tables (ms): a short buffer and a comfortable one.
inline constexpr uint32_t kBuffersMs[] = {4000, 10000};
inline constexpr uint32_t kUnset = std::numeric_limits<uint32_t>::max();

// The figures of one run (a round of one case).
struct SwarmRun {
  bool ok = false;
  double continuity[2] = {0, 0};     // worst viewer, per buffer
  double mean_continuity[2] = {0, 0};
  double fixed[2] = {0, 0};          // worst viewer, publication + buffer
  double lag_p50 = 0, lag_p95 = 0, lag_max = 0;  // s
  uint32_t depth_median = 0, depth_max = 0;
  double server_share = 0;  // percent of engines x channel bytes
  uint64_t missing_at_end = 0;  // packets the viewers should hold and do not, all engines
  double startup_median = 0;    // s: median over the viewers of first packet - join
  double startup_max = 0;       // s: the slowest viewer's first packet - join
  double end_lag = 0;           // s: the worst viewer's median lag over the channel's last 10 s
  double cpu_s = 0;
};

// What one run observed: when each engine joined and when each packet became complete
// there (virtual or real ms since the source began; kUnset: never), and chain depths.
struct Arrivals {
  std::vector<uint32_t> joined;
  std::vector<std::vector<uint32_t>> at;  // [engine][packet id]
  std::vector<double> depths;
};

// When engine `engine` of `engines` joins (ms since the source began).
uint32_t JoinAtMs(int engine, int engines, uint32_t first_ms);

// A viewer's playback starts at its first packet's arrival + B and follows the source's
// pace from there; a packet counts when it is there by its own playback time (continuity).
// Beside it: packets there by their publication + B (fixed deadline). Lag: arrival -
// publication of the packets published after the viewer joined.
SwarmRun Analyse(const TrackerChannel& channel, int engines, int media_seconds, const Arrivals& arrivals);

// How far each player stands behind its own engine at the end: the worst player's median,
// over the packets of the channel's last 10 s, of its arrival - its engine's arrival (s;
// a packet the player lacks counts as far behind). The live edge a player can reach is
// what its engine holds; the engine's own lag is in its SwarmRun.
double PlayersBehindEnginesAtEnd(const TrackerChannel& channel, int media_seconds, const Arrivals& engines,
                                 const Arrivals& players);

// The p-quantile (0..1) of `v`, 0 for none.
double Percentile(std::vector<double> v, double p);

// min/median/max over the rounds.
struct Spread {
  double min = 0, median = 0, max = 0;
};
Spread SpreadOf(std::vector<double> v);
std::string Fmt1(double v);
// "median (min-max)" in `format`.
std::string Fmt(const Spread& s, const char* format);

// STREAM_BENCH_LOGS=<folder> (development runs): each engine's lines go to
// <folder>/round<r>-engine<e>.txt (the virtual run's to round<r>-virtual<e>.txt), each
// stamped with the ms since the round began ("D" marks a debug line).
class StampedFileOutput final : public EngineOutput {
 public:
  StampedFileOutput(const std::string& path, std::function<double()> now_ms)
      : file_(std::fopen(path.c_str(), "w")), now_ms_(std::move(now_ms)) {}
  ~StampedFileOutput() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  void Log(std::string_view line) override { Write("", line); }
  void Debug(std::string_view line) override { Write("D ", line); }

 private:
  void Write(const char* kind, std::string_view line) {
    if (file_ == nullptr) return;
    MutexLock lock(&mu_);
    std::fprintf(file_, "%7.0f %s%.*s\n", now_ms_(), kind, static_cast<int>(line.size()), line.data());
  }
  FILE* const file_;
  const std::function<double()> now_ms_;
  Mutex mu_;
};

// The log files of one round's engines (none unless STREAM_BENCH_LOGS names a folder).
class RoundLogs {
 public:
  RoundLogs(const char* kind, uint32_t seed, int engines, std::function<double()> now_ms) {
    const char* dir = std::getenv("STREAM_BENCH_LOGS");
    if (dir == nullptr) return;
    for (int e = 0; e < engines; ++e) {
      logs_.push_back(std::make_unique<StampedFileOutput>(std::string(dir) + "/round" + std::to_string(seed / 1000 + 1) +
                                                              "-" + kind + std::to_string(e) + ".txt",
                                                          now_ms));
    }
  }
  EngineOutput* operator()(size_t e) const { return e < logs_.size() ? logs_[e].get() : nullptr; }

 private:
  std::vector<std::unique_ptr<StampedFileOutput>> logs_;
};

}  // namespace miravo::stream_bench
