/*
 * Checks the colour parser and the conversions between program text and UTF-16. The colour cases
 * run one parameterised test over a table, while the conversion tests look at ok(), size(), the
 * terminator and where the result is stored. The inputs sit on the edges: missing or malformed
 * numbers, a surrogate pair, invalid bytes and the lengths at which storage moves to the heap.
 */
#include "shell/skin/skin_text.h"

#include <string>

#include "gtest/gtest.h"

namespace miravo {
namespace {

struct ColorCase {
  const char* text;
  uint32_t color;
};

class ParseColorTest : public ::testing::TestWithParam<ColorCase> {};

TEST_P(ParseColorTest, PacksTheNumbers) { EXPECT_EQ(ParseColor(GetParam().text), GetParam().color) << GetParam().text; }

// The first number lands in the lowest byte: 16, 32, 48, 64 are 0x10, 0x20, 0x30, 0x40 and give
// 0x40302010. A number left out leaves its byte 0, as in "1,2".
INSTANTIATE_TEST_SUITE_P(Cases, ParseColorTest,
                         ::testing::Values(ColorCase{"255,0,0,0", 0x000000FF}, ColorCase{"-1,-1,-1,5", 0xFFFFFFFF},
                                           ColorCase{"", 0}, ColorCase{"1,2,3", 0x030201},
                                           ColorCase{"1,2", 0x0201}, ColorCase{"255,0,255", 0xFF00FF},
                                           ColorCase{" 16, 32,48,64", 0x40302010},  // %d skips blanks
                                           ColorCase{"1 ,2,3", 0x01},               // ',' must follow
                                           ColorCase{"300,0,0", 0x2C},              // low 8 bits
                                           ColorCase{"x,1,2", 0},
                                           ColorCase{"99999999999999999999,1", 0x01FF}));

TEST(TextConversionTest, RoundTripsUtf8ThroughUtf16) {
  const std::string text = "用户已经在其它地方上线! abc \xF0\x9F\x98\x80";  // with a pair of surrogates
  TextToWide wide(text, kCodePageProgram);
  ASSERT_TRUE(wide.ok());
  // Twelve units up to the exclamation mark, then a blank, abc and a blank make 17; the emoji lies
  // above U+FFFF and takes two more.
  EXPECT_EQ(wide.size(), 17u + 2u);
  EXPECT_EQ(wide.c_str()[0], u'用');
  EXPECT_EQ(wide.c_str()[wide.size()], 0);
  WideToText back(wide.view(), kCodePageUtf8);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.ToString(), text);
  EXPECT_EQ(ProgramTextToUi("登录超时!"), "登录超时!");
}

TEST(TextConversionTest, InvalidInputGivesTheEmptyText) {
  TextToWide bad("abc\xFF\xFE", kCodePageProgram);
  // One bad byte fails the whole text: not even the valid abc in front is kept.
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.size(), 0u);
  EXPECT_EQ(bad.c_str()[0], 0);
  const char16_t lone_surrogate[] = {u'a', 0xD800, u'b', 0};
  WideToText back(lone_surrogate, kCodePageUtf8);
  EXPECT_FALSE(back.ok());
  EXPECT_STREQ(back.c_str(), "");
}

TEST(TextConversionTest, LongTextsGoToTheHeap) {
  // 511 and 512 are the two sides of the limit, so a changed inline size shows up here.
  EXPECT_FALSE(TextToWide(std::string(511, 'a'), kCodePageProgram).on_heap());
  TextToWide long_text(std::string(512, 'a'), kCodePageProgram);
  EXPECT_TRUE(long_text.on_heap());
  EXPECT_EQ(long_text.size(), 512u);
  EXPECT_FALSE(WideToText(std::u16string(254, u'a'), kCodePageUtf8).on_heap());
  WideToText wide_long(std::u16string(255, u'\u4e2d'), kCodePageUtf8);
  EXPECT_TRUE(wide_long.on_heap());
  EXPECT_EQ(wide_long.size(), 255u * 3);
}

}  // namespace
}  // namespace miravo
