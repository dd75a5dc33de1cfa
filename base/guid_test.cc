/*
 * Checks that parsing accepts either letter case, that printing gives upper case, and that
 * malformed text is refused.
 */
#include "base/guid.h"

#include <gtest/gtest.h>

namespace miravo {
namespace {

// Built by the compile-time parser, so comparing it with a parsed value also checks that both
// parsers agree.
constexpr Guid kWindowClass = MakeGuid("{2F3C1FB6-E938-495B-AD8C-2F10BBF42E87}");

TEST(GuidTest, RegistryFormRoundTripsAndBadTextIsRefused) {
  Guid g;
  ASSERT_TRUE(Guid::Parse("{2f3c1fb6-E938-495B-AD8C-2F10BBF42E87}", &g));
  EXPECT_EQ(g, kWindowClass);
  EXPECT_EQ(g.ToString(), "{2F3C1FB6-E938-495B-AD8C-2F10BBF42E87}");
  const Guid before = g;
  // In order: empty, no braces, a non-digit at the end, the first dash one place late, a trailing
  // character.
  for (const char* bad : {"", "2F3C1FB6-E938-495B-AD8C-2F10BBF42E87", "{2F3C1FB6-E938-495B-AD8C-2F10BBF42E8G}",
                          "{2F3C1FB6E-938-495B-AD8C-2F10BBF42E87}", "{2F3C1FB6-E938-495B-AD8C-2F10BBF42E87}x"}) {
    EXPECT_FALSE(Guid::Parse(bad, &g)) << bad;
    EXPECT_EQ(g, before);
  }
}

TEST(GuidTest, ParsedIdsPrintUpperCaseAndMalformedOnesAreRefused) {
  Guid g;
  ASSERT_TRUE(Guid::Parse("{af4dc364-85b1-48f7-a3cd-ab232a834565}", &g));
  EXPECT_EQ(g.ToString(), "{AF4DC364-85B1-48F7-A3CD-AB232A834565}");
  // No braces, one digit short, an underscore for the first dash, a non-digit at the end.
  for (const char* bad : {"AF4DC364-85B1-48F7-A3CD-AB232A834565", "{AF4DC364-85B1-48F7-A3CD-AB232A83456}",
                          "{AF4DC364_85B1-48F7-A3CD-AB232A834565}", "{AF4DC364-85B1-48F7-A3CD-AB232A83456G}"}) {
    EXPECT_FALSE(Guid::Parse(bad, &g)) << bad;
  }
}

}  // namespace
}  // namespace miravo
