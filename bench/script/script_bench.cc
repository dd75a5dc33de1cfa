// How long the slowest scripts run against the script time limit (1 s): the ones whose
// single steps are slow (comparing and sorting long strings, strings with zero bytes
// compared piece by piece, 200 such comparisons in one loop pass, hashing a new key of
// 3 MB) and those whose library calls work on megabytes (string.rep, upper,
// table.concat), each a loop that never ends by itself. One run each per repetition, timed on the wall clock; the instruction budget is
// set out of reach so that only the time limit ends them. The program runs in the user's
// locale (LANG, LC_ALL), as the client does: a locale's collation once made one string
// comparison take 30 s.
//
// Ends with one line per goal, "GOAL<TAB>name<TAB>measured<TAB>target<TAB>met|NOT met":
// the longest run of all is at most 1.1 times the limit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <iterator>
#include <string>

#include "platform/script/script_engine.h"

namespace miravo {
namespace {

constexpr uint32_t kLimitMs = 1000;
constexpr double kGoalRatio = 1.1;

struct Worst {
  const char* name;
  std::string text;
};

// 200 comparisons of strings of 4 MB with zero bytes in each loop pass.
std::string UnrolledZeroCompares() {
  std::string text = "local a = string.rep('a\\0', 1 << 21) local b = string.rep('a\\0', 1 << 21) while true do ";
  for (int i = 0; i < 200; ++i) text += "if a < b then end ";
  return text + "end";
}

const Worst kScripts[] = {
    {"compare_4MB", "local a, b = ('x'):rep(4e6), ('x'):rep(4e6) while true do local _ = a < b end"},
    {"compare_zeros_4MB",
     "local a = string.rep('a\\0', 1 << 21) local b = string.rep('a\\0', 1 << 21) while true do if a < b then end end"},
    {"compare_zeros_4MB_x200", UnrolledZeroCompares()},
    // The slowest single step found: two strings of zero bytes only, about as long as the
    // memory cap lets string.rep build them, compared piece by piece (empty pieces).
    {"compare_only_zeros_9MB",
     "local a, b = ('\\0'):rep(9 << 20), ('\\0'):rep(9 << 20) while true do if a < b then end end"},
    {"new_key_3MB",
     "local s = string.rep('x', 3 << 20) local i = 0 while true do i = i + 1 local t = {} t[s .. i] = true end"},
    {"pcall_loop", "while true do pcall(function() while true do end end) end"},
    {"sort_2MB", "local t = {} for i = 1, 6 do t[i] = ('x'):rep(2e6) .. (7 - i) end "
                 "while true do table.sort(t) table.sort(t, function(x, y) return x > y end) end"},
    {"rep_5MB", "while true do local _ = ('x'):rep(5e6) end"},
    {"upper_5MB", "local s = ('x'):rep(5e6) while true do local _ = s:upper() end"},
    {"concat_4MB", "local s = ('x'):rep(2e6) while true do local _ = table.concat({s, s}) end"},
    {"empty_loop", "while true do end"},
};

double g_longest_ms = 0;

void BM_WorstScript(benchmark::State& state) {
  const Worst& w = kScripts[state.range(0)];
  state.SetLabel(w.name);
  ScriptEngineOptions options;
  options.instruction_budget = uint64_t{1} << 60;
  options.time_limit_ms = kLimitMs;
  options.memory_limit = 32u << 20;
  options.log = [](std::string_view) {};
  auto engine = ScriptEngine::Create(std::move(options));
  if (engine == nullptr) {
    state.SkipWithError("no engine");
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = engine->RunScript(w.text, {});
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(ms / 1000);
    g_longest_ms = std::max(g_longest_ms, ms);
    if (ok || engine->last_error().find("time limit exceeded") == std::string::npos) {
      state.SkipWithError(("not ended by the time limit: " + engine->last_error()).c_str());
    }
  }
  state.counters["limit_ms"] = kLimitMs;
}
BENCHMARK(BM_WorstScript)
    ->DenseRange(0, static_cast<int>(std::size(kScripts)) - 1)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace miravo

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::printf("locale: %s\n", std::setlocale(LC_COLLATE, nullptr));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double ratio = miravo::g_longest_ms / miravo::kLimitMs;
  std::printf("GOAL\tscript: longest run vs its time limit\t%.0f ms (%.2fx)\t<= %.1fx of %u ms\t%s\n",
              miravo::g_longest_ms, ratio, miravo::kGoalRatio, miravo::kLimitMs,
              ratio <= miravo::kGoalRatio ? "met" : "NOT met");
  return 0;
}
