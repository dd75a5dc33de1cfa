// Injectable clocks. Every component that reads time takes a `Clock*` so that tests drive
// time by hand (`FakeClock`) and never sleep to wait for a timer.
//
// Threading: `SystemClock` is safe from any thread; `FakeClock` too (atomics).
#pragma once

#include <atomic>
#include <cstdint>

namespace miravo {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start, wrapping at 2^32 like a 32-bit tick count.
  // Compare two readings only as unsigned differences: `now - then`.
  virtual uint32_t TickCount() = 0;
  // Calendar time: microseconds since 1970-01-01 UTC.
  virtual int64_t NowMicros() = 0;
  // Calendar time in whole seconds.
  int64_t NowSeconds() { return NowMicros() / 1000000; }
};

// The real clocks of the machine (CLOCK_MONOTONIC and CLOCK_REALTIME).
class SystemClock final : public Clock {
 public:
  uint32_t TickCount() override;
  int64_t NowMicros() override;
  // A process-wide instance; never destroyed.
  static SystemClock* Default();
};

// A clock that moves only when told to.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(uint32_t tick = 0, int64_t now_micros = 1700000000LL * 1000000)
      : tick_(tick), now_micros_(now_micros) {}
  uint32_t TickCount() override { return tick_.load(); }
  int64_t NowMicros() override { return now_micros_.load(); }
  // Moves both readings forward by `ms` milliseconds.
  void AdvanceMs(uint32_t ms) {
    tick_.fetch_add(ms);
    now_micros_.fetch_add(static_cast<int64_t>(ms) * 1000);
  }
  void SetTickCount(uint32_t tick) { tick_.store(tick); }
  void SetNowMicros(int64_t now) { now_micros_.store(now); }

 private:
  std::atomic<uint32_t> tick_;
  std::atomic<int64_t> now_micros_;
};

}  // namespace miravo
