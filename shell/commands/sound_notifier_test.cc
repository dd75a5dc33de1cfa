// The notification sounds: one at most every two seconds, none right after start.
#include "shell/commands/sound_notifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace miravo {
namespace {

class SoundNotifierTest : public ::testing::Test {
 protected:
  FakeClock clock_{5000};
  std::vector<std::string> played_;
  SoundNotifier sounds_{&clock_, "/opt/m", [this](const std::string& path) { played_.push_back(path); }};
};

TEST_F(SoundNotifierTest, SoundsKeepATwoSecondGapSharedByBothKinds) {
  sounds_.PlayUserSound();  // within 2000 ms of start
  clock_.AdvanceMs(2000);
  sounds_.PlayBusinessSound();  // exactly 2000 ms: still too soon
  clock_.AdvanceMs(1);
  sounds_.PlayBusinessSound();
  clock_.AdvanceMs(1999);
  sounds_.PlayUserSound();
  clock_.AdvanceMs(2);
  sounds_.PlayUserSound();
  EXPECT_EQ(played_, (std::vector<std::string>{"/opt/m/snd/business.wav", "/opt/m/snd/user.wav"}));
}

TEST_F(SoundNotifierTest, TheGapHoldsAcrossTheTickCountWrapping) {
  FakeClock clock(0xFFFFFF00u);
  int count = 0;
  SoundNotifier sounds(&clock, "/x", [&](const std::string&) { ++count; });
  clock.AdvanceMs(1000);  // wrapped past 0
  sounds.PlayUserSound();
  EXPECT_EQ(count, 0);
  clock.AdvanceMs(1001);
  sounds.PlayUserSound();
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace miravo
