/*
 * Checks the form of 100 generated GUIDs and that none repeats within the run.
 */
#include "core/util/guid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace miravo {
namespace {

TEST(GuidTest, NewGuidTextIsLowerCaseVersion4AndFresh) {
  // Top bits forced to binary 10 leave only 8, 9, a or b for the fourth group's first digit.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string guid = NewGuidText();
    ASSERT_EQ(guid.size(), 36u);
    EXPECT_TRUE(std::regex_match(guid, form)) << guid;
    EXPECT_TRUE(seen.insert(guid).second) << "repeated " << guid;
  }
}

}  // namespace
}  // namespace miravo
