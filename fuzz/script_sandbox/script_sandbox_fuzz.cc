// Fuzz target of the script sandbox. The first byte picks the mode:
//   even  the rest is a script text, loaded and run as an event in a fresh engine with a
//         small budget and memory cap: whatever it does, the run ends (a hang is a finding
//         of the fuzzer's own time-out), and a known script runs afterwards with the right
//         answer;
//   odd   the rest is a subject and a pattern (split at the first zero byte): the sandbox's
//         string.find, match, gmatch and gsub answer what Lua's stock functions answer,
//         errors included, unless the budget cut the sandbox's run off.
//
// Threading: single-threaded.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "platform/script/script_engine.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Patterns with more quantifiers than this are left out of the comparison: the stock
// matcher, which nothing limits, could take hours on them.
constexpr int kMaxComparedQuantifiers = 3;
constexpr size_t kMaxComparedSubject = 64;

std::unique_ptr<miravo::ScriptEngine> MakeEngine(miravo::ScriptResults* recorded) {
  miravo::ScriptEngineOptions options;
  options.instruction_budget = 200'000;
  options.memory_limit = 4u << 20;
  options.time_limit_ms = 2000;
  options.log = [](std::string_view) {};
  auto engine = miravo::ScriptEngine::Create(std::move(options));
  Check(engine != nullptr);
  Check(engine->RegisterFunction("Record", [recorded](const miravo::ScriptArgs& args, miravo::ScriptResults*) {
    *recorded = args;
  }));
  return engine;
}

// Each function's results as one text: tostring of every value, or the error.
constexpr char kCompare[] = R"lua(
local s, p = ...
local function all(ok, ...)
  if not ok then return 'error: ' .. tostring((...)) end
  local out = {}
  for i = 1, select('#', ...) do out[#out + 1] = tostring((select(i, ...))) end
  return table.concat(out, '|')
end
local function each(s, p)
  local out = {}
  for a, b in string.gmatch(s, p) do
    out[#out + 1] = tostring(a) .. ',' .. tostring(b)
    if #out > 64 then break end
  end
  return table.concat(out, ';')
end
return all(pcall(string.find, s, p)), all(pcall(string.find, s, p, 2, true)),
       all(pcall(string.match, s, p)), all(pcall(each, s, p)),
       all(pcall(string.gsub, s, p, '<%0>')), all(pcall(string.gsub, s, p, '%1', 3))
)lua";

void RunScript(std::string_view text) {
  miravo::ScriptResults recorded;
  auto engine = MakeEngine(&recorded);
  (void)engine->LoadText(text, "fuzz");
  (void)engine->RunScript(text, {miravo::ScriptValue::Int(1), miravo::ScriptValue::Str(text)});
  // Whatever the text did, a known script still runs in the same engine.
  recorded.clear();
  Check(engine->RunScript("local s = 0 for i = 1, 100 do s = s + i end collectgarbage() Record(s)", {}));
  Check(recorded.size() == 1 && recorded[0].AsInt() == 5050);
}

// The stock library's answer as "a|b|...", one text per result of kCompare.
std::string StockAnswer(std::string_view subject, std::string_view pattern) {
  lua_State* L = luaL_newstate();
  Check(L != nullptr);
  luaL_openlibs(L);
  std::string out;
  Check(luaL_loadbufferx(L, kCompare, sizeof(kCompare) - 1, "=event", "t") == LUA_OK);
  lua_pushlstring(L, subject.data(), subject.size());
  lua_pushlstring(L, pattern.data(), pattern.size());
  Check(lua_pcall(L, 2, LUA_MULTRET, 0) == LUA_OK);
  for (int i = 1; i <= lua_gettop(L); ++i) {
    out += lua_tostring(L, i);
    out += '\n';
  }
  lua_close(L);
  return out;
}

void ComparePatterns(std::string_view rest) {
  size_t zero = rest.find('\0');
  if (zero == std::string_view::npos) return;
  std::string_view subject = rest.substr(0, zero);
  std::string_view pattern = rest.substr(zero + 1);
  if (subject.size() > kMaxComparedSubject) return;
  int quantifiers = 0;
  for (char c : pattern) quantifiers += (c == '*' || c == '+' || c == '-' || c == '?') ? 1 : 0;
  if (quantifiers > kMaxComparedQuantifiers) return;

  miravo::ScriptResults recorded;
  auto engine = MakeEngine(&recorded);
  std::string wrapped = std::string("Record((function(...) ") + kCompare + " end)(...))";
  // The wrapper moves the text one line down; the stock run sees the same line numbers
  // through a leading newline in kCompare, so error positions agree.
  if (!engine->RunScript(wrapped, {miravo::ScriptValue::Str(subject), miravo::ScriptValue::Str(pattern)})) {
    return;  // cut off by the budget: the stock answer could take much longer
  }
  std::string ours;
  for (const miravo::ScriptValue& v : recorded) {
    ours += v.text;
    ours += '\n';
  }
  Check(ours == StockAnswer(subject, pattern));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    RunScript(rest);
  } else {
    ComparePatterns(rest);
  }
  return 0;
}
