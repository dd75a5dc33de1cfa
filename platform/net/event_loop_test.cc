/*
 * Runs real loops over a handler that owns both its EventLoop and one eventfd. A test signals the
 * eventfd or wakes the loop, then polls atomic flags that the loop's thread sets. Since Release
 * ends in the handler's deletion, the flags belong to the fixture, and TearDown releases only a
 * handler that is still there.
 */
#include "platform/net/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "gtest/gtest.h"
#include "testing/wait/wait_until.h"

namespace miravo::net_internal {
namespace {

using ::miravo::testing::WaitUntil;

// Records what the loop hands it. Lives until the loop deletes it (Release); the test
// keeps the flags that must outlive it.
struct Flags {
  std::atomic<int> ready{0};
  std::atomic<uint64_t> last_tag{0};
  std::atomic<int> rounds{0};
  // Together with `go` this forms a handshake: the handler raises `in_callback` when it is about
  // to block, and the test raises `go` to let it continue.
  std::atomic<bool> in_callback{false};
  std::atomic<bool> deleted{false};
  std::atomic<bool> go{false};
};

class RecordingHandler final : public EventLoopHandler {
 public:
  explicit RecordingHandler(Flags* flags) : flags_(flags) {}
  ~RecordingHandler() override {
    if (event_fd_ >= 0) ::close(event_fd_);
    // The handler's last use of the flags, so the fixture may go away once this is seen.
    flags_->deleted.store(true);
  }

  // Starts the loop with one eventfd registered under `tag`.
  bool Start(uint64_t tag) {
    event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Start makes the epoll set, so Add has to come second. By then the thread is running and
    // OnReady may follow at once.
    return event_fd_ >= 0 && loop_.Start() && loop_.Add(event_fd_, EPOLLIN, tag);
  }
  void Signal() {
    uint64_t one = 1;
    ASSERT_EQ(::write(event_fd_, &one, sizeof(one)), 8);
  }

  void OnReady(uint64_t tag, uint32_t) override {
    // Draining the eventfd keeps one Signal to one call; left readable, it would be reported again
    // in the next round.
    uint64_t count = 0;
    (void)::read(event_fd_, &count, sizeof(count));
    // Stored before the counter goes up, so a test that has seen `ready` change also sees this
    // tag.
    flags_->last_tag.store(tag);
    flags_->ready.fetch_add(1);
    if (block_) {
      flags_->in_callback.store(true);
      while (!flags_->go.load()) std::this_thread::yield();
    }
    // Inside the callback Release only marks the handler for deletion. The object lives until
    // OnReady has returned, so the line below may still use it.
    if (release_inside_) loop_.Release(/*callback_running_elsewhere=*/false);
    flags_->in_callback.store(false);
  }
  void AfterRound() override { flags_->rounds.fetch_add(1); }

  EventLoop& loop() { return loop_; }
  // Plain bools read on the loop's thread: set them before Start.
  bool block_ = false;
  bool release_inside_ = false;

 private:
  Flags* flags_;
  int event_fd_ = -1;
  EventLoop loop_{this};
};

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { handler_ = new RecordingHandler(&flags_); }
  void TearDown() override {
    // The flag is tested first because `handler_` dangles after a deletion. A loop that never
    // started has no thread to join, and Release then deletes the handler directly.
    if (!flags_.deleted.load()) handler_->loop().Release(false);
  }

  Flags flags_;
  RecordingHandler* handler_ = nullptr;  // deleted by its loop
};

TEST_F(EventLoopTest, ReadinessReachesTheHandlerWithItsTagAndEachRoundEnds) {
  // The largest tag a handler may use; the next value up is the loop's own wake-up tag.
  ASSERT_TRUE(handler_->Start(EventLoop::kMaxTag));
  handler_->Signal();
  ASSERT_TRUE(WaitUntil([&] { return flags_.ready.load() == 1 && flags_.rounds.load() >= 1; }));
  EXPECT_EQ(flags_.last_tag.load(), EventLoop::kMaxTag);
}

TEST_F(EventLoopTest, AWakeRunsARoundWithoutAnEvent) {
  ASSERT_TRUE(handler_->Start(7));
  const int before = flags_.rounds.load();
  handler_->loop().Wake();
  ASSERT_TRUE(WaitUntil([&] { return flags_.rounds.load() > before; }));
  // The wake-up is consumed inside the loop and is not passed on as readiness.
  EXPECT_EQ(flags_.ready.load(), 0);
}

TEST_F(EventLoopTest, ReleaseFromOutsideJoinsTheThreadAndDeletesTheHandler) {
  ASSERT_TRUE(handler_->Start(7));
  handler_->loop().Release(/*callback_running_elsewhere=*/false);
  EXPECT_TRUE(flags_.deleted.load());  // before Release returned
}

TEST_F(EventLoopTest, ReleaseFromInsideACallbackDeletesTheHandlerAfterIt) {
  // Set before Start, while no other thread can read it.
  handler_->release_inside_ = true;
  ASSERT_TRUE(handler_->Start(7));
  handler_->Signal();
  ASSERT_TRUE(WaitUntil([&] { return flags_.deleted.load(); }));
  EXPECT_EQ(flags_.ready.load(), 1);
}

TEST_F(EventLoopTest, ReleaseDoesNotWaitForACallbackRunningElsewhere) {
  handler_->block_ = true;
  ASSERT_TRUE(handler_->Start(7));
  handler_->Signal();
  ASSERT_TRUE(WaitUntil([&] { return flags_.in_callback.load(); }));
  // The callback stays blocked until after Release returned: a waiting Release would hang.
  handler_->loop().Release(/*callback_running_elsewhere=*/true);
  // Cannot have happened yet: the loop's thread is still spinning on `go` inside OnReady.
  EXPECT_FALSE(flags_.deleted.load());
  flags_.go.store(true);
  ASSERT_TRUE(WaitUntil([&] { return flags_.deleted.load(); }));
  EXPECT_EQ(flags_.rounds.load(), 0);  // the stop came before the round's end
}

}  // namespace
}  // namespace miravo::net_internal
