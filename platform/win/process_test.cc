// Tests of the parts of the window layer that reach other processes: copy-data between
// windows found by caption, single-instance locks, starting programs and opening URLs.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/win/copy_data.h"
#include "platform/win/instance_lock.h"
#include "platform/win/shell_open.h"
#include "platform/win/user_folder.h"
#include "platform/win/window_system.h"
#include "testing/fake_spawner/recording_spawner.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

namespace fs = std::filesystem;

constexpr char kHelper[] = MIRAVO_WIN_TEST_HELPER;
constexpr uid_t kNobody = 65534;
constexpr uint32_t kBoundMs = 10000;  // generous bound of every wait for another process

class ProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_ + "/miravo";
  }

  // A window on this thread that records the copy-data it gets and answers `answer`.
  Hwnd CopyDataWindow(LResult answer) {
    return ws_.CreateWindow("w", [this, answer](Hwnd, uint32_t msg, WParam wp, LParam lp) -> LResult {
      if (msg != kWmCopyData) return 0;
      const auto* copy = reinterpret_cast<const CopyDataStruct*>(lp);
      got_tag_ = copy->tag;
      got_text_.assign(static_cast<const char*>(copy->data), copy->size);
      got_sender_ = static_cast<Hwnd>(wp);
      got_on_thread_ = std::this_thread::get_id();
      ++got_count_;
      return answer;
    });
  }

  // Waits for `pid` to end while this thread serves sends (the receiver's hand-over to a
  // window of this thread); answers its exit code, or -1.
  int WaitServing(pid_t pid) {
    std::atomic<bool> done{false};
    int status = 0;
    std::thread waiter([&] {
      waitpid(pid, &status, 0);
      done = true;
      ws_.WakeAll();
    });
    if (!ws_.WaitServingSends([&] { return done.load(); }, kBoundMs)) kill(pid, SIGKILL);
    waiter.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int RunHelperServing(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kHelper};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = 0;
    if (!spawner_.Spawn(argv, &pid)) return -1;
    return WaitServing(pid);
  }

  FakeClock clock_;
  WindowSystem ws_{&clock_};
  PosixSpawner spawner_;
  TempDir temp_dir_{"miravo-wintest"};
  std::string temp_ = temp_dir_.path();
  std::string folder_;
  uint32_t got_tag_ = 0;
  std::string got_text_;
  Hwnd got_sender_ = 99;
  std::thread::id got_on_thread_;
  int got_count_ = 0;
};

TEST_F(ProcessTest, CopyDataFromAnotherProcessReachesTheWindowOnItsThreadAndIsAnswered) {
  const Hwnd h = CopyDataWindow(0x1234);
  auto receiver = CopyDataReceiver::Create(&ws_, h, "ViewMgr_0101", folder_);
  ASSERT_NE(receiver, nullptr);
  struct stat st;
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(FindCopyDataWindow("ViewMgr_0101", folder_));
  EXPECT_FALSE(FindCopyDataWindow("wardle_media", folder_));

  const std::string url = "vlx://stream/abc?tip=10.0.0.1:9906&type=wmv";
  EXPECT_EQ(RunHelperServing({"send", folder_, "ViewMgr_0101", "0x41", url, "0x1234"}), 0);
  EXPECT_EQ(got_count_, 1);
  EXPECT_EQ(got_tag_, 0x41u);
  EXPECT_EQ(got_text_, url);
  EXPECT_EQ(got_sender_, kNoWindow);
  EXPECT_EQ(got_on_thread_, std::this_thread::get_id());
}

TEST_F(ProcessTest, CopyDataFromAThreadOfTheSameProcessIsServedByTheWindowThread) {
  const Hwnd h = CopyDataWindow(7);
  auto receiver = CopyDataReceiver::Create(&ws_, h, "wardle_media", folder_);
  ASSERT_NE(receiver, nullptr);
  std::atomic<bool> done{false};
  bool ok = false;
  uint32_t result = 0;
  std::thread sender([&] {
    ok = SendCopyData("wardle_media", 5, "", 0, &result, folder_);
    done = true;
    ws_.WakeAll();
  });
  EXPECT_TRUE(ws_.WaitServingSends([&] { return done.load(); }, kBoundMs));
  sender.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(result, 7u);
  EXPECT_EQ(got_tag_, 5u);
  EXPECT_EQ(got_text_, "");
}

// The receiving folder is opened up for this case only, inside the test's own temp dir,
// so that a process of another user can reach the socket at all.
TEST_F(ProcessTest, CopyDataFromAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a sender as 'nobody'";
  const Hwnd h = CopyDataWindow(1);
  auto receiver = CopyDataReceiver::Create(&ws_, h, "ViewMgr_0101", folder_);
  ASSERT_NE(receiver, nullptr);
  const std::string helper = temp_ + "/helper";
  fs::copy_file(kHelper, helper);
  ASSERT_EQ(chmod(helper.c_str(), 0755), 0);
  ASSERT_EQ(chmod(temp_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(receiver->socket_path().c_str(), 0777), 0);

  auto run_as_nobody = [&](std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>(helper.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(90);
      execv(argv[0], argv.data());
      _exit(91);
    }
    return pid < 0 ? -1 : WaitServing(pid);
  };
  // By hand: the connection is accepted, then closed without an answer.
  EXPECT_EQ(run_as_nobody({"rawsend", receiver->socket_path(), "65", "velto://cmdkill"}), 3);
  // Through the layer: the folder is not the sender's own, so it does not even connect.
  EXPECT_EQ(run_as_nobody({"send", folder_, "ViewMgr_0101", "65", "x", "1"}), 1);
  EXPECT_EQ(got_count_, 0);
}

TEST_F(ProcessTest, CopyDataWithoutAReceiverFailsAtOnce) {
  ASSERT_TRUE(CheckPrivateFolder(folder_, true));
  uint32_t result = 5;
  EXPECT_FALSE(SendCopyData("ViewMgr_0101", 1, "x", 1, &result, folder_));
  EXPECT_FALSE(SendCopyData("ViewMgr_0101", 1, "x", 1, &result, temp_ + "/missing"));
  // A socket left behind by a receiver that is gone.
  const std::string path = CopyDataSocketPath(folder_, "ViewMgr_0101");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
  EXPECT_FALSE(SendCopyData("ViewMgr_0101", 1, "x", 1, &result, folder_));
  EXPECT_EQ(result, 5u);
  // ...which a new receiver replaces.
  const Hwnd h = CopyDataWindow(1);
  EXPECT_NE(CopyDataReceiver::Create(&ws_, h, "ViewMgr_0101", folder_), nullptr);
}

// A receiver that is there but does not answer holds the sender until its bound; one that
// gives up and closes ends the wait then, told apart from the first.
TEST_F(ProcessTest, CopyDataWithoutAnAnswerFailsWithinTheTimeOut) {
  ASSERT_TRUE(CheckPrivateFolder(folder_, true));
  // A listener that accepts connections (the kernel does) but never answers.
  const std::string path = CopyDataSocketPath(folder_, "mute");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  uint32_t result = 5;
  EXPECT_EQ(DeliverCopyData("mute", 1, "x", 1, &result, folder_, 200), CopyDataOutcome::kNoAnswer);
  close(fd);

  // A receiver whose window thread takes no messages.
  std::latch created(1), release(1);
  Hwnd stuck = kNoWindow;
  std::thread owner([&] {
    stuck = ws_.CreateWindow("stuck", [](Hwnd, uint32_t, WParam, LParam) -> LResult { return 1; });
    created.count_down();
    release.wait();
  });
  created.wait();
  {
    auto receiver = CopyDataReceiver::Create(&ws_, stuck, "stuck", folder_, 200, 200);
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(DeliverCopyData("stuck", 1, "x", 1, &result, folder_, kBoundMs), CopyDataOutcome::kHungUp);
  }
  release.count_down();
  owner.join();
  EXPECT_EQ(result, 5u);
}

// A window whose thread is busy for longer than every socket wait still gets the message
// and its answer reaches the sender: the hand-over waits as a sent message does.
TEST_F(ProcessTest, CopyDataToABusyWindowIsAnsweredOnceItsThreadTakesMessages) {
  std::latch created(1);
  std::atomic<bool> sent{false};
  Hwnd busy = kNoWindow;
  std::thread owner([&] {
    busy = CopyDataWindow(0x77);
    created.count_down();
    // Busy (taking no messages) for three socket bounds once the send is under way.
    while (!sent.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    static_cast<void>(ws_.WaitServingSends([&] { return got_count_ == 1; }, kBoundMs));
  });
  created.wait();
  auto receiver = CopyDataReceiver::Create(&ws_, busy, "busy", folder_, 200);
  ASSERT_NE(receiver, nullptr);
  uint32_t result = 0;
  std::thread sender([&] {
    sent = true;
    EXPECT_EQ(DeliverCopyData("busy", 0x41, "vlx://stream/x", 14, &result, folder_, kBoundMs),
              CopyDataOutcome::kAnswered);
  });
  sender.join();
  owner.join();
  EXPECT_EQ(result, 0x77u);
  EXPECT_EQ(got_text_, "vlx://stream/x");
}

TEST_F(ProcessTest, AWindowStillHandlingCopyDataAfterTheReceiverGaveUpReadsWholeBytes) {
  // The window takes the message at once but holds it until the sender has failed, which
  // happens only after the receiver (time-out 200 ms) stopped waiting and hung up.
  std::atomic<bool> sender_done{false};
  const Hwnd h = ws_.CreateWindow("slow", [&](Hwnd, uint32_t msg, WParam, LParam lp) -> LResult {
    if (msg != kWmCopyData) return 0;
    while (!sender_done.load()) std::this_thread::yield();
    const auto* copy = reinterpret_cast<const CopyDataStruct*>(lp);
    got_text_.assign(static_cast<const char*>(copy->data), copy->size);
    ++got_count_;
    return 1;
  });
  auto receiver = CopyDataReceiver::Create(&ws_, h, "slow", folder_, 200, 200);
  ASSERT_NE(receiver, nullptr);
  const std::string url = "velto://stream/" + std::string(300, 's');
  bool ok = true;
  std::thread sender([&] {
    uint32_t result = 0;
    ok = SendCopyData("slow", 0x41, url.data(), static_cast<uint32_t>(url.size()), &result, folder_,
                      kBoundMs);
    sender_done = true;
    ws_.WakeAll();
  });
  EXPECT_TRUE(ws_.WaitServingSends([&] { return got_count_ == 1; }, kBoundMs));
  sender.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(got_text_, url);
}

TEST_F(ProcessTest, OversizedCopyDataIsRefusedOnBothSides) {
  const std::string big(kMaxCopyDataBytes + 1, 'b');
  uint32_t result = 0;
  const Hwnd h = CopyDataWindow(1);
  auto receiver = CopyDataReceiver::Create(&ws_, h, "big", folder_);
  ASSERT_NE(receiver, nullptr);
  EXPECT_FALSE(SendCopyData("big", 1, big.data(), static_cast<uint32_t>(big.size()), &result, folder_));
  // A sender that claims more than the cap in its frame is closed on without an answer.
  EXPECT_EQ(RunHelperServing({"rawsend", receiver->socket_path(), "1", big}), 3);
  EXPECT_EQ(got_count_, 0);
  // The cap itself passes.
  const std::string max(kMaxCopyDataBytes, 'm');
  EXPECT_EQ(RunHelperServing({"send", folder_, "big", "2", max, "1"}), 0);
  EXPECT_EQ(got_text_.size(), kMaxCopyDataBytes);
}

TEST_F(ProcessTest, ACaptionHasOneLiveReceiver) {
  const Hwnd h = CopyDataWindow(1);
  auto first = CopyDataReceiver::Create(&ws_, h, "ViewMgr_0101", folder_);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CopyDataReceiver::Create(&ws_, h, "ViewMgr_0101", folder_), nullptr);
  const std::string path = first->socket_path();
  first.reset();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(CopyDataReceiver::Create(&ws_, h, "ViewMgr_0101", folder_), nullptr);
}

TEST_F(ProcessTest, OnlyAPrivateFolderOfTheUserIsUsed) {
  const Hwnd h = CopyDataWindow(1);
  ASSERT_TRUE(CheckPrivateFolder(folder_, true));
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  EXPECT_FALSE(CheckPrivateFolder(folder_, true));
  EXPECT_EQ(CopyDataReceiver::Create(&ws_, h, "x", folder_), nullptr);
  EXPECT_EQ(InstanceLock::Acquire("x", folder_), nullptr);
  ASSERT_EQ(chmod(folder_.c_str(), 0700), 0);
  const std::string link = temp_ + "/link";
  ASSERT_EQ(symlink(folder_.c_str(), link.c_str()), 0);
  EXPECT_FALSE(CheckPrivateFolder(link, true));
  if (geteuid() == 0) {
    ASSERT_EQ(chown(folder_.c_str(), kNobody, kNobody), 0);
    EXPECT_FALSE(CheckPrivateFolder(folder_, false));
  }
}

TEST(UserFolderTest, NamesAndPaths) {
  EXPECT_EQ(EscapeFileName("ViewMgr_0101"), "ViewMgr_0101");
  EXPECT_EQ(EscapeFileName("Global\\ruvivudod"), "Global%5Cruvivudod");
  EXPECT_EQ(EscapeFileName("../a b"), "..%2Fa%20b");
  EXPECT_EQ(CopyDataSocketPath("/run/u", "a/b"), "/run/u/cd-a%2Fb.sock");
  EXPECT_EQ(CopyDataSocketPath("/run/u", ""), "");
  EXPECT_EQ(CopyDataSocketPath("/run/u", std::string(kMaxCaptionBytes + 1, 'c')), "");
  EXPECT_EQ(CopyDataSocketPath("/run/u", std::string(kMaxCaptionBytes, '%')), "");  // path too long

}

// The folder is the runtime folder's, else one in the temporary folder, else one in the
// configuration folder; a temporary one another user made first, or left open, is passed
// over; with none usable there is none.
TEST_F(ProcessTest, TheUserFolderIsTheFirstPrivateOneAndASquattedOneIsPassedOver) {
  for (const char* dir : {"/run", "/tmp", "/config", "/home"}) ASSERT_EQ(mkdir((temp_ + dir).c_str(), 0700), 0);
  UserFolderPlaces places;
  places.runtime_dir = temp_ + "/run";
  places.temp_dir = temp_ + "/tmp";
  places.config_home = temp_ + "/config";
  places.home = temp_ + "/home";
  places.uid = geteuid();
  const std::string in_temp = temp_ + "/tmp/miravo-" + std::to_string(geteuid());
  EXPECT_EQ(UserFolderIn(places), temp_ + "/run/miravo");
  places.runtime_dir = "";  // unset (an ssh or su session)
  EXPECT_EQ(UserFolderIn(places), in_temp);
  places.runtime_dir = temp_ + "/gone";  // set but missing
  EXPECT_EQ(UserFolderIn(places), in_temp);
  struct stat st;
  ASSERT_EQ(stat(in_temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another user made the temporary one first (only root can make that happen here; any
  // other user leaves it open to others, which is refused alike): the configuration
  // folder's is used.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(in_temp.c_str(), kNobody, kNobody), 0);
  } else {
    ASSERT_EQ(chmod(in_temp.c_str(), 0777), 0);
  }
  EXPECT_EQ(UserFolderIn(places), temp_ + "/config/miravo/run");
  EXPECT_TRUE(CheckPrivateFolder(temp_ + "/config/miravo/run", false));
  places.config_home = "";
  EXPECT_EQ(UserFolderIn(places), temp_ + "/home/.config/miravo/run");
  // Open to others is no better than another user's.
  ASSERT_EQ(chown(in_temp.c_str(), geteuid(), getegid()), 0);
  ASSERT_EQ(chmod(in_temp.c_str(), 0777), 0);
  places.home = "";
  EXPECT_EQ(UserFolderIn(places), "");
  ASSERT_EQ(chmod(in_temp.c_str(), 0700), 0);
  EXPECT_EQ(UserFolderIn(places), in_temp);
}

TEST_F(ProcessTest, InstanceLockHasOneHolderAcrossProcesses) {
  auto held = InstanceLock::Acquire("Global\\ruvivudod", folder_);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(InstanceLock::Acquire("Global\\ruvivudod", folder_), nullptr);
  EXPECT_NE(InstanceLock::Acquire("other", folder_), nullptr);
  EXPECT_EQ(RunHelperServing({"lock", folder_, "Global\\ruvivudod"}), 1);
  held.reset();
  EXPECT_EQ(RunHelperServing({"lock", folder_, "Global\\ruvivudod"}), 0);
  EXPECT_NE(InstanceLock::Acquire("Global\\ruvivudod", folder_), nullptr);
  EXPECT_EQ(InstanceLock::Acquire("", folder_), nullptr);
}

// ---- Opening URLs and programs ----

struct SchemeCase {
  const char* text;
  const char* scheme;
};

class UrlSchemeTest : public testing::TestWithParam<SchemeCase> {};

TEST_P(UrlSchemeTest, FindsTheScheme) {
  EXPECT_EQ(UrlScheme(GetParam().text), GetParam().scheme) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlSchemeTest,
                         testing::Values(SchemeCase{"vlx://stream/a?tip=1", "vlx"},
                                         SchemeCase{"VELTO://cmdkill", "velto"},
                                         SchemeCase{"https:x", "https"},
                                         SchemeCase{"a+b.c-d:rest", "a+b.c-d"},
                                         SchemeCase{"c:\\update.exe", ""},
                                         SchemeCase{"/usr/bin/x", ""},
                                         SchemeCase{"1ab:x", ""},
                                         SchemeCase{"ab cd:x", ""},
                                         SchemeCase{":x", ""},
                                         SchemeCase{"plain", ""}));

TEST(ShellOpenerTest, RoutesUrlsByTheirSchemeAndProgramsByPath) {
  RecordingSpawner spawner;
  ShellOpener opener(SchemeTable::Default("/opt/miravo", ""), &spawner);
  EXPECT_TRUE(opener.Open("vlx://stream/x?tip=1.2.3.4:9906"));
  EXPECT_TRUE(opener.Open("Velto://cmdkill"));
  EXPECT_FALSE(opener.Open("http://example.invalid/"));  // no xdg-open on an empty PATH
  EXPECT_FALSE(opener.Open("mailto:x@y"));
  EXPECT_FALSE(opener.Open("update.exe"));  // neither a URL nor a path
  EXPECT_TRUE(opener.Open("/opt/miravo/update"));
  EXPECT_TRUE(opener.Run("/opt/miravo/update", {"Miravo", "1.0", "http://u/list.ini", "lumobin"}));
  const std::vector<std::vector<std::string>> want{
      {"/opt/miravo/dandry", "vlx://stream/x?tip=1.2.3.4:9906"},
      {"/opt/miravo/wardle", "Velto://cmdkill"},
      {"/opt/miravo/update"},
      {"/opt/miravo/update", "Miravo", "1.0", "http://u/list.ini", "lumobin"}};
  EXPECT_EQ(spawner.runs(), want);
}

TEST_F(ProcessTest, WebUrlsUseXdgOpenOnlyWhenThePathHasOne) {
  const std::string bin = temp_ + "/bin";
  fs::create_directory(bin);
  const std::string opener_path = bin + "/xdg-open";
  std::ofstream(opener_path) << "#!/bin/sh\n";
  ASSERT_EQ(chmod(opener_path.c_str(), 0755), 0);
  EXPECT_EQ(FindInPath("xdg-open", "relative:" + bin), opener_path);
  EXPECT_EQ(FindInPath("xdg-open", temp_), "");
  EXPECT_EQ(FindInPath("a/xdg-open", bin), "");

  const SchemeTable with = SchemeTable::Default("/p", "/nonexistent:" + bin);
  ASSERT_NE(with.Find("https"), nullptr);
  EXPECT_EQ(with.Find("HTTP")->program, opener_path);
  EXPECT_EQ(SchemeTable::Default("/p", temp_).Find("http"), nullptr);
}

TEST_F(ProcessTest, AUrlReachesTheProgramAsOneArgumentUntouched) {
  const std::string out = temp_ + "/argv.bin";
  SchemeTable table;
  table.Set("vlx", {kHelper, {"argv", out}});
  ShellOpener opener(std::move(table), &spawner_);
  const std::string url =
      "vlx://stream/a b?tip=\"1.2.3.4\":9906&x='y';rm -rf /tmp/nothing;$(id)`id`|cat>x\\ \t*";
  pid_t pid = 0;
  ASSERT_TRUE(opener.Open(url, &pid));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(out, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), url + std::string(1, '\0'));

  // A program that cannot be started, and an argument with a zero byte, fail.
  EXPECT_FALSE(opener.Run(temp_ + "/missing", {}));
  EXPECT_FALSE(opener.Run(kHelper, {std::string("a\0b", 3)}));
}

}  // namespace
}  // namespace miravo
