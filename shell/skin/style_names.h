// Window style names of the skin: "style_add" and "style_remove" hold names such as
// "WS_VISIBLE|ES_PASSWORD", turned into the platform's style bits here.
//
// A text is cut at every "|"; each piece is looked up in its table in table order, and
// the first entry whose name begins with the whole piece (letter case ignored) gives its
// value, so a piece may be a prefix ("ws_pop" is WS_POPUP). An empty piece, or one that
// matches no entry, adds nothing; nothing is trimmed ("WS_CHILD " matches nothing). The
// result is the OR of the values.
//
// Threading: any; the tables are constant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace miravo {

struct StyleName {
  std::string_view name;
  uint32_t value;
};

// The 87 style names and the 22 extended-style names in lookup order.
extern const StyleName kStyleNames[87];
extern const StyleName kExStyleNames[22];

uint32_t ParseStyleNames(std::string_view text);
uint32_t ParseExStyleNames(std::string_view text);

// The style bits the builder itself uses. wire format: do not renumber
inline constexpr uint32_t kStyleChild = 0x40000000;    // WS_CHILD
inline constexpr uint32_t kStylePopup = 0x80000000;    // WS_POPUP
inline constexpr uint32_t kStyleVisible = 0x10000000;  // WS_VISIBLE
inline constexpr uint32_t kStyleEditNumber = 0x2000;   // ES_NUMBER
inline constexpr uint32_t kStyleEditPassword = 0x20;   // ES_PASSWORD

}  // namespace miravo
