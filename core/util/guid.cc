/*
 * Draws 16 random bytes, forces six of their bits and prints them all as hex text.
 */
#include "core/util/guid.h"

#include "base/byte_order.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace miravo {

std::string NewGuidText() {
  uint8_t b[16];
  size_t have = 0;
  // getrandom may deliver fewer bytes than asked, so each pass continues after those already held.
  while (have < sizeof(b)) {
    const ssize_t n = getrandom(b + have, sizeof(b) - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    have += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Big-endian loads make the text follow the array's byte order on any host.
  const uint32_t data1 = LoadBe32(b);
  const unsigned data2 = LoadBe16(b + 4);
  const unsigned data3 = LoadBe16(b + 6);
  char text[37];
  snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", data1, data2, data3, b[8], b[9],
           b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(text, 36);
}

}  // namespace miravo
