/*
 * Writes the little-endian head fields into a zeroed string, deriving the lengths from `total`,
 * which must be at least 40.
 */
#include "testing/media_server/mmst_request.h"

#include <cstring>

#include "base/byte_order.h"

namespace miravo {

std::string MmstRequest(uint32_t number, uint32_t total) {
  std::string m(total, '\0');
  auto put = [&](size_t at, uint32_t v) { StoreLe32(reinterpret_cast<uint8_t*>(m.data() + at), v); };
  put(0, 1);
  put(4, 0xB00BFACE);
  put(8, total - 16);
  std::memcpy(m.data() + 12, "MMS ", 4);
  // Counted in 8-byte units after the first 16 bytes: a total of 48 gives 4 here and 2 below.
  put(16, (total - 16) / 8);
  put(32, (total - 16) / 8 - 2);
  put(36, 0x00030000 | number);
  return m;
}

}  // namespace miravo
