// Telling in a test that another thread of the process is blocked: parked in the kernel on
// a futex (a mutex or condition variable wait), as opposed to running or returned. Lets a
// test show that a call waits for something without giving it a sleep as a window: start
// the call on a thread, wait until that thread blocks (or the call returned, which the
// test then reports), release what it waits for, and check the order.
//
// Threading: test code; any thread may ask about any other thread of the process.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace miravo::testing {

// The calling thread's kernel id, to hand to ThreadBlockedOnFutex.
inline pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process sits in a futex wait right now.
inline bool ThreadBlockedOnFutex(pid_t tid) {
  std::ifstream syscall_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(syscall_file >> number) && number == SYS_futex;
}

}  // namespace miravo::testing
