// A Spawner for tests that starts nothing and records the argv of every program it was
// asked to start.
//
// Threading: any; Spawn and runs may be called from different threads.
#pragma once

#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/win/shell_open.h"

namespace miravo {

class RecordingSpawner final : public Spawner {
 public:
  bool Spawn(const std::vector<std::string>& argv, pid_t*) override {
    MutexLock lock(&mu_);
    runs_.push_back(argv);
    return true;
  }
  std::vector<std::vector<std::string>> runs() {
    MutexLock lock(&mu_);
    return runs_;
  }

 private:
  Mutex mu_;
  std::vector<std::vector<std::string>> runs_ GUARDED_BY(mu_);
};

}  // namespace miravo
