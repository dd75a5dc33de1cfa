#include "platform/script/script_engine.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "gtest/gtest.h"

namespace miravo {
namespace {

class ScriptEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "miravo_script.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    engine_ = MakeEngine({});
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<ScriptEngine> MakeEngine(ScriptEngineOptions options) {
    options.log = [this](std::string_view line) { log_.emplace_back(line); };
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

  std::string dir_;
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
