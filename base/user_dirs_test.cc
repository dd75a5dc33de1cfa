/*
 * Runs the config-folder rule on a table of values passed as arguments, so the process environment
 * plays no part.
 */
#include "base/user_dirs.h"

#include <gtest/gtest.h>

namespace miravo {
namespace {

TEST(UserDirsTest, ConfigFolderFollowsXdgConfigHomeThenHomeAndIgnoresRelativePaths) {
  struct Case {
    const char* config_home;
    const char* home;
    const char* folder;
  } cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/miravo"},
      {"relative/cfg", "/home/u", "/home/u/.config/miravo"},  // not absolute: ignored
      {"", "/home/u", "/home/u/.config/miravo"},
      {"", "relative/home", ""},  // nothing lands relative to the working folder
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // Prints both inputs on a mismatch, since the failing line is the same for each row.
    EXPECT_EQ(UserConfigFolderIn(c.config_home, c.home), c.folder) << c.config_home << " | " << c.home;
  }
}

}  // namespace
}  // namespace miravo
