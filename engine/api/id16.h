// Id16: the 16-byte identifier of nodes, channels and fragmented messages of the engine's
// protocol, with its 32-character hexadecimal text form (used in logs, address records,
// stream URLs and the control's channel argument).
//
// The all-zero value is the null id ("none"). Ids compare equal over all 16 bytes and
// order like a byte-wise memory comparison.
//
// Threading: a plain value. `Id16::New` may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace miravo {

// Length of the text form: two hexadecimal digits per byte.
inline constexpr size_t kId16HexChars = 32;
// The text form as a fixed field without a terminator.
using Id16Hex = std::array<char, kId16HexChars>;

struct Id16 {
  std::array<uint8_t, 16> bytes{};

  // All 16 bytes zero.
  static Id16 Null() { return Id16{}; }
  // A new identifier: calendar seconds, tick count (ms), a process-wide counter and a
  // pseudo-random value, each a little-endian u32. `clock` null: the system clock.
  static Id16 New(Clock* clock = nullptr);
  // Parses 32 hexadecimal digits (either case). Digits are read in pairs up to the first
  // pair that is not hexadecimal; the bytes after it stay zero.
  static Id16 FromHex(const Id16Hex& text);
  // Channel and node texts: a text longer than 32 characters keeps its first 32, a shorter
  // one is right-aligned behind '0' characters; then FromHex. Null or empty: the null id.
  static Id16 FromString(const char* text);
  static Id16 FromString(std::string_view text);

  // The 32 upper-case hexadecimal digits, two per byte in byte order.
  Id16Hex ToHex() const;
  // ToHex as an ordinary text.
  std::string ToString() const;

  bool IsNull() const { return *this == Null(); }
  // The i-th little-endian u32 word (i in 0..3).
  uint32_t Word(size_t i) const;

  friend bool operator==(const Id16& a, const Id16& b) { return a.bytes == b.bytes; }
  friend bool operator!=(const Id16& a, const Id16& b) { return !(a == b); }
  friend bool operator<(const Id16& a, const Id16& b) {
    return std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) < 0;
  }
};

// For unordered containers keyed by Id16.
struct Id16Hash {
  size_t operator()(const Id16& id) const {
    uint64_t a, b;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return static_cast<size_t>(a * 0x9E3779B97F4A7C15ull ^ b);
  }
};

}  // namespace miravo
