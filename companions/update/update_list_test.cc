/*
 * Checks the list parser, the file name rule and the version comparison on texts built in memory,
 * with no server or files. Entry writes the three keys of one entry with valid defaults, so a test
 * spells out only the part it wants to break. Failure cases preset the output and check that it
 * keeps its value.
 */
#include "companions/update/update_list.h"

#include <gtest/gtest.h>

namespace miravo {
namespace {

const std::string kHashA(64, 'a');
// Mixes upper and lower case digits, so both forms are read.
const std::string kHashB = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";

// One entry's three keys.
std::string Entry(int n, const std::string& value, const std::string& size = "10", const std::string& hash = kHashA) {
  const std::string key = "File" + std::to_string(n);
  return key + "=" + value + "\n" + key + ".Size=" + size + "\n" + key + ".Sha256=" + hash + "\n";
}

TEST(UpdateListTest, ReadsVersionAndEntriesUpToTheFirstMissingKey) {
  // Several rules meet in this text: a byte order mark, CRLF line ends, spaces around a key and
  // its value, other letter case, repeated keys and a gap. The second Version and the second file2
  // must lose to the first ones, and File4 must not be reached because File3 is missing.
  const std::string text = "\xEF\xBB\xBF; made by the release script\r\n"
                           "[update]\r\n  VERSION = 1.2.04 \r\nVersion=9.9.99\r\n"
                           "[FileList]\r\n" +
                           Entry(1, "bin/update/lumobin", "123", kHashB) + Entry(2, "a.dll") +
                           "file2=ignored, the first of two keys counts\n" + Entry(4, "after_the_gap");
  UpdateList list;
  UpdateListResult result = ParseUpdateList(text, &list);
  ASSERT_EQ(result.error, UpdateListError::kNone);
  EXPECT_EQ(list.version, "1.2.04");
  ASSERT_EQ(list.files.size(), 2u);
  EXPECT_EQ(list.files[0].path, "bin/update/lumobin");
  EXPECT_EQ(list.files[0].name, "lumobin");
  EXPECT_EQ(list.files[0].size, 123u);
  // Byte 0 comes from the digits \"00\", byte 5 from \"55\" and byte 15 from \"FF\", which shows
  // that the pairs are read in order.
  EXPECT_EQ(list.files[0].sha256[0], 0x00);
  EXPECT_EQ(list.files[0].sha256[5], 0x55);
  EXPECT_EQ(list.files[0].sha256[15], 0xff);
  EXPECT_EQ(list.files[1].name, "a.dll");
}

TEST(UpdateListTest, ListWithoutEntriesHasNoFiles) {
  UpdateList list;
  // The empty File1 ends the entries, so the valid File2 after it is not read.
  ASSERT_EQ(ParseUpdateList("[Update]\nVersion=2\n[FileList]\nFile1=\n" + Entry(2, "x"), &list).error,
            UpdateListError::kNone);
  EXPECT_TRUE(list.files.empty());
}

TEST(UpdateListTest, NamesAreTheLastPathPieceAndUnusableOnesAreRefused) {
  struct Case {
    std::string value;
    const char* name;  // null: refused
  } cases[] = {
      {"bin/update/a.dll", "a.dll"},
      {"bin\\update\\a.dll", "a.dll"},
      {"a.dll", "a.dll"},
      {"x\\y/a.dll", "a.dll"},
      {"bin/a\\b", nullptr},  // a separator left after the cut
      {"..", nullptr},
      {"a/..", nullptr},
      {"a/.", nullptr},
      {"bin/", nullptr},
      {"", nullptr},
      {"a\rb", nullptr},
      {"a\nb", nullptr},
      {"a\x7f", nullptr},
      {"lumobin.upg", nullptr},  // the updater's own temporary and backup names
      {"lumobin.bak", nullptr},
      {std::string(255, 'n'), nullptr},  // replaced below: 255 bytes are fine
      {"bin/" + std::string(256, 'n'), nullptr},
      {"update.journal", nullptr},  // the swap journal and its temporary name
      {"bin/update.journal.new", nullptr},
  };
  // Index 15 is the 255-byte name, so a case inserted above it shifts this number. The empty
  // string marks a name that is accepted but checked by its length alone.
  cases[15].name = "";
  for (const Case& c : cases) {
    // A refused value must leave this text as it is.
    std::string name = "unchanged";
    const bool ok = UpdateFileName(c.value, &name);
    EXPECT_EQ(ok, c.name != nullptr) << c.value;
    if (c.name == nullptr) EXPECT_EQ(name, "unchanged") << c.value;
    else if (*c.name != '\0') EXPECT_EQ(name, c.name);
    else EXPECT_EQ(name.size(), 255u);
  }
}

// Each text breaks one rule, and entry says where: 2 when a good first entry precedes the bad one,
// 0 when the list itself is at fault. The 260-character value also exceeds the name limit, but its
// length as a value is checked first.
TEST(UpdateListTest, RefusesTheWholeListForOneUnusableEntry) {
  const std::string head = "[Update]\nVersion=1.2.04\n[FileList]\n";
  struct Case {
    std::string text;
    UpdateListError error;
    size_t entry;
  } cases[] = {
      {"[FileList]\n" + Entry(1, "a"), UpdateListError::kBadVersion, 0},
      {"[Update]\nVersion=1.2.x\n[FileList]\n" + Entry(1, "a"), UpdateListError::kBadVersion, 0},
      {"[Update]\nVersion=1..2\n", UpdateListError::kBadVersion, 0},
      {head + Entry(1, "a") + Entry(2, "b/.."), UpdateListError::kBadName, 2},
      {head + Entry(1, "a") + Entry(2, "c/a"), UpdateListError::kDuplicateName, 2},
      {head + Entry(1, "dir\x01/a"), UpdateListError::kBadName, 1},
      {head + Entry(1, std::string(260, 'v')), UpdateListError::kValueTooLong, 1},
      {head + Entry(1, "a", ""), UpdateListError::kBadSize, 1},
      {head + Entry(1, "a", "-1"), UpdateListError::kBadSize, 1},
      {head + Entry(1, "a", "2000000000"), UpdateListError::kBadSize, 1},
      {head + Entry(1, "a", "10", kHashA.substr(1)), UpdateListError::kBadHash, 1},
      {head + Entry(1, "a", "10", std::string(63, 'a') + "g"), UpdateListError::kBadHash, 1},
      {head + "File1=a\nFile1.Size=1\n", UpdateListError::kBadHash, 1},
      {head + std::string(kMaxUpdateListBytes, ';'), UpdateListError::kTooLarge, 0},
  };
  for (const Case& c : cases) {
    UpdateList list;
    list.version = "unchanged";
    UpdateListResult result = ParseUpdateList(c.text, &list);
    // The text is cut to 80 characters because one case is larger than 64 KiB.
    EXPECT_EQ(result.error, c.error) << c.text.substr(0, 80);
    EXPECT_EQ(result.entry, c.entry) << c.text.substr(0, 80);
    EXPECT_EQ(list.version, "unchanged");
  }
}

TEST(UpdateListTest, RefusesMoreEntriesThanTheLimit) {
  std::string text = "[Update]\nVersion=2\n[FileList]\n";
  // An entry takes at most 109 bytes here, so 501 of them stay under 55000. The list is thus
  // refused for its count and not for its size.
  for (size_t i = 1; i <= kMaxUpdateFiles + 1; ++i) text += Entry(static_cast<int>(i), "f" + std::to_string(i));
  UpdateList list;
  EXPECT_EQ(ParseUpdateList(text, &list).error, UpdateListError::kTooManyFiles);
}

// The pairs cover leading zeros, parts of different length and 10 against 9, where comparing as
// text would give the wrong order.
TEST(UpdateListTest, ComparesVersionsNumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.2.03", "1.2.3", 0}, {"1.2.03", "1.2.04", -1}, {"1.10.00", "1.9.99", 1},
      {"2", "1.99.99", 1},    {"1.2", "1.2.0", 0},      {"1.2.1", "1.2", 1},
  };
  for (const Case& c : cases) {
    // 7 is not a possible result, so it shows whether the call wrote to order.
    int order = 7;
    ASSERT_TRUE(CompareVersions(c.a, c.b, &order)) << c.a << " " << c.b;
    EXPECT_EQ(order, c.order) << c.a << " " << c.b;
  }
  int order = 7;
  // Each bad text is tried on both sides, since either one alone must make the comparison fail.
  // The last has ten digits, one more than a part may have.
  for (const char* bad : {"", "1.", ".1", "1.a", "v1", "1 .2", "1234567890"}) {
    EXPECT_FALSE(CompareVersions(bad, "1", &order)) << bad;
    EXPECT_FALSE(CompareVersions("1", bad, &order)) << bad;
  }
  EXPECT_EQ(order, 7);
}

}  // namespace
}  // namespace miravo
