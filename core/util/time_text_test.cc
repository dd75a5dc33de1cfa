/*
 * Checks how a clock's time becomes local ISO text and separate date fields, and how that text is
 * cut to its date or date-time part. FakeClock supplies a fixed microsecond count and TZ supplies
 * the zone, so the expected strings do not depend on the machine. TZ belongs to the whole process,
 * so a test that converts to local time keeps a ScopedTimeZone alive meanwhile.
 */
#include "core/util/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace miravo {
namespace {

// Sets TZ for one test and restores the old value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old text is copied before setenv runs, because setenv may invalidate the pointer that
    // getenv returned.
    const char* old = getenv("TZ");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; a later conversion may otherwise keep using the former
    // zone.
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_old_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Tells an unset TZ from an empty one, which can select different zones, so the destructor
  // unsets the first and writes back the second.
  bool had_old_ = false;
  std::string old_;
};

// POSIX offsets are what is added to local time to reach UTC, so CST-8 is eight hours ahead (14:07
// becomes 22:07) and EST5 five hours behind.
struct ClockCase {
  const char* tz;  // POSIX TZ strings: no zone database needed
  int64_t micros;
  const char* iso;
};

constexpr int64_t k2024 = 1709647629LL * 1000000;  // 2024-03-05 14:07:09 UTC (a Tuesday)

// The raised millisecond never carries into the seconds, since the largest multiple of 10 is 990
// and gives 991. In the last row -1000 microseconds floors to second -1 with 999 ms left over.
const ClockCase kClockCases[] = {
    {"UTC0", k2024 + 120000, "2024-03-05T14:07:09.121"},  // multiple of 10 -> one higher
    {"UTC0", k2024 + 0, "2024-03-05T14:07:09.001"},
    {"UTC0", k2024 + 990999, "2024-03-05T14:07:09.991"},  // microseconds are cut, not rounded
    {"UTC0", k2024 + 7000, "2024-03-05T14:07:09.007"},
    {"CST-8", k2024 + 123000, "2024-03-05T22:07:09.123"},  // east of UTC
    {"EST5", k2024 + 123000, "2024-03-05T09:07:09.123"},
    {"CST-8", k2024 + 10LL * 3600 * 1000000, "2024-03-06T08:07:09.001"},  // next local day
    {"UTC0", -1000, "1969-12-31T23:59:59.999"},  // before 1970: floor, not truncation
};

TEST(TimeTextTest, LocalTimeIsoFollowsClockAndZone) {
  for (const auto& c : kClockCases) {
    SCOPED_TRACE(c.iso);
    ScopedTimeZone zone(c.tz);
    FakeClock clock(0, c.micros);
    EXPECT_EQ(LocalTimeIso(&clock), c.iso);
  }
}

TEST(TimeTextTest, LocalSystemTimeFields) {
  ScopedTimeZone zone("UTC0");
  FakeClock clock(0, k2024 + 456789);
  const SystemTime t = LocalSystemTime(&clock);
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 3);
  EXPECT_EQ(t.day, 5);
  // Days of the week count from Sunday as 0, so Tuesday is 2.
  EXPECT_EQ(t.day_of_week, 2);
  EXPECT_EQ(t.hour, 14);
  EXPECT_EQ(t.minute, 7);
  EXPECT_EQ(t.second, 9);
  EXPECT_EQ(t.milliseconds, 456);
}

TEST(TimeTextTest, LocalTimeIsoFromAppliesTheMillisecondRule) {
  // The third number is the day of the week and does not reach the text: {2009, 1, 4, 2, ...}
  // gives 01-02.
  struct {
    SystemTime time;
    const char* iso;
  } const kCases[] = {
      {{2009, 1, 4, 2, 3, 4, 5, 120}, "2009-01-02T03:04:05.121"},
      {{2009, 1, 4, 2, 3, 4, 5, 0}, "2009-01-02T03:04:05.001"},
      {{2009, 12, 4, 31, 23, 59, 59, 999}, "2009-12-31T23:59:59.999"},
      {{99, 1, 0, 1, 0, 0, 0, 5}, "0099-01-01T00:00:00.005"},
  };
  for (const auto& c : kCases) EXPECT_EQ(LocalTimeIsoFrom(c.time), c.iso);
}

TEST(TimeTextTest, IsoDateTimePart) {
  struct {
    const char* text;
    IsoPart part;
    const char* out;
  } const kCases[] = {
      {"2024-03-05T14:07:09.121", IsoPart::kDateTime, "2024-03-05 14:07:09"},
      {"2024-03-05T14:07:09.121", IsoPart::kDate, "2024-03-05"},
      {"2024-03-05T14:07:09", IsoPart::kDateTime, "2024-03-05 14:07:09"},
      {"2024-03-05T14", IsoPart::kDateTime, "2024-03-05 14"},  // longer than 10: blank put in
      {"2024-03-05", IsoPart::kDateTime, "2024-03-05"},        // 10 or shorter: unchanged
      {"2024-03-05", IsoPart::kDate, "2024-03-05"},
      {"", IsoPart::kDateTime, ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsoDateTimePart(c.text, c.part), c.out) << c.text;
}

}  // namespace
}  // namespace miravo
