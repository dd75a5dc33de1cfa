// The one mutex wrapper of the code base, annotated for Clang's thread-safety analysis.
// `Mutex` is recursive-free; `MutexLock` holds it for the lifetime of a block.
//
// Threading: any.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace miravo {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void AssertHeld() {}

  // For condition variables only.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Condition variable bound to a Mutex. Wait must be called with the mutex held.
class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  void Wait() REQUIRES(mu_) {
    std::unique_lock<std::mutex> lk(mu_->native(), std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // Returns false on time-out.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) REQUIRES(mu_) {
    std::unique_lock<std::mutex> lk(mu_->native(), std::adopt_lock);
    bool ok = cv_.wait_for(lk, d) == std::cv_status::no_timeout;
    lk.release();
    return ok;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  Mutex* const mu_;
  std::condition_variable cv_;
};

}  // namespace miravo
