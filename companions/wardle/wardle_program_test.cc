// wardle, dandry and the fake tracking server as real processes, the way a user's system
// runs them: wardle started with a "velto:" URL logs in to the fixture, selects its
// ffmpeg-made channel and serves it on the local stream port, where ffmpeg plays it over
// http (on demand) and mmsh (live) frame for frame like the source; later starts forward
// their URL and exit; the stop words end it; dandry reaches a receiver of its own user
// and nobody else's. ffmpeg is required: a missing one fails the test.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/win/copy_data.h"
#include "platform/win/instance_lock.h"
#include "platform/win/stream_port.h"
#include "platform/win/window_system.h"
#include "testing/engine_harness/engine_harness.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"
#include "testing/media/media_files.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/wait/wait_until.h"

extern char** environ;

namespace miravo {
namespace {

namespace fs = std::filesystem;
using testing::WaitUntil;

constexpr char kBin[] = MIRAVO_BIN_DIR;
constexpr char kFixture[] = MIRAVO_FAKE_TRACKING_SERVER;
constexpr uid_t kNobody = 65534;
constexpr std::chrono::milliseconds kBound{30000};  // safety net of every wait

// A child process; stopped (SIGTERM, then SIGKILL) if it still runs when it goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // Starts argv; with `capture`, its standard output (or the descriptor `capture_fd`) is
  // readable through ReadLine.
  bool Start(const std::vector<std::string>& argv, bool capture = false, int capture_fd = 1) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (capture) {
      if (pipe2(fds, O_CLOEXEC) != 0) return false;
      posix_spawn_file_actions_adddup2(&actions, fds[1], capture_fd);
    }
    const int r = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture) {
      close(fds[1]);
      out_ = fds[0];
    }
    if (r != 0) pid_ = -1;
    return r == 0;
  }
  // One line of its output (bounded); "" when none came.
  std::string ReadLine() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  // Its exit code once it ended within `bound`; -1 otherwise (it keeps running).
  int Wait(std::chrono::milliseconds bound = kBound) {
    if (pid_ <= 0) return code_;
    int status = 0;
    const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
    if (!ended) return -1;
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
  }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (Wait(std::chrono::milliseconds(5000)) < 0) {
        kill(pid_, SIGKILL);
        (void)Wait();
      }
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int code_ = -1;
};

class WardleProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"home", "run", "config", "state"}) fs::create_directories(dir_ + "/" + sub);
    chmod((dir_ + "/run").c_str(), 0700);
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string error;
    ASSERT_TRUE(MakeChannelAsf(dir_ + "/vod.asf", 3, &error)) << error;
    ASSERT_TRUE(MakeChannelAsf(dir_ + "/live.asf", 3, &error)) << error;
  }
  void TearDown() override {
    fixtures_.clear();
  }

  // A fixture process serving `file` as channel `id` of `kind`; answers its port.
  uint16_t StartFixture(const std::string& file, const std::string& kind, const std::string& id) {
    auto child = std::make_unique<Child>();
    if (!child->Start({kFixture, "127.0.0.1", "0", "--asf", file, kind, id}, true)) return 0;
    const std::string line = child->ReadLine();  // "listening 127.0.0.1:<port>"
    fixtures_.push_back(std::move(child));
    const size_t colon = line.rfind(':');
    if (line.rfind("listening ", 0) != 0 || colon == std::string::npos) return 0;
    return static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
  }
  static std::string Url(const std::string& id, uint16_t port) {
    return "velto://stream/" + id + ".wmv?tip=127.0.0.1:" + std::to_string(port);
  }
  std::string Wardle() const { return std::string(kBin) + "/wardle"; }
  // The local stream port the running wardle's engine logged.
  uint16_t StreamPort() {
    uint16_t port = 0;
    (void)WaitUntil([&] {
      std::error_code ec;
      for (const auto& f : fs::directory_iterator(dir_ + "/state/miravo/logs", ec)) {
        std::ifstream in(f.path());
        std::stringstream text;
        text << in.rdbuf();
        std::smatch m;
        const std::string s = text.str();
        if (std::regex_search(s, m, std::regex("Local Stream Port:([0-9]+)"))) {
          port = static_cast<uint16_t>(std::stoi(m[1]));
          return port != 0;
        }
      }
      return false;
    }, kBound);
    return port;
  }
  // framemd5 lines of `file` without its last frame, and the per-stream limits for a
  // live stream that carries exactly those.
  static std::string LiveExpectation(const std::string& file, std::string* limits) {
    const std::string want = FrameChecksums(file);
    std::map<std::string, size_t> n;
    std::istringstream in(want);
    std::string line;
    while (std::getline(in, line)) ++n[line.substr(0, line.find(','))];
    const size_t last = want.rfind('\n', want.size() - 2) + 1;
    --n[want.substr(last, want.find(',', last) - last)];
    *limits = "-frames:0 " + std::to_string(n["0"]) + " -frames:1 " + std::to_string(n["1"]);
    return want.substr(0, last);
  }

  TempDir temp_{"miravo-wardle"};
  std::string dir_ = temp_.path();
  std::vector<std::unique_ptr<Child>> fixtures_;
};

TEST_F(WardleProgramTest, PlaysChannelsFromItsUrlAndForwardedUrlsUntilAStopWord) {
  const uint16_t vod_server = StartFixture(dir_ + "/vod.asf", "vod", "1a2b3c");
  const uint16_t live_server = StartFixture(dir_ + "/live.asf", "live", "4d5e6f");
  ASSERT_NE(vod_server, 0);
  ASSERT_NE(live_server, 0);

  Child wardle;
  ASSERT_TRUE(wardle.Start({Wardle(), Url("1a2b3c", vod_server)}));
  const uint16_t port = StreamPort();
  ASSERT_NE(port, 0) << "no \"Local Stream Port\" in the engine log";
  // Published for this user's own player while the shell runs.
  EXPECT_TRUE(WaitUntil([&] { return ReadStreamPort(dir_ + "/run/miravo") == port; }, kBound));
  const std::string local = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(FrameChecksums("http://" + local + "/stream/1a2b3c.wmv"), FrameChecksums(dir_ + "/vod.asf"));

  // A second start forwards its URL (another server, a live channel) and exits.
  Child second;
  ASSERT_TRUE(second.Start({Wardle(), Url("4d5e6f", live_server)}));
  EXPECT_EQ(second.Wait(), 0);
  std::string limits;
  const std::string want = LiveExpectation(dir_ + "/live.asf", &limits);
  EXPECT_EQ(FrameChecksums("mmsh://" + local + "/4d5e6f.wmv", limits), want);
  EXPECT_TRUE(wardle.Running());

  // "velto://cmdkill" from a later start ends the running one.
  Child stop;
  ASSERT_TRUE(stop.Start({Wardle(), "velto://cmdkill"}));
  EXPECT_EQ(stop.Wait(), 0);
  EXPECT_EQ(wardle.Wait(), 0);
  EXPECT_EQ(ReadStreamPort(dir_ + "/run/miravo"), 0);
}

TEST_F(WardleProgramTest, StopWordsEndARunningShellAndAFirstStartWithOneExitsAtOnce) {
  for (const char* word : {"velto://cmdkill", "velto:// cmd kill"}) {
    Child first;
    ASSERT_TRUE(first.Start({Wardle(), word}));
    EXPECT_EQ(first.Wait(), 0) << word;
    EXPECT_FALSE(FindCopyDataWindow("wardle_media", dir_ + "/run/miravo"));

    Child running;
    ASSERT_TRUE(running.Start({Wardle()}));  // no URL: waits for forwarded ones
    ASSERT_TRUE(WaitUntil([&] { return FindCopyDataWindow("wardle_media", dir_ + "/run/miravo"); }, kBound));
    Child stop;
    ASSERT_TRUE(stop.Start({Wardle(), word}));
    EXPECT_EQ(stop.Wait(), 0) << word;
    EXPECT_EQ(running.Wait(), 0) << word;
  }
}

// A first start whose URL names no server (or no stream), or with an option, says what
// was expected in one line on stderr and exits 2; the shell then runs no more. Without a
// URL it waits.
TEST_F(WardleProgramTest, AFirstStartWithAnUnusableCommandLineSaysSoAndExits) {
  // The lines the child writes until one holds `text` (other libraries may write too);
  // that line, or "" when it ended without one.
  const auto line_with = [](Child& child, const std::string& text) {
    for (std::string line = child.ReadLine(); !line.empty(); line = child.ReadLine()) {
      if (line.find(text) != std::string::npos) return line;
    }
    return std::string();
  };
  // The form without arguments is one of them.
  const std::string usage =
      "usage: wardle [velto://stream/<name>?tip=<host>[:<port>] | velto://cmdkill | --register | --unregister]  "
      "(none: waits for URLs forwarded by later starts)";
  const auto refused = [](const std::string& url) {
    return "wardle: " + url + " names no stream or no server that resolves; expected "
           "velto://stream/<name>?tip=<host>[:<port>]";
  };
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"velto://stream/abc.wmv"}, refused("velto://stream/abc.wmv")},  // no "tip"
      {{"velto://stream/abc.wmv?tip=:7000"}, refused("velto://stream/abc.wmv?tip=:7000")},
      {{"http://example.org/x"}, refused("http://example.org/x")},
      {{"--help"}, usage},
      {{"velto://stream/abc.wmv?tip=127.0.0.1:7000", "-x"}, usage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{Wardle()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child wardle;
    ASSERT_TRUE(wardle.Start(argv, true, 2));
    EXPECT_EQ(line_with(wardle, "wardle"), c.said);
    EXPECT_EQ(wardle.Wait(), 2) << c.said;
    EXPECT_FALSE(FindCopyDataWindow("wardle_media", dir_ + "/run/miravo")) << c.said;
  }
  // Started by its bare name (as from PATH), a short word makes a command line too short
  // to select anything: told the same way, not waited on.
  {
    Child wardle;
    ASSERT_TRUE(wardle.Start({"/bin/bash", "-c", "exec -a wardle \"$0\" foo", Wardle()}, true, 2));
    EXPECT_EQ(line_with(wardle, "wardle"), refused("foo"));
    EXPECT_EQ(wardle.Wait(), 2);
  }

  // Forwarded to a running shell, the same URL is told there, and the shell goes on.
  Child running;
  ASSERT_TRUE(running.Start({Wardle()}, true, 2));
  ASSERT_TRUE(WaitUntil([&] { return FindCopyDataWindow("wardle_media", dir_ + "/run/miravo"); }, kBound));
  Child second;
  ASSERT_TRUE(second.Start({Wardle(), "velto://stream/abc.wmv?tip=:7000"}));
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_NE(line_with(running, "names no stream"), "");
  EXPECT_TRUE(running.Running());
  Child stop;
  ASSERT_TRUE(stop.Start({Wardle(), "velto://cmdkill"}));
  EXPECT_EQ(stop.Wait(), 0);
  EXPECT_EQ(running.Wait(), 0);
}

// A first wardle that is still starting, played by the test: it holds the instance lock,
// and in the caption's place sits a bare socket that takes a connection and closes it
// unanswered, so the test sees the second start's first forwarding attempt fail. What
// follows then decides the outcome: a window published late, or the lock given up.
class WardleForwardRetryTest : public WardleProgramTest {
 protected:
  std::string Folder() const { return dir_ + "/run/miravo"; }

  // Holds the lock and puts the bare socket where the window's would be.
  void PlayStartingInstance() {
    lock_ = InstanceLock::Acquire("Wardle", Folder());
    ASSERT_NE(lock_, nullptr);
    path_ = CopyDataSocketPath(Folder(), "wardle_media");
    ASSERT_FALSE(path_.empty());
    bare_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(bare_, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path_.c_str());
    ASSERT_EQ(bind(bare_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(bare_, 4), 0);
  }
  // Waits for the second start's first attempt, closes it unanswered and removes the bare
  // socket: from now on the caption names no window.
  bool RefuseFirstAttempt() {
    pollfd p{bare_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kBound.count())) != 1) return false;
    const int fd = accept4(bare_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    close(bare_);
    bare_ = -1;
    unlink(path_.c_str());
    return true;
  }
  void TearDown() override {
    if (bare_ >= 0) close(bare_);
    lock_.reset();
    WardleProgramTest::TearDown();
  }

  std::unique_ptr<InstanceLock> lock_;
  std::string path_;
  int bare_ = -1;
  WindowSystem ws_{SystemClock::Default()};
};

TEST_F(WardleForwardRetryTest, ASecondStartKeepsForwardingUntilTheStartingFirstPublishesItsWindow) {
  ASSERT_NO_FATAL_FAILURE(PlayStartingInstance());
  const std::string url = "velto://stream/5eed.wmv?tip=127.0.0.1:9";
  Child second;
  ASSERT_TRUE(second.Start({Wardle(), url}));
  ASSERT_TRUE(RefuseFirstAttempt()) << "the second start never tried to forward";

  // The first instance's window comes up (within the 2 s the second one keeps trying).
  std::vector<std::string> got;
  std::vector<uint32_t> tags;
  const Hwnd hwnd = ws_.CreateWindow("wardle", [&](Hwnd, uint32_t msg, WParam, LParam lp) -> LResult {
    if (msg == kWmCopyData) {
      const auto* copy = reinterpret_cast<const CopyDataStruct*>(lp);
      got.emplace_back(static_cast<const char*>(copy->data), copy->size);
      tags.push_back(copy->tag);
    }
    return 1;
  });
  auto receiver = CopyDataReceiver::Create(&ws_, hwnd, "wardle_media", Folder());
  ASSERT_NE(receiver, nullptr);
  EXPECT_TRUE(ws_.WaitServingSends([&] { return !got.empty() || !second.Running(); }, 30000));
  EXPECT_EQ(second.Wait(), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(" " + url), std::string::npos) << got[0];
  EXPECT_EQ(got[0].back(), '\0');
  EXPECT_EQ(tags, (std::vector<uint32_t>{0x5744524C}));
  receiver.reset();
  (void)ws_.DestroyWindow(hwnd);
}

TEST_F(WardleForwardRetryTest, ASecondStartBecomesTheFirstWhenTheStartingOneGoesAwayAndKeepsItsUrl) {
  auto server = FakeTrackingServer::Start("127.0.0.1");
  ASSERT_NE(server, nullptr);
  ASSERT_NO_FATAL_FAILURE(PlayStartingInstance());
  Child second;
  ASSERT_TRUE(second.Start({Wardle(), Url("5eed", server->port())}));
  ASSERT_TRUE(RefuseFirstAttempt()) << "the second start never tried to forward";
  lock_.reset();  // the starting instance ends without ever publishing its window

  // The second start takes over: its engine asks the server for the channel of its URL.
  ASSERT_TRUE(server->WaitUntil([&] { return server->Count(tracker_cmd::kReadInfo) >= 1; }, kBound));
  const std::vector<TrackerSeen> asked = server->Received(tracker_cmd::kReadInfo);
  TrackerReader r(asked[0].bytes.data() + kTrackerHeaderSize, asked[0].bytes.size() - kTrackerHeaderSize);
  EXPECT_EQ(r.Id(), TrackerIdFromHex("5eed"));
  ASSERT_TRUE(WaitUntil([&] { return FindCopyDataWindow("wardle_media", Folder()); }, kBound));
  EXPECT_TRUE(second.Running());

  Child stop;
  ASSERT_TRUE(stop.Start({Wardle(), "velto://cmdkill"}));
  EXPECT_EQ(stop.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
}

// The main client's view manager window for dandry: a window on this thread published as
// "ViewMgr_0101" that records what it gets, while dandry runs (as `uid`, 0: ours).
class DandryTest : public WardleProgramTest {
 protected:
  // Its exit code; what it wrote on stderr goes to `err` when given.
  int RunDandry(const std::vector<std::string>& args, uid_t uid = 0, std::string* err = nullptr) {
    const std::string program = std::string(kBin) + "/dandry";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(90);
      dup2(fds[1], 2);
      execv(program.c_str(), argv.data());
      _exit(91);
    }
    close(fds[1]);
    // A waiter wakes this thread, which serves the receiver's hand-over meanwhile.
    std::atomic<bool> done{false};
    int status = 0;
    std::thread waiter([&] {
      waitpid(pid, &status, 0);
      done = true;
      ws_.WakeAll();
    });
    if (!ws_.WaitServingSends([&] { return done.load(); }, 30000)) kill(pid, SIGKILL);
    waiter.join();
    std::string text;
    char buf[512];
    ssize_t n = 0;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (err != nullptr) *err = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  WindowSystem ws_{SystemClock::Default()};
};

TEST_F(DandryTest, DandryReachesAReceiverOfItsUserOnlyAndSaysWhenNoneTookTheUrl) {
  std::vector<std::string> got;
  std::vector<uint32_t> tags;
  const Hwnd hwnd = ws_.CreateWindow("view", [&](Hwnd, uint32_t msg, WParam, LParam lp) -> LResult {
    if (msg == kWmCopyData) {
      const auto* copy = reinterpret_cast<const CopyDataStruct*>(lp);
      got.emplace_back(static_cast<const char*>(copy->data), copy->size);
      tags.push_back(copy->tag);
    }
    return 1;
  });
  auto receiver = CopyDataReceiver::Create(&ws_, hwnd, "ViewMgr_0101", dir_ + "/run/miravo");
  ASSERT_NE(receiver, nullptr);

  const std::string url = "vlx://stream/abc?tip=127.0.0.1:9906&type=wmv&ptl=http&typeid=1&id=7&ptlimpl=wm";
  std::string err;
  EXPECT_EQ(RunDandry({url}, 0, &err), 0);
  EXPECT_EQ(err, "");
  // The command line's leading blanks go, the arguments are joined by one blank.
  EXPECT_EQ(RunDandry({"", "  vlx://stream/a?tip=h&ptlimpl=x", "y "}), 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], url + std::string(1, '\0'));
  EXPECT_EQ(got[1], std::string("vlx://stream/a?tip=h&ptlimpl=x y ") + '\0');
  EXPECT_EQ(tags, (std::vector<uint32_t>{0x41, 0x41}));

  // The same program run by another user reaches nothing of ours: for it no client took
  // the URL.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run dandry as another user";
  EXPECT_EQ(RunDandry({url}, kNobody, &err), 1);
  EXPECT_EQ(err, "dandry: no lumobin of this user took " + url + " (is it running?)\n");
  EXPECT_EQ(got.size(), 2u);
  receiver.reset();
  (void)ws_.DestroyWindow(hwnd);
}

// With no main client running the URL goes nowhere: dandry says so and it is no success.
TEST_F(DandryTest, DandryWithNoMainClientSaysTheUrlWentNowhere) {
  const std::string url = "vlx://stream/abc?tip=127.0.0.1:9906&id=7";
  std::string err;
  EXPECT_EQ(RunDandry({url}, 0, &err), 1);
  EXPECT_EQ(err, "dandry: no lumobin of this user took " + url + " (is it running?)\n");
}

// What the main client would refuse is not sent: one line on stderr says what was
// expected, and the launcher exits 2, with the main client running or not.
TEST_F(DandryTest, DandrySaysWhatItExpectedAndSendsNothingForABadCommandLine) {
  std::vector<std::string> got;
  const Hwnd hwnd = ws_.CreateWindow("view", [&](Hwnd, uint32_t msg, WParam, LParam lp) -> LResult {
    if (msg == kWmCopyData) {
      const auto* copy = reinterpret_cast<const CopyDataStruct*>(lp);
      got.emplace_back(static_cast<const char*>(copy->data), copy->size);
    }
    return 1;
  });
  auto receiver = CopyDataReceiver::Create(&ws_, hwnd, "ViewMgr_0101", dir_ + "/run/miravo");
  ASSERT_NE(receiver, nullptr);
  const std::string expected = "vlx://stream/<name>?tip=<host>[:<port>]";
  const struct {
    std::vector<std::string> args;
    std::string said;  // the line begins with this
  } cases[] = {
      {{}, "dandry: no stream URL; expected " + expected},
      {{"   "}, "dandry: no stream URL; expected " + expected},
      {{"--help"}, "usage: dandry " + expected},
      {{"-h", "vlx://stream/abc?tip=h"}, "usage: dandry " + expected},
      {{"http://h/abc?tip=h"}, "dandry: the text is not a vlx:// URL; expected " + expected},
      {{"vlx://?tip=h"}, "dandry: the URL names no stream; expected " + expected},
      {{"vlx://stream/abc"}, "dandry: the URL's \"tip\" is not a server host[:port]; expected " + expected},
      {{"vlx://stream/abc?tip=h&ptl=pipe"}, "dandry: the URL's \"ptl\" is none of http, mms, mmsh, mmst, rtsp;"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(RunDandry(c.args, 0, &err), 2) << c.said;
    EXPECT_EQ(err.rfind(c.said, 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line
  }
  EXPECT_TRUE(got.empty());
  receiver.reset();
  (void)ws_.DestroyWindow(hwnd);
  std::string err;
  EXPECT_EQ(RunDandry({}, 0, &err), 2);
  EXPECT_EQ(err.rfind("dandry: no stream URL", 0), 0u) << err;
}

}  // namespace
}  // namespace miravo
