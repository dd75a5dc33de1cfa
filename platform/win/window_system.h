// Windows and messages: the window layer that the client's code expects of its platform.
//
// A window is a 32-bit handle from a table (never a pointer: handles travel as 32-bit
// values and as "%u" texts, and are never reused while the process runs), a window
// procedure and the thread that created it. Every thread that owns windows, runs a loop or
// waits in a cross-thread send has one message queue:
//
//   PostMessage (any thread)      -> posted messages, FIFO, at most kMaxPostedMessages
//   SendMessage (other thread)    -> incoming sends, served first and also while the
//                                    owning thread itself waits in a send (no deadlock when
//                                    two threads send to each other's windows)
//   SetTimer                      -> WM_TIMER, produced when nothing else waits
//
// A message is taken by GetMessage/PeekMessage in that order (incoming sends are handled
// inside the call), WM_QUIT after the posted messages, and handed to the window
// procedure by DispatchMessage. Same-thread SendMessage calls the procedure directly.
// Nested (modal) loops run the same way until their end condition.
//
// Owned blocks: a post may carry a heap block (an argument block, a heap text) that the
// layer owns until the window procedure receives it; from then on the procedure owns it
// and frees it, also when it ignores the message. A post that fails, or a block still
// queued when its window is destroyed, its thread ends or the system goes away, is freed
// by the layer with the block's deleter. With an argument block (core/buffer/arg_buffer.h):
//
//   ArgBuffer args;                                    // sender, any thread
//   if (args.Alloc(1024) && args.PutU16(result) && args.PutString(text))
//     system->PostMessage(hwnd, kWmWork, 1, MakeOwnedBlock(args.Release(), &ArgBuffer::DeleteBlock));
//   ...
//   ArgBuffer in;                                      // window procedure, kWmWork code 1
//   in.Attach(reinterpret_cast<void*>(lparam), 1024);
//   uint16_t r = in.GetU16(); std::string t = in.GetString();
//   in.Free();
//
// Timers run on the injected clock: a test advances a FakeClock and pumps.
//
// Threading: every operation may be called from any thread unless its comment names the
// window's thread ("Thread: owner"); window procedures run on the window's thread. Deleters
// of blocks and window procedures may call the system (they never run under its lock) but
// must not destroy it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"

namespace miravo {

using Hwnd = uint32_t;
using WParam = uintptr_t;
using LParam = intptr_t;
using LResult = intptr_t;

inline constexpr Hwnd kNoWindow = 0;

// Message numbers; peers and stored handles rely on them.
// wire format: do not renumber
inline constexpr uint32_t kWmNull = 0x0000;
inline constexpr uint32_t kWmCreate = 0x0001;
inline constexpr uint32_t kWmDestroy = 0x0002;
inline constexpr uint32_t kWmClose = 0x0010;
inline constexpr uint32_t kWmQuit = 0x0012;
inline constexpr uint32_t kWmCopyData = 0x004A;
inline constexpr uint32_t kWmNcDestroy = 0x0082;
inline constexpr uint32_t kWmCommand = 0x0111;
inline constexpr uint32_t kWmTimer = 0x0113;
inline constexpr uint32_t kWmUser = 0x0400;
// The work message by which other threads and components hand work to a window: sub-code
// in wParam, a value or an owned block in lParam.
inline constexpr uint32_t kWmWork = 0x08CB;

// A queue holds at most this many posted messages; a post beyond it fails (a window that
// stopped pumping must not eat the memory of the process).
inline constexpr size_t kMaxPostedMessages = 10000;
// Timer periods are clamped to this range (ms): shorter ones would starve the queue,
// longer ones would not compare as 32-bit tick differences.
inline constexpr uint32_t kMinTimerMs = 10;
inline constexpr uint32_t kMaxTimerMs = 0x7FFFFFFF;

using WindowProc = std::function<LResult(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam)>;

// Deleter of an owned block; a null function frees nothing.
struct BlockDeleter {
  void (*free_fn)(void*) = nullptr;
  void operator()(void* block) const {
    if (free_fn != nullptr) free_fn(block);
  }
};
using OwnedBlock = std::unique_ptr<void, BlockDeleter>;

inline OwnedBlock MakeOwnedBlock(void* block, void (*free_fn)(void*)) {
  return OwnedBlock(block, BlockDeleter{free_fn});
}

// Heap texts carried in lParam: a zero-terminated copy, freed by the receiver with
// DeleteHeapText (or by the layer when never delivered).
char* NewHeapText(std::string_view text);
void DeleteHeapText(void* text);
inline OwnedBlock OwnedHeapText(std::string_view text) {
  return MakeOwnedBlock(NewHeapText(text), &DeleteHeapText);
}

// One message taken from a queue. `block` holds a posted block until DispatchMessage hands
// it to the window procedure; a message dropped before that frees it.
struct Message {
  Hwnd hwnd = kNoWindow;
  uint32_t message = kWmNull;
  WParam wparam = 0;
  LParam lparam = 0;
  OwnedBlock block;
};

// End condition of a nested loop. Thread: the loop's.
class ModalLoop {
 public:
  void End(int code) {
    ended_ = true;
    code_ = code;
  }
  bool ended() const { return ended_; }
  int code() const { return code_; }
  // True when the loop ended because WM_QUIT arrived (it was posted again for the outer loop).
  bool quit() const { return quit_; }

 private:
  friend class WindowSystem;
  bool ended_ = false;
  bool quit_ = false;
  int code_ = 0;
};

class WindowSystem {
 public:
  // `clock` is borrowed and must outlive the system.
  explicit WindowSystem(Clock* clock);
  // Every window goes away without messages, queued blocks are freed and pending sends
  // fail. No thread may still use the system.
  ~WindowSystem();
  WindowSystem(const WindowSystem&) = delete;
  WindowSystem& operator=(const WindowSystem&) = delete;

  // The process's system on the machine's clock; never destroyed.
  static WindowSystem* Default();

  // ---- Windows ----
  // A new window owned by the calling thread; the procedure gets WM_CREATE before this
  // returns and may refuse with -1. kNoWindow on failure (no procedure, refused, handles
  // exhausted).
  [[nodiscard]] Hwnd CreateWindow(std::string_view caption, WindowProc proc);
  // Sends WM_DESTROY and WM_NCDESTROY, then removes the window: its queued posts (and
  // their blocks) and timers go, sends waiting for it fail. Thread: owner (false otherwise).
  bool DestroyWindow(Hwnd hwnd);
  bool IsWindow(Hwnd hwnd);
  // True when the window exists and belongs to the calling thread.
  bool IsOwnWindow(Hwnd hwnd);
  bool SetWindowText(Hwnd hwnd, std::string_view caption);
  std::string GetWindowText(Hwnd hwnd);
  // The oldest window of this process with exactly that caption; kNoWindow when none.
  Hwnd FindWindow(std::string_view caption);
  // WM_CLOSE destroys the window; everything else answers 0. Thread: owner.
  LResult DefWindowProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam);

  // ---- Posting ----
  [[nodiscard]] bool PostMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam);
  // lParam is the block's pointer. The block is freed here when the post fails, and later
  // by the layer when it is never delivered.
  [[nodiscard]] bool PostMessage(Hwnd hwnd, uint32_t message, WParam wparam, OwnedBlock block);
  // Ends the calling thread's outer loop after the posted messages. Thread: the loop's.
  void PostQuitMessage(int exit_code);

  // ---- Sending ----
  // Calls the window procedure and answers its result. On the window's thread directly;
  // from another thread the message waits in the window's queue until its thread takes
  // messages, while this thread serves sends addressed to its own windows. False when
  // there is no such window or it went away before handling the message.
  bool SendMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam,
                   LResult* result = nullptr);
  // The same, giving up after `timeout_ms` of real time (a message not yet handled then
  // is dropped; one being handled finishes without us, so lParam must not point to
  // memory that the caller frees when this returns: use the form below for that).
  bool SendMessageTimeout(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam,
                          uint32_t timeout_ms, LResult* result = nullptr);
  // As above, and the system holds `keep_alive` until the message was handled or dropped,
  // also when this call gave up first: lParam may point into it.
  bool SendMessageTimeout(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam,
                          uint32_t timeout_ms, LResult* result,
                          std::shared_ptr<const void> keep_alive);

  // ---- Loops (Thread: the calling thread's queue) ----
  // Waits for a message; false on WM_QUIT (out->wparam holds the exit code).
  bool GetMessage(Message* out);
  // Takes a message when one is ready; false (and `out` unchanged) otherwise.
  bool PeekMessage(Message* out);
  // Hands the message to its window's procedure (with its block). A message of a window
  // that is gone, or of another thread, is dropped (its block freed) and answers 0.
  LResult DispatchMessage(Message& msg);
  // GetMessage/DispatchMessage until WM_QUIT; answers the exit code.
  int RunMessageLoop();
  // A nested loop until `loop->End` is called (by a window procedure of this thread) or
  // WM_QUIT arrives, which is posted again so that the outer loop ends as well. Answers
  // the end code.
  int RunModalLoop(ModalLoop* loop);
  // Dispatches every message that is ready without waiting; answers how many.
  size_t PumpMessages();

  // ---- Nested loops (Thread: the loop's) ----
  // A loop that runs inside a window procedure (RunModalLoop; a message box or a modal
  // window of the UI engine) is registered for as long as it runs, with the way to end it
  // early:
  //
  //   WindowSystem::NestedLoopScope scope(system, [&] { box.done(kCancel); });
  //   box.exec();
  //
  // Work that frees windows (the exit sequence) never runs while a caller waits in such a
  // loop on its thread, since that caller goes on with its window once the loop returns:
  // the work ends the loops and posts itself again, so that it runs from the outer loop.
  class NestedLoopScope {
   public:
    // `system` is borrowed for the scope's life; `end` runs on this thread, from
    // EndNestedLoops, while the loop runs.
    NestedLoopScope(WindowSystem* system, std::function<void()> end);
    ~NestedLoopScope();
    NestedLoopScope(const NestedLoopScope&) = delete;
    NestedLoopScope& operator=(const NestedLoopScope&) = delete;

   private:
    WindowSystem* const system_;
    uint64_t id_ = 0;
  };
  // The nested loops running on the calling thread now.
  int NestedLoopDepth();
  // Asks every nested loop of the calling thread to end, innermost first; each returns
  // once control is back in it. Safe to ask again before they returned.
  void EndNestedLoops();
  // Waits until `done` answers true, serving sends addressed to this thread meanwhile;
  // `done` is checked after each wake-up, under the system's lock (it must not call into
  // the system). False when `timeout_ms` of real time passed.
  bool WaitServingSends(const std::function<bool()>& done, uint32_t timeout_ms);
  // Wakes every waiting thread so that it checks its conditions and timers again (after a
  // FakeClock moved, or after a condition of WaitServingSends changed).
  void WakeAll();

  // ---- Hooking another event loop (Thread: the calling thread's queue) ----
  // A non-blocking eventfd that becomes readable whenever the calling thread's queue may
  // have something to take (a post, a send to serve, WM_QUIT, a clock that moved). A loop
  // that polls it reads it to reset it, then takes ONE message with PeekMessage and writes
  // it again (1 as a u64) before dispatching, so that a nested loop started by the handler
  // still sees the messages behind it. Created on first call, closed with the queue; -1
  // when the kernel refuses one.
  int WakeFd();
  // Milliseconds until the calling thread's next timer is due (0: due now); -1 when it has
  // none. Measured on the system's clock.
  int64_t NextTimerDueMs();

  // ---- Timers ----
  // WM_TIMER (wParam = id) to the window every `elapse_ms` (clamped to kMinTimerMs ..
  // kMaxTimerMs) from now; at most one is pending, missed periods do not pile up. Setting
  // an existing id restarts it. False when there is no such window.
  bool SetTimer(Hwnd hwnd, uintptr_t id, uint32_t elapse_ms);
  bool KillTimer(Hwnd hwnd, uintptr_t id);

 private:
  struct Window;
  struct SendRecord;
  struct ThreadQueue;
  // What a removal took out of the tables, freed after mu_ is released: block deleters
  // and window procedures' captures may call into the system.
  struct Graveyard;
  enum class Take { kMessage, kQuit, kNone };
  friend struct WindowSystemThreadHook;

  // The next message for the calling thread, serving incoming sends first. With `wait`,
  // blocks until there is one, or (with `loop`) until a served send ended that loop.
  Take TakeMessage(Message* out, bool wait, const ModalLoop* loop = nullptr);
  bool PostImpl(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam, OwnedBlock block);
  bool SendImpl(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam, int64_t timeout_ms,
                LResult* result, std::shared_ptr<const void> keep_alive = nullptr);
  std::shared_ptr<Window> FindLocked(Hwnd hwnd) REQUIRES(mu_);
  std::shared_ptr<ThreadQueue> QueueLocked(std::thread::id thread, bool create) REQUIRES(mu_);
  void ServeSendLocked(ThreadQueue* queue, const std::shared_ptr<SendRecord>& send) REQUIRES(mu_);
  void RemoveWindowLocked(Hwnd hwnd, Graveyard* dead) REQUIRES(mu_);
  // Waits on the queue's condition, releasing mu_ meanwhile; `bound` max() waits unbounded.
  void WaitLocked(ThreadQueue* queue, std::chrono::nanoseconds bound) REQUIRES(mu_);
  void DropQueueLocked(std::thread::id thread, Graveyard* dead) REQUIRES(mu_);
  // Called when a thread that used this system ends: its windows and queue go away.
  void OnThreadExit(std::thread::id thread);

  Clock* const clock_;
  Mutex mu_;
  std::map<Hwnd, std::shared_ptr<Window>> windows_ GUARDED_BY(mu_);
  std::map<std::thread::id, std::shared_ptr<ThreadQueue>> queues_ GUARDED_BY(mu_);
};

}  // namespace miravo
