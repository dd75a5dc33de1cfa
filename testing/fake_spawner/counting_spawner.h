// A Spawner for tests that really starts each program (through PosixSpawner) and records
// the argv of every start; the programs it started are waited for when it goes, so no test
// leaves a zombie or a running child behind.
//
// Threading: any; Spawn and started may be called from different threads.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/win/shell_open.h"

namespace miravo {

class CountingSpawner final : public Spawner {
 public:
  CountingSpawner() = default;
  CountingSpawner(const CountingSpawner&) = delete;
  CountingSpawner& operator=(const CountingSpawner&) = delete;
  ~CountingSpawner() override {
    MutexLock lock(&mu_);
    for (pid_t child : children_) waitpid(child, nullptr, 0);
  }

  bool Spawn(const std::vector<std::string>& argv, pid_t* pid) override {
    pid_t child = 0;
    const bool ok = real_.Spawn(argv, &child);
    MutexLock lock(&mu_);
    started_.push_back(argv);
    if (!ok) return false;
    children_.push_back(child);
    if (pid != nullptr) *pid = child;
    return true;
  }
  // Every argv asked for, started or not, in order.
  std::vector<std::vector<std::string>> started() {
    MutexLock lock(&mu_);
    return started_;
  }

 private:
  PosixSpawner real_;
  Mutex mu_;
  std::vector<std::vector<std::string>> started_ GUARDED_BY(mu_);
  std::vector<pid_t> children_ GUARDED_BY(mu_);
};

}  // namespace miravo
