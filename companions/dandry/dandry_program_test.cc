// dandry as a program against a main client that is slow to answer or goes away: it waits
// for the answer while the client is there, however long a busy spell lasts, and ends at
// once, saying so, when the client leaves without answering. The client is either a real
// receiver published by this test's window or, where the client's process itself must
// stall or vanish, a listening socket of the test's own that speaks the frame by hand.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file_ops.h"
#include "platform/win/copy_data.h"
#include "platform/win/user_folder.h"
#include "platform/win/window_system.h"
#include "testing/temp_dir/temp_dir.h"

extern char** environ;

namespace miravo {
namespace {

// How long the client stalls: longer than the launcher's former bound of the whole send
// (3 s), which a busy client on a loaded machine outlasted.
constexpr auto kStall = std::chrono::milliseconds(3500);
// Safety net of every wait of this test: well below the launcher's own bound (60 s), so a
// launcher that sits its bound out instead of seeing the client leave fails here.
constexpr uint32_t kBoundMs = 30000;

class DandryWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CheckPrivateFolder(folder_, true));
    // The launcher finds the client's folder as "$XDG_RUNTIME_DIR/miravo".
    setenv("XDG_RUNTIME_DIR", temp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (listen_fd_ >= 0) close(listen_fd_);
  }

  // Starts the launcher with the test's URL; its stderr goes to a file.
  void StartDandry() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, said_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(MIRAVO_DANDRY), const_cast<char*>(url_.c_str()), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // The launcher's exit code once it ended, serving sends to this thread's window
  // meanwhile; -1 when it still ran after kBoundMs.
  int FinishDandry() {
    std::atomic<bool> done{false};
    int status = 0;
    std::thread waiter([&] {
      waitpid(pid_, &status, 0);
      done = true;
      ws_.WakeAll();
    });
    if (!ws_.WaitServingSends([&] { return done.load(); }, kBoundMs)) kill(pid_, SIGKILL);
    waiter.join();
    pid_ = -1;
    return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // What the launcher wrote on stderr.
  std::string Said() {
    std::string text;
    return ReadFileToString(said_, &text) ? text : std::string();
  }

  // The fake client: a socket listening where the view manager's receiver listens.
  void ListenAsTheClient() {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder_ + "/cd-ViewMgr_0101.sock";  // wire format
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listen_fd_, 4), 0);
  }
  // True once the launcher's connection waits to be accepted.
  bool DandryCalls() {
    pollfd p{listen_fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(kBoundMs)) == 1;
  }
  // Reads the frame {u32 tag, u32 size, bytes} from `fd`; "" when it did not come whole.
  static std::string ReadFrame(int fd, uint32_t* tag) {
    auto read_exact = [fd](void* out, size_t size) {
      size_t got = 0;
      while (got < size) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kBoundMs)) != 1) return false;
        const ssize_t r = recv(fd, static_cast<char*>(out) + got, size - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
      }
      return true;
    };
    uint8_t header[8];
    if (!read_exact(header, sizeof(header))) return "";
    const uint32_t size = header[4] | header[5] << 8 | header[6] << 16 | static_cast<uint32_t>(header[7]) << 24;
    *tag = header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
    std::string bytes(size, '\0');
    return read_exact(bytes.data(), size) ? bytes : "";
  }

  TempDir temp_{"dandry"};
  std::string folder_ = temp_.path() + "/miravo";
  std::string said_ = temp_.path() + "/stderr.txt";
  std::string url_ = "vlx://stream/abc?tip=127.0.0.1:9906&type=wmv&id=7";
  WindowSystem ws_{SystemClock::Default()};
  pid_t pid_ = -1;
  int listen_fd_ = -1;
};

// The client's window takes the message and stays busy with it (a login, a large window)
// past the launcher's former bound before it returns.
TEST_F(DandryWaitTest, AClientWhoseWindowIsBusyStillGetsTheUrl) {
  std::vector<std::string> got;
  const Hwnd hwnd = ws_.CreateWindow("view", [&](Hwnd, uint32_t msg, WParam, LParam lp) -> LResult {
    if (msg != kWmCopyData) return 0;
    const auto* copy = reinterpret_cast<const CopyDataStruct*>(lp);
    got.emplace_back(static_cast<const char*>(copy->data), copy->size);
    std::this_thread::sleep_for(kStall);
    return 1;
  });
  auto receiver = CopyDataReceiver::Create(&ws_, hwnd, "ViewMgr_0101", folder_);
  ASSERT_NE(receiver, nullptr);
  StartDandry();
  EXPECT_EQ(FinishDandry(), 0) << Said();
  EXPECT_EQ(Said(), "");
  EXPECT_EQ(got, std::vector<std::string>{url_ + '\0'});
  receiver.reset();
  (void)ws_.DestroyWindow(hwnd);
}

// The client's whole process stalls (stopped, or not scheduled on a loaded machine) with
// the launcher's call waiting to be accepted, then takes it and answers.
TEST_F(DandryWaitTest, AClientThatStallsBeforeItAcceptsStillGetsTheUrl) {
  ListenAsTheClient();
  StartDandry();
  ASSERT_TRUE(DandryCalls());
  std::this_thread::sleep_for(kStall);
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint32_t tag = 0;
  EXPECT_EQ(ReadFrame(fd, &tag), url_ + '\0');
  EXPECT_EQ(tag, 0x41u);
  const uint8_t answer[4] = {0, 0, 0, 0};
  EXPECT_EQ(send(fd, answer, sizeof(answer), MSG_NOSIGNAL), 4);
  EXPECT_EQ(FinishDandry(), 0) << Said();
  EXPECT_EQ(Said(), "");
  close(fd);
}

// A client that leaves without answering ends the launcher's wait at once, whether it had
// read the message (its process ended, or its receiver gave up on a window that stayed
// busy) or had not yet accepted the call (the kernel resets calls a closed listener leaves).
TEST_F(DandryWaitTest, DandrySaysSoAtOnceWhenTheClientLeavesWithoutAnswering) {
  const std::string said =
      "dandry: lumobin hung up before it took " + url_ + " (it ended, or its window stayed busy too long)\n";
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "after reading the message" : "before accepting the call");
    ListenAsTheClient();
    StartDandry();
    ASSERT_TRUE(DandryCalls());
    if (accepted) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(fd, 0);
      uint32_t tag = 0;
      EXPECT_EQ(ReadFrame(fd, &tag), url_ + '\0');
      close(fd);
    }
    close(listen_fd_);
    listen_fd_ = -1;
    unlink((folder_ + "/cd-ViewMgr_0101.sock").c_str());
    EXPECT_EQ(FinishDandry(), 1);
    EXPECT_EQ(Said(), said);
  }
}

}  // namespace
}  // namespace miravo
