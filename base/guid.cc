/*
 * Converts identifiers between their fields and the registry text at run time. Parsing checks
 * length and punctuation first, which is what lets the digit reader index the text without bounds
 * checks, and fills a local value that is copied out only once every group was read.
 */
#include "base/guid.h"

#include <cstdio>

namespace miravo {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `digits` hex digits at text[at]; false on a non-digit.
bool ReadHex(std::string_view text, size_t at, int digits, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    const int d = Hex(text[at + static_cast<size_t>(i)]);
    if (d < 0) return false;
    // The first digit ends up highest: "2F" gives 2, then 0x2F.
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

std::string Guid::ToString() const {
  // 38 characters and the terminating zero.
  char text[39];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3,
                data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
  return text;
}

bool Guid::Parse(std::string_view text, Guid* out) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-') {
    return false;
  }
  Guid g;
  uint32_t v = 0;
  if (!ReadHex(text, 1, 8, &v)) return false;
  g.data1 = v;
  if (!ReadHex(text, 10, 4, &v)) return false;
  g.data2 = static_cast<uint16_t>(v);
  if (!ReadHex(text, 15, 4, &v)) return false;
  g.data3 = static_cast<uint16_t>(v);
  for (int i = 0; i < 8; ++i) {
    // Steps over the dash at 24: bytes 0 and 1 start at 20 and 22, bytes 2 to 7 at 25 to 35.
    const size_t at = i < 2 ? 20 + 2 * static_cast<size_t>(i) : 25 + 2 * static_cast<size_t>(i - 2);
    if (!ReadHex(text, at, 2, &v)) return false;
    g.data4[i] = static_cast<uint8_t>(v);
  }
  *out = g;
  return true;
}

}  // namespace miravo
