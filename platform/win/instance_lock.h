// Named single-instance locks: one holder per name and user at a time, across processes.
// The lock is an exclusive flock on "lock-<escaped name>" in the per-user folder
// (user_folder.h); the kernel drops it when the holder ends, however it ends. The file is
// opened close-on-exec, so programs started by the holder do not inherit the lock.
//
// Threading: any; a lock object belongs to whoever acquired it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/win/user_folder.h"

namespace miravo {

class InstanceLock {
 public:
  // The lock, or null when another holder (in this or another process) has it, the name
  // is empty or the folder is not private.
  static std::unique_ptr<InstanceLock> Acquire(std::string_view name,
                                               const std::string& folder = DefaultUserFolder());
  // Releases the lock; the file stays for the next holder.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace miravo
