#include "companions/update/update_command_line.h"

#include <gtest/gtest.h>

namespace miravo {
namespace {

TEST(UpdaterCommandLineTest, SplitsAtBlanksAndDropsQuotes) {
  struct Case {
    const char* line;
    std::vector<std::string> values;
  } cases[] = {
      {"miravo 1.2.03 http://h/u.ini lumobin.exe", {"miravo", "1.2.03", "http://h/u.ini", "lumobin.exe"}},
      {"  a   b    c  ", {"a", "b", "c"}},
      {"\"my app\" 1", {"my", "app", "1"}},  // quotes do not group words
      {"a\"\"b \"\"", {"ab"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitUpdaterCommandLine(c.line), c.values) << c.line;
}

TEST(UpdaterCommandLineTest, NeedsFourValuesAndIgnoresTheRest) {
  UpdaterCommandLine line;
  EXPECT_FALSE(ParseUpdaterCommandLine({"miravo", "1.2.03", "http://h/u.ini"}, &line));
  EXPECT_EQ(line.display_name, "");
  // One argument holding the whole line reads like separate ones.
  ASSERT_TRUE(ParseUpdaterCommandLine({"miravo 1.2.03", "http://h/u.ini", "lumobin.exe", "extra"}, &line));
  EXPECT_EQ(line.display_name, "miravo");
  EXPECT_EQ(line.version, "1.2.03");
  EXPECT_EQ(line.list_url, "http://h/u.ini");
  EXPECT_EQ(line.client_name, "lumobin.exe");
}

}  // namespace
}  // namespace miravo
