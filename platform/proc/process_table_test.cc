/*
 * Checks the matching rules on made-up entries, then runs Find and Close against a real child
 * process. The fixture gives the child an executable path of its own, so other shells on the
 * machine do not match. A test calls Start first, which sets pid_ and returns once the script has
 * reported in. EndedBy then reaps the child to learn which signal ended it, and TearDown kills and
 * reaps a child that is still held.
 */
#include "platform/proc/process_table.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir/temp_dir.h"

extern char** environ;

namespace miravo {
namespace {

namespace fs = std::filesystem;

TEST(ProcessMatchesTest, NeedsSameUserSameFolderAndName) {
  struct Case {
    uid_t uid;
    const char* exe;
    const char* name;
    bool match;
  } cases[] = {
      {1000, "/opt/miravo/lumobin", "lumobin", true},
      {1000, "/opt/miravo/LumoBin", "lumobin.exe", true},
      {1000, "/opt/miravo/lumobin.exe", "LUMOBIN.EXE", true},
      {1001, "/opt/miravo/lumobin", "lumobin", false},       // another user
      {1000, "/opt/other/lumobin", "lumobin", false},        // another folder
      {1000, "/opt/miravo/sub/lumobin", "lumobin", false},   // below the folder
      {1000, "/opt/miravo/lumobin2", "lumobin", false},
      {1000, "/opt/miravo/lumobin", "lumobin2.exe", false},
      {1000, "", "lumobin", false},                          // unreadable executable
      {1000, "/opt/miravo/lumobin", "", false},
  };
  for (const Case& c : cases) {
    ProcessEntry entry{1, c.uid, c.exe};
    EXPECT_EQ(ProcessMatches(entry, 1000, "/opt/miravo/", c.name), c.match) << c.exe << " " << c.name;
  }
}

// A copy of /bin/sh named "lumobin" in a folder of its own, running a script that tells
// when it is ready and then waits on its standard input.
class ProcessTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file("/bin/sh", folder_ + "/lumobin");
  }
  void TearDown() override {
    // EndedBy sets pid_ to -1 after reaping; without this check, kill(-1, SIGKILL) would go to
    // every process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_fd_ >= 0) close(stdin_fd_);
  }

  void Start(const std::string& script) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies on 0 and 1 do
    // not inherit the flag and survive the exec.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string exe = folder_ + "/lumobin";
    // For ":" this gives ":; echo ready; read x". As read is a shell builtin, the copied shell
    // itself stays the waiting process.
    std::string full = script + "; echo ready; read x";
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("-c"), full.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // With the parent's write end closed, a child that dies early makes the read below return 0
    // instead of blocking forever.
    close(out[1]);
    stdin_fd_ = in[1];
    char buf[6] = {};
    ASSERT_EQ(read(out[0], buf, 6), 6);  // "ready\n": the trap is in place
    close(out[0]);
  }

  // Reaps the child; true when it ended by `sig`.
  bool EndedBy(int sig) {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return false;
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
  }

  // Must stay declared before folder_, whose initializer reads it.
  TempDir temp_{"proc_test"};
  std::string folder_ = temp_.path();
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

TEST_F(ProcessTableTest, FindsTheClientOnlyInItsFolderAndClosesItWithTerm) {
  Start(":");
  ProcessTable table;
  EXPECT_EQ(table.Find(folder_, "lumobin.exe"), std::vector<pid_t>{pid_});
  EXPECT_EQ(table.Find(folder_ + "/", "LUMOBIN"), std::vector<pid_t>{pid_});
  EXPECT_TRUE(table.Find("/tmp", "lumobin").empty());
  EXPECT_TRUE(table.Find(folder_, "sh").empty());
  EXPECT_TRUE(table.Close(pid_, folder_, "lumobin"));
  EXPECT_TRUE(EndedBy(SIGTERM));
}

TEST_F(ProcessTableTest, KillsAClientThatIgnoresTermAfterTheGrace) {
  Start("trap '' TERM");
  // The short grace keeps the test quick; SIGKILL cannot be trapped or ignored.
  ProcessTable table(ProcessTableOptions{.grace_ms = 100, .kill_wait_ms = 5000});
  EXPECT_TRUE(table.Close(pid_, folder_, "lumobin"));
  EXPECT_TRUE(EndedBy(SIGKILL));
}

TEST_F(ProcessTableTest, LeavesAProcessThatNoLongerMatchesAlone) {
  Start(":");
  ProcessTable table;
  // Each call gets one criterion wrong, first the name and then the folder.
  EXPECT_FALSE(table.Close(pid_, folder_, "other"));
  EXPECT_FALSE(table.Close(pid_, "/tmp", "lumobin"));
  EXPECT_EQ(kill(pid_, 0), 0);  // still running
}

}  // namespace
}  // namespace miravo
