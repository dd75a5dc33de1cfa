/*
 * Checks the two style-name parsers and the order of their tables. One parameterised test feeds
 * each text to both parsers, and a second test pins entries of the tables by index, because the
 * first matching entry decides the value of a prefix.
 */
#include "shell/skin/style_names.h"

#include "gtest/gtest.h"

namespace miravo {
namespace {

struct StyleCase {
  const char* text;
  uint32_t style;
  uint32_t ex_style;
};

class StyleNamesTest : public ::testing::TestWithParam<StyleCase> {};

TEST_P(StyleNamesTest, NamesGiveTheirBits) {
  const StyleCase& c = GetParam();
  EXPECT_EQ(ParseStyleNames(c.text), c.style) << c.text;
  // Names from the other table must add nothing: in "ws_ex_layered|WS_THICKFRAME" the plain parser
  // yields only 0x40000 and the extended one only 0x80000.
  EXPECT_EQ(ParseExStyleNames(c.text), c.ex_style) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StyleNamesTest,
    ::testing::Values(
        StyleCase{"", 0, 0},
        StyleCase{"WS_CHILD", 0x40000000, 0},
        StyleCase{"ws_pop", 0x80000000, 0},                 // a prefix finds the first entry
        StyleCase{"BS_LEFT", 0x100, 0},                     // not BS_LEFTTEXT
        StyleCase{"BS_AUTOSIZECTRL", 0x80, 0},              // the engine's own value
        StyleCase{"WS_VISIBLE|WS_CHILD", 0x50000000, 0},
        StyleCase{"|WS_VISIBLE", 0x10000000, 0},            // an empty piece adds nothing
        StyleCase{"WS_VISIBLE|", 0x10000000, 0},
        StyleCase{"WS_VISIBLE | WS_CHILD", 0, 0},           // blanks are not trimmed
        StyleCase{"WS_BOGUS|ES_PASSWORD", 0x20, 0},
        StyleCase{"WS_EX_TOPMOST|WS_EX_TOOLWINDOW", 0, 0x88},
        StyleCase{"ws_ex_layered|WS_THICKFRAME", 0x40000, 0x80000},
        StyleCase{"WS_", 0x00800000, 0x40000}));            // first entry of each table

// Reordering can change results: "BS_LEFT" gives 0x100 only while its entry stands before
// BS_LEFTTEXT.
TEST(StyleNameTablesTest, HoldTheirEntriesInLookupOrder) {
  EXPECT_EQ(kStyleNames[0].name, "WS_BORDER");
  EXPECT_EQ(kStyleNames[86].name, "BS_AUTOSIZECTRL");
  EXPECT_EQ(kExStyleNames[21].name, "WS_EX_LAYERED");
}

}  // namespace
}  // namespace miravo
