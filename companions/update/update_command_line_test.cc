/*
 * Checks the splitting, the four-value parse and the argument check through their public
 * functions, with literal command lines and the exact texts expected for them. No window, network
 * or file is involved.
 */
#include "companions/update/update_command_line.h"

#include <gtest/gtest.h>

namespace miravo {
namespace {

TEST(UpdaterCommandLineTest, SplitsAtBlanksAndDropsQuotes) {
  // In the second case the inner runs of three and four blanks both shrink to two, so it also
  // shows that a leftover pair yields no empty value. In the fourth, the quotes inside a value
  // vanish and the value of quotes alone disappears.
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
  // A failed parse leaves the output untouched, here still at its default.
  EXPECT_EQ(line.display_name, "");
  // One argument holding the whole line reads like separate ones.
  ASSERT_TRUE(ParseUpdaterCommandLine({"miravo 1.2.03", "http://h/u.ini", "lumobin.exe", "extra"}, &line));
  EXPECT_EQ(line.display_name, "miravo");
  EXPECT_EQ(line.version, "1.2.03");
  EXPECT_EQ(line.list_url, "http://h/u.ini");
  EXPECT_EQ(line.client_name, "lumobin.exe");
}

// Arguments that cannot be used are told in one line that says what was expected.
TEST(UpdaterCommandLineTest, UnusableArgumentsGetALineThatSaysWhatWasExpected) {
  // Spelled out here because the program's own text is local to its source file; a change of
  // wording has to be made in both.
  const std::string values = "<name> <version> <http://host[:port]/update.ini> <client-executable>";
  // The option cases pin the order of the checks: the quoted line holds only three values, yet
  // "-x" gets it the usage line and not the count.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string line;
  } cases[] = {
      {{}, 2, "update: expected four values, " + values + "; got 0"},
      {{"miravo", "1.2.03", "http://h/u.ini"}, 2, "update: expected four values, " + values + "; got 3"},
      {{"--help"}, 2, "usage: update " + values},
      {{"miravo", "1.2.03", "http://h/u.ini", "lumobin.exe", "-v"}, 2, "usage: update " + values},
      {{"\"miravo 1.2.03 -x\""}, 2, "usage: update " + values},
      {{"miravo", "1.2.03", "ftp://h/u.ini", "lumobin.exe"}, 1,
       "update: the update list URL must be an http:// or https:// URL: ftp://h/u.ini"},
      {{"miravo", "1.2.03", "http://h/u.ini", "lumobin.exe"}, 0, ""},
      {{"miravo", "1.2.03", "https://h:8443/u.ini", "lumobin.exe", "extra"}, 0, ""},
  };
  for (const auto& c : cases) {
    UpdaterCommandLine line;
    const UpdaterArgumentCheck check = CheckUpdaterArguments(c.args, &line);
    EXPECT_EQ(check.status, c.status) << c.line;
    EXPECT_EQ(check.line, c.line);
    // The ftp case has four good values, so an empty name here proves that the output is written
    // only on success.
    EXPECT_EQ(line.client_name, c.status == 0 ? "lumobin.exe" : "") << c.line;
  }
}

}  // namespace
}  // namespace miravo
