/*
 * Checks that tick differences survive the 32-bit wrap and that the machine's clocks give
 * plausible readings.
 */
#include "base/clock.h"

#include "gtest/gtest.h"

namespace miravo {
namespace {

TEST(FakeClockTest, TickCountWrapsAndDifferencesStayRight) {
  FakeClock clock(0xFFFFFF00u);
  uint32_t start = clock.TickCount();
  int64_t start_us = clock.NowMicros();
  clock.AdvanceMs(0x200);
  // 0xFFFFFF00 + 0x200 is 0x100000100, whose low 32 bits are 0x100.
  EXPECT_EQ(clock.TickCount(), 0x100u);
  EXPECT_EQ(clock.TickCount() - start, 0x200u);
  EXPECT_EQ(clock.NowMicros() - start_us, 0x200 * 1000);
}

TEST(SystemClockTest, MovesForward) {
  SystemClock* clock = SystemClock::Default();
  int64_t a = clock->NowMicros();
  EXPECT_GT(a, 1600000000LL * 1000000);
  uint32_t t = clock->TickCount();
  // A count that stepped back would give a huge unsigned difference.
  EXPECT_LE(clock->TickCount() - t, 1000u);
}

}  // namespace
}  // namespace miravo
