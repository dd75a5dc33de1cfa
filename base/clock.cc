/*
 * Converts readings of the kernel's monotonic and calendar clocks to the integer units of the
 * interface.
 */
#include "base/clock.h"

#include <time.h>

namespace miravo {

uint32_t SystemClock::TickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
  return static_cast<uint32_t>(ms);
}

int64_t SystemClock::NowMicros() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

SystemClock* SystemClock::Default() {
  static SystemClock* clock = new SystemClock();
  return clock;
}

}  // namespace miravo
