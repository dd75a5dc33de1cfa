/*
 * Checks the include rules twice over: on the real repository, found through an environment
 * variable, and on small trees written to a temporary folder. FixtureTreeTest first writes a
 * lawful tree; each test then adds or overwrites files and scans again with Check. Many tests
 * expect exactly one violation, so they also prove that a broken include is not reported under a
 * second rule. The included files often do not exist, since only the text of the include is
 * judged. The last test pins the order of the layer numbers.
 */
#include "testing/layers/layer_rules.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo::layers {
namespace {

namespace fs = std::filesystem;

// The repository itself keeps the rules.
TEST(SourceTreeLayersTest, TheRepositoryKeepsTheLayerOrderAndHasNoFolderCycle) {
  // getenv returns null when the variable is unset; the assertion ends the test before a path is
  // built from it.
  const char* source = std::getenv("MIRAVO_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "run through ctest (MIRAVO_SOURCE_DIR names the source tree)";
  // A missing or empty folder would also yield no violations, so this keeps the test from passing
  // on the wrong path.
  ASSERT_TRUE(fs::exists(fs::path(source) / "base"));
  const std::vector<LayerViolation> violations = CheckSourceTree(source);
  EXPECT_TRUE(violations.empty()) << Describe(violations);
}

// A small tree written by each test into its own temporary folder.
class FixtureTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A lawful tree to start from: each layer includes the one below.
    Write("base/mutex.h", "#pragma once\n");
    Write("platform/net/udp.h", "#include \"base/mutex.h\"\n#include <vector>\n");
    Write("core/util/paths.h", "#include \"platform/net/udp.h\"\n");
    // Gives core/data edges to core/util and to logging/debug, all in layer 2. Later tests build
    // on these edges, so changing this line can create or remove cycles there.
    Write("core/data/cache.cc", "#include \"core/util/paths.h\"\n#include \"logging/debug/log.h\"\n");
    Write("logging/debug/log.h", "#include \"base/mutex.h\"\n");
    Write("engine/net/link.h", "#include \"core/util/paths.h\"\n");
  }

  // Writing to an existing path replaces its text, which tests use to swap a lawful include for a
  // broken one. The temporary stream closes at the end of the statement, so the text is on disk
  // before the next Check.
  void Write(const std::string& relative, const std::string& text) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // Each call scans the tree again, so it sees what was written since the last one.
  std::vector<LayerViolation> Check() { return CheckSourceTree(root_); }

  // Must stay above root_: members are initialised in declaration order, and root_ is taken from
  // temp_.
  TempDir temp_{"miravo-layers"};
  fs::path root_ = temp_.path();
};

TEST_F(FixtureTreeTest, ALawfulTreePasses) {
  // Tests may include fakes and any layer; testing/ may include anything.
  Write("platform/net/udp_test.cc", "#include \"engine/net/link.h\"\n#include \"testing/fake/f.h\"\n");
  Write("testing/fake/f.h", "#include \"engine/net/link.h\"\n");
  // The name has no test ending; only the testdata/ folder in its path exempts this file.
  Write("core/util/testdata/sample.cc", "#include \"testing/fake/f.h\"\n");
  EXPECT_TRUE(Check().empty()) << Describe(Check());
}

TEST_F(FixtureTreeTest, AnIncludeRunningBackUpTheLayersFails) {
  // The first include stays within platform and passes; the second goes from layer 1 to layer 2
  // and is the single violation.
  Write("platform/secret/store.cc", "#include \"platform/net/udp.h\"\n#include \"core/util/paths.h\"\n");
  const std::vector<LayerViolation> violations = Check();
  ASSERT_EQ(violations.size(), 1u) << Describe(violations);
  EXPECT_EQ(violations[0].file, "platform/secret/store.cc");
  EXPECT_EQ(violations[0].include, "core/util/paths.h");
  EXPECT_NE(violations[0].reason.find("platform/ is below core/"), std::string::npos);
}

TEST_F(FixtureTreeTest, BaseIncludingAnythingAboveItFails) {
  // The fixture's logging/debug already includes base, so this would also close a cycle. The count
  // stays at one because an upward include is not added to the folder graph.
  Write("base/clock.h", "#include \"logging/debug/log.h\"\n");
  ASSERT_EQ(Check().size(), 1u);
  EXPECT_EQ(Check()[0].file, "base/clock.h");
}

TEST_F(FixtureTreeTest, LoggingAndCoreShareALayerButEngineIsAbove) {
  Write("logging/debug/sink.cc", "#include \"core/util/paths.h\"\n");
  EXPECT_TRUE(Check().empty()) << Describe(Check());
  // Replaces the sideways include with one from layer 2 up to layer 3.
  Write("logging/debug/sink.cc", "#include \"engine/net/link.h\"\n");
  ASSERT_EQ(Check().size(), 1u);
  EXPECT_EQ(Check()[0].include, "engine/net/link.h");
}

// The messaging windows sit beside the shell: they may use the shell's views (and the
// program's assembly, lumobin/, opens them), while the media server below them and the
// engine may not reach up.
TEST_F(FixtureTreeTest, MessagingSharesTheShellLayerAboveTheMediaServer) {
  Write("shell/skin/view.h", "#include \"engine/net/link.h\"\n");
  Write("messaging/friends/window.h", "#include \"shell/skin/view.h\"\n");
  Write("lumobin/app.cc", "#include \"messaging/friends/window.h\"\n");
  EXPECT_TRUE(Check().empty()) << Describe(Check());
  Write("mediaserver/stream.cc", "#include \"messaging/friends/window.h\"\n");
  ASSERT_EQ(Check().size(), 1u) << Describe(Check());
  EXPECT_EQ(Check()[0].file, "mediaserver/stream.cc");
  EXPECT_EQ(Check()[0].include, "messaging/friends/window.h");
}

TEST_F(FixtureTreeTest, ProductionCodeIncludingTestingFails) {
  // testing/fake/f.h is not written here; the include's top folder alone decides.
  Write("core/util/tokens.cc", "#include \"testing/fake/f.h\"\n");
  ASSERT_EQ(Check().size(), 1u);
  EXPECT_NE(Check()[0].reason.find("only tests and tools"), std::string::npos);
}

TEST_F(FixtureTreeTest, TwoFoldersIncludingEachOtherFormACycle) {
  // No file includes itself through the others here: the cycle exists only between folders,
  // core/services to core/data by client.cc and back by cache.h. The include field then holds the
  // sorted folder names.
  Write("core/services/client.cc", "#include \"core/data/cache.h\"\n");
  Write("core/data/cache.h", "#include \"core/services/client_api.h\"\n");
  const std::vector<LayerViolation> violations = Check();
  ASSERT_EQ(violations.size(), 1u) << Describe(violations);
  EXPECT_EQ(violations[0].include, "core/data, core/services");
}

TEST_F(FixtureTreeTest, ACycleThroughThreeFoldersIsFound) {
  // No two of these folders include each other directly; the path runs engine/api, engine/net,
  // engine/channel and back to engine/api. The fixture's edge from engine/net down to core/util
  // leads nowhere back, so core/util is not listed.
  Write("engine/api/ids.h", "#include \"engine/net/link.h\"\n");
  Write("engine/net/link.cc", "#include \"engine/channel/c.h\"\n");
  Write("engine/channel/c.h", "#include \"engine/api/ids.h\"\n");
  const std::vector<LayerViolation> violations = Check();
  ASSERT_EQ(violations.size(), 1u) << Describe(violations);
  EXPECT_EQ(violations[0].include, "engine/api, engine/channel, engine/net");
}

TEST_F(FixtureTreeTest, ATestIncludingAnotherFolderMakesNoCycle) {
  // The fixture's core/data already includes core/util, so the same include in a production file
  // would close a cycle.
  Write("core/util/paths_test.cc", "#include \"core/data/cache.h\"\n");
  EXPECT_TRUE(Check().empty()) << Describe(Check());
}

TEST_F(FixtureTreeTest, TheShellNeverIncludesMessagingButTheAssemblySeesBoth) {
  Write("shell/skin/skin_view.h", "#include \"core/util/paths.h\"\n");
  Write("messaging/conference/window.h", "#include \"shell/skin/skin_view.h\"\n");
  Write("lumobin/client_app.cc",
        "#include \"messaging/conference/window.h\"\n#include \"shell/skin/skin_view.h\"\n");
  EXPECT_TRUE(Check().empty()) << Describe(Check());
  // Both folders are in layer 5 and shell/windows is on no cycle, since messaging/conference leads
  // to shell/skin. Only the one-way rule can catch this include.
  Write("shell/windows/host.cc", "#include \"messaging/conference/window.h\"\n");
  const std::vector<LayerViolation> violations = Check();
  ASSERT_EQ(violations.size(), 1u) << Describe(violations);
  EXPECT_EQ(violations[0].file, "shell/windows/host.cc");
  EXPECT_NE(violations[0].reason.find("messaging/ builds on shell/"), std::string::npos);
}

// Test helpers outside testing/ are production code to the rules: only `*_test.cc`, test
// mains and testdata/ are tests.
TEST_F(FixtureTreeTest, AHelperBesideTheTestsIsHeldToTheRules) {
  // The names hold "test" or "fake" but lack the exact endings that exempt a file. The cases cover
  // the framework in both angle brackets and quotes; the quoted one is still reported once,
  // because gmock is not a listed top folder.
  const struct {
    const char* file;
    const char* text;
    const char* reason;
  } kCases[] = {
      {"core/util/paths_fixture.h", "#include \"testing/fake/f.h\"\n", "only tests and tools"},
      {"core/util/paths_test_util.h", "#include \"testing/fake/f.h\"\n", "only tests and tools"},
      {"platform/net/fake_udp.h", "#include <gtest/gtest.h>\n", "test framework"},
      {"core/util/paths_test_env.h", "#include \"gmock/gmock.h\"\n", "test framework"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    Write(c.file, c.text);
    const std::vector<LayerViolation> violations = Check();
    ASSERT_EQ(violations.size(), 1u) << Describe(violations);
    EXPECT_EQ(violations[0].file, c.file);
    EXPECT_NE(violations[0].reason.find(c.reason), std::string::npos) << violations[0].reason;
    // Removing the file restores the lawful tree, so the next case again expects exactly one
    // violation.
    fs::remove(root_ / c.file);
  }
  // Tests and their mains may use both.
  Write("core/util/paths_test.cc", "#include <gtest/gtest.h>\n#include \"testing/fake/f.h\"\n");
  Write("core/util/paths_test_main.cc", "#include <gtest/gtest.h>\n");
  EXPECT_TRUE(Check().empty()) << Describe(Check());
}

TEST_F(FixtureTreeTest, ATargetSeeingTheWholeSourceTreeFails) {
  // The listed a.cc need not exist, as the build file is only searched as text.
  Write("core/util/CMakeLists.txt",
        "add_library(x STATIC a.cc)\ntarget_include_directories(x PUBLIC ${PROJECT_SOURCE_DIR})\n");
  ASSERT_EQ(Check().size(), 1u);
  EXPECT_EQ(Check()[0].file, "core/util/CMakeLists.txt");
}

// Mostly compares layers with each other rather than with fixed numbers, so a layer can be
// inserted without touching these lines; only base and the two negative marks are pinned.
TEST(LayerOfTest, NamesEachTopFolder) {
  EXPECT_EQ(LayerOf("base"), 0);
  EXPECT_LT(LayerOf("platform"), LayerOf("core"));
  EXPECT_EQ(LayerOf("core"), LayerOf("logging"));
  EXPECT_LT(LayerOf("mediaserver"), LayerOf("shell"));
  EXPECT_EQ(LayerOf("messaging"), LayerOf("shell"));
  EXPECT_EQ(LayerOf("messaging"), LayerOf("controls"));
  EXPECT_LT(LayerOf("controls"), LayerOf("companions"));
  EXPECT_EQ(LayerOf("lumobin"), LayerOf("companions"));
  EXPECT_LT(LayerOf("messaging"), LayerOf("lumobin"));
  EXPECT_EQ(LayerOf("testing"), -1);
  EXPECT_EQ(LayerOf("scripts"), -2);
}

}  // namespace
}  // namespace miravo::layers
