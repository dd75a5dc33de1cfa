// The recursive lock that components of the main client use for their own data, and
// `ScopedLock`, which holds one for the lifetime of a block.
//
// The lock is recursive because several components call one another while holding it
// (the file locks of core/util, the component bus when a participant queries from inside
// a call made by the bus). Prefer `Mutex` (base/mutex.h) for new code that does not
// need re-entry.
//
// Threading: any.
#pragma once

#include <mutex>

#include "base/thread_annotations.h"

namespace miravo {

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
