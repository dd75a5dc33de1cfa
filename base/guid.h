// A 16-byte class, interface, library or category identifier, compared by value. Written
// in the registry form "{2F3C1FB6-E938-495B-AD8C-2F10BBF42E87}" (upper-case hexadecimal);
// the fields hold the groups of that form in order (data4: the last two groups, byte by
// byte). The COM-style layer and the UI engine name their classes and interfaces with it.
//
//   {data1   -data2-data3-data4[0..1]-data4[2..7]}
//   {2F3C1FB6-E938-495B-AD8C        -2F10BBF42E87}
//
// Threading: a plain value; any.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace miravo {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};

  friend bool operator==(const Guid&, const Guid&) = default;
  bool IsNull() const { return *this == Guid{}; }
  // The registry form, upper-case.
  std::string ToString() const;
  // Reads the registry form (braces required, hex digits of either case); false with `out`
  // unchanged for anything else.
  [[nodiscard]] static bool Parse(std::string_view text, Guid* out);
};

namespace guid_detail {
consteval uint32_t Hex(char c) {
  return c >= '0' && c <= '9' ? static_cast<uint32_t>(c - '0')
         : c >= 'a' && c <= 'f' ? static_cast<uint32_t>(c - 'a' + 10)
         : c >= 'A' && c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
                                : throw "not a hex digit";
}
consteval uint32_t HexAt(const char* text, int at, int digits) {
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) v = v << 4 | Hex(text[at + i]);
  return v;
}
}  // namespace guid_detail

// A compile-time identifier from its registry form; a malformed literal does not compile.
consteval Guid MakeGuid(const char (&text)[39]) {
  if (text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' || text[19] != '-' ||
      text[24] != '-') {
    throw "not a registry-form identifier";
  }
  Guid g;
  g.data1 = guid_detail::HexAt(text, 1, 8);
  g.data2 = static_cast<uint16_t>(guid_detail::HexAt(text, 10, 4));
  g.data3 = static_cast<uint16_t>(guid_detail::HexAt(text, 15, 4));
  for (int i = 0; i < 8; ++i) {
    g.data4[i] = static_cast<uint8_t>(guid_detail::HexAt(text, i < 2 ? 20 + 2 * i : 25 + 2 * (i - 2), 2));
  }
  return g;
}

}  // namespace miravo
