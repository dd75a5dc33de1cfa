/*
 * Checks both kinds of UTF-8 and UTF-16 conversion: valid texts must come out alike from the
 * replacing and the strict functions, while bad texts are marked piece by piece by the former and
 * refused whole by the latter.
 */
#include "platform/text/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace miravo {
namespace {

TEST(Utf16Test, TextsConvertBothWays) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"velto://stream/a.wmv?tip=127.0.0.1:9906", u"velto://stream/a.wmv?tip=127.0.0.1:9906"},
      {"服务器IP:", u"服务器IP:"},
      {"\xF0\x9F\x8E\xA5", u"\U0001F3A5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
    char16_t wide[64];
    // The strict functions write no terminator, so the returned count is the only length and the
    // text below is built from it.
    ASSERT_EQ(Utf8ToUtf16Into(c.utf8, wide, 64), static_cast<ptrdiff_t>(c.utf16.size())) << c.utf8;
    EXPECT_EQ(std::u16string(wide, c.utf16.size()), c.utf16);
    char narrow[64];
    ASSERT_EQ(Utf16ToUtf8Into(c.utf16, narrow, 64), static_cast<ptrdiff_t>(c.utf8.size())) << c.utf8;
    EXPECT_EQ(std::string(narrow, c.utf8.size()), c.utf8);
  }
}

TEST(Utf16Test, ReplacingConversionMarksEachBadByteOrUnit) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"a\xC0\xAF" "b", u"a\uFFFD\uFFFDb"},               // an overlong '/' is no character
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // a surrogate written in UTF-8
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xE4\xB8" "A", u"\uFFFD\uFFFDA"},                 // cut off inside the text
      {"A\xE4\xB8", u"A\uFFFD\uFFFD"},                    // cut off at its end
      {"\xFF" "x", u"\uFFFDx"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
  EXPECT_EQ(Utf16ToUtf8(u"\xD800"), "\xEF\xBF\xBD");
  // The literal is split because a hexadecimal escape takes every digit that follows, and 'b' is
  // one.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(u"a\xDC00" "b")), "a\xEF\xBF\xBD" "b");
  // Only the first unit is alone: after it is replaced, D83D DE00 still converts as a pair into 4
  // bytes.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(u"\xD83D\xD83D\xDE00")), "\xEF\xBF\xBD\xF0\x9F\x98\x80");
}

TEST(Utf16Test, StrictConversionRefusesBadTextAndShortRoom) {
  char16_t wide[8];
  EXPECT_EQ(Utf8ToUtf16Into("abc\xFF\xFE", wide, 8), -1);
  EXPECT_EQ(Utf8ToUtf16Into("A\xE4\xB8", wide, 8), -1);  // cut off
  // Four units into room for three.
  EXPECT_EQ(Utf8ToUtf16Into("abcd", wide, 3), -1);
  char narrow[8];
  EXPECT_EQ(Utf16ToUtf8Into(u"\xD800", narrow, 8), -1);
  // Each of these characters takes 3 bytes: three need 9 and do not fit in 8, two need 6 and do.
  EXPECT_EQ(Utf16ToUtf8Into(u"\u4e2d\u4e2d\u4e2d", narrow, 8), -1);
  EXPECT_EQ(Utf16ToUtf8Into(u"\u4e2d\u4e2d", narrow, 8), 6);
}

}  // namespace
}  // namespace miravo
