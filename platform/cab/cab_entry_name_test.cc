/*
 * Runs a table of stored names through CabEntryRelativePath, each with the path it must give or
 * null for a refusal. Accepted names include near misses such as "..." and "1:x", which only
 * resemble a parent folder or a drive.
 */
#include "platform/cab/cab_entry_name.h"

#include "gtest/gtest.h"

namespace miravo {
namespace {

TEST(CabEntryName, MapsPlainNamesAndRefusesNamesThatLeaveTheFolder) {
  struct Case {
    // A std::string rather than a pointer, so that the name with a NUL inside keeps all three of
    // its bytes.
    std::string name;
    const char* path;  // null: refused
  };
  const Case cases[] = {
      {"lmskin.xml", "lmskin.xml"},
      {"usershow\\1001.bmp", "usershow/1001.bmp"},
      {"a/b\\c.txt", "a/b/c.txt"},
      {"...", "..."},
      {"..x\\x..", "..x/x.."},
      {".hidden", ".hidden"},
      {"\xe7\x9a\xae\xe8\x82\xa4.xml", "\xe7\x9a\xae\xe8\x82\xa4.xml"},
      {"1:x", "1:x"},  // not a drive
      {"a:b\\c", nullptr},
      {"", nullptr},
      {"..\\evil.txt", nullptr},
      {"../evil.txt", nullptr},
      {"a\\..\\..\\evil", nullptr},
      {"a\\..", nullptr},
      {"..", nullptr},
      {".", nullptr},
      {"a\\.\\b", nullptr},
      {"\\evil.txt", nullptr},
      {"/etc/passwd", nullptr},
      {"\\\\host\\share\\x", nullptr},
      {"C:\\Windows\\x.dll", nullptr},
      {"c:x.dll", nullptr},
      {"a\\\\b", nullptr},
      {"dir\\", nullptr},
      {std::string("a\0b", 3), nullptr},
  };
  for (const Case& c : cases) {
    // Preset to show that a refusal leaves the output unwritten.
    std::string out = "untouched";
    bool ok = CabEntryRelativePath(c.name, &out);
    if (c.path == nullptr) {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(out, "untouched") << c.name;
    } else {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(out, c.path) << c.name;
    }
  }
}

}  // namespace
}  // namespace miravo
