// The notification sounds: one at most every two seconds, none right after start.
#include "shell/commands/sound_notifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace miravo {
namespace {

using Files = std::vector<std::string>;

class SoundNotifierTest : public ::testing::Test {
 protected:
  FakeClock clock_{5000};
  SoundRecorder output_;
  SoundNotifier sounds_{&clock_, "/opt/m", &output_};
};

TEST_F(SoundNotifierTest, SoundsKeepATwoSecondGapSharedByBothKinds) {
  sounds_.PlayUserSound();  // within 2000 ms of start
  clock_.AdvanceMs(2000);
  sounds_.PlayBusinessSound();  // exactly 2000 ms: still too soon
  clock_.AdvanceMs(1);
  sounds_.PlayBusinessSound();
  output_.End();
  clock_.AdvanceMs(1999);
  sounds_.PlayUserSound();
  clock_.AdvanceMs(2);
  sounds_.PlayUserSound();
  EXPECT_EQ(output_.played(), (Files{"/opt/m/snd/business.wav", "/opt/m/snd/user.wav"}));
}

TEST_F(SoundNotifierTest, TheGapHoldsAcrossTheTickCountWrapping) {
  FakeClock clock(0xFFFFFF00u);
  SoundRecorder output;
  SoundNotifier sounds(&clock, "/x", &output);
  clock.AdvanceMs(1000);  // wrapped past 0
  sounds.PlayUserSound();
  EXPECT_TRUE(output.played().empty());
  clock.AdvanceMs(1001);
  sounds.PlayUserSound();
  EXPECT_EQ(output.played().size(), 1u);
}

}  // namespace
}  // namespace miravo
