// lumobin as a program: started as a user would, logged in against the directory server
// fixture (another process) with auto-login, reached by the launcher's copy-data message,
// refusing a second copy and other users' messages, and leaving through its exit sequence
// (logout to the server, the streaming shell stopped). The streaming shell is a recording
// program that writes the arguments it gets, except on the real road: the built lumobin,
// dandry, wardle and libtessaro.so from the build's bin folder, a channel of the
// tracking-server fixture played by ffmpeg frame for frame like its source.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file_ops.h"
#include "platform/win/copy_data.h"
#include "testing/cab/gcab_fixture.h"
#include "testing/engine_harness/engine_harness.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/wait/wait_until.h"

extern char** environ;

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A started program; its standard output goes to a file the test reads.
struct Child {
  pid_t pid = -1;
  std::string out;
};

class LumobinProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"install", "config", "run", "cache", "state", "home"}) {
      std::filesystem::create_directories(root_ + "/" + dir);
      ::chmod((root_ + "/" + dir).c_str(), 0700);
    }
    const std::string build = std::getenv("MIRAVO_BINARY_DIR");
    std::filesystem::create_symlink(build + "/skin/bin.skn", root_ + "/install/bin.skn");
    // The streaming shell: records each start as its arguments, one per line, then "--".
    ASSERT_TRUE(WriteFileAtomic(root_ + "/install/wardle",
                                "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.log\"\n"
                                "echo -- >> \"$0.log\"\n",
                                0755));
    env_ = {"HOME=" + root_ + "/home", "XDG_CONFIG_HOME=" + root_ + "/config", "XDG_RUNTIME_DIR=" + root_ + "/run",
            "XDG_CACHE_HOME=" + root_ + "/cache", "XDG_STATE_HOME=" + root_ + "/state",
            "MIRAVO_INSTALL_DIR=" + root_ + "/install", "QT_QPA_PLATFORM=offscreen",
            "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("PATH=", 0) == 0 || entry.rfind("ASAN_OPTIONS=", 0) == 0 ||
          entry.rfind("UBSAN_OPTIONS=", 0) == 0 || entry.rfind("LSAN_OPTIONS=", 0) == 0) {
        env_.push_back(entry);
      }
    }
    server_ = Spawn({MIRAVO_FAKE_DIRECTORY_SERVER, "--anonymous-password", "2468"});
    ASSERT_TRUE(testing::WaitUntil([&] { return Output(server_).find("listening") != std::string::npos; }));
    const std::string out = Output(server_);
    port_ = out.substr(out.find(':') + 1, out.find('\n') - out.find(':') - 1);
    std::filesystem::create_directories(root_ + "/config/miravo");
    ASSERT_TRUE(WriteFileAtomic(root_ + "/config/miravo/local.cfg",
                                "<cfg><login auto_login=\"true\" login_anonymous=\"true\"/><cs ip=\"127.0.0.1\" port=\"" +
                                    port_ + "\" anonymous_pwd=\"2468\"/></cfg>",
                                0600));
  }

  void TearDown() override {
    for (Child* c : {&client_, &server_}) {
      if (c->pid > 0) {
        ::kill(c->pid, SIGKILL);
        (void)Wait(c, 10000);
      }
    }
  }

  Child Spawn(std::vector<std::string> argv, std::vector<std::string> prefix = {}) {
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    Child child;
    child.out = root_ + "/out-" + std::to_string(++spawned_) + ".txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (child.out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
  }
  std::string Output(const Child& c) {
    std::string text;
    return ReadFileToString(c.out, &text) ? text : std::string();
  }
  std::string Errors(const Child& c) {
    std::string text;
    return ReadFileToString(c.out + ".err", &text) ? text : std::string();
  }
  // Waits as Wait does; a child still running then is killed, so that no failed case
  // leaves one behind for the next.
  int WaitOrKill(Child* c, int ms) {
    const int code = Wait(c, ms);
    if (code == -1000) {
      ::kill(c->pid, SIGKILL);
      (void)Wait(c, 10000);
    }
    return code;
  }
  // The exit code, or -1000 when it did not end within `ms` of real time.
  int Wait(Child* c, int ms) {
    int status = 0;
    const bool ended = testing::WaitUntil([&] { return ::waitpid(c->pid, &status, WNOHANG) == c->pid; },
                                          std::chrono::milliseconds(ms));
    if (!ended) return -1000;
    c->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The children of `pid` named `name`, running or ended and not reaped.
  static int Children(pid_t pid, const std::string& name) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      std::string stat;
      if (!ReadFileToString(entry.path().string() + "/stat", &stat)) continue;
      const size_t open = stat.find('(');
      const size_t close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || stat.substr(open + 1, close - open - 1) != name) {
        continue;
      }
      char state = 0;
      int parent = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid) {
        ++count;
      }
    }
    return count;
  }
  std::string WardleLog() {
    std::string text;
    return ReadFileToString(root_ + "/install/wardle.log", &text) ? text : std::string();
  }
  // Starts the client and waits for the auto-login that the fixture accepted.
  void StartLoggedIn() {
    client_ = Spawn({MIRAVO_LUMOBIN});
    ASSERT_GT(client_.pid, 0);
    ASSERT_TRUE(testing::WaitUntil([&] { return Output(server_).find("result=0") != std::string::npos; },
                                   std::chrono::seconds(30)))
        << Output(server_) << Errors(client_);
  }
  // The launcher's message, as the URL launcher sends it.
  int Launch(const std::string& url, std::vector<std::string> prefix = {}, std::string folder = "") {
    if (folder.empty()) folder = root_ + "/run/miravo";
    Child sender = Spawn({MIRAVO_WIN_TEST_HELPER, "send", folder, "ViewMgr_0101", "0x41", url + " ", "0"}, prefix);
    return Wait(&sender, 20000);
  }

  TempDir temp_{"lumobin"};
  std::string root_ = temp_.path();
  std::vector<std::string> env_;
  int spawned_ = 0;
  Child server_;
  Child client_;
  std::string port_;
};

// With no display and no chosen Qt platform the client says so and ends with 1 (Qt would
// abort the process), before it takes the single-instance lock or logs in.
TEST_F(LumobinProgramTest, WithoutADisplayItEndsWithAnError) {
  std::erase_if(env_, [](const std::string& e) { return e.rfind("QT_QPA_PLATFORM=", 0) == 0; });
  client_ = Spawn({MIRAVO_LUMOBIN});
  ASSERT_GT(client_.pid, 0);
  EXPECT_EQ(Wait(&client_, 20000), 1);
  EXPECT_THAT(Output(server_), Not(HasSubstr("login type=")));
}

// Without $XDG_RUNTIME_DIR (an ssh or su session) the programs meet in a private folder of
// their own; a folder in the temporary folder that another user made first is passed over;
// with no folder to be had the client says why and ends with 1.
TEST_F(LumobinProgramTest, WithoutARuntimeFolderItMeetsInAPrivateFolderOrSaysWhyNot) {
  std::erase_if(env_, [](const std::string& e) { return e.rfind("XDG_RUNTIME_DIR=", 0) == 0; });
  const std::string squatted = root_ + "/tmp/miravo-" + std::to_string(geteuid());
  std::filesystem::create_directories(squatted);
  // Only root can give it to another user; any other user leaves it open to others, which
  // is passed over alike.
  if (geteuid() == 0) {
    ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
  } else {
    ASSERT_EQ(::chmod(squatted.c_str(), 0777), 0);
  }
  env_.push_back("TMPDIR=" + root_ + "/tmp");
  StartLoggedIn();
  if (HasFatalFailure()) return;
  ASSERT_EQ(Launch("vlx://stream/demo.asf?tip=127.0.0.1:9906&type=asf&ptl=http&typeid=3&id=c1&ptlimpl=wmp", {},
                   root_ + "/config/miravo/run"),
            0);
  EXPECT_TRUE(testing::WaitUntil([&] { return !WardleLog().empty(); }));
  ASSERT_EQ(::kill(client_.pid, SIGTERM), 0);
  EXPECT_EQ(Wait(&client_, 30000), 0);

  // Nowhere to meet: the configuration folder cannot hold one either.
  std::erase_if(env_, [](const std::string& e) { return e.rfind("XDG_CONFIG_HOME=", 0) == 0 || e.rfind("HOME=", 0) == 0; });
  ASSERT_TRUE(WriteFileAtomic(root_ + "/not-a-folder", "", 0600));
  env_.push_back("XDG_CONFIG_HOME=" + root_ + "/not-a-folder");
  env_.push_back("HOME=" + root_ + "/not-a-folder");
  client_ = Spawn({MIRAVO_LUMOBIN});
  ASSERT_GT(client_.pid, 0);
  EXPECT_EQ(Wait(&client_, 20000), 1);
  EXPECT_THAT(Errors(client_), HasSubstr("lumobin: no private folder"));
}

// Arguments are not taken: each gets the usage line, alone on stderr, and status 2.
TEST_F(LumobinProgramTest, AnyArgumentGetsTheUsageLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-platform", "offscreen"}, {"vlx://stream/demo?tip=127.0.0.1:9906"}};
  for (const auto& args : cases) {
    std::vector<std::string> argv = {MIRAVO_LUMOBIN};
    argv.insert(argv.end(), args.begin(), args.end());
    client_ = Spawn(argv);
    ASSERT_GT(client_.pid, 0);
    EXPECT_EQ(WaitOrKill(&client_, 20000), 2) << args[0];
    const std::string errors = Errors(client_);
    EXPECT_THAT(errors, ::testing::StartsWith("usage: lumobin ")) << args[0];
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  }
  EXPECT_THAT(Output(server_), Not(HasSubstr("login type=")));
}

// A skin package that cannot be used ends the start with one line naming it and why, and
// status 1: the skin that an earlier start unpacked into the runtime folder is not used
// in its place.
TEST_F(LumobinProgramTest, AnUnusableSkinPackageEndsTheStartWithOneLineNamingIt) {
  StartLoggedIn();
  if (HasFatalFailure()) return;
  ASSERT_EQ(::kill(client_.pid, SIGTERM), 0);
  ASSERT_EQ(Wait(&client_, 30000), 0);
  ASSERT_TRUE(std::filesystem::exists(root_ + "/run/miravo/quibskin/lmskin.xml"));

  const std::string package = root_ + "/install/bin.skn";
  std::string good;
  ASSERT_TRUE(ReadFileToString(package, &good));
  // A whole cabinet whose lmskin.xml is not XML.
  const std::string unparsed = root_ + "/unparsed";
  std::filesystem::create_directories(unparsed);
  ASSERT_TRUE(WriteFileAtomic(unparsed + "/lmskin.xml", "a skin, it was meant to be\n", 0644));
  cabtest::MakeCabinet(unparsed, root_ + "/unparsed.skn", {"lmskin.xml"}, /*mszip=*/true);
  std::string unparsed_package;
  ASSERT_TRUE(ReadFileToString(root_ + "/unparsed.skn", &unparsed_package));
  const struct {
    const char* name;
    std::string bytes;  // "": no package at all
    const char* why;
  } cases[] = {
      {"missing", "", "cannot be read: No such file or directory"},
      {"garbage", "<html>not found</html>", "is not a cabinet file"},
      {"cut short", good.substr(0, 40), "is damaged or holds entries that are refused"},
      {"lmskin.xml not XML", unparsed_package, "holds an lmskin.xml that does not parse"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(package);
    if (!c.bytes.empty()) {
      ASSERT_TRUE(WriteFileAtomic(package, c.bytes, 0644));
    }
    client_ = Spawn({MIRAVO_LUMOBIN});
    ASSERT_GT(client_.pid, 0);
    EXPECT_EQ(WaitOrKill(&client_, 20000), 1) << c.name;
    EXPECT_EQ(Errors(client_), "lumobin: the skin package " + package + " " + c.why + "\n") << c.name;
  }
  EXPECT_EQ(Output(server_).find("result=0"), Output(server_).rfind("result=0")) << "an old skin logged in again";
}

// SIGTERM and SIGINT end the client at every stage of its start: right after it was
// started, and with its loop running without any window (a skin that defines none), where
// no exit sequence can run.
TEST_F(LumobinProgramTest, SigtermAndSigintEndItAtEveryStageOfItsStart) {
  const std::string skin = root_ + "/windowless";
  std::filesystem::create_directories(skin);
  ASSERT_TRUE(WriteFileAtomic(skin + "/lmskin.xml", "<script>-- no window at all</script>\n", 0644));
  std::filesystem::remove(root_ + "/install/bin.skn");
  cabtest::MakeCabinet(skin, root_ + "/install/bin.skn", {"lmskin.xml"}, /*mszip=*/true);
  if (HasFatalFailure()) return;
  const std::string lock = root_ + "/run/miravo/lock-Global%5Cruvivudod";
  auto lock_held = [&] {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  };
  // The skin unpacked again marks a start that has gone past its lock.
  const std::string unpacked = root_ + "/run/miravo/quibskin/lmskin.xml";
  for (int signal_number : {SIGTERM, SIGINT}) {
    for (bool at_once : {true, false}) {
      std::filesystem::remove(unpacked);
      client_ = Spawn({MIRAVO_LUMOBIN});
      ASSERT_GT(client_.pid, 0);
      if (!at_once) {
        ASSERT_TRUE(testing::WaitUntil([&] { return lock_held() && std::filesystem::exists(unpacked); }))
            << Errors(client_);
      }
      ASSERT_EQ(::kill(client_.pid, signal_number), 0);
      EXPECT_NE(WaitOrKill(&client_, 20000), -1000) << "signal " << signal_number << (at_once ? " at once" : " windowless");
    }
  }
}

// A second SIGTERM or SIGINT while the start still runs ends the client at once, as if it
// were not caught: the first one waits for the loop, which a start that hangs never
// reaches. Here the start hangs reading a local.cfg that is a pipe nobody writes into.
TEST_F(LumobinProgramTest, ASecondSignalDuringTheStartEndsItAtOnce) {
  const std::string cfg = root_ + "/config/miravo/local.cfg";
  // Whether `signal_number` waits to be delivered to the process.
  const auto pending = [](pid_t pid, int signal_number) {
    std::string status;
    if (!ReadFileToString("/proc/" + std::to_string(pid) + "/status", &status)) return false;
    for (const char* field : {"SigPnd:", "ShdPnd:"}) {
      const size_t at = status.find(field);
      if (at != std::string::npos &&
          (std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16) >> (signal_number - 1) & 1) != 0) {
        return true;
      }
    }
    return false;
  };
  for (int signal_number : {SIGTERM, SIGINT}) {
    std::filesystem::remove(cfg);
    ASSERT_EQ(::mkfifo(cfg.c_str(), 0600), 0);
    client_ = Spawn({MIRAVO_LUMOBIN});
    ASSERT_GT(client_.pid, 0);
    // A writer can open the pipe once the start reads it; the start then waits for bytes.
    int writer = -1;
    ASSERT_TRUE(testing::WaitUntil([&] {
      writer = ::open(cfg.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer >= 0;
    }, std::chrono::seconds(30))) << Errors(client_);
    ASSERT_EQ(::kill(client_.pid, signal_number), 0);
    // Two signals of one kind sent at once would arrive as one.
    ASSERT_TRUE(testing::WaitUntil([&] { return !pending(client_.pid, signal_number); }));
    EXPECT_EQ(::waitpid(client_.pid, nullptr, WNOHANG), 0) << "the first signal ended the hanging start";
    ASSERT_EQ(::kill(client_.pid, signal_number), 0);
    EXPECT_EQ(WaitOrKill(&client_, 20000), 128 + signal_number) << "signal " << signal_number;
    ::close(writer);
  }
}

TEST_F(LumobinProgramTest, LogsInReachedByTheLauncherAndLeavesThroughTheExitSequence) {
  StartLoggedIn();
  if (HasFatalFailure()) return;
  // Auto-login: the fixture reports the anonymous login it accepted.
  EXPECT_THAT(Output(server_), HasSubstr("login type=4 net=1 result=0"));

  // A second copy brings the first one's window forward, says so and ends with -1,
  // leaving the first running.
  Child second = Spawn({MIRAVO_LUMOBIN});
  EXPECT_EQ(Wait(&second, 20000), 255);
  EXPECT_EQ(Errors(second), "lumobin: already running for this user; its window was brought forward\n");
  EXPECT_EQ(::waitpid(client_.pid, nullptr, WNOHANG), 0);

  // The launcher's URL opens the streaming shell with exactly one argument.
  ASSERT_EQ(Launch("vlx://stream/demo.asf?tip=127.0.0.1:9906&type=asf&ptl=http&typeid=3&id=c1&ptlimpl=wmp"), 0);
  ASSERT_TRUE(testing::WaitUntil([&] { return !WardleLog().empty(); }));
  EXPECT_EQ(WardleLog(), "velto://stream/demo?tip=127.0.0.1:9906\n--\n");
  // The streaming shell that ended is reaped at once, not at the next start.
  EXPECT_TRUE(testing::WaitUntil([&] { return Children(client_.pid, "wardle") == 0; })) << "a zombie child stays";

  // Texts that would put shell words or another server into the URL open nothing.
  ASSERT_EQ(Launch("vlx://stream/x;touch${IFS}p?tip=127.0.0.1"), 0);
  ASSERT_EQ(Launch("vlx://stream/demo?tip=127.0.0.1/x?y"), 0);
  // Another user cannot reach the window at all.
  EXPECT_NE(Launch("vlx://stream/other?tip=127.0.0.1:9906",
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}),
            0);

  // The exit sequence: the streaming shell told to stop, the logout sent.
  ASSERT_EQ(::kill(client_.pid, SIGTERM), 0);
  EXPECT_EQ(Wait(&client_, 30000), 0);
  ASSERT_TRUE(testing::WaitUntil([&] { return Output(server_).find("command 3\n") != std::string::npos; }));
  const std::string both = "velto://stream/demo?tip=127.0.0.1:9906\n--\nvelto:// cmd kill\n--\n";
  EXPECT_TRUE(testing::WaitUntil([&] { return WardleLog() == both; })) << WardleLog();
}

// A safety net above dandry's own bound of its wait for the client (60 s), so that the
// test never cuts short a wait that dandry would still see through.
constexpr int kDandryEndsMs = 90000;

// The real road of a channel: dandry's "vlx:" URL reaches the running lumobin (the build's
// bin folder, beside its companions), which opens "velto:" with the real wardle; wardle's
// engine fetches the channel from the tracking-server fixture and serves it on the local
// stream port; lumobin's exit stops wardle.
class LumobinRoadTest : public LumobinProgramTest {
 protected:
  void SetUp() override {
    LumobinProgramTest::SetUp();
    if (HasFatalFailure()) return;
    std::erase_if(env_, [](const std::string& e) { return e.rfind("MIRAVO_INSTALL_DIR=", 0) == 0; });
    std::string error;
    ASSERT_TRUE(MakeChannelAsf(root_ + "/channel.asf", 3, &error)) << error;
    tracker_ = Spawn({MIRAVO_FAKE_TRACKING_SERVER, "127.0.0.1", "0", "--asf", root_ + "/channel.asf", "vod", "5a6b7c"});
    ASSERT_TRUE(testing::WaitUntil([&] { return Output(tracker_).find("listening") != std::string::npos; }));
    const std::string out = Output(tracker_);
    tracker_port_ = out.substr(out.rfind(':') + 1, out.find('\n') - out.rfind(':') - 1);
  }
  void TearDown() override {
    // Whatever the outcome, no streaming shell of this test outlives it.
    if (FindCopyDataWindow("wardle_media", root_ + "/run/miravo")) {
      Child stop = Spawn({std::string(MIRAVO_RUN_DIR) + "/wardle", "velto://cmdkill"});
      (void)Wait(&stop, 20000);
      (void)testing::WaitUntil([&] { return !FindCopyDataWindow("wardle_media", root_ + "/run/miravo"); });
    }
    if (tracker_.pid > 0) {
      ::kill(tracker_.pid, SIGKILL);
      (void)Wait(&tracker_, 10000);
    }
    LumobinProgramTest::TearDown();
  }
  // The local stream port that wardle's engine logged (9906, or the next free one).
  int StreamPort() {
    int port = 0;
    (void)testing::WaitUntil([&] {
      std::error_code ec;
      for (const auto& f : std::filesystem::directory_iterator(root_ + "/state/miravo/logs", ec)) {
        std::string text;
        if (!ReadFileToString(f.path(), &text)) continue;
        const size_t at = text.find("Local Stream Port:");
        if (at != std::string::npos) port = std::atoi(text.c_str() + at + 18);
        if (port != 0) return true;
      }
      return false;
    }, std::chrono::seconds(30));
    return port;
  }

  Child tracker_;
  std::string tracker_port_;
};

TEST_F(LumobinRoadTest, DandrysUrlPlaysThroughTheRealWardleAndTheClientsExitStopsIt) {
  client_ = Spawn({std::string(MIRAVO_RUN_DIR) + "/lumobin"});
  ASSERT_GT(client_.pid, 0);
  ASSERT_TRUE(testing::WaitUntil([&] { return Output(server_).find("result=0") != std::string::npos; },
                                 std::chrono::seconds(30)))
      << Output(server_);

  // The client is busiest right after its login: dandry waits for its answer as long as
  // it takes, and ends by itself, answered or not, within its own bound (60 s).
  Child dandry = Spawn({std::string(MIRAVO_RUN_DIR) + "/dandry",
                        "vlx://stream/5a6b7c.wmv?tip=127.0.0.1:" + tracker_port_ +
                            "&type=wmv&ptl=mms&typeid=1&id=5a6b7c&ptlimpl=wmp"});
  EXPECT_EQ(WaitOrKill(&dandry, kDandryEndsMs), 0) << Errors(dandry);
  const int port = StreamPort();
  ASSERT_NE(port, 0) << "wardle's engine logged no local stream port";
  EXPECT_TRUE(FindCopyDataWindow("wardle_media", root_ + "/run/miravo"));
  EXPECT_EQ(FrameChecksums("http://127.0.0.1:" + std::to_string(port) + "/stream/5a6b7c.wmv"),
            FrameChecksums(root_ + "/channel.asf"));

  ASSERT_EQ(::kill(client_.pid, SIGTERM), 0);
  EXPECT_EQ(Wait(&client_, 30000), 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return !FindCopyDataWindow("wardle_media", root_ + "/run/miravo"); },
                                 std::chrono::seconds(30)))
      << "wardle still runs after lumobin's exit";
}

}  // namespace
}  // namespace miravo
