// The hand-over point between an object's callback thread and its owner's sink. The gate
// remembers the sink and whether a callback is running, so that clearing the sink can wait
// until no callback runs or will run, except on the callback thread itself, where waiting
// would never end.
//
//   callback thread:  sink = Enter()  ->  sink->On...(...)  ->  Leave()
//   owner:            Set(nullptr)  waits while a callback runs on another thread
//
// The gate's lock is its own and is never held while a sink runs.
//
// Threading: Enter/Leave on the callback thread; everything else on any thread.
#pragma once

#include <thread>

#include "base/mutex.h"

namespace miravo::net_internal {

template <class Sink>
class SinkGate {
 public:
  SinkGate() = default;
  SinkGate(const SinkGate&) = delete;
  SinkGate& operator=(const SinkGate&) = delete;

  // Callback thread, once before its first Enter.
  void BindCallbackThread() {
    MutexLock lock(&mu_);
    callback_thread_ = std::this_thread::get_id();
  }

  bool OnCallbackThread() {
    MutexLock lock(&mu_);
    return callback_thread_ == std::this_thread::get_id();
  }

  // Callback thread: the sink, marked as running, or null when there is none. A non-null
  // answer must be followed by Leave.
  Sink* Enter() {
    MutexLock lock(&mu_);
    if (sink_ == nullptr || closed_) return nullptr;
    running_ = true;
    return sink_;
  }

  void Leave() {
    MutexLock lock(&mu_);
    running_ = false;
    idle_.SignalAll();
  }

  // Sets the sink. With null, returns only when no callback runs any more, unless called
  // on the callback thread (from inside the running callback): that callback then ends
  // normally and is the last one. A closed gate keeps its null sink.
  void Set(Sink* sink) {
    MutexLock lock(&mu_);
    if (!closed_) sink_ = sink;
    if (sink == nullptr && callback_thread_ != std::this_thread::get_id()) {
      while (running_) WaitIdle();
    }
  }

  // Clears the sink for good without waiting. Answers whether a callback is still running
  // on another thread than the caller's.
  bool CloseNoWait() {
    MutexLock lock(&mu_);
    closed_ = true;
    sink_ = nullptr;
    return running_ && callback_thread_ != std::this_thread::get_id();
  }

  // As CloseNoWait, and waits like Set(nullptr).
  void Close() {
    MutexLock lock(&mu_);
    closed_ = true;
    sink_ = nullptr;
    if (callback_thread_ != std::this_thread::get_id()) {
      while (running_) WaitIdle();
    }
  }

 private:
  // The analysis cannot see that `idle_` is bound to `mu_`.
  void WaitIdle() REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS { idle_.Wait(); }

  Mutex mu_;
  CondVar idle_{&mu_};
  Sink* sink_ GUARDED_BY(mu_) = nullptr;
  bool running_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread::id callback_thread_ GUARDED_BY(mu_);
};

}  // namespace miravo::net_internal
