/*
 * Drives the limiter with made-up times, so window ends and evictions are exact and need no
 * waiting. The fixture sets small limits, FillUp uses up an address's share, and the tests compare
 * the summary text with counts worked out by hand.
 */
#include "engine/net/peer_log_limiter.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace miravo {
namespace {

constexpr uint32_t EngineAddr(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a | b << 8 | c << 16 | d << 24; }

class PeerLogLimiterTest : public ::testing::Test {
 protected:
  PeerLogLimiterTest() {
    PeerLogLimits limits;
    limits.max_logged_bytes = 100;
    limits.window_s = 60;
    // Two places, so a third address forces an eviction.
    limits.max_peers = 2;
    limiter_.SetLimits(limits);
  }
  // Lines of `bytes` from `addr` at `now` until one is refused; the number admitted.
  size_t FillUp(uint32_t addr, size_t bytes, uint32_t now) {
    // The refused call that ends the loop is itself counted as a left-out line, and the expected
    // summaries include it.
    size_t admitted = 0;
    while (limiter_.Admit(addr, bytes, now, &summaries_)) ++admitted;
    return admitted;
  }

  PeerLogLimiter limiter_;
  std::vector<std::string> summaries_;
  const uint32_t a_ = EngineAddr(10, 0, 0, 1);
  const uint32_t b_ = EngineAddr(10, 0, 0, 2);
  const uint32_t c_ = EngineAddr(10, 0, 0, 3);
};

TEST_F(PeerLogLimiterTest, AnAddressFillsItsOwnShareAndOthersKeepTheirs) {
  EXPECT_EQ(FillUp(a_, 30, 1000), 3u);  // 90 bytes; a fourth line would pass 100
  EXPECT_FALSE(limiter_.Admit(a_, 30, 1010, &summaries_));
  EXPECT_FALSE(limiter_.Admit(a_, 11, 1010, &summaries_));
  EXPECT_TRUE(limiter_.Admit(a_, 10, 1010, &summaries_));  // exactly up to the limit
  EXPECT_TRUE(limiter_.Admit(b_, 30, 1010, &summaries_));
  EXPECT_TRUE(summaries_.empty());
}

TEST_F(PeerLogLimiterTest, AnEndedWindowGivesOneSummaryAndAFreshShare) {
  (void)FillUp(a_, 30, 1000);  // 3 logged, the fourth left out
  // At 1059 the window is 59 s old and still runs; this line brings the left-out bytes to 30 + 40
  // = 70.
  EXPECT_FALSE(limiter_.Admit(a_, 40, 1059, &summaries_));
  limiter_.TakeEnded(1059, &summaries_);
  EXPECT_TRUE(summaries_.empty());  // the window still runs
  // 1060 - 1000 reaches 60, so this call closes the old window and is charged to a new one.
  EXPECT_TRUE(limiter_.Admit(a_, 30, 1060, &summaries_));
  ASSERT_EQ(summaries_.size(), 1u);
  EXPECT_EQ(summaries_[0], "Peer Log Limit,IP:10.0.0.1,Logged:90,Left Out Lines:2,Bytes:70");
  summaries_.clear();
  (void)FillUp(a_, 30, 1061);
  // The second window began at 1060, not 1061, so it ends exactly at 1120.
  limiter_.TakeEnded(1120, &summaries_);
  ASSERT_EQ(summaries_.size(), 1u);
  EXPECT_EQ(summaries_[0], "Peer Log Limit,IP:10.0.0.1,Logged:90,Left Out Lines:1,Bytes:30");
  EXPECT_EQ(limiter_.PeerCount(), 0u);
  summaries_.clear();
  limiter_.TakeEnded(1500, &summaries_);  // written once
  EXPECT_TRUE(summaries_.empty());
}

TEST_F(PeerLogLimiterTest, AQuietWindowEndsWithoutASummary) {
  EXPECT_TRUE(limiter_.Admit(a_, 30, 1000, &summaries_));
  limiter_.TakeEnded(2000, &summaries_);
  // All lines were logged, so the window is forgotten silently.
  EXPECT_TRUE(summaries_.empty());
  EXPECT_EQ(limiter_.PeerCount(), 0u);
}

TEST_F(PeerLogLimiterTest, TheTableIsBoundedAndTheOldestWindowGoesWithItsSummary) {
  (void)FillUp(a_, 60, 1000);  // one logged, one left out
  EXPECT_TRUE(limiter_.Admit(b_, 60, 1001, &summaries_));
  EXPECT_TRUE(limiter_.Admit(c_, 60, 1002, &summaries_));  // a_ makes room
  EXPECT_EQ(limiter_.PeerCount(), 2u);
  ASSERT_EQ(summaries_.size(), 1u);
  EXPECT_EQ(summaries_[0], "Peer Log Limit,IP:10.0.0.1,Logged:60,Left Out Lines:1,Bytes:60");
}

}  // namespace
}  // namespace miravo
