// Reversible scrambling of remembered passwords, in the form older versions of the client
// stored them in `uid.cfg` ("pwd") and `local.cfg` ("loginproxy"/"pwd").
//
// This is NOT protection: the scrambling has no key and anyone can undo it. It is kept only
// so that values stored by older versions can still be read (and, where a caller must keep
// writing the old form for older readers, written). New secrets belong in the per-user
// secret store (platform/secret).
//
// Form: every byte of the password becomes two letters, the high nibble added to
// kScrambleHighBase and the low nibble added to kScrambleLowBase, followed by four check
// letters: check byte k (k = 0..3) is the sum modulo 256 of the letters at positions
// i with i % 4 == k, and its letter is kScrambleCheckBase + (check byte % 4).
//
// Threading: any; the functions hold no state.
#pragma once

#include <string>
#include <string_view>

namespace miravo {

// The three bases of the scrambled form; changing them makes stored values unreadable.
// wire format: do not renumber
inline constexpr char kScrambleHighBase = 'A';   // 'A'..'P' carry the high four bits
inline constexpr char kScrambleLowBase = 'a';    // 'a'..'p' carry the low four bits
inline constexpr char kScrambleCheckBase = 'W';  // 'W'..'Z' are the check letters

// Scrambled form of `password`: 2 * size + 4 letters; "" for an empty password.
[[nodiscard]] std::string ScramblePassword(std::string_view password);

// The password back from its scrambled form; "" when the text is empty, of odd length,
// shorter than 5 characters or its four check letters do not match (a damaged stored
// password reads as no password).
[[nodiscard]] std::string UnscramblePassword(std::string_view scrambled);

}  // namespace miravo
