/*
 * Converts bytes to hexadecimal digits and back, one half-byte at a time, with no allocation
 * except in the std::string form, which sizes its text first and lets the pointer form fill it.
 */
#include "platform/text/hex.h"

namespace miravo {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void BinaryToHex(const void* data, size_t count, char* text, int upper_case) {
  const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < count; ++i) {
    // The high half comes first: 0x2B gives '2', then 'B'.
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0xF];
  }
}

size_t HexToBinary(const char* text, size_t char_count, void* out, size_t out_size) {
  if (text == nullptr || out == nullptr) return 0;
  auto* bytes = static_cast<uint8_t*>(out);
  size_t written = 0;
  // `i + 1` keeps a last single digit out: for 3 characters only the pair at 0 is read.
  for (size_t i = 0; i + 1 < char_count && written < out_size; i += 2) {
    int high = DigitValue(text[i]);
    int low = DigitValue(text[i + 1]);
    // Checked before the store, so a half-valid pair such as "1Z" writes nothing.
    if (high < 0 || low < 0) break;
    bytes[written++] = static_cast<uint8_t>(high << 4 | low);
  }
  return written;
}

std::string BinaryToHexString(const void* data, size_t count, bool upper_case) {
  std::string text(2 * count, '0');
  BinaryToHex(data, count, text.data(), upper_case ? 1 : 0);
  return text;
}

}  // namespace miravo
