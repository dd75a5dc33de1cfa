// Text records per second: scrivo (the engine's mode: file, append, "Time:" header, "\r\n")
// against spdlog's synchronous file logger writing the same record, side by side, both
// flushing each record to the operating system (as scrivo always does) and buffered.
// Prints a summary line with the ratios scrivo / spdlog.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "logging/scrivo.h"
#include "spdlog/sinks/basic_file_sink.h"
#include "spdlog/pattern_formatter.h"
#include "spdlog/spdlog.h"
#include "testing/temp_dir/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kEngineMode = 0x1000000A;
const char kRecord[] = "Recv packet id:123456 from 10.1.2.3:9906 size:1024 channel:0123456789ABCDEF0123456789ABCDEF";

// Removed at exit.
fs::path BenchDir() {
  static const miravo::TempDir dir("scrivo_bench");
  return dir.path();
}

void BM_Scrivo(benchmark::State& state) {
  fs::path file = BenchDir() / "scrivo.txt";
  fs::remove(file);
  ScrivoLog* log = InitScrivo(kEngineMode, file.c_str());
  if (log == nullptr) {
    state.SkipWithError("InitScrivo failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ScrivoString(log, kRecord));
  CloseScrivo(log);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(fs::file_size(file)));
}

// The same record: "Time:hh-mm-ss-mmm <text>\r\n".
std::shared_ptr<spdlog::logger> MakeSpdlog(const char* name, const fs::path& file) {
  fs::remove(file);
  auto logger = spdlog::basic_logger_st(name, file.string(), /*truncate=*/true);
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("Time:%H-%M-%S-%e %v", spdlog::pattern_time_type::local,
                                                                    std::string("\r\n")));
  return logger;
}

void BM_Spdlog(benchmark::State& state) {
  fs::path file = BenchDir() / "spdlog.txt";
  auto logger = MakeSpdlog("spdlog_sync", file);
  for (auto _ : state) logger->info(kRecord);
  logger->flush();
  spdlog::drop("spdlog_sync");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(fs::file_size(file)));
}

// spdlog flushing every record: each record reaches the operating system at once, as
// every scrivo record does.
void BM_SpdlogFlushEach(benchmark::State& state) {
  fs::path file = BenchDir() / "spdlog_flush.txt";
  auto logger = MakeSpdlog("spdlog_flush", file);
  logger->flush_on(spdlog::level::trace);
  for (auto _ : state) logger->info(kRecord);
  spdlog::drop("spdlog_flush");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Scrivo);
BENCHMARK(BM_Spdlog);
BENCHMARK(BM_SpdlogFlushEach);

// Keeps the console output and remembers items per second of each run.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double scrivo = reporter.rates["BM_Scrivo"];
  double spdlog_sync = reporter.rates["BM_Spdlog"];
  double spdlog_flush = reporter.rates["BM_SpdlogFlushEach"];
  // Every scrivo record reaches the operating system at once (no user-space buffer), so
  // the like-for-like baseline is spdlog flushing each record; the buffered logger is
  // shown for scale.
  if (scrivo > 0 && spdlog_flush > 0) {
    std::printf("summary: scrivo %.0f records/s, spdlog flushing each record %.0f records/s, ratio %.2fx "
                "(goal >= 1.0x)",
                scrivo, spdlog_flush, scrivo / spdlog_flush);
    if (spdlog_sync > 0) {
      std::printf("; spdlog buffered sync file logger %.0f records/s, ratio %.2fx (buffers in user space)",
                  spdlog_sync, scrivo / spdlog_sync);
    }
    std::printf("\n");
  }
  return 0;
}
