#include "engine/stats/rate_meter.h"

#include <gtest/gtest.h>

#include <vector>

namespace miravo {
namespace {

// `repeat` times: advance the clock by `advance_ms`, then count one packet of `bytes`
// (repeat 0: only advance the clock).
struct Step {
  uint32_t advance_ms;
  uint32_t bytes;
  uint32_t repeat;
};

struct RateCase {
  const char* name;
  uint32_t start_tick;
  uint32_t period_ms;
  uint32_t weight;
  std::vector<Step> steps;
  uint32_t byte_rate;
  uint32_t packet_rate;
  uint32_t average_size;
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }


// Reference sequence: 10 packets of 100 bytes in the first 500 ms, then one of 500 bytes
// at 1200 ms, which closes the window: smoothed bytes = 1500 × 70 / 100 = 1050,
// smoothed packets = 11 × 70 / 100 = 7.
const std::vector<Step> kFirstWindow = {{0, 100, 1}, {50, 100, 9}, {50, 0, 0}};
std::vector<Step> ClosedAt1200(std::vector<Step> tail) {
  std::vector<Step> s = {{0, 100, 1}, {50, 100, 9}, {750, 500, 1}};
  s.insert(s.end(), tail.begin(), tail.end());
  return s;
}

const RateCase kRateCases[] = {
    {"FirstWindowOnly", 100000, 1000, 30, kFirstWindow, 1000, 10, 100},
    {"RightAfterClose", 100000, 1000, 30, ClosedAt1200({}), 1050, 7, (1050 / 7 + 1500 / 11) / 2},
    // Half way through the next window: half the smoothed share plus the new bytes.
    {"MidWindowBlend", 100000, 1000, 30, ClosedAt1200({{250, 300, 1}, {250, 0, 0}}), 525 + 300, 3 + 1,
     (825 / 4 + 1800 / 12) / 2},
    {"AfterOnePeriodSmoothedOnly", 100000, 1000, 30, ClosedAt1200({{1500, 0, 0}}), 1050, 7,
     (1050 / 7 + 1500 / 11) / 2},
    // At exactly two periods the byte rate is already 0, the packet rate not yet.
    // The average then mixes the byte rate 0 with the packet rate 7.
    {"ExactlyTwoPeriods", 100000, 1000, 30, ClosedAt1200({{2000, 0, 0}}), 0, 7, (0 / 7 + 1500 / 11) / 2},
    {"IdleTwoAndAHalfPeriods", 100000, 1000, 30, ClosedAt1200({{2500, 0, 0}}), 0, 0, 1500 / 11},
    // The packet after a long silence restarts the window: smoothed bytes are dropped,
    // smoothed packets kept.
    {"RestartKeepsSmoothedPackets", 100000, 1000, 30, ClosedAt1200({{2500, 400, 1}}), 400, 7 + 1,
     (400 / 8 + 1900 / 12) / 2},
    // The tick counter wraps in the middle of the sequence.
    {"TickCounterWraps", 0xFFFFFE00u, 1000, 30, ClosedAt1200({{500, 0, 0}}), 525, 3,
     (525 / 3 + 1500 / 11) / 2},
    // A 20 s meter at 300 KB/s: 3000 bytes every 10 ms. The window closes at 20 s with
    // (2000 × 3000 + 3000) × 80 / 100 = 4802400 smoothed bytes; one and a half periods
    // later the rate is 4802400 × 1000 / 20000, which needs more than 32 bits on the way.
    {"TwentySecondMeterAt300KBps", 100000, 20000, 20, {{0, 3000, 1}, {10, 3000, 1999}, {10, 3000, 1}, {30000, 0, 0}},
     240120, 80, (240120 / 80 + 3000) / 2},
    // The same at 6 MB/s: the blend of the window needs 64 bits as well.
    {"TwentySecondMeterAt6MBps", 100000, 20000, 20, {{0, 60000, 1}, {10, 60000, 1999}, {10, 60000, 1}, {30000, 0, 0}},
     4802400, 80, (4802400 / 80 + 60000) / 2},
};

class RateMeterTableTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateMeterTableTest, ReportsExpectedRates) {
  const RateCase& c = GetParam();
  FakeClock clock(c.start_tick);
  RateMeter meter(&clock);
  meter.Init(c.period_ms, c.weight);
  for (const Step& s : c.steps) {
    if (s.repeat == 0) clock.AdvanceMs(s.advance_ms);
    for (uint32_t i = 0; i < s.repeat; ++i) {
      clock.AdvanceMs(s.advance_ms);
      meter.Add(s.bytes);
    }
  }
  EXPECT_EQ(meter.ByteRate(), c.byte_rate);
  EXPECT_EQ(meter.PacketRate(), c.packet_rate);
  EXPECT_EQ(meter.AverageSize(), c.average_size);
}

INSTANTIATE_TEST_SUITE_P(Sequences, RateMeterTableTest, ::testing::ValuesIn(kRateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RateMeterTest, FreshClearedAndResetMetersReadZeroAndDefaultSize) {
  FakeClock clock(5000);
  RateMeter meter(&clock);
  EXPECT_EQ(meter.AverageSize(), 1024u);
  // A meter without a period answers 0 instead of dividing by zero.
  meter.Add(700);
  EXPECT_EQ(meter.ByteRate(), 0u);
  EXPECT_EQ(meter.PacketRate(), 0u);

  meter.Init(1000, 30);
  meter.Add(700);
  meter.Add(300);
  EXPECT_EQ(meter.TotalPackets(), 2u);
  EXPECT_EQ(meter.TotalBytes(), 1000u);
  EXPECT_EQ(meter.ByteRate(), 1000u);

  meter.Reset();
  EXPECT_EQ(meter.period_ms(), 1000u);
  EXPECT_EQ(meter.weight_percent(), 30u);
  EXPECT_EQ(meter.TotalPackets(), 0u);
  EXPECT_EQ(meter.AverageSize(), 1024u);

  meter.Add(10);
  meter.Clear();
  EXPECT_EQ(meter.period_ms(), 0u);
  EXPECT_EQ(meter.TotalBytes(), 0u);
  EXPECT_EQ(meter.ByteRate(), 0u);
}

TEST(RateMeterTest, TotalBytesSurvivePassingFourGigabytes) {
  FakeClock clock(0);
  RateMeter meter(&clock);
  meter.Init(4000, 30);
  for (int i = 0; i < 5; ++i) {
    clock.AdvanceMs(10000);  // idle between packets: the rates read 0
    meter.Add(1000000000u);
  }
  EXPECT_EQ(meter.TotalBytes(), 5000000000ull);
  clock.AdvanceMs(10000);
  EXPECT_EQ(meter.AverageSize(), 1000000000u);
}

}  // namespace
}  // namespace miravo
