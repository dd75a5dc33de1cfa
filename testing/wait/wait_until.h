// Waiting in tests for a condition that another thread makes true: polls with a generous
// bound and answers whether it came true. A bound is a safety net for a broken test, never
// a timed assertion; tests that need time to pass drive a fake clock instead.
//
// Threading: test code; `done` is called on the waiting thread only.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace miravo::testing {

// Polls `done` every millisecond until it holds or `bound` passed; answers its last value.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace miravo::testing
