/*
 * Checks both helpers on literal inputs; the second test reuses one map for its three parses, so
 * each result also shows that earlier entries are gone.
 */
#include "engine/util/string_tools.h"

#include <gtest/gtest.h>

namespace miravo::engine {
namespace {

TEST(StringToolsTest, TrimRemovesOnlyTheGivenCharacterAtBothEnds) {
  EXPECT_EQ(StringTools::Trim("  ab c  ", ' '), "ab c");
  EXPECT_EQ(StringTools::Trim("xxxx", 'x'), "");
  EXPECT_EQ(StringTools::Trim("", 'x'), "");
  // A quoted URL with blanks around it needs three passes to reach the bare URL.
  std::string_view url = " \"http://a/b\" ";
  url = StringTools::Trim(url, ' ');
  EXPECT_EQ(url, "\"http://a/b\"");
  // The quotes come off only once the blanks outside them are gone; the last pass finds no blanks
  // here.
  url = StringTools::Trim(StringTools::Trim(url, '"'), ' ');
  EXPECT_EQ(url, "http://a/b");
}

TEST(StringToolsTest, ParseKeyValuesSplitsAtFirstKeySeparatorAndLaterKeysWin) {
  std::map<std::string, std::string> map{{"stale", "1"}};
  ASSERT_TRUE(StringTools::ParseKeyValues("a=1&b&=c&a=2", "&", '=', &map));
  const std::map<std::string, std::string> want{{"a", "2"}, {"b", ""}, {"=c", ""}};
  EXPECT_EQ(map, want);

  ASSERT_TRUE(StringTools::ParseKeyValues(",x=1=2,,y=", ",;", '=', &map));
  const std::map<std::string, std::string> want2{{"x", "1=2"}, {"y", ""}};
  EXPECT_EQ(map, want2);

  // Every piece is empty, so the answer is false, yet x and y from the previous parse are cleared.
  EXPECT_FALSE(StringTools::ParseKeyValues(",,&", ",&", '=', &map));
  EXPECT_TRUE(map.empty());
}

}  // namespace
}  // namespace miravo::engine
