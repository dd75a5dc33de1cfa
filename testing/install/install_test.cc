// The suite installed with `cmake --install` into a temporary prefix and run from there the
// way a user of the machine runs it: as a user who does not own the prefix (the test runs
// as root and drops to "nobody"; run as anyone else it makes the prefix read-only), with
// HOME and the XDG folders in temporary folders of that user. The installed wardle plays a
// channel of the tracking-server fixture to ffmpeg frame for frame with the prefix's own
// libraries, the installed lumobin keeps its settings in the user's config folder, and
// nothing under the prefix changes. ffmpeg is required: a missing one fails the test.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/file_ops.h"
#include "testing/engine_harness/engine_harness.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

namespace fs = std::filesystem;
using testing::WaitUntil;

constexpr char kBuildDir[] = MIRAVO_BUILD_DIR;
constexpr char kCmake[] = MIRAVO_CMAKE;
constexpr char kFixture[] = MIRAVO_FAKE_TRACKING_SERVER;
constexpr uid_t kNobody = 65534;
constexpr std::chrono::milliseconds kBound{30000};  // safety net of every wait

std::string ReadText(const std::string& path) {
  std::string text;
  return ReadFileToString(path, &text) ? text : std::string();
}

// Every entry under a folder with its type, mode, size and modification time.
using Snapshot = std::map<std::string, std::tuple<mode_t, off_t, int64_t>>;
Snapshot Take(const std::string& root) {
  Snapshot out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path().string()] = {st.st_mode, S_ISDIR(st.st_mode) ? 0 : st.st_size,
                                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return out;
}

// A process started as `uid` (when this test runs as root) with exactly `env`; stopped
// (SIGTERM, then SIGKILL) if it still runs when it goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, uid_t uid,
             const std::string& output = "") {
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    const bool drop = geteuid() == 0 && uid != 0;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      if (!output.empty()) {
        const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(92);
      }
      if (drop && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(90);
      execve(args[0], args.data(), envp.data());
      _exit(91);
    }
    return true;
  }
  // Its exit code once it ended within `bound`; -1 otherwise (it keeps running).
  int Wait(std::chrono::milliseconds bound = kBound) {
    if (pid_ <= 0) return code_;
    int status = 0;
    if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, bound)) return -1;
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
  }
  bool Signal(int signal) { return pid_ > 0 && kill(pid_, signal) == 0; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (Wait(std::chrono::milliseconds(5000)) < 0) {
      kill(pid_, SIGKILL);
      (void)Wait();
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int code_ = -1;
};

class InstalledSuiteTest : public ::testing::Test {
 protected:
  // One install for the whole program: the prefix belongs to this test's user and is
  // open to others for reading only.
  static void SetUpTestSuite() {
    root_dir_ = new TempDir("miravo-install");
    root_ = new std::string(root_dir_->path());
    chmod(root_->c_str(), 0755);
    const std::string log = *root_ + "/install.log";
    const std::string command = std::string(kCmake) + " --install " + kBuildDir + " --prefix " + Prefix() +
                                " > " + log + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadText(log);
    // Read-only for everybody but root: a user who is not root cannot write into it even
    // when the test runs as that user.
    for (const auto& entry : fs::recursive_directory_iterator(Prefix())) {
      if (entry.is_directory()) chmod(entry.path().c_str(), 0555);
    }
    chmod(Prefix().c_str(), 0555);
  }
  static void TearDownTestSuite() {
    if (root_ == nullptr) return;
    delete root_dir_;  // the read-only prefix goes too
    root_dir_ = nullptr;
    delete root_;
    root_ = nullptr;
  }
  static std::string Prefix() { return *root_ + "/prefix"; }

  void SetUp() override {
    ASSERT_NE(root_, nullptr);
    // Short: the copy-data sockets under it must fit a socket address.
    static int n = 0;
    user_ = *root_ + "/u" + std::to_string(++n);
    for (const char* sub : {"", "/home", "/config", "/run", "/state", "/cache"}) {
      fs::create_directories(user_ + sub);
      chmod((user_ + sub).c_str(), 0700);
      if (geteuid() == 0) {
        ASSERT_EQ(chown((user_ + sub).c_str(), kNobody, kNobody), 0);
      }
    }
    const char* path = std::getenv("PATH");
    env_ = {"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"), "HOME=" + user_ + "/home",
            "XDG_CONFIG_HOME=" + user_ + "/config", "XDG_RUNTIME_DIR=" + user_ + "/run",
            "XDG_STATE_HOME=" + user_ + "/state", "XDG_CACHE_HOME=" + user_ + "/cache",
            "QT_QPA_PLATFORM=offscreen", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    // The sanitizers' settings of the test build reach the installed programs too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      if (value != nullptr) env_.push_back(std::string(name) + "=" + value);
    }
    before_ = Take(Prefix());
    ASSERT_FALSE(before_.empty());
  }
  void TearDown() override {
    fixtures_.clear();
    // The programs ran as another user, who must have been unable to change the prefix.
    EXPECT_EQ(Take(Prefix()), before_) << "something was written under the install prefix";
  }

  std::string Installed(const std::string& relative) const { return Prefix() + "/" + relative; }
  // Runs an installed program as the test user until it ends; its exit code.
  int Run(const std::vector<std::string>& argv) {
    Child child;
    if (!child.Start(argv, env_, kNobody)) return -1;
    return child.Wait();
  }
  // The tracking-server fixture (run as this test's user) serving `file` as a channel.
  uint16_t StartFixture(const std::string& file, const std::string& id) {
    auto child = std::make_unique<Child>();
    const std::string out = user_ + "-fixture.out";
    std::vector<std::string> env = env_;
    if (!child->Start({kFixture, "127.0.0.1", "0", "--asf", file, "vod", id}, env, 0, out)) return 0;
    fixtures_.push_back(std::move(child));
    std::smatch m;
    uint16_t port = 0;
    (void)WaitUntil([&] {
      const std::string text = ReadText(out);
      if (!std::regex_search(text, m, std::regex("listening 127\\.0\\.0\\.1:([0-9]+)"))) return false;
      port = static_cast<uint16_t>(std::stoi(m[1]));
      return true;
    }, kBound);
    return port;
  }
  // The local stream port that the running engine logged (9906, or the next free one).
  uint16_t StreamPort() {
    uint16_t port = 0;
    (void)WaitUntil([&] {
      std::error_code ec;
      for (const auto& f : fs::directory_iterator(user_ + "/state/miravo/logs", ec)) {
        std::smatch m;
        const std::string text = ReadText(f.path());
        if (std::regex_search(text, m, std::regex("Local Stream Port:([0-9]+)"))) {
          port = static_cast<uint16_t>(std::stoi(m[1]));
          return port != 0;
        }
      }
      return false;
    }, kBound);
    return port;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static uid_t Owner(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  uid_t User() const { return geteuid() == 0 ? kNobody : geteuid(); }

  static TempDir* root_dir_;
  static std::string* root_;
  std::string user_;
  std::vector<std::string> env_;
  Snapshot before_;
  std::vector<std::unique_ptr<Child>> fixtures_;
};

TempDir* InstalledSuiteTest::root_dir_ = nullptr;
std::string* InstalledSuiteTest::root_ = nullptr;

TEST_F(InstalledSuiteTest, InstalledWardlePlaysAChannelWithThePrefixsOwnLibraries) {
  std::string error;
  const std::string media = user_ + "-channel.asf";
  ASSERT_TRUE(MakeChannelAsf(media, 3, &error)) << error;
  const uint16_t tracker = StartFixture(media, "9f8e7d");
  ASSERT_NE(tracker, 0);

  Child wardle;
  ASSERT_TRUE(wardle.Start({Installed("bin/wardle"), "velto://stream/9f8e7d.wmv?tip=127.0.0.1:" + std::to_string(tracker)},
                           env_, kNobody));
  const uint16_t port = StreamPort();
  ASSERT_NE(port, 0) << "no \"Local Stream Port\" in the engine log";
  EXPECT_EQ(FrameChecksums("http://127.0.0.1:" + std::to_string(port) + "/stream/9f8e7d.wmv"), FrameChecksums(media));

  // The control and the log library came from the prefix (RPATHs relative to the program),
  // and the user's class registry, written on first start, names the installed control.
  const std::string maps = ReadText("/proc/" + std::to_string(wardle.pid()) + "/maps");
  EXPECT_NE(maps.find(Installed("lib/miravo/libtessaro.so")), std::string::npos) << maps;
  EXPECT_NE(maps.find(Installed("lib/miravo/libscrivo.so")), std::string::npos);
  EXPECT_NE(ReadText(user_ + "/config/miravo/classes.reg").find(Installed("lib/miravo/libtessaro.so")), std::string::npos);

  EXPECT_EQ(Run({Installed("bin/wardle"), "velto://cmdkill"}), 0);
  EXPECT_EQ(wardle.Wait(), 0);
}

TEST_F(InstalledSuiteTest, InstalledLumobinKeepsWhatItWritesInTheUsersConfigFolder) {
  const std::string data = user_ + "/config/miravo";
  Child lumobin;
  ASSERT_TRUE(lumobin.Start({Installed("bin/lumobin")}, env_, kNobody));
  // Started: the view manager's window is published in the user's runtime folder, and the
  // shipped settings became the user's own.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(user_ + "/run/miravo/cd-ViewMgr_0101.sock"); }, kBound))
      << "lumobin did not start (exit " << lumobin.Wait(std::chrono::milliseconds(0)) << ")";
  ASSERT_TRUE(lumobin.Signal(SIGTERM));
  EXPECT_EQ(lumobin.Wait(), 0);

  EXPECT_EQ(ReadText(data + "/local.cfg"), ReadText(Installed("share/miravo/local.cfg")));
  EXPECT_NE(ReadText(data + "/local.cfg").find("<cs "), std::string::npos);
  EXPECT_EQ(Mode(data + "/local.cfg"), 0600u);
  EXPECT_EQ(Owner(data + "/local.cfg"), User());
  EXPECT_EQ(Mode(data), 0700u);
  EXPECT_EQ(Owner(data), User());
}

TEST_F(InstalledSuiteTest, PrefixHoldsTheProgramsLibrariesSkinAndDesktopEntry) {
  for (const char* program : {"bin/lumobin", "bin/wardle", "bin/dandry", "bin/update"}) {
    EXPECT_EQ(access(Installed(program).c_str(), X_OK), 0) << program;
  }
  for (const char* file : {"lib/miravo/libtessaro.so", "lib/miravo/libscrivo.so", "lib/miravo/liborvane.so",
                           "lib/miravo/libglimsa.so", "lib/miravo/libbrovik.so", "share/miravo/bin.skn",
                           "share/miravo/local.cfg", "share/miravo/snd/user.wav", "share/miravo/snd/business.wav",
                           "share/pixmaps/lumobin.png"}) {
    EXPECT_TRUE(fs::is_regular_file(Installed(file))) << file;
  }
  const std::string entry = ReadText(Installed("share/applications/lumobin.desktop"));
  EXPECT_NE(entry.find("\nExec=" + Installed("bin/lumobin") + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=lumobin\n"), std::string::npos);
  // Nothing of the suite in the system loader's shared folder: the libraries are private,
  // and each program and library finds all it needs from where it was installed.
  EXPECT_FALSE(fs::exists(Installed("lib/libtessaro.so")));
  for (const auto& entry : fs::directory_iterator(Installed("lib/miravo"))) {
    const std::string out = user_ + "-ldd.txt";
    ASSERT_EQ(std::system(("ldd " + entry.path().string() + " > " + out + " 2>&1").c_str()), 0);
    EXPECT_EQ(ReadText(out).find("not found"), std::string::npos) << entry.path() << "\n" << ReadText(out);
  }
}

}  // namespace
}  // namespace miravo
