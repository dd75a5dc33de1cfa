// The script engine that runs the skin's scripts: Lua 5.4 in a sandbox.
//
// The skin loads script files and texts once (they define functions and tables), then the
// windows run short event texts ("onclick", "oninit", "onmenucmd" ...) with a few
// arguments, available to the text as `...`. Scripts reach the program only through the
// host functions registered here; they see nothing else of the process:
//
//   available   the base library without dofile, loadfile and load (print goes to the
//               engine's log), string, table, math
//   absent      io, os, package/require, debug, coroutine, utf8; binary chunks
//
// Limits, so that a faulty or hostile script cannot hang or starve the client:
//   - every outermost run (a load or an event script, with whatever it calls, nested runs
//     included) may execute at most `instruction_budget` VM instructions, and library
//     functions count the work they do (pattern steps, table elements, the bytes of every
//     string function; see counted_library.h); past that it is cut off with an error that
//     a `pcall` inside the script cannot swallow for good. Message handlers run as ordinary
//     calls, counted, and finalizers ("__gc"), which Lua runs uncounted, are refused;
//   - a run may also last at most `time_limit_ms` (host functions and compiling included):
//     some single instructions take time in proportion to their operands (comparing or
//     hashing two long strings, passing many values), so counting alone does not bound the
//     time. A timer (deadline_timer.h) marks the run's time as up and rings the run's
//     thread, whose signal handler arms the count hook for the very next instruction
//     (run_alarm.h): the run ends right after the instruction that was executing. The
//     memory cap bounds what that one can take: the slowest found, comparing two strings
//     of 8 MB of zero bytes (Lua compares them piece by piece between the zeros), takes
//     about 50 ms. The clock is also read every thousand instructions or units of work.
//     Texts are compiled from pieces of 4 KB, and the clock and the timer's mark are
//     looked at before each: Lua's compiler takes time that grows faster than the text
//     (it matches a function's labels and gotos pairwise), so a long text is cut off in
//     its compiling too;
//   - an event text may be at most `max_event_text_bytes` long (the skin's are a few
//     hundred bytes); a longer one is refused before it is compiled;
//   - strings compare byte by byte (the "C" collation), whatever the user's locale: the
//     locale's collation took 30 s for one comparison of two 4 MB strings. Host functions
//     run in the thread's own locale;
//   - all memory of the Lua state together stays below `memory_limit` bytes; an
//     allocation beyond it fails and the script gets Lua's memory error. When a script
//     kept that memory (in a global), the engine starts a fresh state with the same host
//     functions and the scripts that loaded successfully, so later events still run.
// A script error of any kind is written to the log and otherwise ignored: the caller gets
// false and the engine stays usable.
//
//   ScriptEngine* engine = GetVESKEngine();
//   engine->RegisterFunction("GetCurWnd", [&](const ScriptArgs&, ScriptResults* out) {
//     out->push_back(ScriptValue::Int(current_window));
//   });
//   engine->LoadText("function Hello(w) Show(w, 1) end");
//   engine->RunScript("Hello(GetCurWnd())", {});
//
// Threading: an engine belongs to the thread that created it (the user-interface thread);
// every call comes from that thread. Host functions run on it, synchronously inside the
// script, and may run further scripts of the same engine (nested runs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <atomic>
#include <locale.h>

#include "base/clock.h"
#include "platform/script/deadline_timer.h"
#include "platform/script/run_alarm.h"

struct lua_State;
struct lua_Debug;

namespace miravo {

// A value passed between scripts and the host: nil, a boolean, an integer (window
// handles travel as integers) or a byte string.
struct ScriptValue {
  enum class Type : uint8_t { kNil, kBool, kInt, kString };
  Type type = Type::kNil;
  int64_t number = 0;  // kBool (0 or 1) and kInt
  std::string text;    // kString

  static ScriptValue Nil() { return ScriptValue(); }
  static ScriptValue Bool(bool b) { return ScriptValue{Type::kBool, b ? 1 : 0, {}}; }
  static ScriptValue Int(int64_t n) { return ScriptValue{Type::kInt, n, {}}; }
  static ScriptValue Str(std::string_view s) { return ScriptValue{Type::kString, 0, std::string(s)}; }

  // Integer view: the number of kInt and kBool, a decimal kString read as a number, else 0.
  int64_t AsInt() const;
  // Text view: kString as it is, kInt in decimal, kBool "true"/"false", nil "".
  std::string AsText() const;
  // Lua's truth: everything but nil and false.
  bool Truthy() const { return !(type == Type::kNil || (type == Type::kBool && number == 0)); }
};

using ScriptArgs = std::vector<ScriptValue>;
using ScriptResults = std::vector<ScriptValue>;
// A host function: reads its arguments, appends its results. It must not throw.
using HostFunction = std::function<void(const ScriptArgs& args, ScriptResults* results)>;
// Receives one log line (no trailing newline).
using ScriptLogSink = std::function<void(std::string_view line)>;

struct ScriptEngineOptions {
  // VM instructions one outermost run may execute (10 million: ~0.1 s; an event script of
  // the skin needs a few thousand).
  uint64_t instruction_budget = 10'000'000;
  // Bytes all of the state's memory may take (16 MiB; the shipped skin's scripts need
  // well under 1 MiB). It also bounds the time of one instruction, which grows with the
  // strings it works on (about 50 ms at 16 MiB; see above).
  size_t memory_limit = 16u << 20;
  // Milliseconds one outermost run may last, host functions included (ended by the
  // deadline timer, and checked on `clock` every thousand instructions or units of work);
  // ten times what the instruction budget takes.
  uint32_t time_limit_ms = 1000;
  // The clock of the time limit; null: the system's.
  Clock* clock = nullptr;
  // Ends a run at its deadline; null: a timer thread of the engine's own. Borrowed: it
  // outlives the engine.
  ScriptDeadlineTimer* deadline_timer = nullptr;
  // Largest script file LoadFile reads (bytes).
  size_t max_file_bytes = 1u << 20;
  // Longest event text RunScript takes (bytes; the shipped skin's longest is 242).
  size_t max_event_text_bytes = 64u << 10;
  // Compiled event texts kept for reuse (entries); the skin has a few hundred.
  size_t chunk_cache_entries = 1024;
  // Where errors and print() go; null: standard error.
  ScriptLogSink log;
};

class ScriptEngine {
 public:
  // A fresh sandboxed state; null when Lua cannot start (no memory).
  static std::unique_ptr<ScriptEngine> Create(ScriptEngineOptions options = {});
  ~ScriptEngine();
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  // Reads the script file at `path` and runs it (its global definitions stay). False when
  // the file cannot be read, is larger than max_file_bytes, does not compile or fails.
  bool LoadFile(const std::string& path);
  // Runs a script text (global definitions stay). False on a compile or run error.
  bool LoadText(std::string_view text, std::string_view chunk_name = "script");
  // Runs an event text with `args` as its `...`. False on a compile or run error (both
  // logged). Compiled texts are cached.
  bool RunScript(std::string_view text, const ScriptArgs& args, std::string_view chunk_name = "event");
  // Makes `fn` a global function of the scripts under `name` (replacing an earlier one).
  // False for an empty name.
  bool RegisterFunction(std::string_view name, HostFunction fn);

  // The last error text ("" after a run that succeeded).
  const std::string& last_error() const { return last_error_; }
  // Bytes the state holds now.
  size_t memory_in_use() const { return memory_in_use_; }
  const ScriptEngineOptions& options() const { return options_; }

 private:
  struct HostEntry;
  explicit ScriptEngine(ScriptEngineOptions options);
  bool Open();
  // Runs the function on top of the stack with `nargs` arguments above it, under the
  // budget; logs a failure.
  bool CallProtected(int nargs, std::string_view what);
  bool Fail(std::string_view what, std::string_view message);
  // After a memory error: collect, and restart the state when memory stays full.
  void RecoverMemory();
  void Log(std::string_view line);

  // Past the budget or the time limit: marks the run cut off and raises its error.
  friend void ChargeScriptWork(lua_State* L, uint64_t units);
  bool OverLimits();
  [[noreturn]] void CutOff(lua_State* L);
  // Compiles a text from pieces, looking at the time limit before each (see above); leaves
  // the function on the stack or raises the compile error or the cut-off.
  friend void CompileScriptText(lua_State* L, std::string_view text, std::string_view chunk_name);
  static const char* ReadCompilePiece(lua_State* L, void* data, size_t* size);
  // An outermost run's start and end: the deadline, the count hook and the collation.
  void BeginRun();
  void EndRun();
  // Leaves the thread's own locale to a host function for the life of the object.
  class HostLocale;

  static void* Allocate(void* ud, void* ptr, size_t old_size, size_t new_size);
  static void CountHook(lua_State* L, ::lua_Debug* ar);
  static int CallHost(lua_State* L);
  static int Print(lua_State* L);
  static int OpenSandbox(lua_State* L);

  ScriptEngineOptions options_;
  lua_State* L_ = nullptr;
  size_t memory_in_use_ = 0;
  int run_depth_ = 0;
  uint64_t instructions_ = 0;  // executed in the current outermost run (with library work)
  uint64_t unclocked_ = 0;     // work since the clock was last read
  uint32_t run_start_ms_ = 0;  // when the current outermost run began
  bool cut_off_ = false;       // the current outermost run exceeded its budget
  std::string cut_off_reason_;
  std::unique_ptr<ScriptDeadlineTimer> own_timer_;
  ScriptDeadlineTimer* timer_ = nullptr;   // own_timer_ or the one of the options
  // Set by the timer's callback on its own thread (which otherwise only rings the run's
  // thread) and by the ring's handler: the count hook and the compiler's reader look at
  // it on the engine's thread.
  std::atomic<bool> deadline_passed_{false};
  // The run of another engine on this thread that the current outermost run's alarm
  // replaced (see run_alarm.h).
  RunAlarmSaved run_alarm_saved_;
  // The locale of the scripts: the thread's own with the "C" collation; and the thread's
  // own, kept while a run lasts. (locale_t)0 between runs.
  locale_t script_locale_ = (locale_t)0;
  locale_t thread_locale_ = (locale_t)0;
  std::vector<std::unique_ptr<HostEntry>> hosts_;
  size_t cached_chunks_ = 0;
  // Texts that loaded successfully (text, chunk name), run again after a restart.
  std::vector<std::pair<std::string, std::string>> loaded_;
  std::string last_error_;
};

// The process's script engine, created on first use with the default options; the script
// host registers its functions in it at start-up. Null when it cannot be created.
// Thread: user-interface.
ScriptEngine* GetVESKEngine();

}  // namespace miravo
