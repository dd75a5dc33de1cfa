/*
 * Tests the log against a real temporary folder, with an anonymous file standing in for stderr and
 * a fixed clock, so that both outputs can be compared exactly. The fixture owns the stderr stream
 * and closes it after each test; the log merely borrows it.
 */
#include "companions/update/update_log.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/file_ops.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

std::string ReadAll(const std::string& path) {
  std::string text;
  return ReadFileToString(path, &text) ? text : std::string();
}

class UpdateLogTest : public ::testing::Test {
 protected:
  // Reads from the start of the stream, so it returns what was said since the test began, up to
  // 4096 bytes, not just the latest line.
  std::string Said() {
    std::rewind(err_);
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), err_));
    return text;
  }
  void TearDown() override { std::fclose(err_); }

  TempDir temp_{"update_log"};
  std::string path_ = temp_.path() + "/update.log";
  std::FILE* err_ = std::tmpfile();
  // 2026-03-04 05:06:07 UTC
  FakeClock clock_{0, 1772600767LL * 1000000};
};

TEST_F(UpdateLogTest, EachReasonIsOneLineOnStderrAndAppendedStampedToTheFile) {
  // The stamp is local time, so the zone is pinned; localtime_r need not reread TZ by itself,
  // hence tzset.
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  tzset();
  UpdateLog log(path_, err_, &clock_);
  log.Write("first");
  log.Write("a reason\nover two lines");
  EXPECT_EQ(Said(), "update: first\nupdate: a reason over two lines\n");
  EXPECT_EQ(ReadAll(path_), "2026-03-04 05:06:07 first\n2026-03-04 05:06:07 a reason over two lines\n");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UpdateLogTest, ALogPastItsBoundStartsAnewAndAnUnwritableOneLeavesStderr) {
  // One byte over the bound, because a file of exactly the bound is kept.
  ASSERT_TRUE(WriteFileAtomic(path_, std::string(kMaxUpdateLogBytes + 1, 'x'), 0600));
  UpdateLog log(path_, err_, &clock_);
  log.Write("after the bound");
  const std::string logged = ReadAll(path_);
  // What is left is one line: 19 characters of stamp, a blank, 15 of reason and the line break, 36
  // bytes.
  EXPECT_LT(logged.size(), 100u);
  EXPECT_NE(logged.find(" after the bound\n"), std::string::npos) << logged;

  // Write creates the file but not its folder, so this open fails.
  UpdateLog nowhere(temp_.path() + "/missing/update.log", err_, &clock_);
  nowhere.Write("still told");
  EXPECT_EQ(Said(), "update: after the bound\nupdate: still told\n");
}

TEST_F(UpdateLogTest, TheDefaultFileLiesInThePrivateLogFolderOfTheStateFolder) {
  ASSERT_EQ(setenv("XDG_STATE_HOME", temp_.path().c_str(), 1), 0);
  EXPECT_EQ(UpdateLog::DefaultPath(), temp_.path() + "/miravo/logs/update.log");
  struct stat st {};
  ASSERT_EQ(stat((temp_.path() + "/miravo/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A relative XDG_STATE_HOME does not count, so the path must come from HOME.
  ASSERT_EQ(setenv("XDG_STATE_HOME", "relative", 1), 0);
  ASSERT_EQ(setenv("HOME", temp_.path().c_str(), 1), 0);
  EXPECT_EQ(UpdateLog::DefaultPath(), temp_.path() + "/.local/state/miravo/logs/update.log");
}

}  // namespace
}  // namespace miravo
