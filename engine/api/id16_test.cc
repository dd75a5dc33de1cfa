/*
 * Checks that ids survive the trip through text, that odd-length, overlong and missing texts are
 * read as documented, that ids made at one clock reading differ, and that the order is by unsigned
 * bytes. Expected values are built with Bytes or spelled as 32 digits, and a fake clock pins the
 * two time words of a new id.
 */
#include "engine/api/id16.h"

#include <map>

#include "gtest/gtest.h"

namespace miravo {
namespace {

// Fills from byte 0 and leaves the rest zero; the list must hold at most 16 values, as nothing
// checks the index.
Id16 Bytes(std::initializer_list<uint8_t> list) {
  Id16 id;
  size_t i = 0;
  for (uint8_t b : list) id.bytes[i++] = b;
  return id;
}

TEST(Id16Test, TextFormsRoundTrip) {
  const Id16 ids[] = {
      Id16::Null(),
      Bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}),
      Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      Id16::New(),
  };
  for (const Id16& id : ids) {
    std::string text = id.ToString();
    SCOPED_TRACE(text);
    ASSERT_EQ(text.size(), 32u);
    EXPECT_EQ(Id16::FromHex(id.ToHex()), id);
    EXPECT_EQ(Id16::FromString(text), id);
    EXPECT_EQ(Id16::FromString(text.c_str()), id);
  }
  EXPECT_EQ(ids[1].ToString(), "0123456789ABCDEFFEDCBA9876543210");
  // Ids that the tracking server sends in lower case read back to the same bytes.
  EXPECT_EQ(Id16::FromString("0123456789abcdeffedcba9876543210"), ids[1]);
}

TEST(Id16Test, FromStringPadsOrCutsToThirtyTwoDigits) {
  struct Case {
    const char* text;  // null: no text
    const char* hex;   // the 32 digits it is read as
  };
  const Case cases[] = {
      {"abc", "00000000000000000000000000000abc"},
      {"0123456789abcdef0123456789abcdefFFFFFFFF", "0123456789abcdef0123456789abcdef"},
      {nullptr, "00000000000000000000000000000000"},
      {"", "00000000000000000000000000000000"},
      // Reading stops at the first pair that is not hexadecimal; the rest stays zero.
      {"12zz34", "00000000000000000000000000120000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    Id16Hex hex;
    std::copy(c.hex, c.hex + 32, hex.begin());
    EXPECT_EQ(Id16::FromString(c.text), Id16::FromHex(hex));
  }
  EXPECT_TRUE(Id16::FromString(static_cast<const char*>(nullptr)).IsNull());
  EXPECT_EQ(Id16::FromString("abc").bytes[14], 0x0A);
  EXPECT_EQ(Id16::FromString("abc").bytes[15], 0xBC);
}

TEST(Id16Test, NewIdsFromTheSameMillisecondDiffer) {
  FakeClock clock(123456, 1700000000LL * 1000000);
  Id16 a = Id16::New(&clock);
  Id16 b = Id16::New(&clock);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Word(0), 1700000000u);
  EXPECT_EQ(a.Word(1), 123456u);
  // Compared as a difference because the starting count and the address in word 2 vary from run to
  // run; unsigned subtraction also holds across a wrap.
  EXPECT_EQ(b.Word(2) - a.Word(2), 2u) << "the counter advances twice per id";
  EXPECT_FALSE(a.IsNull());
}

TEST(Id16Test, OrderIsByteWise) {
  // Comparing little-endian words instead would reverse this pair: 0xFF00 against 0x0001.
  Id16 low = Bytes({0x00, 0xFF});
  Id16 high = Bytes({0x01, 0x00});
  Id16 top = Bytes({0x80});  // would sort first if bytes were signed
  std::map<Id16, int> map = {{top, 3}, {high, 2}, {low, 1}};
  int expected = 1;
  for (const auto& [id, value] : map) EXPECT_EQ(value, expected++);
  EXPECT_TRUE(Id16::Null() < low);
}

}  // namespace
}  // namespace miravo
