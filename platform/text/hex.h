// Hexadecimal text of byte strings: two digits per byte, in byte order.
//
// `BinaryToHex` writes exactly 2 × count characters and no terminator, so it can fill a
// fixed-width field; `HexToBinary` reads digit pairs until the first pair that is not
// hexadecimal and leaves the rest of its output untouched. Both letter cases are read.
//
// Threading: any; pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace miravo {

// Writes 2 × `count` hexadecimal digits of `data` to `text` (upper case when
// `upper_case` is non-zero, else lower case). No terminator is written.
void BinaryToHex(const void* data, size_t count, char* text, int upper_case);

// Converts pairs of hexadecimal digits of `text` (`char_count` characters) into at most
// `out_size` bytes of `out`. Stops at the end of the text, at a pair holding a character
// that is not a hexadecimal digit, or when `out` is full; a trailing single digit is
// ignored. Bytes not reached are left as they were. Returns the number of bytes written.
size_t HexToBinary(const char* text, size_t char_count, void* out, size_t out_size);

// Convenience forms over std::string.
std::string BinaryToHexString(const void* data, size_t count, bool upper_case = true);

}  // namespace miravo
