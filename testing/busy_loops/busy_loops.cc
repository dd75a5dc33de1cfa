/*
 * Runs spinning threads that end at a shared stop flag or a common deadline, whichever they see
 * first.
 */
#include "testing/busy_loops/busy_loops.h"

#include <algorithm>
#include <cstdint>

namespace miravo {

BusyLoops::BusyLoops(int count, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (int i = 0; i < count; ++i) {
    threads_.emplace_back([this, until] {
      volatile uint64_t x = 0;
      while (!stop_.load(std::memory_order_relaxed)) {
        // Flag and clock are checked once per 100000 additions; volatile keeps the additions from
        // being optimised away.
        for (int k = 0; k < 100000; ++k) x = x + 1;
        if (std::chrono::steady_clock::now() >= until) return;
      }
    });
  }
}

void BusyLoops::Stop() {
  stop_ = true;
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

// hardware_concurrency may return 0 when unknown, giving 2 here.
int BusyLoops::TwiceTheCores() { return 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace miravo
