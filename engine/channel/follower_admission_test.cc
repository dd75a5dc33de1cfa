#include "engine/channel/follower_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace miravo {
namespace {

constexpr uint32_t kIp = 0x0200000A;

// Steps of one scenario: who asks what at which tick, and whether a range query is
// answered with the range.
struct Step {
  const char* what;  // "ask" (packets) or "range"
  uint16_t port;
  uint32_t at_ms;
  bool admitted;  // for "range"
};

TEST(FollowerAdmissionTest, RangesGoToFollowersAndToNewNodesWhileThereIsRoom) {
  struct Case {
    const char* name;
    uint32_t max;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"room for two; an offer lapses unless the node asks for packets",
       2,
       {{"range", 1, 1000, true}, {"range", 2, 1100, true}, {"range", 3, 1200, false},
        {"ask", 1, 1400, false},     // 1 follows: counted until 3400
        {"range", 3, 1550, false},   // 2's offer runs until 1600
        {"range", 3, 1600, true},    // 2 never asked: its place is free
        {"ask", 3, 2000, false},     // counted until 4000
        {"range", 4, 3000, false},
        {"range", 4, 3400, true}}},  // 1 has gone quiet
      {"a node that asks for packets counts as a follower", 1,
       {{"ask", 7, 1000, false}, {"range", 8, 1100, false}, {"range", 7, 1200, true}, {"range", 8, 3000, true}}},
      {"0 admits everyone", 0, {{"ask", 1, 0, false}, {"range", 2, 0, true}, {"range", 3, 0, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FollowerAdmission a;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(testing::Message() << s.what << " " << s.port << " at " << s.at_ms);
      if (std::string(s.what) == "ask") {
        a.Asked(kIp, s.port, s.at_ms);
      } else {
        EXPECT_EQ(a.Admit(kIp, s.port, c.max, s.at_ms), s.admitted);
      }
    }
  }
}

TEST(FollowerAdmissionTest, AFloodOfForgedSourcesFindsNoRoomAndAgesOut) {
  FollowerAdmission a;
  for (uint32_t i = 0; i < FollowerAdmission::kMaxEntries + 10; ++i) a.Asked(kIp, static_cast<uint16_t>(i + 1), 100);
  EXPECT_EQ(a.Count(100), FollowerAdmission::kMaxEntries);
  EXPECT_FALSE(a.Admit(0x0300000A, 1, 100000, 100)) << "a new node found room in a full table";
  EXPECT_EQ(a.Count(100 + FollowerAdmission::kAskedHoldMs), 0u);
  EXPECT_TRUE(a.Admit(0x0300000A, 1, 1, 100 + FollowerAdmission::kAskedHoldMs));
}

}  // namespace
}  // namespace miravo
