// EventLoop: one epoll thread serving the descriptors of one socket object (a UDP object or
// a TCP object), and the one rule by which such an object is released.
//
// The object (the handler) registers its descriptors with a 62-bit tag of its choosing; the
// loop's thread waits, hands each readiness event to `OnReady`, and after every round calls
// `AfterRound` (queued requests, timers). The thread runs every callback of the object, so
// the object's sinks are called on it alone.
//
//   handler thread:  OnLoopStart ─> { wait(WaitTimeoutMs) ─> OnReady* ─> AfterRound }* ─> end
//
// Release rule (the same for every object on a loop): `Release(gate_busy)`
//   - stops the loop: no callback starts after it; the object's gate is closed before.
//   - never waits for a callback running on the loop's thread: that callback may be blocked
//     on a lock the releasing caller holds. When one runs (or Release is called from inside
//     it), Release returns at once and the loop's thread deletes the handler after the
//     callback has returned; otherwise Release joins the thread and deletes the handler.
//   - an owner that frees its sink's state right after releasing clears the sink first
//     (`SetSink(nullptr)` waits for a running callback on another thread).
//
// Threading: Start once, from the creating thread; Add/Modify/Remove/Wake on any thread;
// Release once, on any thread (the loop's own included). The handler's callbacks run on the
// loop's thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "base/mutex.h"

namespace miravo::net_internal {

class EventLoopHandler {
 public:
  virtual ~EventLoopHandler() = default;
  // On the loop's thread, once, before its first wait.
  virtual void OnLoopStart() {}
  // One readiness event (`events`: EPOLLIN, EPOLLOUT, ...) of a descriptor added with `tag`.
  virtual void OnReady(uint64_t tag, uint32_t events) = 0;
  // After every round of events, and after a Wake.
  virtual void AfterRound() {}
  // How long the next wait may last, ms; -1: until an event or a Wake.
  virtual int WaitTimeoutMs() { return -1; }
};

class EventLoop {
 public:
  // Tags are at most this wide; the loop keeps the top values for itself.
  static constexpr uint64_t kMaxTag = (uint64_t{1} << 62) - 1;

  // `handler` is borrowed until the loop deletes it (see Release) or the loop is destroyed.
  explicit EventLoop(EventLoopHandler* handler) : handler_(handler) {}
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  // Closes the epoll set and the wake-up event; the thread must have ended (or never run).
  ~EventLoop();

  // Makes the epoll set and the wake-up event and starts the thread; false when the system
  // refuses one of them (nothing runs then).
  [[nodiscard]] bool Start();

  // epoll_ctl on the loop's set; false with errno set when the system refuses.
  [[nodiscard]] bool Add(int fd, uint32_t events, uint64_t tag);
  [[nodiscard]] bool Modify(int fd, uint32_t events, uint64_t tag);
  void Remove(int fd);

  // Ends the current wait: AfterRound runs soon on the loop's thread.
  void Wake();

  // Whether the loop is stopping; the handler stops handing out events when it is.
  bool Stopping() const { return stop_.load(); }

  // The release rule above. `callback_running_elsewhere`: the object's gate saw a callback
  // running on another thread than the caller's when it was closed.
  void Release(bool callback_running_elsewhere);

  bool OnLoopThread() const { return std::this_thread::get_id() == thread_id_.load(); }

 private:
  void Run();

  EventLoopHandler* const handler_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::thread::id> thread_id_{};
  // Taken by a Release that leaves the deletion to the thread, and by the thread once
  // before it deletes: the Release never touches the loop after the thread could free it.
  Mutex release_mu_;
  bool delete_on_exit_ GUARDED_BY(release_mu_) = false;
  std::thread thread_;
};

}  // namespace miravo::net_internal
