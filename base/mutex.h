// The mutex wrappers of the code base, annotated for Clang's thread-safety analysis.
// `Mutex` is recursive-free; `MutexLock` holds it for the lifetime of a block. The mutex
// knows its holding thread, so `AssertHeld` really checks (in every build: a function that
// asserts it runs under a lock it was not given is a race, not a style slip).
//
// `RecursiveMutex` and its `ScopedLock` remain for the few components that still need a
// re-entrant lock. New code uses `Mutex` and calls other components after unlocking; a
// recursive lock is a sign that this rule was broken, so each one that stays says, where
// it is declared, why it must.
//
// Threading: any.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/thread_annotations.h"

namespace miravo {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void Unlock() RELEASE() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  bool TryLock() TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  // Aborts with a message when the calling thread does not hold the mutex; tells the
  // analysis that it does from here on.
  void AssertHeld() ASSERT_CAPABILITY(this) {
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
      std::fputs("Mutex::AssertHeld: the calling thread does not hold the mutex\n", stderr);
      std::abort();
    }
  }

  // The std::mutex, for a condition variable other than CondVar. A wait through it does not
  // update the holder: AssertHeld after such a wait is not reliable. Prefer CondVar.
  std::mutex& native() { return mu_; }

 private:
  friend class CondVar;

  std::mutex mu_;
  // The holding thread; only the holder writes its own id, so a relaxed read by the holder
  // is exact, and any other thread reads "not me".
  std::atomic<std::thread::id> owner_{};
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
    std::unique_lock<std::mutex> lk(mu_->mu_, std::adopt_lock);
    mu_->owner_.store(std::thread::id(), std::memory_order_relaxed);
    cv_.wait(lk);
    mu_->owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    lk.release();
  }
  // Returns false on time-out.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) REQUIRES(mu_) {
    std::unique_lock<std::mutex> lk(mu_->mu_, std::adopt_lock);
    mu_->owner_.store(std::thread::id(), std::memory_order_relaxed);
    bool ok = cv_.wait_for(lk, d) == std::cv_status::no_timeout;
    mu_->owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    lk.release();
    return ok;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  Mutex* const mu_;
  std::condition_variable cv_;
};

class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  std::recursive_mutex mu_;
};

// Enters `mu` on construction and leaves it on destruction; a null pointer holds nothing.
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(RecursiveMutex* mu) ACQUIRE(mu) : mu_(mu) {
    if (mu_ != nullptr) mu_->Lock();
  }
  ~ScopedLock() RELEASE() {
    if (mu_ != nullptr) mu_->Unlock();
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  RecursiveMutex* const mu_;
};

}  // namespace miravo
