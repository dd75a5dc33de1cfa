/*
 * Checks the hexadecimal conversions by filling the output with a marker beforehand, so that the
 * tests see both what was written and what had to stay untouched.
 */
#include "platform/text/hex.h"

#include <cstring>

#include "gtest/gtest.h"

namespace miravo {
namespace {

TEST(HexTest, BinaryToHexWritesTwoDigitsPerByteAndNoTerminator) {
  const uint8_t mac[6] = {0x00, 0x1A, 0x2b, 0xF0, 0x09, 0xFF};
  // Two characters more than the 12 digits need: the '#' marks left at the end show that no
  // terminator is written.
  char text[14];
  std::memset(text, '#', sizeof(text));
  BinaryToHex(mac, 6, text, 1);
  EXPECT_EQ(std::string(text, 14), "001A2BF009FF##");
  BinaryToHex(mac, 6, text, 0);
  EXPECT_EQ(std::string(text, 12), "001a2bf009ff");
  // No bytes give an empty text.
  EXPECT_EQ(BinaryToHexString(mac, 0), "");
}

TEST(HexTest, HexToBinaryReadsPairsUntilTheFirstBadOne) {
  struct Case {
    const char* text;
    size_t out_size;
    size_t written;
    std::string bytes;  // all eight output bytes afterwards (they start as 0xEE)
  };
  const Case cases[] = {
      {"001A2bF0", 8, 4, std::string("\x00\x1A\x2B\xF0\xEE\xEE\xEE\xEE", 8)},
      {"0aZZ11", 8, 1, std::string("\x0A\xEE\xEE\xEE\xEE\xEE\xEE\xEE", 8)},   // stops at "ZZ"
      {"abc", 8, 1, std::string("\xAB\xEE\xEE\xEE\xEE\xEE\xEE\xEE", 8)},      // odd digit ignored
      {"0102030405", 2, 2, std::string("\x01\x02\xEE\xEE\xEE\xEE\xEE\xEE", 8)},  // output full
      {"", 8, 0, std::string(8, '\xEE')},
      {"g0", 8, 0, std::string(8, '\xEE')},
      {" 1", 8, 0, std::string(8, '\xEE')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof(out));
    // The count alone would not reveal a write past the stop, so all eight bytes are compared as
    // well; with an out_size of 2, the last six must still be 0xEE.
    EXPECT_EQ(HexToBinary(c.text, std::strlen(c.text), out, c.out_size), c.written);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), c.bytes);
  }
}

TEST(HexTest, EveryByteRoundTripsInBothCases) {
  uint8_t all[256];
  // All 256 values, so each digit occurs in both the high and the low place.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  for (int upper = 0; upper < 2; ++upper) {
    std::string text = BinaryToHexString(all, sizeof(all), upper == 1);
    uint8_t back[256] = {};
    ASSERT_EQ(HexToBinary(text.data(), text.size(), back, sizeof(back)), 256u);
    EXPECT_EQ(std::memcmp(all, back, sizeof(all)), 0);
  }
}

}  // namespace
}  // namespace miravo
