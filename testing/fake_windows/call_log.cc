/*
 * Keeps call texts in order under one mutex and lets a test wait for them. Add wakes the waiters,
 * and WaitFor tests its predicate again after each wake until a fixed deadline. The readers hand
 * out copies, so a result does not change while other threads keep adding.
 */
#include "testing/fake_windows/call_log.h"

#include <chrono>

namespace miravo {

void CallLog::Add(std::string entry) {
  MutexLock lock(&mu_);
  calls_.push_back(std::move(entry));
  cv_.SignalAll();
}

std::vector<std::string> CallLog::Calls() const {
  MutexLock lock(&mu_);
  return calls_;
}

std::vector<std::string> CallLog::Take() {
  MutexLock lock(&mu_);
  std::vector<std::string> out;
  out.swap(calls_);
  return out;
}

void CallLog::Clear() {
  MutexLock lock(&mu_);
  calls_.clear();
}

std::vector<std::string> CallLog::With(std::string_view prefix) const {
  MutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const std::string& c : calls_) {
    // substr stops at the end of a short entry, so an entry shorter than the prefix does not
    // match. An empty prefix matches each entry.
    if (std::string_view(c).substr(0, prefix.size()) == prefix) out.push_back(c);
  }
  return out;
}

size_t CallLog::Count(std::string_view prefix) const { return With(prefix).size(); }

// Compares the whole entry, unlike With and Count.
bool CallLog::Contains(std::string_view entry) const {
  MutexLock lock(&mu_);
  for (const std::string& c : calls_) {
    if (c == entry) return true;
  }
  return false;
}

bool CallLog::WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                      std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&mu_);
  // The predicate runs before the clock is looked at, so a condition that already holds succeeds
  // even with a zero timeout. It runs under mu_ and must not call back into this log.
  while (!pred(calls_)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    WaitSignal(deadline - now);
  }
  return true;
}

// The result is dropped because the loop in WaitFor tests the predicate and the deadline itself.
void CallLog::WaitSignal(std::chrono::steady_clock::duration d) { (void)cv_.WaitFor(d); }

bool CallLog::WaitForCount(std::string_view prefix, size_t count, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&](const std::vector<std::string>& calls) {
        // Counts in the vector it is given, since Count would lock mu_ a second time.
        size_t n = 0;
        for (const std::string& c : calls) {
          if (std::string_view(c).substr(0, prefix.size()) == prefix) ++n;
        }
        return n >= count;
      },
      timeout);
}

}  // namespace miravo
