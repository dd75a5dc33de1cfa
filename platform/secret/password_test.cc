#include "platform/secret/password.h"

#include <gtest/gtest.h>

#include <string>

namespace miravo {
namespace {

struct ScrambleCase {
  std::string password;
  std::string scrambled;
};

// Worked by hand from the stored form: 'a' = 0x61 -> 'G' 'b'; check sums 71, 98, 0, 0.
const ScrambleCase kGolden[] = {
    {"", ""},
    {"a", "GbZYWW"},
    {"ab", "GbGcZYZZ"},
    {std::string(1, '\0'), "AaXXWW"},
    {"\xff", "PpWWWW"},
};

TEST(PasswordTest, ScrambleGivesTheStoredFormAndBack) {
  for (const auto& c : kGolden) {
    SCOPED_TRACE(c.scrambled);
    EXPECT_EQ(ScramblePassword(c.password), c.scrambled);
    EXPECT_EQ(UnscramblePassword(c.scrambled), c.password);
  }
}

TEST(PasswordTest, EveryByteRoundTripsAndLengthIsTwicePlusFour) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string scrambled = ScramblePassword(all);
  ASSERT_EQ(scrambled.size(), all.size() * 2 + 4);
  for (char c : scrambled) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) << int(c);
  EXPECT_EQ(UnscramblePassword(scrambled), all);
  EXPECT_EQ(ScramblePassword("x").size(), 6u);
}

TEST(PasswordTest, MalformedTextsReadAsNoPassword) {
  const char* const kBad[] = {
      "",          // empty
      "GbZY",      // 4 letters: too short
      "GbZYWWa",   // 7 letters: odd
      "GbZYW",     // 5 letters: odd
      "HbZYWW",    // first letter changed: its check group sum mod 4 moved (71 -> 72)
      "GcZYWW",    // second letter changed (98 -> 99)
      "GbZYWX",    // check letter changed
      "GbGcZYZ",   // check letter cut off
  };
  for (const char* bad : kBad) EXPECT_EQ(UnscramblePassword(bad), "") << bad;
}

TEST(PasswordTest, ChangeThatKeepsTheCheckGroupModFourIsNotDetected) {
  // 'G' (71) -> 'K' (75): 71 % 4 == 75 % 4, so the check still passes and the high
  // nibble reads as 10: the scrambled form is not an integrity check.
  EXPECT_EQ(UnscramblePassword("KbZYWW"), "\xa1");
}

}  // namespace
}  // namespace miravo
