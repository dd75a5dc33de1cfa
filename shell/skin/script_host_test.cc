// The skin loader's limits: include fan-out, file sizes and the total it reads. A skin
// beyond them is refused whole, before any of its scripts runs.
#include "shell/skin/script_host.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "gtest/gtest.h"
#include "platform/script/script_engine.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

class ScriptHostLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptEngineOptions options;
    options.log = [this](std::string_view line) { log_.emplace_back(line); };
    scripts_ = ScriptEngine::Create(std::move(options));
    ASSERT_NE(scripts_, nullptr);
    host_ = std::make_unique<ScriptHost>(nullptr, scripts_.get());
  }
  void TearDown() override {
    host_.reset();
  }

  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(WriteFileAtomic(dir_ + "/" + name, text));
  }
  // A file of `size` bytes without writing them (a hole): only its size matters.
  void WriteSized(const std::string& name, uint64_t size) {
    std::filesystem::resize_file(std::filesystem::path(dir_) / name, 0);
    std::filesystem::resize_file(std::filesystem::path(dir_) / name, size);
  }
  // Starts the host on lmskin.xml; true when any of its scripts ran.
  bool StartAndSeeScripts() {
    EXPECT_TRUE(host_->Start(dir_ + "/lmskin.xml", dir_));
    return scripts_->RunScript("assert(ran == nil)", {}) == false;
  }
  bool HasWindow(const char* name) {
    XmlElement* doc = host_->skin_document();
    for (XmlElement* e = doc->FirstChildElement(); e->IsValid(); e = e->NextSiblingElement()) {
      if (e->Attribute("name").ValueView() == name) return true;
    }
    return false;
  }

  TempDir temp_{"miravo_skin_host"};
  std::string dir_ = temp_.path();
  std::vector<std::string> log_;
  std::unique_ptr<ScriptEngine> scripts_;
  std::unique_ptr<ScriptHost> host_;
};

constexpr char kScriptAndWindow[] = "<script>ran = true</script><window name=\"main\"/>";

TEST_F(ScriptHostLimitsTest, SkinWithinTheLimitsLoads) {
  // Three levels that include the next twice: 1 + 2 + 4 + 8 files, a script file in each.
  Write("lmskin.xml", std::string(kScriptAndWindow) + "<include src=\"a.xml\"/><include src=\"a.xml\"/>");
  Write("a.xml", "<include src=\"b.xml\"/><include src=\"b.xml\"/><script src=\"s.lua\"/>");
  Write("b.xml", "<include src=\"c.xml\"/><include src=\"c.xml\"/><script src=\"s.lua\"/>");
  Write("c.xml", "<window name=\"leaf\"/><script src=\"s.lua\"/>");
  Write("s.lua", "count = (count or 0) + 1");
  EXPECT_TRUE(StartAndSeeScripts());
  EXPECT_TRUE(HasWindow("main"));
  EXPECT_TRUE(HasWindow("leaf"));
  EXPECT_TRUE(scripts_->RunScript("assert(count == 14)", {}));
}

// Each bomb names lmskin.xml's further contents and the files it needs; every one is refused
// whole: neither the window nor the script of lmskin.xml itself is kept.
TEST_F(ScriptHostLimitsTest, SkinBombsAreRefusedWhole) {
  const uint64_t kBig = ScriptHost::kMaxSkinFileBytes + 1;
  const uint64_t kQuarter = ScriptHost::kMaxSkinTotalBytes / 4;
  struct Bomb {
    const char* what;
    std::string more;                                  // after kScriptAndWindow
    std::vector<std::pair<std::string, std::string>> files;  // name, text
    std::vector<std::pair<std::string, uint64_t>> sized;     // name, size
  } bombs[] = {
      // 4 self-includes within the depth limit: 4^8 loads before the limit.
      {"self-including fan-out",
       "<include src=\"f.xml\"/>",
       {{"f.xml", "<include src=\"f.xml\"/><include src=\"f.xml\"/><include src=\"f.xml\"/>"
                  "<include src=\"f.xml\"/><window name=\"w\"/>"}},
       {}},
      {"one script file loaded again and again", [] {
         std::string s;
         for (int i = 0; i < ScriptHost::kMaxSkinLoads; ++i) s += "<script src=\"s.lua\"/>";
         return s;
       }(),
       {{"s.lua", "x = 1"}},
       {}},
      {"a skin file over the size limit", "<include src=\"big.xml\"/>", {}, {{"big.xml", kBig}}},
      {"a script file over the size limit", "<script src=\"big.lua\"/>", {}, {{"big.lua", kBig}}},
      {"files that are each allowed but too much together",
       "<include src=\"q.xml\"/><include src=\"q.xml\"/><include src=\"q.xml\"/><include src=\"q.xml\"/>"
       "<include src=\"q.xml\"/>",
       {},
       {{"q.xml", kQuarter - 1}}},
  };
  for (const Bomb& bomb : bombs) {
    SCOPED_TRACE(bomb.what);
    TearDown();
    SetUp();
    Write("lmskin.xml", kScriptAndWindow + bomb.more);
    for (const auto& [name, text] : bomb.files) Write(name, text);
    for (const auto& [name, size] : bomb.sized) {
      Write(name, "");
      WriteSized(name, size);
    }
    EXPECT_FALSE(StartAndSeeScripts());
    EXPECT_FALSE(HasWindow("main"));
    EXPECT_FALSE(host_->LoadSkinTree(dir_ + "/lmskin.xml"));
  }
}

}  // namespace
}  // namespace miravo
