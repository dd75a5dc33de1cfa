// Field and token extraction with the rules of the C library's strtok: every delimiter
// character separates, a run of delimiters counts as one, and delimiters at the start or
// the end yield nothing, so a field is never empty. Plus the query parameters of a stream
// URL ("...?type=1&id=42"), which arrive from another process.
//
// These work on the whole text, whatever its length, and keep no position between calls
// (unlike strtok, they may be freely interleaved).
//
// On a missing field the out text is set to "" (callers read "" as "absent") and the
// answer is false.
//
// Threading: any; no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace miravo {

// The n-th field of `text` counted from 1; false and "" when n < 1 or there are fewer
// than n fields.
[[nodiscard]] bool NthField(std::string_view text, int n, std::string_view delimiters, std::string* out);

// The n-th token of `text` counted from 0; false and "" when n < 0 or there are not
// enough tokens.
[[nodiscard]] bool NthToken(std::string_view text, int n, std::string_view delimiters, std::string* out);

// Empties `*out` and appends every token in order; true when there is at least one.
bool SplitString(std::string_view text, std::string_view delimiters, std::vector<std::string>* out);

// The value of the query parameter `name` of `url`: the query is the text after the first
// "?" up to the next "?"; its "&"-separated pairs are split at "=" into a key (the pair's
// first field) and a value (its second field, "" when missing); a later key overwrites an
// earlier one. "" when there is no query or no such key. No percent-decoding.
std::string UrlQueryParam(std::string_view url, std::string_view name);

}  // namespace miravo
