#include "platform/script/script_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file_ops.h"
#include "platform/script/counted_library.h"
#include "platform/script/run_alarm.h"

// Lua built as C++ (liblua5.4-c++): its errors unwind as C++ exceptions, so the host's
// frames between a script and an error run their destructors.
#include <lua.hpp>

namespace miravo {
namespace {

// The count hook fires every this many VM instructions while a run is within budget.
constexpr int kHookPeriod = 1000;
// Bytes of a text the compiler gets at a time; the time limit is looked at between two.
constexpr size_t kCompilePieceBytes = 4096;
// Registry key of the table of compiled event texts (text -> function).
const char kChunkCacheKey = 0;

}  // namespace

struct ScriptEngine::HostEntry {
  ScriptEngine* engine;
  std::string name;
  HostFunction fn;
};

int64_t ScriptValue::AsInt() const {
  switch (type) {
    case Type::kBool:
    case Type::kInt:
      return number;
    case Type::kString:
      return std::strtoll(text.c_str(), nullptr, 10);
    case Type::kNil:
      break;
  }
  return 0;
}

std::string ScriptValue::AsText() const {
  switch (type) {
    case Type::kString:
      return text;
    case Type::kInt:
      return std::to_string(number);
    case Type::kBool:
      return number != 0 ? "true" : "false";
    case Type::kNil:
      break;
  }
  return std::string();
}

ScriptEngine::ScriptEngine(ScriptEngineOptions options) : options_(std::move(options)) {
  if (options_.deadline_timer != nullptr) {
    timer_ = options_.deadline_timer;
  } else {
    own_timer_ = MakeThreadDeadlineTimer();
    timer_ = own_timer_.get();
  }
}

ScriptEngine::~ScriptEngine() {
  if (L_ != nullptr) lua_close(L_);
}

std::unique_ptr<ScriptEngine> ScriptEngine::Create(ScriptEngineOptions options) {
  std::unique_ptr<ScriptEngine> engine(new ScriptEngine(std::move(options)));
  if (!engine->Open()) return nullptr;
  return engine;
}

void* ScriptEngine::Allocate(void* ud, void* ptr, size_t old_size, size_t new_size) {
  auto* self = static_cast<ScriptEngine*>(ud);
  // For a new block Lua passes the kind of object in old_size, not a size.
  size_t old_bytes = ptr != nullptr ? old_size : 0;
  if (new_size == 0) {
    std::free(ptr);
    self->memory_in_use_ -= old_bytes;
    return nullptr;
  }
  if (new_size > old_bytes && self->memory_in_use_ - old_bytes + new_size > self->options_.memory_limit) {
    return nullptr;  // Lua raises its memory error (after an emergency collection)
  }
  void* block = std::realloc(ptr, new_size);
  if (block == nullptr) return nullptr;
  self->memory_in_use_ = self->memory_in_use_ - old_bytes + new_size;
  return block;
}

bool ScriptEngine::OverLimits() {
  if (deadline_passed_.load()) {
    cut_off_reason_ = "time limit exceeded";
    return true;
  }
  if (instructions_ > options_.instruction_budget) {
    cut_off_reason_ = "instruction budget exceeded";
    return true;
  }
  if (unclocked_ < kHookPeriod) return false;
  unclocked_ = 0;
  Clock* clock = options_.clock != nullptr ? options_.clock : SystemClock::Default();
  if (clock->TickCount() - run_start_ms_ <= options_.time_limit_ms) return false;
  cut_off_reason_ = "time limit exceeded";
  return true;
}

void ScriptEngine::CutOff(lua_State* L) {
  if (!cut_off_) {
    cut_off_ = true;
    // From now on every instruction fails, so a pcall inside the script that caught the
    // error cannot carry on. No Lua code runs inside the hook: the sandbox has no message
    // handlers (see counted_library.h). The timer is done: it sets no hook any more.
    timer_->Disarm();
    lua_sethook(L, &ScriptEngine::CountHook, LUA_MASKCOUNT, 1);
  }
  luaL_error(L, "%s", cut_off_reason_.c_str());
  std::abort();  // luaL_error does not return
}

void ScriptEngine::CountHook(lua_State* L, lua_Debug*) {
  auto* self = *static_cast<ScriptEngine**>(lua_getextraspace(L));
  if (!self->cut_off_) {
    self->instructions_ += kHookPeriod;
    self->unclocked_ += kHookPeriod;
    if (!self->OverLimits()) return;
  }
  self->CutOff(L);
}

void ChargeScriptWork(lua_State* L, uint64_t units) {
  auto* self = *static_cast<ScriptEngine**>(lua_getextraspace(L));
  if (!self->cut_off_) {
    // Saturating: a charge may be computed from sizes a script chose.
    self->instructions_ = units > UINT64_MAX - self->instructions_ ? UINT64_MAX : self->instructions_ + units;
    self->unclocked_ = units > UINT64_MAX - self->unclocked_ ? UINT64_MAX : self->unclocked_ + units;
    if (!self->OverLimits()) return;
  }
  self->CutOff(L);
}

void ScriptEngine::BeginRun() {
  instructions_ = 0;
  unclocked_ = 0;
  run_start_ms_ = (options_.clock != nullptr ? options_.clock : SystemClock::Default())->TickCount();
  cut_off_ = false;
  deadline_passed_.store(false);
  lua_sethook(L_, &ScriptEngine::CountHook, LUA_MASKCOUNT, kHookPeriod);
  // The timer's thread sets the flag and rings the run's thread, whose signal handler arms
  // the hook for the very next instruction (run_alarm.h); it touches nothing of Lua's.
  const RunAlarmTarget target = BeginRunAlarm(L_, &ScriptEngine::CountHook, &deadline_passed_, &run_alarm_saved_);
  timer_->Arm(options_.time_limit_ms, [this, target] {
    deadline_passed_.store(true);
    RingRunAlarm(target);
  });
  // The thread's own locale with the "C" collation: Lua compares strings with strcoll,
  // which follows the thread's locale.
  locale_t base = duplocale(uselocale((locale_t)0));
  script_locale_ = base != (locale_t)0 ? newlocale(LC_COLLATE_MASK, "C", base) : (locale_t)0;
  if (script_locale_ == (locale_t)0) {
    if (base != (locale_t)0) freelocale(base);
    script_locale_ = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  }
  thread_locale_ = script_locale_ != (locale_t)0 ? uselocale(script_locale_) : (locale_t)0;
}

void ScriptEngine::EndRun() {
  // No ring is sent after Disarm, and one still under way finds the run ended.
  timer_->Disarm();
  EndRunAlarm(run_alarm_saved_);
  lua_sethook(L_, nullptr, 0, 0);
  if (script_locale_ != (locale_t)0) {
    uselocale(thread_locale_);
    freelocale(script_locale_);
  }
  script_locale_ = (locale_t)0;
  thread_locale_ = (locale_t)0;
}

// Host functions run in the thread's own locale; the scripts' comes back when they return
// (also through a script error, which unwinds as an exception).
class ScriptEngine::HostLocale {
 public:
  explicit HostLocale(ScriptEngine* engine) : engine_(engine) {
    if (engine_->thread_locale_ != (locale_t)0) uselocale(engine_->thread_locale_);
  }
  ~HostLocale() {
    if (engine_->thread_locale_ != (locale_t)0) uselocale(engine_->script_locale_);
  }
  HostLocale(const HostLocale&) = delete;
  HostLocale& operator=(const HostLocale&) = delete;

 private:
  ScriptEngine* const engine_;
};

namespace {

// Pushes one host value (an argument or a result) onto the script stack.
void PushArg(lua_State* L, const ScriptValue& v) {
  switch (v.type) {
    case ScriptValue::Type::kNil:
      lua_pushnil(L);
      break;
    case ScriptValue::Type::kBool:
      lua_pushboolean(L, v.number != 0);
      break;
    case ScriptValue::Type::kInt:
      lua_pushinteger(L, static_cast<lua_Integer>(v.number));
      break;
    case ScriptValue::Type::kString:
      lua_pushlstring(L, v.text.data(), v.text.size());
      break;
  }
}

}  // namespace

int ScriptEngine::CallHost(lua_State* L) {
  auto* entry = static_cast<HostEntry*>(lua_touserdata(L, lua_upvalueindex(1)));
  int n = lua_gettop(L);
  ScriptArgs args;
  args.reserve(static_cast<size_t>(n));
  for (int i = 1; i <= n; ++i) {
    switch (lua_type(L, i)) {
      case LUA_TBOOLEAN:
        args.push_back(ScriptValue::Bool(lua_toboolean(L, i) != 0));
        break;
      case LUA_TNUMBER:
        if (lua_isinteger(L, i)) {
          args.push_back(ScriptValue::Int(lua_tointeger(L, i)));
        } else {
          double d = lua_tonumber(L, i);
          bool fits = std::isfinite(d) && d > -9.2e18 && d < 9.2e18;
          args.push_back(ScriptValue::Int(fits ? static_cast<int64_t>(d) : 0));
        }
        break;
      case LUA_TSTRING: {
        size_t len = 0;
        const char* s = lua_tolstring(L, i, &len);
        args.push_back(ScriptValue::Str(std::string_view(s, len)));
        break;
      }
      default:
        args.push_back(ScriptValue::Nil());
        break;
    }
  }
  ScriptResults results;
  {
    HostLocale locale(entry->engine);
    entry->fn(args, &results);
  }
  if (results.size() > 64 || !lua_checkstack(L, static_cast<int>(results.size()))) {
    return luaL_error(L, "host function %s: too many results", entry->name.c_str());
  }
  for (const ScriptValue& v : results) PushArg(L, v);
  return static_cast<int>(results.size());
}

int ScriptEngine::Print(lua_State* L) {
  auto* self = *static_cast<ScriptEngine**>(lua_getextraspace(L));
  int n = lua_gettop(L);
  std::string line = "script: ";
  for (int i = 1; i <= n; ++i) {
    size_t len = 0;
    const char* s = luaL_tolstring(L, i, &len);
    ChargeScriptWork(L, 1 + len / 16);
    if (i > 1) line += '\t';
    line.append(s, len);
    lua_pop(L, 1);
  }
  self->Log(line);
  return 0;
}

int ScriptEngine::OpenSandbox(lua_State* L) {
  luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
  luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
  luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
  luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
  lua_settop(L, 0);
  // Nothing that reads files or compiles text at run time.
  for (const char* name : {"dofile", "loadfile", "load"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  lua_pushcfunction(L, &ScriptEngine::Print);
  lua_setglobal(L, "print");
  OpenCountedLibrary(L);
  lua_newtable(L);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kChunkCacheKey);
  return 0;
}

bool ScriptEngine::Open() {
  L_ = lua_newstate(&ScriptEngine::Allocate, this);
  if (L_ == nullptr) return false;
  *static_cast<ScriptEngine**>(lua_getextraspace(L_)) = this;
  lua_pushcfunction(L_, &ScriptEngine::OpenSandbox);
  if (!CallProtected(0, "opening the sandbox")) {
    lua_close(L_);
    L_ = nullptr;
    return false;
  }
  return true;
}

void ScriptEngine::Log(std::string_view line) {
  if (options_.log) {
    options_.log(line);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

bool ScriptEngine::Fail(std::string_view what, std::string_view message) {
  last_error_ = std::string(message);
  std::string line = "script error in ";
  line.append(what);
  line += ": ";
  line.append(message);
  Log(line);
  return false;
}

bool ScriptEngine::CallProtected(int nargs, std::string_view what) {
  bool outermost = run_depth_ == 0;
  // A nested run (from a host function, which runs in the thread's own locale) is a
  // script again.
  locale_t host_locale = (locale_t)0;
  if (outermost) {
    BeginRun();
  } else if (script_locale_ != (locale_t)0) {
    host_locale = uselocale(script_locale_);
  }
  ++run_depth_;
  int status = lua_pcall(L_, nargs, 0, 0);
  --run_depth_;
  if (host_locale != (locale_t)0) uselocale(host_locale);
  bool swallowed_cut_off = false;
  if (outermost) {
    EndRun();
    // A run that was cut off failed, even when the script caught the error and its last
    // steps were calls the hook does not see.
    swallowed_cut_off = status == LUA_OK && cut_off_;
    cut_off_ = false;
  }
  if (status == LUA_OK && !swallowed_cut_off) {
    last_error_.clear();
    return true;
  }
  std::string message = cut_off_reason_;
  if (!swallowed_cut_off) {
    message = lua_type(L_, -1) == LUA_TSTRING ? lua_tostring(L_, -1) : "error object is not a text";
    lua_pop(L_, 1);
  }
  Fail(what, message);
  if (outermost && status == LUA_ERRMEM) {
    RecoverMemory();
    last_error_ = message;
  }
  return false;
}

void ScriptEngine::RecoverMemory() {
  lua_gc(L_, LUA_GCCOLLECT);
  if (memory_in_use_ <= options_.memory_limit / 4 * 3) return;
  // A script kept what it took (in a global): nothing could run any more. Start a fresh
  // state with the same host functions and loaded scripts.
  Log("script engine: memory still full after a collection; restarting the scripts");
  lua_close(L_);
  L_ = nullptr;
  memory_in_use_ = 0;
  cached_chunks_ = 0;
  if (!Open()) return;
  std::vector<std::unique_ptr<HostEntry>> hosts = std::move(hosts_);
  hosts_.clear();
  for (auto& entry : hosts) (void)RegisterFunction(entry->name, std::move(entry->fn));
  std::vector<std::pair<std::string, std::string>> loaded = std::move(loaded_);
  loaded_.clear();
  for (auto& [text, name] : loaded) (void)LoadText(text, name);
}

namespace {

// What the compiler's reader hands out: the rest of the text.
struct CompileSource {
  std::string_view rest;
};

}  // namespace

const char* ScriptEngine::ReadCompilePiece(lua_State* L, void* data, size_t* size) {
  auto* source = static_cast<CompileSource*>(data);
  *size = 0;
  if (source->rest.empty()) return nullptr;
  auto* self = *static_cast<ScriptEngine**>(lua_getextraspace(L));
  // The compiler's work so far may have taken the run past its time: the clock is read
  // before every piece. The error unwinds through the compiler to the run.
  self->unclocked_ = kHookPeriod;
  if (self->cut_off_ || self->OverLimits()) self->CutOff(L);
  const size_t n = std::min(kCompilePieceBytes, source->rest.size());
  const char* piece = source->rest.data();
  source->rest.remove_prefix(n);
  *size = n;
  return piece;
}

// Text chunks only: a binary chunk could break the sandbox.
void CompileScriptText(lua_State* L, std::string_view text, std::string_view chunk_name) {
  std::string name = "=";
  name.append(chunk_name);
  CompileSource source{text};
  if (lua_load(L, &ScriptEngine::ReadCompilePiece, &source, name.c_str(), "t") != LUA_OK) lua_error(L);
}

namespace {

// What a protected step does; everything that may allocate in the Lua state runs inside
// the protected call, so that a memory error never escapes to the host.
struct Step {
  enum class Kind { kLoadText, kRunEvent, kRegister } kind;
  std::string_view text;
  std::string_view chunk_name;
  const ScriptArgs* args = nullptr;
  size_t* cached_chunks = nullptr;
  size_t cache_limit = 0;
  void* host_entry = nullptr;
  int (*host_trampoline)(lua_State*) = nullptr;
};

int RunStep(lua_State* L) {
  auto* step = static_cast<Step*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  switch (step->kind) {
    case Step::Kind::kLoadText:
      CompileScriptText(L, step->text, step->chunk_name);
      lua_call(L, 0, 0);
      return 0;
    case Step::Kind::kRegister:
      return 0;  // done by the caller (see RegisterFunction)
    case Step::Kind::kRunEvent: {
      lua_rawgetp(L, LUA_REGISTRYINDEX, &kChunkCacheKey);  // 1: cache
      lua_pushlstring(L, step->text.data(), step->text.size());
      lua_rawget(L, 1);  // 2: cached function or nil
      if (!lua_isfunction(L, 2)) {
        lua_pop(L, 1);
        CompileScriptText(L, step->text, step->chunk_name);  // 2: function
        if (*step->cached_chunks >= step->cache_limit) {
          lua_newtable(L);
          lua_rawsetp(L, LUA_REGISTRYINDEX, &kChunkCacheKey);
          *step->cached_chunks = 0;
        } else {
          lua_pushlstring(L, step->text.data(), step->text.size());
          lua_pushvalue(L, 2);
          lua_rawset(L, 1);
          ++*step->cached_chunks;
        }
      }
      if (!lua_checkstack(L, static_cast<int>(step->args->size()) + 1)) luaL_error(L, "too many arguments");
      for (const ScriptValue& v : *step->args) PushArg(L, v);
      lua_call(L, static_cast<int>(step->args->size()), 0);
      return 0;
    }
  }
  return 0;
}

int RegisterStep(lua_State* L) {
  auto* step = static_cast<Step*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_pushlightuserdata(L, step->host_entry);
  lua_pushcclosure(L, step->host_trampoline, 1);
  std::string name(step->text);
  lua_setglobal(L, name.c_str());
  return 0;
}

}  // namespace

bool ScriptEngine::LoadText(std::string_view text, std::string_view chunk_name) {
  Step step{Step::Kind::kLoadText, text, chunk_name};
  lua_pushcfunction(L_, &RunStep);
  lua_pushlightuserdata(L_, &step);
  std::string what = "loading ";
  what.append(chunk_name);
  if (!CallProtected(1, what)) return false;
  loaded_.emplace_back(std::string(text), std::string(chunk_name));
  return true;
}

bool ScriptEngine::LoadFile(const std::string& path) {
  // The size first, so that a huge file is not read whole only to be refused.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > options_.max_file_bytes) {
    return Fail("loading " + path, "file too large");
  }
  std::string text;
  if (!ReadFileToString(path, &text)) return Fail("loading " + path, "cannot read the file");
  if (text.size() > options_.max_file_bytes) return Fail("loading " + path, "file too large");
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return LoadText(text, name);
}

bool ScriptEngine::RunScript(std::string_view text, const ScriptArgs& args, std::string_view chunk_name) {
  if (text.empty()) return true;
  if (text.size() > options_.max_event_text_bytes) return Fail(chunk_name, "event text too large");
  Step step{Step::Kind::kRunEvent, text, chunk_name};
  step.args = &args;
  step.cached_chunks = &cached_chunks_;
  step.cache_limit = options_.chunk_cache_entries;
  lua_pushcfunction(L_, &RunStep);
  lua_pushlightuserdata(L_, &step);
  return CallProtected(1, chunk_name);
}

bool ScriptEngine::RegisterFunction(std::string_view name, HostFunction fn) {
  if (name.empty() || !fn) return false;
  auto entry = std::make_unique<HostEntry>(HostEntry{this, std::string(name), std::move(fn)});
  Step step{Step::Kind::kRegister, name, name};
  step.host_entry = entry.get();
  step.host_trampoline = &ScriptEngine::CallHost;
  lua_pushcfunction(L_, &RegisterStep);
  lua_pushlightuserdata(L_, &step);
  if (!CallProtected(1, "registering " + std::string(name))) return false;
  hosts_.push_back(std::move(entry));
  return true;
}

ScriptEngine* GetVESKEngine() {
  // Built on first use, on the user-interface thread.
  static std::unique_ptr<ScriptEngine> engine = ScriptEngine::Create();
  return engine.get();
}

}  // namespace miravo
