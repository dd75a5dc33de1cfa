/*
 * Exercises a WindowSystem from inside and outside the thread that owns a window: posts, sends,
 * nested loops, timers and the wake descriptor. A post only queues, so a test posts first and then
 * pumps or runs a loop, while a send calls the procedure and brings back its result. Time moves
 * only when a test advances the FakeClock. Block ownership is checked through a shared counter
 * that rises when the layer drops a block, and stays put when the receiving procedure frees it.
 */
#include "platform/win/window_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "core/buffer/arg_buffer.h"

namespace miravo {
namespace {

constexpr uint32_t kMsgA = kWmUser + 1;
constexpr uint32_t kMsgB = kWmUser + 2;
constexpr uint32_t kMsgC = kWmUser + 3;

// Global because the deleter receives nothing but the block, and atomic because blocks can be
// dropped on more than one thread.
std::atomic<int> g_freed{0};
void CountingFree(void* block) {
  g_freed.fetch_add(1);
  ArgBuffer::DeleteBlock(block);
}

// An argument block holding `value`, freed through CountingFree when the layer drops it.
OwnedBlock CountedBlock(uint32_t value) {
  ArgBuffer b;
  EXPECT_TRUE(b.Alloc(64));
  EXPECT_TRUE(b.PutU32(value));
  // Release takes the block away from the local buffer, so from here the OwnedBlock is its one
  // owner and CountingFree runs if nobody takes it over.
  return MakeOwnedBlock(b.Release(), &CountingFree);
}

// The receiving side of the convention: attach, read, free.
uint32_t ReadAndFree(LParam lparam) {
  ArgBuffer b;
  // The size must match the 64 bytes that CountedBlock allocates, since the LPARAM carries just
  // the address.
  b.Attach(reinterpret_cast<void*>(lparam), 64);
  const uint32_t value = b.GetU32();
  b.Free();
  return value;
}

class WindowSystemTest : public testing::Test {
 protected:
  // The counter outlives each fixture, so without this reset a test would start from the previous
  // one's count.
  void SetUp() override { g_freed = 0; }

  // A window that records the messages it gets (and frees work blocks as a receiver must).
  Hwnd RecordingWindow(std::vector<uint32_t>* seen, std::string_view caption = "rec") {
    // The procedure keeps the raw pointer, so the vector must live as long as messages can be
    // recorded. Create and destroy notices fall through to the 0, which for kWmCreate means that
    // creation goes on.
    return ws_.CreateWindow(caption, [seen](Hwnd, uint32_t msg, WParam wp, LParam lp) -> LResult {
      if (msg == kWmWork) {
        seen->push_back(ReadAndFree(lp));
      } else if (msg >= kWmUser || msg == kWmTimer) {
        seen->push_back(static_cast<uint32_t>(wp));
      }
      return 0;
    });
  }

  FakeClock clock_;
  // Declared after clock_ because it holds the clock's address: members are destroyed in reverse
  // order, so the clock is still there while the system shuts down.
  WindowSystem ws_{&clock_};
};

TEST_F(WindowSystemTest, HandlesAreNeverReusedAndLookupsFollowTheTable) {
  std::vector<uint32_t> seen;
  const Hwnd a = RecordingWindow(&seen, "ViewMgr_0101");
  ASSERT_NE(a, kNoWindow);
  EXPECT_EQ(ws_.FindWindow("ViewMgr_0101"), a);
  EXPECT_EQ(ws_.FindWindow("nothing"), kNoWindow);
  EXPECT_TRUE(ws_.SetWindowText(a, "other"));
  EXPECT_EQ(ws_.GetWindowText(a), "other");
  EXPECT_TRUE(ws_.DestroyWindow(a));
  EXPECT_FALSE(ws_.IsWindow(a));
  EXPECT_FALSE(ws_.DestroyWindow(a));
  const Hwnd b = RecordingWindow(&seen);
  EXPECT_NE(b, a);
  // Handles grow, so a stale handle kept by a caller cannot come to mean a newer window.
  EXPECT_GT(b, a);
}

TEST_F(WindowSystemTest, CreateAndDestroyNotifyTheProcedureAndCreateMayRefuse) {
  std::vector<uint32_t> order;
  const Hwnd h = ws_.CreateWindow("w", [&order](Hwnd, uint32_t msg, WParam, LParam) -> LResult {
    order.push_back(msg);
    return 0;
  });
  ASSERT_NE(h, kNoWindow);
  EXPECT_TRUE(ws_.DestroyWindow(h));
  EXPECT_EQ(order, (std::vector<uint32_t>{kWmCreate, kWmDestroy, kWmNcDestroy}));

  // A -1 from kWmCreate refuses the window: the caller gets kNoWindow and the caption cannot be
  // found afterwards.
  const Hwnd refused = ws_.CreateWindow("w", [](Hwnd, uint32_t msg, WParam, LParam) -> LResult {
    return msg == kWmCreate ? -1 : 0;
  });
  EXPECT_EQ(refused, kNoWindow);
  EXPECT_EQ(ws_.FindWindow("w"), kNoWindow);
}

TEST_F(WindowSystemTest, DefaultCloseDestroysTheWindow) {
  Hwnd h = kNoWindow;
  h = ws_.CreateWindow("closable", [this](Hwnd hwnd, uint32_t msg, WParam wp, LParam lp) {
    return ws_.DefWindowProc(hwnd, msg, wp, lp);
  });
  ASSERT_TRUE(ws_.PostMessage(h, kWmClose, 0, 0));
  // The count is 1 because only the close was queued; the destroy notices that follow from it are
  // direct calls to the procedure.
  EXPECT_EQ(ws_.PumpMessages(), 1u);
  EXPECT_FALSE(ws_.IsWindow(h));
}

TEST_F(WindowSystemTest, PostsArriveInOrderWithTheirBlocks) {
  std::vector<uint32_t> seen;
  const Hwnd h = RecordingWindow(&seen);
  ASSERT_TRUE(ws_.PostMessage(h, kMsgA, 1, 0));
  // The recorder stores the block's value for kWmWork and not its WPARAM, which is why 22 and not
  // 2 appears between 1 and 3.
  ASSERT_TRUE(ws_.PostMessage(h, kWmWork, 2, CountedBlock(22)));
  ASSERT_TRUE(ws_.PostMessage(h, kMsgB, 3, 0));
  EXPECT_EQ(ws_.PumpMessages(), 3u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 22, 3}));
  EXPECT_EQ(g_freed, 0);  // the receiver freed the delivered block itself
}

TEST_F(WindowSystemTest, UndeliveredBlocksAreFreedByTheLayer) {
  std::vector<uint32_t> seen;
  // A post to a window that is gone fails and frees its block.
  Hwnd gone = RecordingWindow(&seen);
  ASSERT_TRUE(ws_.DestroyWindow(gone));
  // The block is handed over with the call, so even a refused post has to free it; the caller has
  // nothing left to release.
  EXPECT_FALSE(ws_.PostMessage(gone, kWmWork, 1, CountedBlock(1)));
  EXPECT_EQ(g_freed, 1);

  // Blocks queued for a window that is destroyed before its thread takes them.
  Hwnd h = RecordingWindow(&seen);
  ASSERT_TRUE(ws_.PostMessage(h, kWmWork, 1, CountedBlock(2)));
  ASSERT_TRUE(ws_.PostMessage(h, kWmWork, 1, CountedBlock(3)));
  // Destroying the window empties its queue, so both waiting blocks go at once and the running
  // count moves from 1 to 3.
  ASSERT_TRUE(ws_.DestroyWindow(h));
  EXPECT_EQ(g_freed, 3);

  // A message taken but never dispatched.
  h = RecordingWindow(&seen);
  ASSERT_TRUE(ws_.PostMessage(h, kWmWork, 1, CountedBlock(4)));
  {
    // The inner scope matters: the taken message owns its block, and leaving the scope without
    // DispatchMessage is what frees it.
    Message msg;
    ASSERT_TRUE(ws_.PeekMessage(&msg));
    EXPECT_EQ(msg.message, kWmWork);
  }
  EXPECT_EQ(g_freed, 4);

  // A full queue refuses the post.
  for (size_t i = 0; i < kMaxPostedMessages; ++i) ASSERT_TRUE(ws_.PostMessage(h, kMsgA, 0, 0));
  // The previous message was taken above, so the loop filled an empty queue exactly to
  // kMaxPostedMessages and this post is the first one over the limit.
  EXPECT_FALSE(ws_.PostMessage(h, kWmWork, 1, CountedBlock(5)));
  EXPECT_EQ(g_freed, 5);
  EXPECT_TRUE(seen.empty());
}

TEST_F(WindowSystemTest, BlocksLeftWhenTheSystemOrTheThreadEndsAreFreed) {
  {
    // A local system, so that its destructor runs inside the test with one block still queued and
    // the count can be read afterwards.
    FakeClock clock;
    WindowSystem ws(&clock);
    const Hwnd h = ws.CreateWindow("w", [](Hwnd, uint32_t, WParam, LParam) -> LResult { return 0; });
    ASSERT_TRUE(ws.PostMessage(h, kWmWork, 1, CountedBlock(1)));
  }
  EXPECT_EQ(g_freed, 1);

  Hwnd worker_window = kNoWindow;
  std::thread worker([&] {
    // The window belongs to the worker that creates it and is never destroyed explicitly; the end
    // of the thread does that.
    worker_window = ws_.CreateWindow("worker", [](Hwnd, uint32_t, WParam, LParam) -> LResult { return 0; });
  });
  worker.join();
  // The window went with its thread, so the post fails too.
  EXPECT_FALSE(ws_.IsWindow(worker_window));
  EXPECT_FALSE(ws_.PostMessage(worker_window, kWmWork, 1, CountedBlock(2)));
  EXPECT_EQ(g_freed, 2);
}

// A deleter that asks the system something, as one that releases an object posting its
// own farewell might.
WindowSystem* g_probed = nullptr;
std::atomic<int> g_probes{0};
void ProbingFree(void* block) {
  // IsWindow(kNoWindow) is false, so each run of the deleter adds one. If the layer ran deleters
  // while holding a lock that IsWindow needs, this call would hang instead of counting.
  if (g_probed != nullptr && !g_probed->IsWindow(kNoWindow)) g_probes.fetch_add(1);
  ArgBuffer::DeleteBlock(block);
}

TEST_F(WindowSystemTest, DeletersOfUndeliveredBlocksMayCallTheSystem) {
  g_probed = &ws_;
  g_probes = 0;
  auto probing_block = [] {
    ArgBuffer b;
    EXPECT_TRUE(b.Alloc(16));
    return MakeOwnedBlock(b.Release(), &ProbingFree);
  };
  std::vector<uint32_t> seen;
  const Hwnd h = RecordingWindow(&seen);
  ASSERT_TRUE(ws_.PostMessage(h, kMsgA, 0, probing_block()));
  ASSERT_TRUE(ws_.DestroyWindow(h));  // frees the queued block
  EXPECT_EQ(g_probes, 1);

  std::thread worker([&] {
    const Hwnd w = ws_.CreateWindow("worker", [](Hwnd, uint32_t, WParam, LParam) -> LResult { return 0; });
    EXPECT_TRUE(ws_.PostMessage(w, kMsgA, 0, probing_block()));
  });
  worker.join();  // the thread's end frees it
  EXPECT_EQ(g_probes, 2);
  // ws_ goes away with the fixture, so the global pointer must not outlast the test.
  g_probed = nullptr;
}

TEST_F(WindowSystemTest, BlockPostedFromAnotherThreadIsQueuedAndDelivered) {
  std::vector<uint32_t> seen;
  const Hwnd h = ws_.CreateWindow("loop", [&](Hwnd, uint32_t msg, WParam wp, LParam lp) -> LResult {
    if (msg == kWmWork) {
      seen.push_back(ReadAndFree(lp));
      // WPARAM 9 marks the last of the 100 posts. Posts from one thread keep their order, so the
      // quit is requested after the other 99 blocks were read.
      if (wp == 9) ws_.PostQuitMessage(4);
    }
    return 0;
  });
  std::thread poster([&] {
    for (uint32_t i = 0; i < 100; ++i) EXPECT_TRUE(ws_.PostMessage(h, kWmWork, i == 99 ? 9 : 0, CountedBlock(i)));
  });
  EXPECT_EQ(ws_.RunMessageLoop(), 4);
  poster.join();
  ASSERT_EQ(seen.size(), 100u);
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(g_freed, 0);
}

TEST_F(WindowSystemTest, SendOnTheSameThreadCallsDirectly) {
  const Hwnd h = ws_.CreateWindow("w", [](Hwnd, uint32_t msg, WParam wp, LParam) -> LResult {
    return msg == kMsgA ? static_cast<LResult>(wp * 2) : 0;
  });
  LResult r = 0;
  ASSERT_TRUE(ws_.SendMessage(h, kMsgA, 21, 0, &r));
  // No pump is needed between the send and this check: the procedure ran inside SendMessage and
  // returned 21 * 2.
  EXPECT_EQ(r, 42);
  ASSERT_TRUE(ws_.DestroyWindow(h));
  r = 5;
  EXPECT_FALSE(ws_.SendMessage(h, kMsgA, 21, 0, &r));
  // A failed send leaves the result variable as it was, so callers must look at the return value
  // and not at r.
  EXPECT_EQ(r, 5);
}

TEST_F(WindowSystemTest, WorkerSendReturnsWhileTheWindowThreadRunsAModalLoop) {
  ModalLoop modal;
  std::thread worker;
  std::atomic<LResult> worker_result{0};
  std::atomic<bool> worker_ok{false};
  // Declared before the window is made so that the procedure can capture it by reference. It still
  // holds kNoWindow during kWmCreate, and is used only for later messages.
  Hwnd h = kNoWindow;
  h = ws_.CreateWindow("dlg", [&](Hwnd, uint32_t msg, WParam, LParam) -> LResult {
    if (msg == kMsgA) {
      // The worker starts only now, so its send meets the nested loop.
      worker = std::thread([&] {
        LResult r = 0;
        worker_ok = ws_.SendMessage(h, kMsgB, 0, 0, &r);
        worker_result = r;
      });
      ws_.RunModalLoop(&modal);
      return 1;
    }
    if (msg == kMsgB) {
      // Runs on the window's thread, inside the modal loop that serves the worker's send. The loop
      // then ends with code 7, while the 42 goes back to the worker.
      modal.End(7);
      return 42;
    }
    return 0;
  });
  ASSERT_TRUE(ws_.PostMessage(h, kMsgA, 0, 0));
  // Just the posted kMsgA counts; the worker's kMsgB arrives as a send and is not added.
  EXPECT_EQ(ws_.PumpMessages(), 1u);
  worker.join();
  EXPECT_TRUE(worker_ok);
  EXPECT_EQ(worker_result, 42);
  EXPECT_EQ(modal.code(), 7);
  EXPECT_FALSE(modal.quit());
}

TEST_F(WindowSystemTest, QuitInsideAModalLoopEndsItAndTheOuterLoop) {
  ModalLoop modal;
  Hwnd h = kNoWindow;
  h = ws_.CreateWindow("dlg", [&](Hwnd, uint32_t msg, WParam, LParam) -> LResult {
    if (msg == kMsgA) {
      // Posted before the nested loop starts, so it is that loop, not the outer one, that takes
      // kMsgB and meets the quit.
      EXPECT_TRUE(ws_.PostMessage(h, kMsgB, 0, 0));
      ws_.RunModalLoop(&modal);
    } else if (msg == kMsgB) {
      ws_.PostQuitMessage(5);
    }
    return 0;
  });
  ASSERT_TRUE(ws_.PostMessage(h, kMsgA, 0, 0));
  // The modal loop notes the quit but does not use it up, so the outer loop still sees it and
  // returns 5.
  EXPECT_EQ(ws_.RunMessageLoop(), 5);
  EXPECT_TRUE(modal.quit());
}

// Nested loops are counted while they run; ending them from the innermost handler ends
// every one, innermost first, and each returns as its handler goes on.
TEST_F(WindowSystemTest, EndingNestedLoopsEndsEveryLoopOfTheThread) {
  ModalLoop outer;
  ModalLoop inner;
  std::vector<std::string> seen;
  Hwnd h = kNoWindow;
  h = ws_.CreateWindow("dlg", [&](Hwnd, uint32_t msg, WParam, LParam) -> LResult {
    if (msg == kMsgA) {
      EXPECT_TRUE(ws_.PostMessage(h, kMsgB, 0, 0));
      ws_.RunModalLoop(&outer);
      seen.push_back("outer " + std::to_string(outer.code()) + " depth " + std::to_string(ws_.NestedLoopDepth()));
    } else if (msg == kMsgB) {
      EXPECT_TRUE(ws_.PostMessage(h, kMsgC, 0, 0));
      ws_.RunModalLoop(&inner);
      seen.push_back("inner " + std::to_string(inner.code()) + " depth " + std::to_string(ws_.NestedLoopDepth()));
    } else if (msg == kMsgC) {
      seen.push_back("depth " + std::to_string(ws_.NestedLoopDepth()));
      ws_.EndNestedLoops();
    }
    return 0;
  });
  ASSERT_TRUE(ws_.PostMessage(h, kMsgA, 0, 0));
  EXPECT_EQ(ws_.PumpMessages(), 1u);
  // Pumping itself is depth 0. kMsgA enters depth 1 and kMsgB depth 2, where kMsgC is handled;
  // then the inner loop returns at depth 1 and the outer at depth 0, both with code 0.
  EXPECT_EQ(seen, (std::vector<std::string>{"depth 2", "inner 0 depth 1", "outer 0 depth 0"}));
  EXPECT_FALSE(outer.quit());
}

// Each of two threads owns a window whose procedure sends to the other thread's window
// while it handles a message.
TEST_F(WindowSystemTest, ThreadsSendingToEachOthersWindowsDoNotDeadlock) {
  // Atomic because the other thread writes it; b_ready keeps this thread from sending before it
  // holds a real handle.
  std::atomic<Hwnd> b{kNoWindow};
  std::latch b_ready(1);
  // Lines up the two first sends so that each thread is likely to be waiting on the other when its
  // own window is called. A waiting sender must therefore serve incoming sends.
  std::latch both_sending(2);
  const Hwnd a = ws_.CreateWindow("a", [&](Hwnd, uint32_t msg, WParam, LParam) -> LResult {
    if (msg == kMsgA) {  // chain: a -> b -> a
      LResult r = 0;
      EXPECT_TRUE(ws_.SendMessage(b, kMsgB, 0, 0, &r));
      return r + 1;
    }
    return msg == kMsgC ? 1 : 0;
  });
  std::atomic<LResult> b_got{0};
  std::thread other([&] {
    b = ws_.CreateWindow("b", [&](Hwnd, uint32_t msg, WParam, LParam) -> LResult {
      if (msg == kMsgB) {
        LResult r = 0;
        EXPECT_TRUE(ws_.SendMessage(a, kMsgC, 0, 0, &r));
        return r + 1;
      }
      if (msg == kWmClose) ws_.PostQuitMessage(0);
      return msg == kMsgC ? 10 : 0;
    });
    b_ready.count_down();
    // Both threads send at the same moment, each to the other's window.
    both_sending.arrive_and_wait();
    LResult r = 0;
    EXPECT_TRUE(ws_.SendMessage(a, kMsgC, 0, 0, &r));
    b_got = r;
    ws_.RunMessageLoop();  // serves the chain below until the close
  });
  b_ready.wait();
  both_sending.arrive_and_wait();
  LResult r = 0;
  ASSERT_TRUE(ws_.SendMessage(b, kMsgC, 0, 0, &r));
  EXPECT_EQ(r, 10);
  ASSERT_TRUE(ws_.SendMessage(a, kMsgA, 0, 0, &r));
  // The chain adds up on the way back: a answers kMsgC with 1, b returns 1 + 1 = 2, and a returns
  // 2 + 1 = 3.
  EXPECT_EQ(r, 3);
  // b's procedure turns the close into a quit, which ends the other thread's loop; without it the
  // join would never return.
  ASSERT_TRUE(ws_.PostMessage(b, kWmClose, 0, 0));
  other.join();
  EXPECT_EQ(b_got, 1);
}

TEST_F(WindowSystemTest, SendToAThreadThatTakesNoMessagesGivesUpAfterItsTimeOut) {
  int calls = 0;
  const Hwnd h = ws_.CreateWindow("busy", [&calls](Hwnd, uint32_t msg, WParam, LParam) -> LResult {
    if (msg == kMsgA) ++calls;
    return 0;
  });
  // Both variables start with values that the failed call must change or leave alone: ok has to
  // become false and r has to stay 77.
  bool ok = true;
  LResult r = 77;
  std::thread worker([&] { ok = ws_.SendMessageTimeout(h, kMsgA, 0, 0, 50, &r); });
  worker.join();  // this thread takes no messages meanwhile
  EXPECT_FALSE(ok);
  EXPECT_EQ(r, 77);
  // Once the sender gave up, its request is withdrawn, so the procedure cannot run later for a
  // caller that no longer waits.
  EXPECT_EQ(ws_.PumpMessages(), 0u);  // the abandoned send is not handled late
  EXPECT_EQ(calls, 0);
}

TEST_F(WindowSystemTest, DestroyBelongsToTheOwningThread) {
  const Hwnd h = ws_.CreateWindow("mine", [](Hwnd, uint32_t, WParam, LParam) -> LResult { return 0; });
  // Starts as true so that the check proves the call itself returned false.
  bool destroyed = true;
  std::thread other([&] { destroyed = ws_.DestroyWindow(h); });
  other.join();
  EXPECT_FALSE(destroyed);
  EXPECT_TRUE(ws_.IsWindow(h));
  EXPECT_TRUE(ws_.IsOwnWindow(h));
}

TEST_F(WindowSystemTest, TimersFireWhenTheClockMovesWithoutPilingUp) {
  std::vector<uint32_t> seen;
  const Hwnd h = RecordingWindow(&seen);
  ASSERT_TRUE(ws_.SetTimer(h, 7, 100));
  EXPECT_EQ(ws_.PumpMessages(), 0u);
  clock_.AdvanceMs(99);
  EXPECT_EQ(ws_.PumpMessages(), 0u);
  clock_.AdvanceMs(1);
  EXPECT_EQ(ws_.PumpMessages(), 1u);
  clock_.AdvanceMs(350);  // three periods missed: one WM_TIMER
  EXPECT_EQ(ws_.PumpMessages(), 1u);
  ASSERT_TRUE(ws_.SetTimer(h, 8, 30));
  clock_.AdvanceMs(100);  // both due
  // Timer 7 last fired at 450 ms and timer 8 was set then with a period of 30, so by 550 ms each
  // is due and gives one message, 7 first.
  EXPECT_EQ(ws_.PumpMessages(), 2u);
  ASSERT_TRUE(ws_.KillTimer(h, 7));
  clock_.AdvanceMs(1000);
  EXPECT_EQ(ws_.PumpMessages(), 1u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{7, 7, 7, 8, 8}));
  ASSERT_TRUE(ws_.DestroyWindow(h));
  // Timers end with their window, so there is nothing left to kill, and a destroyed window cannot
  // get a new one.
  EXPECT_FALSE(ws_.KillTimer(h, 8));
  EXPECT_FALSE(ws_.SetTimer(h, 8, 30));
}

TEST_F(WindowSystemTest, TimerTicksWrapAroundAt32Bits) {
  std::vector<uint32_t> seen;
  // Starts 16 ticks before the 32-bit counter wraps, so the moment 100 ms later reads as tick 84.
  // After 99 ms the clock shows 83 and nothing fires; one more millisecond makes the timer due.
  clock_.SetTickCount(0xFFFFFFF0u);
  const Hwnd h = RecordingWindow(&seen);
  ASSERT_TRUE(ws_.SetTimer(h, 1, 100));
  clock_.AdvanceMs(99);
  EXPECT_EQ(ws_.PumpMessages(), 0u);
  clock_.AdvanceMs(1);
  EXPECT_EQ(ws_.PumpMessages(), 1u);
}


// True when the eventfd is readable now; reading resets it.
bool ReadWake(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero timeout asks without waiting, so the read below is reached only when there is something
  // to read.
  if (poll(&p, 1, 0) != 1) return false;
  uint64_t count = 0;
  // An eventfd read needs the full 8 bytes and returns the count gathered so far, so several
  // signals between two reads show up as a single true.
  return read(fd, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count)) && count > 0;
}

TEST_F(WindowSystemTest, WakeFdSignalsPostsSendsQuitAndTimersOfItsThread) {
  std::vector<uint32_t> seen;
  const Hwnd hwnd = RecordingWindow(&seen);
  ASSERT_TRUE(ws_.PostMessage(hwnd, kMsgA, 1, 0));
  const int fd = ws_.WakeFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ws_.WakeFd(), fd);
  // A message queued before the hook exists is signalled at once.
  EXPECT_TRUE(ReadWake(fd));
  EXPECT_FALSE(ReadWake(fd));
  Message msg;
  ASSERT_TRUE(ws_.PeekMessage(&msg));
  ws_.DispatchMessage(msg);

  // From another thread: a post, then a send that the hooked loop must serve.
  std::thread poster([&] { EXPECT_TRUE(ws_.PostMessage(hwnd, kMsgA, 2, 0)); });
  poster.join();
  EXPECT_TRUE(ReadWake(fd));
  ASSERT_TRUE(ws_.PeekMessage(&msg));
  ws_.DispatchMessage(msg);
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = ws_.SendMessage(hwnd, kMsgB, 3, 0); });
  pollfd p{fd, POLLIN, 0};
  // The sender may not have reached its send yet, so this waits for up to 10 seconds where
  // ReadWake alone would race with it.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_TRUE(ReadWake(fd));
  // This call must come before the join: the sender is blocked until the window's thread looks for
  // messages, and the false result says only that no posted message was waiting.
  EXPECT_FALSE(ws_.PeekMessage(&msg));  // the send was served inside
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));

  // Timers: due time on the system's clock; moving the clock wakes.
  EXPECT_EQ(ws_.NextTimerDueMs(), -1);
  ASSERT_TRUE(ws_.SetTimer(hwnd, 7, 100));
  // Setting a timer signals too, so that a loop already asleep can work out a shorter wait from
  // NextTimerDueMs.
  EXPECT_TRUE(ReadWake(fd));
  EXPECT_EQ(ws_.NextTimerDueMs(), 100);
  clock_.AdvanceMs(40);
  EXPECT_EQ(ws_.NextTimerDueMs(), 60);
  clock_.AdvanceMs(60);
  // The fake clock moves without real time passing, so a loop sleeping on the descriptor learns of
  // the change through this call.
  ws_.WakeAll();
  EXPECT_TRUE(ReadWake(fd));
  // 0 means due now, as opposed to -1, which means that no timer is set.
  EXPECT_EQ(ws_.NextTimerDueMs(), 0);
  ASSERT_TRUE(ws_.PeekMessage(&msg));
  EXPECT_EQ(msg.message, kWmTimer);

  ws_.PostQuitMessage(4);
  EXPECT_TRUE(ReadWake(fd));
  ASSERT_TRUE(ws_.PeekMessage(&msg));
  EXPECT_EQ(msg.message, kWmQuit);
}

}  // namespace
}  // namespace miravo
