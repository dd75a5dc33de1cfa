// A packet data message (command 26, or 38 for a piece list answer) laid out by hand from
// the message layout, never with the engine's codec, for tests of what receives, stores
// and serves pieces:
//
//   0..11 header (command at 9-10, ret at 11) | 12..27 channel | 28 id | 32 offset |
//   36 total (big-endian u32 each) | 40.. payload
//
// Threading: pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/api/id16.h"

namespace miravo {

// The payload's byte i is (offset + i) & 0xFF, so that reassembled bytes say where they
// came from.
inline std::vector<uint8_t> PieceMessage(const Id16& channel, uint32_t id, uint32_t offset, uint32_t total,
                                         uint32_t payload, uint8_t ret = 0, uint16_t cmd = 26) {
  std::vector<uint8_t> m(40 + payload, 0);
  m[9] = static_cast<uint8_t>(cmd >> 8);
  m[10] = static_cast<uint8_t>(cmd);
  m[11] = ret;
  for (size_t i = 0; i < channel.bytes.size(); ++i) m[12 + i] = channel.bytes[i];
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put(28, id);
  put(32, offset);
  put(36, total);
  for (uint32_t i = 0; i < payload; ++i) m[40 + i] = static_cast<uint8_t>(offset + i);
  return m;
}

}  // namespace miravo
