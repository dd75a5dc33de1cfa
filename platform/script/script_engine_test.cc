#include "platform/script/script_engine.h"

#include <dlfcn.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <lua.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define MIRAVO_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIRAVO_LSAN 1
#endif
#endif
#ifdef MIRAVO_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include "base/clock.h"
#include "base/file_ops.h"
#include "gtest/gtest.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/wait/blocked_thread.h"
#include "testing/wait/wait_until.h"

// Every call of lua_sethook in this program comes here first (a definition of the program
// comes before the Lua library's), which notes the calling thread and the count, then
// calls Lua's. The noting is lock-free: the engine's signal handler calls it too.
namespace {

struct HookCall {
  std::atomic<pid_t> thread{0};
  std::atomic<int> count{0};
};
constexpr size_t kMaxHookCalls = size_t{1} << 16;
HookCall g_hook_calls[kMaxHookCalls];
std::atomic<size_t> g_hook_call_count{0};
using SetHookFunction = void (*)(lua_State*, lua_Hook, int, int);
// Looked up before main: dlsym may not run in a signal handler.
const SetHookFunction g_lua_sethook = reinterpret_cast<SetHookFunction>(dlsym(RTLD_NEXT, "lua_sethook"));

}  // namespace

extern "C" void lua_sethook(lua_State* L, lua_Hook func, int mask, int count) {
  const size_t i = g_hook_call_count.fetch_add(1);
  if (i < kMaxHookCalls) {
    g_hook_calls[i].thread.store(miravo::testing::CurrentThreadId());
    g_hook_calls[i].count.store(func != nullptr && mask != 0 ? count : 0);
  }
  g_lua_sethook(L, func, mask, count);
}

namespace miravo {
namespace {

// The calls of lua_sethook noted since `first` (an earlier HookCallCount()).
size_t HookCallCount() { return std::min(g_hook_call_count.load(), kMaxHookCalls); }
// Whether one of them set a hook for every instruction.
bool HookSetForEveryInstructionSince(size_t first) {
  for (size_t i = first; i < HookCallCount(); ++i) {
    if (g_hook_calls[i].count.load() == 1) return true;
  }
  return false;
}
// The threads other than `thread` that called it.
std::vector<pid_t> OtherHookSettersSince(size_t first, pid_t thread) {
  std::vector<pid_t> others;
  for (size_t i = first; i < HookCallCount(); ++i) {
    if (g_hook_calls[i].thread.load() != thread) others.push_back(g_hook_calls[i].thread.load());
  }
  return others;
}

// A deadline timer that only the test fires, from any thread.
class ManualDeadlineTimer : public ScriptDeadlineTimer {
 public:
  void Arm(uint32_t ms, std::function<void()> expired) override {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ms_.push_back(ms);
    expired_ = std::move(expired);
    armed_.notify_all();
  }
  void Disarm() override {
    std::lock_guard<std::mutex> lock(mu_);
    expired_ = nullptr;
  }
  // Waits (bounded) until the timer is armed and fires it; false when it never was.
  bool FireWhenArmed() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!armed_.wait_for(lock, std::chrono::seconds(30), [this] { return expired_ != nullptr; })) return false;
    std::function<void()> expired = std::move(expired_);
    expired_ = nullptr;
    expired();  // under the lock, as a real timer does
    return true;
  }
  std::vector<uint32_t> armed_ms() {
    std::lock_guard<std::mutex> lock(mu_);
    return armed_ms_;
  }

 private:
  std::mutex mu_;
  std::condition_variable armed_;
  std::function<void()> expired_;
  std::vector<uint32_t> armed_ms_;
};

// The engine's own kind of timer, which a test can leave unarmed for a run whose time must
// not be up however long the machine keeps the run's thread waiting.
class SwitchedThreadTimer : public ScriptDeadlineTimer {
 public:
  void Arm(uint32_t ms, std::function<void()> expired) override {
    if (on) timer_->Arm(ms, std::move(expired));
  }
  void Disarm() override { timer_->Disarm(); }
  bool on = true;

 private:
  std::unique_ptr<ScriptDeadlineTimer> timer_ = MakeThreadDeadlineTimer();
};

class ScriptEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = MakeEngine({});
    ASSERT_NE(engine_, nullptr);
  }

  // With `own_timer` the engine keeps the timer thread of its own; otherwise the timer of
  // the options, or else `timer_`, decides when a run's time is up.
  std::unique_ptr<ScriptEngine> MakeEngine(ScriptEngineOptions options, bool own_timer = false) {
    options.log = [this](std::string_view line) { log_.emplace_back(line); };
    // Time stands still unless a test moves it, so the instruction budget decides.
    if (options.clock == nullptr) options.clock = &still_clock_;
    if (!own_timer && options.deadline_timer == nullptr) options.deadline_timer = &timer_;
    auto engine = ScriptEngine::Create(std::move(options));
    if (engine == nullptr) return nullptr;
    // Record(...) keeps what a script hands to the host.
    bool ok = engine->RegisterFunction("Record", [this](const ScriptArgs& args, ScriptResults* results) {
      recorded_.push_back(args);
      results->push_back(ScriptValue::Int(static_cast<int64_t>(recorded_.size())));
    });
    EXPECT_TRUE(ok);
    return engine;
  }

  FakeClock still_clock_;
  ManualDeadlineTimer timer_;
  TempDir temp_{"miravo_script"};
  std::string dir_ = temp_.path();
  std::vector<std::string> log_;
  std::vector<ScriptArgs> recorded_;
  std::unique_ptr<ScriptEngine> engine_;
};

TEST_F(ScriptEngineTest, EventTextGetsItsArgumentsAndHostFunctionsAnswer) {
  ASSERT_TRUE(engine_->RunScript("local hi, lo = ...; local n = Record(hi, lo, 'x', true, nil, 2.75); Record(n)",
                                 {ScriptValue::Int(5), ScriptValue::Int(0x1234)}));
  ASSERT_EQ(recorded_.size(), 2u);
  const ScriptArgs& first = recorded_[0];
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0].AsInt(), 5);
  EXPECT_EQ(first[1].AsInt(), 0x1234);
  EXPECT_EQ(first[2].type, ScriptValue::Type::kString);
  EXPECT_EQ(first[2].text, "x");
  EXPECT_EQ(first[3].type, ScriptValue::Type::kBool);
  EXPECT_TRUE(first[3].Truthy());
  EXPECT_EQ(first[4].type, ScriptValue::Type::kNil);
  EXPECT_EQ(first[5].AsInt(), 2);  // a fraction is cut toward zero
  EXPECT_EQ(recorded_[1][0].AsInt(), 1);  // the host's result reached the script
}

TEST_F(ScriptEngineTest, LoadedDefinitionsStayForLaterEvents) {
  std::string path = dir_ + "/common.lua";
  ASSERT_TRUE(WriteFileAtomic(path, "function Twice(n) Record(n * 2) end\n"));
  ASSERT_TRUE(engine_->LoadFile(path));
  ASSERT_TRUE(engine_->LoadText("prefix = 'p-'"));
  ASSERT_TRUE(engine_->RunScript("Twice(21) Record(prefix .. 'x')", {}));
  ASSERT_EQ(recorded_.size(), 2u);
  EXPECT_EQ(recorded_[0][0].AsInt(), 42);
  EXPECT_EQ(recorded_[1][0].text, "p-x");
  EXPECT_FALSE(engine_->LoadFile(dir_ + "/missing.lua"));
}

// Everything that reaches files, processes or the compiler at run time is out of reach.
TEST_F(ScriptEngineTest, ScriptsCannotReachFilesProcessesOrTheCompiler) {
  std::string marker = dir_ + "/marker";
  const std::string cases[] = {
      "io.open('" + marker + "', 'w')",
      "os.execute('touch " + marker + "')",
      "load('return 1')",
      "loadfile('" + marker + "')",
      "dofile('" + marker + "')",
      "require('os')",
      "debug.getinfo(1)",
      "package.loadlib('libc.so.6', 'system')",
      "\x1bLua",  // a binary chunk
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(engine_->RunScript(text, {})) << text;
    EXPECT_FALSE(engine_->last_error().empty()) << text;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(log_.size(), std::size(cases));
  EXPECT_TRUE(engine_->RunScript("Record(string.upper('ok'), math.max(1, 7), table.concat({1, 2}, ','))", {}));
  ASSERT_EQ(recorded_.size(), 1u);
  EXPECT_EQ(recorded_[0][0].text, "OK");
  EXPECT_EQ(recorded_[0][1].AsInt(), 7);
  EXPECT_EQ(recorded_[0][2].text, "1,2");
}

TEST_F(ScriptEngineTest, EndlessLoopIsCutOffEvenWhenItCatchesTheError) {
  const char* loops[] = {
      "while true do end",
      "while true do pcall(function() while true do end end) end",
      "local function f() return f() end f()",  // a proper tail call loops forever
  };
  for (const char* text : loops) {
    EXPECT_FALSE(engine_->RunScript(text, {})) << text;
    EXPECT_NE(engine_->last_error().find("instruction budget exceeded"), std::string::npos) << text;
    // The next run has its own budget.
    EXPECT_TRUE(engine_->RunScript("local s = 0 for i = 1, 1000 do s = s + i end Record(s)", {})) << text;
  }
  ASSERT_EQ(recorded_.size(), std::size(loops));
  EXPECT_EQ(recorded_.back()[0].AsInt(), 500500);
}

// The count hook sees only VM instructions, and Lua switches it off for message handlers
// and finalizers: each of these ran unhooked for good (or, for the pattern, minutes).
TEST_F(ScriptEngineTest, LibraryLoopsHandlersAndFinalizersEndWithinTheBudget) {
  const struct {
    const char* text;
    const char* error;  // "" when the script ends without one
  } cases[] = {
      {"setmetatable({}, {__gc = function() while true do end end}) collectgarbage()", "__gc"},
      {"local mt = {__gc = false} setmetatable({}, mt) mt.__gc = function() while true do end end", "__gc"},
      {"xpcall(error, function() while true do end end)", "instruction budget exceeded"},
      {"Record(xpcall(function() while true do end end, function() while true do end end))",
       "instruction budget exceeded"},
      {"local _ = ('a'):rep(800):find('.-.-.-b')", "instruction budget exceeded"},
      {"local _ = ('a'):rep(800):gsub('.-.-.-b', 'x')", "instruction budget exceeded"},
      {"for _ in ('a'):rep(800):gmatch('.-.-.-b') do end", "instruction budget exceeded"},
      {"local s = ('a'):rep(1e6) local _ = s:find(('a'):rep(5e5) .. 'b', 1, true)", "instruction budget exceeded"},
      {"Record(#string.rep('', 2^40), #string.rep('', 2^40, ''))", ""},
      {"table.move({}, 1, 2^40, 2)", "instruction budget exceeded"},
      {"table.insert(setmetatable({}, {__len = function() return 2^40 end}), 1, 1)", "instruction budget exceeded"},
      {"table.remove(setmetatable({}, {__len = function() return 2^40 end}), 1)", "instruction budget exceeded"},
      {"table.sort(setmetatable({}, {__len = function() return 2^31 - 2 end, __index = rawlen,"
       " __newindex = rawequal}))",
       "instruction budget exceeded"},
      {"while true do pcall(table.move, {}, 1, 2^40, 2) end", "instruction budget exceeded"},
      // String functions count the bytes they touch: each of these did some 10^9 bytes of
      // work on this budget.
      {"local s = ('x'):rep(1e5) for _ = 1, 1e4 do local _ = s:upper() end", "instruction budget exceeded"},
      {"local s = ('X'):rep(1e5) for _ = 1, 1e4 do local _ = s:lower() end", "instruction budget exceeded"},
      {"local s = ('x'):rep(1e5) for _ = 1, 1e4 do local _ = s:reverse() end", "instruction budget exceeded"},
      {"for _ = 1, 1e4 do local _ = ('x'):rep(1e5) end", "instruction budget exceeded"},
      {"for _ = 1, 1e4 do local _ = ('x'):rep(1e4, ('y'):rep(9)) end", "instruction budget exceeded"},
      {"local s = ('x'):rep(1e5) for _ = 1, 1e4 do local _ = s:sub(2) end", "instruction budget exceeded"},
      {"local s = ('x'):rep(1e5) for _ = 1, 1e4 do local _ = s:byte(1, 1e4) end", "instruction budget exceeded"},
      {"local s = ('x'):rep(1e5) for _ = 1, 1e4 do local _ = string.format('%s', s) end",
       "instruction budget exceeded"},
      {"local s = ('x'):rep(1e5) for _ = 1, 1e4 do local _ = string.format('%.1s', s) end",
       "instruction budget exceeded"},
      {"local s = ('x'):rep(1e5) for _ = 1, 1e4 do local _ = string.pack('s4', s) end", "instruction budget exceeded"},
      {"local s = ('x'):rep(1e5) for _ = 1, 1e4 do local _ = table.concat({s, s}) end",
       "instruction budget exceeded"},
      {"local t = {} for i = 1, 64 do t[i] = ('x'):rep(1e5) .. i end for _ = 1, 100 do table.sort(t) end",
       "instruction budget exceeded"},
      {"local _ = ('x'):rep(2^40, 'y')", "instruction budget exceeded"},
  };
  // A tenth of the default budget: the loops above are endless or nearly so either way.
  ScriptEngineOptions options;
  options.instruction_budget = 1'000'000;
  auto engine = MakeEngine(options);
  ASSERT_NE(engine, nullptr);
  for (const auto& c : cases) {
    recorded_.clear();
    bool ok = engine->RunScript(c.text, {});
    if (*c.error == '\0') {
      EXPECT_TRUE(ok) << c.text << ": " << engine->last_error();
    } else {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_NE(engine->last_error().find(c.error), std::string::npos) << c.text << ": " << engine->last_error();
    }
    // The engine stays usable, a collection ends, and so does closing it (at the end).
    EXPECT_TRUE(engine->RunScript("local s = 0 for i = 1, 1000 do s = s + i end collectgarbage() Record(s)", {}))
        << c.text << ": " << engine->last_error();
    ASSERT_FALSE(recorded_.empty()) << c.text;
    EXPECT_EQ(recorded_.back()[0].AsInt(), 500500) << c.text;
  }
}

// A clock that moves one millisecond at every reading.
class CreepingClock : public Clock {
 public:
  uint32_t TickCount() override { return ++ticks_; }
  int64_t NowMicros() override { return int64_t{ticks_} * 1000; }

 private:
  uint32_t ticks_ = 0;
};

// Some single instructions take time in proportion to their operands (comparing two long
// strings that are equal); the time limit ends such a run whatever the instruction count.
TEST_F(ScriptEngineTest, TimeLimitEndsARunWhoseInstructionsAreSlow) {
  CreepingClock clock;
  ScriptEngineOptions options;
  options.instruction_budget = uint64_t{1} << 60;
  options.time_limit_ms = 500;
  options.clock = &clock;
  auto engine = MakeEngine(options);
  ASSERT_NE(engine, nullptr);
  EXPECT_FALSE(engine->RunScript(
      "local a, b = string.rep('x', 1 << 16), string.rep('x', 1 << 16) while true do local _ = a == b end", {}));
  EXPECT_NE(engine->last_error().find("time limit exceeded"), std::string::npos) << engine->last_error();
  // A run reads the clock every thousand instructions: about 500 readings to the limit.
  EXPECT_GE(clock.TickCount(), 500u);
  EXPECT_LT(clock.TickCount(), 520u);
  // Library work reads the clock too, and the next run starts its own time.
  EXPECT_FALSE(engine->RunScript("table.move({}, 1, 2^40, 2)", {}));
  EXPECT_NE(engine->last_error().find("time limit exceeded"), std::string::npos) << engine->last_error();
  EXPECT_TRUE(engine->RunScript("Record(1)", {}));
}

// The deadline stops a run whatever the instruction count: the timer fires from another
// thread while the run is under way, and the run ends at the count hook's next firing.
TEST_F(ScriptEngineTest, TheDeadlineTimerStopsARunFromAnotherThread) {
  ScriptEngineOptions options;
  options.instruction_budget = uint64_t{1} << 60;
  options.time_limit_ms = 700;
  auto engine = MakeEngine(options);
  ASSERT_NE(engine, nullptr);
  std::atomic<bool> fired{false};
  std::thread firer([&] { fired = timer_.FireWhenArmed(); });
  EXPECT_FALSE(engine->RunScript("for _ = 1, 1e9 do end Record('finished')", {}));
  firer.join();
  ASSERT_TRUE(fired);
  EXPECT_NE(engine->last_error().find("time limit exceeded"), std::string::npos) << engine->last_error();
  EXPECT_TRUE(recorded_.empty());
  // Every outermost run is armed with the limit, and the next one has its own time.
  EXPECT_EQ(timer_.armed_ms().back(), 700u);
  EXPECT_TRUE(engine->RunScript("Record(1)", {})) << engine->last_error();
  EXPECT_EQ(recorded_.size(), 1u);
}

// The deadline stops a run right after the instruction that was under way when it passed,
// however long that one took: here a host function, during which another thread fires the
// timer. The timer's thread touches nothing of Lua's: the hook is set on the run's own
// thread (by its signal handler), and the loop does not go round once more.
TEST_F(ScriptEngineTest, TheDeadlineStopsARunAtItsNextInstructionArmedOnTheRunsThread) {
  ScriptEngineOptions options;
  options.instruction_budget = uint64_t{1} << 60;
  auto engine = MakeEngine(options);
  ASSERT_NE(engine, nullptr);
  const pid_t run_thread = testing::CurrentThreadId();
  const size_t first_call = HookCallCount();
  std::thread firer;
  std::atomic<bool> fired{false};
  bool hook_set_in_step = false;
  ASSERT_TRUE(engine->RegisterFunction("Step", [&](const ScriptArgs& args, ScriptResults*) {
    recorded_.push_back(args);
    if (args.at(0).AsInt() != 10) return;
    const size_t before = HookCallCount();
    firer = std::thread([&] { fired = timer_.FireWhenArmed(); });
    // The ring reaches this thread when it next comes back from the kernel.
    hook_set_in_step = testing::WaitUntil([&] { return HookSetForEveryInstructionSince(before); });
  }));
  EXPECT_FALSE(engine->RunScript("local n = 0 while true do n = n + 1 Step(n) end", {}));
  if (firer.joinable()) firer.join();
  EXPECT_TRUE(fired);
  EXPECT_TRUE(hook_set_in_step);
  EXPECT_NE(engine->last_error().find("time limit exceeded"), std::string::npos) << engine->last_error();
  ASSERT_FALSE(recorded_.empty());
  EXPECT_EQ(recorded_.back().at(0).AsInt(), 10) << "steps ran after the deadline";
  EXPECT_EQ(OtherHookSettersSince(first_call, run_thread), std::vector<pid_t>{});
  EXPECT_TRUE(engine->RunScript("Record(1)", {})) << engine->last_error();
}

// Overruns of every kind, 500 in a row on a real timer thread, each ended by its time
// limit wherever the ring finds it (comparing, hashing, concatenating, collecting, in a
// host function, inside a pcall), and the engine goes on (runs with the timer left
// unarmed: on a busy machine any run may outlast 2 ms). Only the run's thread sets hooks.
TEST_F(ScriptEngineTest, FiveHundredOverrunsInARowEachEndAtTheTimeLimit) {
  std::string unrolled = "local a, b = ('a\\0'):rep(1 << 14), ('a\\0'):rep(1 << 14) while true do ";
  for (int i = 0; i < 200; ++i) unrolled += "if a < b then end ";
  unrolled += "end";
  const std::string overruns[] = {
      "while true do end",
      "local a, b = ('a\\0'):rep(1 << 16), ('a\\0'):rep(1 << 16) while true do if a < b then end end",
      unrolled,
      "local s, t, i = ('x'):rep(1 << 16), {}, 0 while true do i = i + 1 t[s .. i] = true t[s .. i] = nil end",
      "while true do local _ = {{}, ('x'):rep(100)} end",
      "while true do Nop() end",
      "while true do pcall(function() while true do end end) end",
  };
  ScriptEngineOptions options;
  options.instruction_budget = uint64_t{1} << 60;
  options.time_limit_ms = 2;
  SwitchedThreadTimer timer;
  timer.on = false;
  options.deadline_timer = &timer;
  auto engine = MakeEngine(options);
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(engine->RegisterFunction("Nop", [](const ScriptArgs&, ScriptResults*) {}));
  timer.on = true;
  const pid_t run_thread = testing::CurrentThreadId();
  const size_t first_call = HookCallCount();
  for (int i = 0; i < 500; ++i) {
    const std::string& text = overruns[i % std::size(overruns)];
    ASSERT_FALSE(engine->RunScript(text, {})) << i << ": " << text;
    ASSERT_NE(engine->last_error().find("time limit exceeded"), std::string::npos)
        << i << ": " << text << ": " << engine->last_error();
    if (i % 50 == 49) {
      timer.on = false;
      ASSERT_TRUE(engine->RunScript("Record(1)", {})) << i << ": " << engine->last_error();
      timer.on = true;
    }
  }
  EXPECT_EQ(recorded_.size(), 10u);
  EXPECT_EQ(OtherHookSettersSince(first_call, run_thread), std::vector<pid_t>{});
}

// Compiling counts against the time limit: Lua's compiler takes time that grows faster
// than the text, so a long text is cut off while it compiles, not only once it runs. The
// text here defines a function and never calls it: its run is two instructions.
TEST_F(ScriptEngineTest, CompilingALongTextEndsAtTheTimeLimit) {
  CreepingClock clock;
  ScriptEngineOptions options;
  options.instruction_budget = uint64_t{1} << 60;
  options.time_limit_ms = 50;
  options.clock = &clock;
  auto engine = MakeEngine(options);
  ASSERT_NE(engine, nullptr);
  std::string text = "function Big()\n";
  while (text.size() < (1u << 20)) text += "x = 1\n";
  text += "end\n";
  EXPECT_FALSE(engine->LoadText(text, "big"));
  EXPECT_NE(engine->last_error().find("time limit exceeded"), std::string::npos) << engine->last_error();
  // The clock is read once per piece of the text: it stopped soon after the limit, far
  // before the end of the text.
  EXPECT_LT(clock.TickCount(), 60u);
  EXPECT_TRUE(engine->RunScript("Record(Big == nil)", {})) << engine->last_error();
  ASSERT_EQ(recorded_.size(), 1u);
  EXPECT_TRUE(recorded_[0][0].Truthy());
}

// An event text longer than the cap is refused before it is compiled; one at the cap runs.
TEST_F(ScriptEngineTest, AnEventTextLongerThanTheCapIsRefused) {
  const size_t cap = engine_->options().max_event_text_bytes;
  EXPECT_GE(cap, size_t{64} << 10);
  const std::string call = "Record(1) -- ";
  const std::string at_cap = call + std::string(cap - call.size(), 'x');
  EXPECT_TRUE(engine_->RunScript(at_cap, {})) << engine_->last_error();
  EXPECT_FALSE(engine_->RunScript(at_cap + "x", {}));
  EXPECT_EQ(engine_->last_error(), "event text too large");
  EXPECT_EQ(recorded_.size(), 1u);
  ASSERT_FALSE(log_.empty());
  EXPECT_NE(log_.back().find("event text too large"), std::string::npos) << log_.back();
}

// The engine's own timer thread: a limit of 0 ms is over at once, and the loop that no
// budget or clock reading would end stops.
TEST_F(ScriptEngineTest, TheEnginesOwnTimerEndsARunPastItsLimit) {
  ScriptEngineOptions options;
  options.instruction_budget = uint64_t{1} << 60;
  options.time_limit_ms = 0;
  auto engine = MakeEngine(options, /*own_timer=*/true);
  ASSERT_NE(engine, nullptr);
  EXPECT_FALSE(engine->RunScript("while true do end", {}));
  EXPECT_NE(engine->last_error().find("time limit exceeded"), std::string::npos) << engine->last_error();
}

// Scripts compare strings byte by byte, whatever the thread's locale: a locale's collation
// took 30 s for one comparison of two 4 MB strings (and orders "a" before "B"). Host
// functions still run in the thread's own locale, and it is the thread's again after the
// run.
TEST_F(ScriptEngineTest, ScriptsCompareStringsByteByByteWhateverTheLocale) {
  const std::string locales = dir_ + "/locales";
  std::filesystem::create_directories(locales);
  const std::string make = "localedef -i en_US -f UTF-8 '" + locales + "/en_US.UTF-8' >/dev/null 2>&1";
  (void)std::system(make.c_str());  // warnings make it answer 1; the locale is there all the same
  ASSERT_TRUE(std::filesystem::exists(locales + "/en_US.UTF-8/LC_COLLATE"))
      << "localedef could not make en_US.UTF-8 (the Debian package \"locales\" has its source)";
  locale_t user = (locale_t)0;
  {
#ifdef MIRAVO_LSAN
    // glibc keeps the folder list read from LOCPATH for good: not a leak of ours.
    __lsan::ScopedDisabler keep;
#endif
    ::setenv("LOCPATH", locales.c_str(), 1);
    user = newlocale(LC_ALL_MASK, "en_US.UTF-8", (locale_t)0);
    ::unsetenv("LOCPATH");
  }
  ASSERT_NE(user, (locale_t)0);
  locale_t before = uselocale(user);
  ASSERT_LT(strcoll("a", "B"), 0) << "the locale collates as a user's does";
  ASSERT_TRUE(engine_->RegisterFunction("HostCollates", [](const ScriptArgs&, ScriptResults* out) {
    out->push_back(ScriptValue::Bool(strcoll("a", "B") < 0));
  }));
  ASSERT_TRUE(engine_->RunScript("local t = {'b', 'B', 'a', 'A'} table.sort(t) "
                                 "Record('a' < 'B', 'B' <= 'a', table.concat(t), HostCollates(), 'a' < 'B')",
                                 {}))
      << engine_->last_error();
  ASSERT_EQ(recorded_.size(), 1u);
  const ScriptArgs& got = recorded_[0];
  ASSERT_EQ(got.size(), 5u);
  EXPECT_FALSE(got[0].Truthy());
  EXPECT_TRUE(got[1].Truthy());
  EXPECT_EQ(got[2].text, "ABab");
  EXPECT_TRUE(got[3].Truthy());   // the host's own locale
  EXPECT_FALSE(got[4].Truthy());  // and the script's again after the host function
  EXPECT_LT(strcoll("a", "B"), 0);
  EXPECT_EQ(uselocale((locale_t)0), user);
  uselocale(before);
  freelocale(user);
}

// Runs `text` (which ends in "return ...") in a stock Lua state and in the sandbox, and
// answers both results as "a|b|..." texts (tostring of each value; errors as "error: ...").
class StockLua {
 public:
  StockLua() : L_(luaL_newstate()) { luaL_openlibs(L_); }
  ~StockLua() { lua_close(L_); }
  std::string Run(const std::string& text) {
    std::string out;
    if (luaL_loadbufferx(L_, text.data(), text.size(), "=event", "t") != LUA_OK ||
        lua_pcall(L_, 0, LUA_MULTRET, 0) != LUA_OK) {
      out = std::string("error: ") + lua_tostring(L_, -1);
      lua_settop(L_, 0);
      return out;
    }
    int n = lua_gettop(L_);
    for (int i = 1; i <= n; ++i) {
      if (i > 1) out += '|';
      out += luaL_tolstring(L_, i, nullptr);
      lua_pop(L_, 1);
    }
    lua_settop(L_, 0);
    return out;
  }

 private:
  lua_State* L_;
};

// The sandbox's own pattern and table functions answer as Lua's, errors included.
TEST_F(ScriptEngineTest, CountedFunctionsAnswerAsTheStockOnes) {
  const char* cases[] = {
      "return string.find('hello world', 'o w')",
      "return string.find('hello world', 'l+')",
      "return string.find('hello', 'l', -2)",
      "return string.find('hello', '', 10)",
      "return string.find('hello', '', 6)",
      "return string.find('a.b', '.', 1, true)",
      "return string.find('a+b', '+', 1, true)",
      "return string.find('abc', 'b', -100)",
      "return ('key = value'):match('^(%w+)%s*=%s*(%w+)$')",
      "return ('  trim  '):match('^%s*(.-)%s*$')",
      "return ('[[x]]'):match('%b[]')",
      "return ('THE (quick) fox'):find('%f[%a]%a+%f[%A]')",
      "return ('hello'):match('()ll()')",
      "return ('abcabc'):match('(a)(b)(c)%1%2%3')",
      "return ('x=1, y=22'):gsub('(%w+)=(%w+)', '%2=%1')",
      "return ('abc'):gsub('', '-')",
      "return ('abc'):gsub('%w', '%0%0', 2)",
      "return ('hello world'):gsub('o', {o = '0'})",
      "return ('hello world'):gsub('%w+', function(w) return w:upper() end)",
      "return ('abc'):gsub('b', false)",
      "return ('abc'):gsub('(b)', '%2')",
      "return ('abc'):gsub('b', '%')",
      "return ('abc'):gsub('()b', '%1')",
      "return ('^^x'):gsub('^%^', '')",
      "local t = {} for k, v in ('a=1, b=2'):gmatch('(%w+)=(%w+)') do t[#t + 1] = k .. v end return table.concat(t, ';')",
      "local t = {} for w in ('one two  three'):gmatch('%a*') do t[#t + 1] = '<' .. w .. '>' end return table.concat(t)",
      "local t = {} for w in ('abcd'):gmatch('.', 3) do t[#t + 1] = w end return table.concat(t)",
      "return ('x'):find('[a')",
      "return ('x'):find('%')",
      "return ('x'):find('(()')",
      "return ('x'):find('%b')",
      "return ('x'):find('%fx')",
      "return ('x'):find('x)')",
      "return ('x'):find('%1')",
      "return ('a-b'):find('[%-]')",
      "return ('a]b'):find('[]]')",
      "return ('a^b'):find('[b^]')",
      "return ('A1_z'):gsub('[%u%d_]', '.')",
      "return ('a\\0b'):find('\\0')",
      "return ('a\\0b'):find('%z')",
      "return ('hello'):rep(3, ', ')",
      "return ('x'):rep(0), ('x'):rep(-1), (''):rep(5, ''), (''):rep(3, '-')",
      "local t = {1, 2, 3} table.insert(t, 4) table.insert(t, 1, 0) return table.concat(t, ',')",
      "local t = {1, 2, 3} return table.remove(t), table.remove(t, 1), table.concat(t, ',')",
      "local t = {} return table.remove(t), #t",
      "local t = {1, 2, 3} table.insert(t, 5, 9)",
      "local t = {1, 2, 3} return table.concat(table.move(t, 1, 3, 2), ',')",
      "local t = {1, 2, 3} return table.concat(table.move(t, 2, 3, 1), ',')",
      "return table.concat(table.move({1, 2, 3}, 1, 3, 1, {}), ',')",
      "return table.concat({1, 2, 3}, ', ', 2, 3)",
      "return table.concat({1, {}, 3})",
      "local t = {5, 2, 8, 1, 9, 3} table.sort(t) return table.concat(t, ',')",
      "local t = {'b', 'a', 'c'} table.sort(t, function(a, b) return a > b end) return table.concat(t, ',')",
      "return xpcall(function(a, b) return a + b, 'ok' end, print, 2, 3)",
      "return xpcall(function() error('boom') end, function(m) return 'handled: ' .. m end)",
      "return xpcall(function() error({}) end, function(m) return type(m) end)",
      "return pcall(xpcall)",
      "return getmetatable(setmetatable({}, {__index = {x = 1}})).__index.x",
      "return pcall(setmetatable, 1, {})",
      "return pcall(setmetatable, setmetatable({}, {__metatable = 1}), {})",
      "return pcall(collectgarbage, 'nonsense')",
      "return collectgarbage('isrunning'), collectgarbage('step')",
      "return string.format('%5.1f|%s|%q|%x', 3.14159, 'x', 'a\\nb', 255)",
      "return ('hello'):sub(2, -2), ('hello'):byte(1, 3), string.char(72, 105), ('hello'):len()",
      "return ('MiXeD'):upper(), ('MiXeD'):lower(), ('abc'):reverse()",
      "return string.unpack('<i4z', string.pack('<i4z', 100, 'zz')), string.packsize('i4i8')",
      "return pcall(string.upper)",
      "return pcall(string.format, '%d', 'x')",
      "return pcall(string.rep)",
      "return pcall(string.char, 256)",
  };
  StockLua stock;
  for (const char* text : cases) {
    std::string body = std::string(text);
    std::string wrapped = "local r = table.pack(pcall(function() " + body +
                          " end)) local out = {} for i = 2, r.n do out[#out + 1] = tostring(r[i]) end "
                          "Record(r[1] and table.concat(out, '|') or 'error: ' .. tostring(r[2]))";
    recorded_.clear();
    ASSERT_TRUE(engine_->RunScript(wrapped, {})) << text << ": " << engine_->last_error();
    ASSERT_EQ(recorded_.size(), 1u);
    std::string expected = stock.Run("local r = table.pack(pcall(function() " + body +
                                     " end)) local out = {} for i = 2, r.n do out[#out + 1] = tostring(r[i]) end "
                                     "return r[1] and table.concat(out, '|') or 'error: ' .. tostring(r[2])");
    EXPECT_EQ(recorded_[0][0].text, expected) << text;
  }
}

TEST_F(ScriptEngineTest, MemoryBombIsCutOffAndTheMemoryComesBack) {
  ScriptEngineOptions options;
  options.memory_limit = 4u << 20;
  options.instruction_budget = 1'000'000'000;  // the memory cap, not the budget, must stop it
  auto engine = MakeEngine(options);
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(engine->LoadText("function Loaded() return 42 end"));
  size_t base = engine->memory_in_use();
  const char* bombs[] = {
      "bomb = {} for i = 1, 1e9 do bomb[i] = string.rep('x', 100) .. i end",
      "local s = string.rep('x', 1 << 30)",
      "local s = 'x' while true do s = s .. s end",
  };
  for (const char* text : bombs) {
    EXPECT_FALSE(engine->RunScript(text, {})) << text;
    EXPECT_NE(engine->last_error().find("not enough memory"), std::string::npos) << engine->last_error();
    EXPECT_LE(engine->memory_in_use(), options.memory_limit);
  }
  // The first bomb kept its memory in a global: the engine started afresh with its host
  // functions and loaded scripts, so events still run and the memory came back.
  ASSERT_TRUE(engine->RunScript("Record(Loaded())", {}));
  ASSERT_EQ(recorded_.size(), 1u);
  EXPECT_EQ(recorded_[0][0].AsInt(), 42);
  EXPECT_LT(engine->memory_in_use(), base + (256u << 10));
}

TEST_F(ScriptEngineTest, ErrorsAreLoggedAndTheEngineGoesOn) {
  ASSERT_TRUE(engine_->LoadText("counter = 0 function Bump() counter = counter + 1 Record(counter) end"));
  EXPECT_FALSE(engine_->RunScript("Bump() error('boom')", {}, "onclick"));
  EXPECT_FALSE(engine_->RunScript("this is not lua", {}, "oninit"));
  EXPECT_FALSE(engine_->LoadText("function Broken(", "broken.lua"));
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_NE(log_[0].find("onclick"), std::string::npos);
  EXPECT_NE(log_[0].find("boom"), std::string::npos);
  EXPECT_NE(log_[1].find("oninit"), std::string::npos);
  EXPECT_NE(log_[2].find("broken.lua"), std::string::npos);
  ASSERT_TRUE(engine_->RunScript("Bump()", {}));
  EXPECT_TRUE(engine_->last_error().empty());
  ASSERT_EQ(recorded_.size(), 2u);
  EXPECT_EQ(recorded_[1][0].AsInt(), 2);  // state from before the errors is kept
}

TEST_F(ScriptEngineTest, PrintGoesToTheLog) {
  ASSERT_TRUE(engine_->RunScript("print('a', 1, true)", {}));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "script: a\t1\ttrue");
}

// A host function may run another script (a skin event that opens a window whose
// "oninit" runs); both share the outer run's budget.
TEST_F(ScriptEngineTest, NestedRunsWorkAndShareTheBudget) {
  ScriptEngine* engine = engine_.get();
  ASSERT_TRUE(engine->RegisterFunction("Nested", [engine](const ScriptArgs& args, ScriptResults* results) {
    results->push_back(ScriptValue::Bool(engine->RunScript(args.at(0).text, {ScriptValue::Int(7)})));
  }));
  ASSERT_TRUE(engine->RunScript("Record(Nested('Record(...)'))", {}));
  ASSERT_EQ(recorded_.size(), 2u);
  EXPECT_EQ(recorded_[0][0].AsInt(), 7);
  EXPECT_TRUE(recorded_[1][0].Truthy());
  // A nested endless loop ends the outer run as well.
  EXPECT_FALSE(engine->RunScript("Nested('while true do end') Record('after')", {}));
  EXPECT_EQ(recorded_.size(), 2u);
}

TEST_F(ScriptEngineTest, CompiledTextCacheStaysBounded) {
  ScriptEngineOptions options;
  options.chunk_cache_entries = 3;
  auto engine = MakeEngine(options);
  ASSERT_NE(engine, nullptr);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(engine->RunScript("Record(" + std::to_string(i) + ")", {}));
  }
  ASSERT_EQ(recorded_.size(), 20u);
  EXPECT_EQ(recorded_[19][0].AsInt(), 9);
}

}  // namespace
}  // namespace miravo
