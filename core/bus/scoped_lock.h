// The recursive lock that a few components of the main client still need, and `ScopedLock`,
// which holds one for the lifetime of a block. New code uses `Mutex` (base/mutex.h) and
// calls other components after unlocking; a recursive lock is a sign that this rule was
// broken, and each that stays says here why it must:
//
//   - ComponentBus: the bus tells participants of a detach or of its closing (`Notify`)
//     while it holds its lock, so that a participant cannot detach and be freed while it is
//     being told; a participant may query the bus from inside `Notify`, which re-enters.
//   - GlobalFileLock / UserFolderLock (core/util/file_locks.h): the stores hold one across a
//     read-modify-write of a shared file and call the path functions, which take the same
//     lock to read the cached folders; the files are shared with other processes' layout,
//     so the whole step must stay under one lock.
//
// The conference session and manager no longer use one (they call out after unlocking).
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
