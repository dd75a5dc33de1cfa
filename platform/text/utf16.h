// Conversions between UTF-8 (the program's narrow texts: on this platform every code page
// the system names is UTF-8) and UTF-16 (the UI engine's wide texts and the automation
// string form), through iconv. Two rules for text that is not valid in its encoding:
//
//   strict     (Utf8ToUtf16Into, Utf16ToUtf8Into): the text does not convert at all
//   replacing  (Utf8ToUtf16, Utf16ToUtf8): each byte (UTF-8) or unit (UTF-16) that does not
//              start a valid character becomes U+FFFD and the rest converts; overlong
//              forms, surrogates written in UTF-8 and values past U+10FFFF are not
//              characters, nor is a lone surrogate in UTF-16
//
// UTF-16 is in host order (little-endian here); no byte-order mark is read or written.
//
// Threading: any; each thread keeps its own conversion descriptors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace miravo {

// Strict: writes the UTF-16 units of `text` into `out` (room for `room` units); the number
// of units written, or -1 for an invalid or cut-off sequence or too little room (what was
// written by then is unspecified). A UTF-8 text never needs more units than it has bytes.
[[nodiscard]] ptrdiff_t Utf8ToUtf16Into(std::string_view text, char16_t* out, size_t room);
// Strict, the other way: the bytes written into `out` (room for `room` bytes), or -1. A
// UTF-16 text never needs more than 3 bytes per unit.
[[nodiscard]] ptrdiff_t Utf16ToUtf8Into(std::u16string_view text, char* out, size_t room);

// Replacing: always converts.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace miravo
