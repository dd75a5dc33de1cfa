/*
 * Reads and writes a Guid as its 38-character braced text; the 16 bytes are kept in the order of
 * the text, not in the field order that Windows uses in memory.
 */
#include <cstdio>

#include "platform/ui/ui_types.h"

namespace miravo {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseGuid(std::string_view text, Guid* out) {
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' ||
      text[14] != '-' || text[19] != '-' || text[24] != '-') {
    return false;
  }
  // Filled apart from *out, which therefore stays unchanged when the text is refused.
  Guid g;
  size_t n = 0;
  for (size_t i = 1; i < 37;) {
    if (text[i] == '-') {
      if (i != 9 && i != 14 && i != 19 && i != 24) return false;
      ++i;
      continue;
    }
    const int hi = HexValue(text[i]);
    // In range: `i` is 36 at the most, and the text has 38 characters.
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0 || n >= 16) return false;
    g.bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  if (n != 16) return false;
  *out = g;
  return true;
}

std::string Guid::ToString() const {
  // 38 characters and the terminator.
  char text[39];
  std::snprintf(text, sizeof(text),
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7],
                bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14],
                bytes[15]);
  return text;
}

}  // namespace miravo
