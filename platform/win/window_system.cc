/*
 * Keeps a table of windows and one queue per participating thread under a single mutex, and calls
 * window procedures with that mutex released. Posting and sending look up the window, append to
 * its thread's queue and notify it; TakeMessage on that thread serves sends, then yields posts,
 * the quit flag and due timers. A cross-thread sender sleeps on its own queue, so one condition
 * wakes it both for its answer and for sends it must serve. Removals move windows and messages
 * into a Graveyard declared before the lock, so that these are destroyed after unlocking.
 */
#include "platform/win/window_system.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <deque>
#include <set>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

namespace miravo {

// Held by shared pointer: callers copy the pointer under the lock and call `proc` after releasing
// it, so the procedure and its captures outlive a window that destroys itself during the call.
struct WindowSystem::Window {
  Hwnd hwnd = kNoWindow;
  std::thread::id thread;
  WindowProc proc;
  std::string caption;
  // Set under the lock before WM_DESTROY goes out, so a DestroyWindow call from inside the
  // procedure answers true without sending the messages a second time.
  bool destroying = false;
};

// Shared by the sender and the target's queue, as either may let go first. Under mu_ the state
// goes from kPending to kRunning to kDone, or from kPending to kFailed when the window or its
// queue goes away first. A sender that times out sets kAbandoned from either kPending or kRunning.
struct WindowSystem::SendRecord {
  enum class State { kPending, kRunning, kDone, kFailed, kAbandoned };
  Hwnd hwnd = kNoWindow;
  uint32_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
  State state = State::kPending;
  LResult result = 0;
  // The queue to notify of the outcome. Sharing it keeps its condition variable valid even after
  // the sending thread's queue has left the table.
  std::shared_ptr<ThreadQueue> sender;
  // What lParam points into, held for as long as the record may still be handled.
  std::shared_ptr<const void> keep_alive;
};

struct WindowSystem::ThreadQueue {
  struct Timer {
    Hwnd hwnd;
    uintptr_t id;
    uint32_t elapse_ms;
    uint32_t last_tick;
  };
  explicit ThreadQueue(std::thread::id id) : thread(id) {}
  ~ThreadQueue() {
    if (wake_fd >= 0) close(wake_fd);
  }
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;
  // Wakes the thread: its condition, and the eventfd of a loop that hooked this queue.
  void Notify() {
    cv.notify_all();
    if (wake_fd >= 0) {
      const uint64_t one = 1;
      // A full counter (2^64 - 2 pending wake-ups) still reads as readable: nothing lost.
      [[maybe_unused]] const ssize_t n = write(wake_fd, &one, sizeof(one));
    }
  }
  // Bound to the system's mutex; notified for every change this thread may wait for.
  std::condition_variable cv;
  // Created by WakeFd(); -1 until then.
  int wake_fd = -1;
  std::thread::id thread;
  std::deque<Message> posted;
  std::deque<std::shared_ptr<SendRecord>> sends;
  std::vector<Timer> timers;
  // The nested loops running on the thread, outermost first: id and how to end it.
  std::vector<std::pair<uint64_t, std::shared_ptr<const std::function<void()>>>> nested;
  // A flag and not a queued message, so the quit comes after all posts, even those made after
  // PostQuitMessage. Several calls before it is taken collapse into one, and the last exit code
  // wins.
  bool quit = false;
  int quit_code = 0;
};

struct WindowSystem::Graveyard {
  std::vector<Message> messages;
  std::vector<std::shared_ptr<Window>> windows;
};

namespace {

// Handles are unique in the process, across systems, and never reused.
std::atomic<uint32_t> g_next_handle{1};

// The handle 0xFFFFFFFF is still given out and moves the counter to 0, where it stays; every later
// call answers kNoWindow. The test sits inside the loop because a failed exchange reloads `next`.
Hwnd NextHandle() {
  uint32_t next = g_next_handle.load();
  do {
    if (next == 0) return kNoWindow;  // exhausted: never wrap around to a used handle
  } while (!g_next_handle.compare_exchange_weak(next, next + 1));
  return next;
}

// Systems alive in the process, so that a thread ending after its system does not touch it.
Mutex& LiveMutex() {
  // Allocated and never deleted, so that threads ending during process shutdown can still lock it.
  static Mutex* mu = new Mutex;
  return *mu;
}
std::set<WindowSystem*>& LiveSystems() {
  static auto* live = new std::set<WindowSystem*>;
  return *live;
}

}  // namespace

// Tells every system a thread used that the thread ended.
struct WindowSystemThreadHook {
  // May hold pointers to systems already destroyed, so an entry is looked up in LiveSystems()
  // before it is dereferenced.
  std::vector<WindowSystem*> systems;
  ~WindowSystemThreadHook() {
    const std::thread::id me = std::this_thread::get_id();
    // Held across OnThreadExit: a system's destructor needs this mutex to deregister, so it cannot
    // get past that step while the exit is handled. The lock order is LiveMutex, then mu_.
    MutexLock lock(&LiveMutex());
    for (WindowSystem* system : systems) {
      if (LiveSystems().count(system) != 0) system->OnThreadExit(me);
    }
  }
};

namespace {
thread_local WindowSystemThreadHook t_hook;
}  // namespace

char* NewHeapText(std::string_view text) {
  char* copy = new char[text.size() + 1];
  // An empty view may have a null data pointer, which memcpy must not be given. The result is then
  // one zero byte.
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// Takes void* to fit BlockDeleter's function pointer; the cast back to char* is needed for
// delete[] to match the new char[] above.
void DeleteHeapText(void* text) { delete[] static_cast<char*>(text); }

WindowSystem::WindowSystem(Clock* clock) : clock_(clock) {
  MutexLock lock(&LiveMutex());
  LiveSystems().insert(this);
}

WindowSystem::~WindowSystem() {
  {
    // Deregistering comes first and in its own scope: threads that end from here on skip this
    // system, and LiveMutex is not held while mu_ is taken.
    MutexLock lock(&LiveMutex());
    LiveSystems().erase(this);
  }
  Graveyard dead;  // freed after the lock below is released
  MutexLock lock(&mu_);
  while (!windows_.empty()) RemoveWindowLocked(windows_.begin()->first, &dead);
  while (!queues_.empty()) DropQueueLocked(queues_.begin()->first, &dead);
}

WindowSystem* WindowSystem::Default() {
  static WindowSystem* system = new WindowSystem(SystemClock::Default());
  return system;
}

// Adopts the mutex that the caller already holds so that the condition variable can release and
// retake it. It also returns on spurious or unrelated wake-ups, so callers loop and check their
// conditions again.
void WindowSystem::WaitLocked(ThreadQueue* queue, std::chrono::nanoseconds bound) {
  std::unique_lock<std::mutex> lock(mu_.native(), std::adopt_lock);
  // The unbounded case needs its own call, since wait_for would add max() to the current time and
  // overflow.
  if (bound == std::chrono::nanoseconds::max()) {
    queue->cv.wait(lock);
  } else {
    queue->cv.wait_for(lock, bound);
  }
  lock.release();  // the caller still holds mu_
}

std::shared_ptr<WindowSystem::Window> WindowSystem::FindLocked(Hwnd hwnd) {
  auto it = windows_.find(hwnd);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<WindowSystem::ThreadQueue> WindowSystem::QueueLocked(std::thread::id thread,
                                                                    bool create) {
  auto it = queues_.find(thread);
  if (it != queues_.end()) return it->second;
  if (!create) return nullptr;
  // Queues are only created for the calling thread, which then learns to drop it at exit.
  auto queue = std::make_shared<ThreadQueue>(thread);
  queues_[thread] = queue;
  if (std::find(t_hook.systems.begin(), t_hook.systems.end(), this) == t_hook.systems.end()) {
    t_hook.systems.push_back(this);
  }
  return queue;
}

void WindowSystem::RemoveWindowLocked(Hwnd hwnd, Graveyard* dead) {
  auto it = windows_.find(hwnd);
  if (it == windows_.end()) return;
  const std::thread::id thread = it->second->thread;
  // Moved out before the erase, so that the last reference, and with it the procedure's captures,
  // is not dropped under the lock.
  dead->windows.push_back(std::move(it->second));
  windows_.erase(it);
  std::shared_ptr<ThreadQueue> queue = QueueLocked(thread, false);
  if (queue == nullptr) return;
  // Posted messages of the window go with their blocks.
  std::deque<Message> kept;
  for (Message& m : queue->posted) {
    if (m.hwnd == hwnd) {
      dead->messages.push_back(std::move(m));
    } else {
      kept.push_back(std::move(m));
    }
  }
  queue->posted.swap(kept);
  std::erase_if(queue->timers, [hwnd](const ThreadQueue::Timer& t) { return t.hwnd == hwnd; });
  // A send being handled right now was already taken off this list, so a window that destroys
  // itself while handling a send still delivers the answer.
  std::erase_if(queue->sends, [hwnd](const std::shared_ptr<SendRecord>& s) {
    if (s->hwnd != hwnd) return false;
    // An abandoned record keeps its state, because its sender has already returned.
    if (s->state == SendRecord::State::kPending) s->state = SendRecord::State::kFailed;
    s->sender->Notify();
    return true;
  });
}

void WindowSystem::DropQueueLocked(std::thread::id thread, Graveyard* dead) {
  auto it = queues_.find(thread);
  if (it == queues_.end()) return;
  // This copy keeps the queue alive after the erase, for the clean-up below.
  std::shared_ptr<ThreadQueue> queue = it->second;
  queues_.erase(it);
  for (const auto& send : queue->sends) {
    if (send->state == SendRecord::State::kPending) send->state = SendRecord::State::kFailed;
    send->sender->Notify();
  }
  queue->sends.clear();
  for (Message& m : queue->posted) dead->messages.push_back(std::move(m));
  queue->posted.clear();
  queue->timers.clear();
  queue->Notify();
}

void WindowSystem::OnThreadExit(std::thread::id thread) {
  Graveyard dead;  // freed after the lock below is released
  MutexLock lock(&mu_);
  // The handles are collected first because RemoveWindowLocked erases from windows_, which would
  // invalidate the iterator of the loop over it.
  std::vector<Hwnd> owned;
  for (const auto& [hwnd, window] : windows_) {
    if (window->thread == thread) owned.push_back(hwnd);
  }
  for (Hwnd hwnd : owned) RemoveWindowLocked(hwnd, &dead);
  DropQueueLocked(thread, &dead);
}

// ---- Windows ----

Hwnd WindowSystem::CreateWindow(std::string_view caption, WindowProc proc) {
  if (!proc) return kNoWindow;
  const Hwnd hwnd = NextHandle();
  if (hwnd == kNoWindow) return kNoWindow;
  auto window = std::make_shared<Window>();
  window->hwnd = hwnd;
  window->thread = std::this_thread::get_id();
  window->proc = std::move(proc);
  window->caption = std::string(caption);
  {
    MutexLock lock(&mu_);
    // The queue is made along with the window, so other threads can post and send to it before
    // this thread runs its first loop.
    QueueLocked(window->thread, true);
    windows_[hwnd] = window;
  }
  // The window is already in the table, so the procedure can set timers or post to its own handle
  // during WM_CREATE. A refusal goes through DestroyWindow, so the procedure gets WM_DESTROY and
  // WM_NCDESTROY even after answering -1.
  if (window->proc(hwnd, kWmCreate, 0, 0) == -1) {
    DestroyWindow(hwnd);
    return kNoWindow;
  }
  return hwnd;
}

bool WindowSystem::DestroyWindow(Hwnd hwnd) {
  std::shared_ptr<Window> window;
  {
    MutexLock lock(&mu_);
    window = FindLocked(hwnd);
    if (window == nullptr || window->thread != std::this_thread::get_id()) return false;
    if (window->destroying) return true;
    window->destroying = true;
  }
  // The window stays in the table during both messages, so the procedure can still use its handle.
  // Whatever it posts to itself here is discarded by the removal below.
  window->proc(hwnd, kWmDestroy, 0, 0);
  window->proc(hwnd, kWmNcDestroy, 0, 0);
  Graveyard dead;  // freed after the lock below is released
  MutexLock lock(&mu_);
  RemoveWindowLocked(hwnd, &dead);
  return true;
}

bool WindowSystem::IsWindow(Hwnd hwnd) {
  MutexLock lock(&mu_);
  return FindLocked(hwnd) != nullptr;
}

bool WindowSystem::IsOwnWindow(Hwnd hwnd) {
  MutexLock lock(&mu_);
  std::shared_ptr<Window> window = FindLocked(hwnd);
  return window != nullptr && window->thread == std::this_thread::get_id();
}

bool WindowSystem::SetWindowText(Hwnd hwnd, std::string_view caption) {
  MutexLock lock(&mu_);
  std::shared_ptr<Window> window = FindLocked(hwnd);
  if (window == nullptr) return false;
  window->caption = std::string(caption);
  return true;
}

std::string WindowSystem::GetWindowText(Hwnd hwnd) {
  MutexLock lock(&mu_);
  std::shared_ptr<Window> window = FindLocked(hwnd);
  return window == nullptr ? std::string() : window->caption;
}

Hwnd WindowSystem::FindWindow(std::string_view caption) {
  MutexLock lock(&mu_);
  // The map is ordered by handle and handles only grow, so the first match is the oldest window.
  for (const auto& [hwnd, window] : windows_) {
    if (window->caption == caption) return hwnd;
  }
  return kNoWindow;
}

LResult WindowSystem::DefWindowProc(Hwnd hwnd, uint32_t message, WParam, LParam) {
  if (message == kWmClose) DestroyWindow(hwnd);
  return 0;
}

// ---- Posting ----

bool WindowSystem::PostMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  return PostImpl(hwnd, message, wparam, lparam, OwnedBlock());
}

bool WindowSystem::PostMessage(Hwnd hwnd, uint32_t message, WParam wparam, OwnedBlock block) {
  // Read in its own statement: within the call below, the move of `block` could be evaluated
  // before get(), which would then yield null.
  const LParam lparam = reinterpret_cast<LParam>(block.get());
  return PostImpl(hwnd, message, wparam, lparam, std::move(block));
}

bool WindowSystem::PostImpl(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam,
                            OwnedBlock block) {
  // The lock is released before `block` (a parameter) is destroyed on failure.
  MutexLock lock(&mu_);
  std::shared_ptr<Window> window = FindLocked(hwnd);
  if (window == nullptr) return false;
  std::shared_ptr<ThreadQueue> queue = QueueLocked(window->thread, false);
  // A missing queue means that the owning thread's queue was already dropped. With 9999 messages
  // waiting one more is accepted; with 10000 the post fails.
  if (queue == nullptr || queue->posted.size() >= kMaxPostedMessages) return false;
  Message msg;
  msg.hwnd = hwnd;
  msg.message = message;
  msg.wparam = wparam;
  msg.lparam = lparam;
  msg.block = std::move(block);
  queue->posted.push_back(std::move(msg));
  queue->Notify();
  return true;
}

void WindowSystem::PostQuitMessage(int exit_code) {
  MutexLock lock(&mu_);
  std::shared_ptr<ThreadQueue> queue = QueueLocked(std::this_thread::get_id(), true);
  queue->quit = true;
  queue->quit_code = exit_code;
  queue->Notify();
}

// ---- Sending ----

bool WindowSystem::SendMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam,
                               LResult* result) {
  return SendImpl(hwnd, message, wparam, lparam, -1, result);
}

bool WindowSystem::SendMessageTimeout(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam,
                                      uint32_t timeout_ms, LResult* result) {
  // The parameter is 64 bits wide, so no uint32_t value can turn into the -1 that means no limit:
  // 0xFFFFFFFF stays 4294967295 ms.
  return SendImpl(hwnd, message, wparam, lparam, timeout_ms, result);
}

bool WindowSystem::SendMessageTimeout(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam,
                                      uint32_t timeout_ms, LResult* result,
                                      std::shared_ptr<const void> keep_alive) {
  return SendImpl(hwnd, message, wparam, lparam, timeout_ms, result, std::move(keep_alive));
}

// Either calls the procedure directly or queues a record for the owning thread and loops until
// that record has an outcome. The loop looks at the outcome first, then at incoming sends, then at
// the deadline, so an answer that is already there wins over an expired timeout.
bool WindowSystem::SendImpl(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam,
                            int64_t timeout_ms, LResult* result,
                            std::shared_ptr<const void> keep_alive) {
  using SteadyClock = std::chrono::steady_clock;
  // Real time and not clock_, so a send still times out when a test's FakeClock stands still. With
  // a negative timeout the value is not used.
  const SteadyClock::time_point deadline =
      SteadyClock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  std::shared_ptr<Window> direct;
  {
    MutexLock lock(&mu_);
    std::shared_ptr<Window> window = FindLocked(hwnd);
    if (window == nullptr) return false;
    const std::thread::id me = std::this_thread::get_id();
    if (window->thread == me) {
      // Only noted here; the call happens after the lock's scope, because the procedure may call
      // back into the system.
      direct = window;
    } else {
      std::shared_ptr<ThreadQueue> target = QueueLocked(window->thread, false);
      if (target == nullptr) return false;
      // Created if needed, even for a thread without windows, since the target's thread reports
      // the outcome by notifying this queue.
      std::shared_ptr<ThreadQueue> own = QueueLocked(me, true);
      auto send = std::make_shared<SendRecord>();
      send->hwnd = hwnd;
      send->message = message;
      send->wparam = wparam;
      send->lparam = lparam;
      send->sender = own;
      send->keep_alive = std::move(keep_alive);
      target->sends.push_back(send);
      target->Notify();
      for (;;) {
        if (send->state == SendRecord::State::kDone) {
          if (result != nullptr) *result = send->result;
          return true;
        }
        if (send->state == SendRecord::State::kFailed) return false;
        // Serving releases the mutex while the procedure runs, so the loop starts over and looks
        // at `send` again. The deadline is not checked during that procedure, so a slow one can
        // make this call return later than its timeout.
        if (!own->sends.empty()) {
          std::shared_ptr<SendRecord> incoming = own->sends.front();
          own->sends.pop_front();
          ServeSendLocked(own.get(), incoming);
          continue;
        }
        if (timeout_ms < 0) {
          WaitLocked(own.get(), std::chrono::nanoseconds::max());
          continue;
        }
        const auto now = SteadyClock::now();
        if (now >= deadline) {
          // Pending: it is skipped when its turn comes. Running: it finishes unheard.
          send->state = SendRecord::State::kAbandoned;
          return false;
        }
        WaitLocked(own.get(), deadline - now);
      }
    }
  }
  // Runs at once, ahead of whatever waits in the thread's queue, and the timeout does not apply.
  const LResult r = direct->proc(hwnd, message, wparam, lparam);
  if (result != nullptr) *result = r;
  return true;
}

// Expects a record already taken off the queue. mu_ is held on entry and on return but released
// around the procedure, so callers must check the queue and tables afresh afterwards.
void WindowSystem::ServeSendLocked(ThreadQueue* queue, const std::shared_ptr<SendRecord>& send) {
  if (send->state != SendRecord::State::kPending) return;  // abandoned by its sender
  std::shared_ptr<Window> window = FindLocked(send->hwnd);
  if (window == nullptr || window->thread != queue->thread) {
    send->state = SendRecord::State::kFailed;
    send->sender->Notify();
    return;
  }
  send->state = SendRecord::State::kRunning;
  mu_.Unlock();
  const LResult r = window->proc(send->hwnd, send->message, send->wparam, send->lparam);
  mu_.Lock();
  // If the sender timed out during the call, the state is now kAbandoned and the result is
  // dropped.
  if (send->state == SendRecord::State::kRunning) {
    send->state = SendRecord::State::kDone;
    send->result = r;
  }
  send->sender->Notify();
}

// ---- Loops ----

WindowSystem::Take WindowSystem::TakeMessage(Message* out, bool wait, const ModalLoop* loop) {
  // Each pass starts again with the sends, so the order of precedence also holds for what arrived
  // while a send was served or the thread slept.
  MutexLock lock(&mu_);
  std::shared_ptr<ThreadQueue> queue = QueueLocked(std::this_thread::get_id(), true);
  for (;;) {
    if (!queue->sends.empty()) {
      std::shared_ptr<SendRecord> send = queue->sends.front();
      queue->sends.pop_front();
      ServeSendLocked(queue.get(), send);
      // A sent message may end the nested loop that waits here.
      if (loop != nullptr && loop->ended()) return Take::kNone;
      continue;
    }
    if (!queue->posted.empty()) {
      *out = std::move(queue->posted.front());
      queue->posted.pop_front();
      return Take::kMessage;
    }
    if (queue->quit) {
      // Cleared when taken, so one PostQuitMessage ends one loop; a nested loop has to post it
      // again for the loop outside.
      queue->quit = false;
      Message quit;
      quit.message = kWmQuit;
      quit.wparam = static_cast<WParam>(queue->quit_code);
      *out = std::move(quit);
      return Take::kQuit;
    }
    const uint32_t now = clock_->TickCount();
    uint32_t wait_ms = UINT32_MAX;
    for (size_t i = 0; i < queue->timers.size(); ++i) {
      ThreadQueue::Timer timer = queue->timers[i];
      // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives
      // 0x20, 32 ms.
      const uint32_t since = now - timer.last_tick;
      // Lateness yields a single tick: a 100 ms timer looked at after 350 ms fires once and is
      // next due 100 ms from now.
      if (since >= timer.elapse_ms) {
        // The timer restarts from now and goes to the back, so due timers take turns.
        timer.last_tick = now;
        queue->timers.erase(queue->timers.begin() + static_cast<ptrdiff_t>(i));
        queue->timers.push_back(timer);
        Message tick;
        tick.hwnd = timer.hwnd;
        tick.message = kWmTimer;
        tick.wparam = timer.id;
        *out = std::move(tick);
        return Take::kMessage;
      }
      // The shortest remainder wins: with 20 ms gone, timers of 100 and 30 ms give a wait of 10.
      // UINT32_MAX can stand for no timer because periods are capped at 0x7FFFFFFF.
      wait_ms = std::min(wait_ms, timer.elapse_ms - since);
    }
    if (!wait) return Take::kNone;
    if (wait_ms == UINT32_MAX) {
      WaitLocked(queue.get(), std::chrono::nanoseconds::max());
    } else {
      // This wait passes in real time, while dueness is judged by clock_ on the next pass. Waking
      // up alone therefore produces no tick.
      WaitLocked(queue.get(), std::chrono::milliseconds(wait_ms));
    }
  }
}

// A waiting take without a modal loop cannot answer kNone, so false here means WM_QUIT, and `out`
// holds that message.
bool WindowSystem::GetMessage(Message* out) { return TakeMessage(out, true) == Take::kMessage; }

bool WindowSystem::PeekMessage(Message* out) {
  // Taken into a local, so `out` is untouched when nothing is ready. WM_QUIT also answers true and
  // uses up the quit flag, so the caller has to look for kWmQuit itself.
  Message msg;
  const Take take = TakeMessage(&msg, false);
  if (take == Take::kNone) return false;
  *out = std::move(msg);
  return true;
}

LResult WindowSystem::DispatchMessage(Message& msg) {
  std::shared_ptr<Window> window;
  {
    MutexLock lock(&mu_);
    window = FindLocked(msg.hwnd);
  }
  // Messages without a window, such as WM_QUIT with its handle 0, end here too, as 0 is never
  // given out.
  if (window == nullptr || window->thread != std::this_thread::get_id()) {
    msg.block.reset();
    return 0;
  }
  // From here the procedure owns the block.
  static_cast<void>(msg.block.release());
  return window->proc(msg.hwnd, msg.message, msg.wparam, msg.lparam);
}

int WindowSystem::RunMessageLoop() {
  Message msg;
  while (GetMessage(&msg)) DispatchMessage(msg);
  // The last message taken is the WM_QUIT that ended the loop, with the exit code in wparam.
  return static_cast<int>(msg.wparam);
}

int WindowSystem::RunModalLoop(ModalLoop* loop) {
  // Registered for as long as this function runs, so EndNestedLoops can end the loop with code 0.
  NestedLoopScope scope(this, [loop] { loop->End(0); });
  while (!loop->ended()) {
    Message msg;
    const Take take = TakeMessage(&msg, true, loop);
    if (take == Take::kQuit) {
      PostQuitMessage(static_cast<int>(msg.wparam));
      // End is not called, so code() stays 0 unless it was set before; quit() tells this case from
      // an ordinary end with 0.
      loop->quit_ = true;
      loop->ended_ = true;
      break;
    }
    // kNone means that a served send ended the loop; there is nothing to dispatch and the loop
    // condition then stops it.
    if (take == Take::kMessage) DispatchMessage(msg);
  }
  return loop->code();
}

namespace {
std::atomic<uint64_t> g_next_nested_loop{1};
}  // namespace

WindowSystem::NestedLoopScope::NestedLoopScope(WindowSystem* system, std::function<void()> end)
    : system_(system), id_(g_next_nested_loop.fetch_add(1)) {
  // Shared, so EndNestedLoops can hold and call the function without the lock even if this scope
  // ends meanwhile.
  auto shared_end = std::make_shared<const std::function<void()>>(std::move(end));
  MutexLock lock(&system_->mu_);
  system_->QueueLocked(std::this_thread::get_id(), true)->nested.emplace_back(id_, std::move(shared_end));
}

WindowSystem::NestedLoopScope::~NestedLoopScope() {
  std::shared_ptr<const std::function<void()>> end;  // released after the lock
  MutexLock lock(&system_->mu_);
  std::shared_ptr<ThreadQueue> queue = system_->QueueLocked(std::this_thread::get_id(), false);
  if (queue == nullptr) return;
  auto& nested = queue->nested;
  // Looked up by id and not popped from the back, so removal does not depend on scopes ending in
  // strict reverse order.
  auto it = std::find_if(nested.begin(), nested.end(), [this](const auto& entry) { return entry.first == id_; });
  if (it == nested.end()) return;
  end = std::move(it->second);
  nested.erase(it);
}

int WindowSystem::NestedLoopDepth() {
  MutexLock lock(&mu_);
  std::shared_ptr<ThreadQueue> queue = QueueLocked(std::this_thread::get_id(), false);
  return queue != nullptr ? static_cast<int>(queue->nested.size()) : 0;
}

void WindowSystem::EndNestedLoops() {
  std::vector<std::shared_ptr<const std::function<void()>>> ends;
  {
    MutexLock lock(&mu_);
    std::shared_ptr<ThreadQueue> queue = QueueLocked(std::this_thread::get_id(), false);
    if (queue == nullptr) return;
    // Copied because a callback may start or finish nested loops, which would change the vector
    // during the iteration. The list is outermost first, hence the reverse walk.
    for (auto it = queue->nested.rbegin(); it != queue->nested.rend(); ++it) ends.push_back(it->second);
  }
  // Outside the lock: ending a loop may call into the system.
  for (const auto& end : ends) {
    if (*end) (*end)();
  }
}

// Messages that handlers post during the pump are taken as well, so a handler that always posts
// another keeps it running. Served sends and WM_QUIT are not counted.
size_t WindowSystem::PumpMessages() {
  size_t count = 0;
  Message msg;
  for (;;) {
    const Take take = TakeMessage(&msg, false);
    if (take == Take::kNone) break;
    if (take == Take::kQuit) {
      // Leave the quit for the loop that owns it.
      PostQuitMessage(static_cast<int>(msg.wparam));
      break;
    }
    DispatchMessage(msg);
    ++count;
  }
  return count;
}

bool WindowSystem::WaitServingSends(const std::function<bool()>& done, uint32_t timeout_ms) {
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  MutexLock lock(&mu_);
  std::shared_ptr<ThreadQueue> queue = QueueLocked(std::this_thread::get_id(), true);
  for (;;) {
    // Only sends are handled here; posts, timers and a quit stay queued for the next loop. They
    // are served before `done` is asked, and `done` is asked at least once even with a timeout of
    // 0.
    if (!queue->sends.empty()) {
      std::shared_ptr<SendRecord> send = queue->sends.front();
      queue->sends.pop_front();
      ServeSendLocked(queue.get(), send);
      continue;
    }
    if (done()) return true;
    const auto now = SteadyClock::now();
    if (now >= deadline) return false;
    WaitLocked(queue.get(), deadline - now);
  }
}

void WindowSystem::WakeAll() {
  MutexLock lock(&mu_);
  for (const auto& [thread, queue] : queues_) queue->Notify();
}

int WindowSystem::WakeFd() {
  MutexLock lock(&mu_);
  std::shared_ptr<ThreadQueue> queue = QueueLocked(std::this_thread::get_id(), true);
  // Later calls answer the same descriptor. After a failure the field is still -1, so the next
  // call tries again.
  if (queue->wake_fd < 0) {
    queue->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Whatever is already waiting must be seen by the first poll.
    if (queue->wake_fd >= 0) queue->Notify();
  }
  return queue->wake_fd;
}

int64_t WindowSystem::NextTimerDueMs() {
  MutexLock lock(&mu_);
  std::shared_ptr<ThreadQueue> queue = QueueLocked(std::this_thread::get_id(), false);
  if (queue == nullptr || queue->timers.empty()) return -1;
  const uint32_t now = clock_->TickCount();
  int64_t due = INT64_MAX;
  for (const ThreadQueue::Timer& timer : queue->timers) {
    const uint32_t since = now - timer.last_tick;
    // A 100 ms timer set 30 ms ago gives 70; an overdue one gives 0 and not a negative number, as
    // -1 means no timer.
    due = std::min<int64_t>(due, since >= timer.elapse_ms ? 0 : timer.elapse_ms - since);
  }
  return due;
}

// ---- Timers ----

bool WindowSystem::SetTimer(Hwnd hwnd, uintptr_t id, uint32_t elapse_ms) {
  // A period of 0 becomes 10 ms.
  elapse_ms = std::clamp(elapse_ms, kMinTimerMs, kMaxTimerMs);
  MutexLock lock(&mu_);
  std::shared_ptr<Window> window = FindLocked(hwnd);
  if (window == nullptr) return false;
  std::shared_ptr<ThreadQueue> queue = QueueLocked(window->thread, false);
  if (queue == nullptr) return false;
  const uint32_t now = clock_->TickCount();
  for (ThreadQueue::Timer& timer : queue->timers) {
    if (timer.hwnd == hwnd && timer.id == id) {
      timer.elapse_ms = elapse_ms;
      timer.last_tick = now;
      queue->Notify();
      return true;
    }
  }
  queue->timers.push_back({hwnd, id, elapse_ms, now});
  // The owner may be asleep for a longer time: a thread waiting 1000 ms must wake to take a new 50
  // ms timer into account.
  queue->Notify();
  return true;
}

bool WindowSystem::KillTimer(Hwnd hwnd, uintptr_t id) {
  MutexLock lock(&mu_);
  std::shared_ptr<Window> window = FindLocked(hwnd);
  if (window == nullptr) return false;
  std::shared_ptr<ThreadQueue> queue = QueueLocked(window->thread, false);
  if (queue == nullptr) return false;
  // The owner needs no wake-up: at worst it wakes at the old due time, finds nothing and waits
  // again. A tick that was already taken from the queue is still dispatched.
  return std::erase_if(queue->timers, [hwnd, id](const ThreadQueue::Timer& t) {
           return t.hwnd == hwnd && t.id == id;
         }) > 0;
}

}  // namespace miravo
