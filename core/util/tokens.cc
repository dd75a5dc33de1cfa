/*
 * Cuts text into fields with one scanner that passes views of the input to a callback until the
 * callback answers false. A lookup by index stops at its field, while splitting and the search
 * through query pairs run to the end. Tokens stay views into the caller's text until a public
 * function copies them into strings.
 */
#include "core/util/tokens.h"

namespace miravo {
namespace {

// Calls `fn(token)` for each token of `text` in order until it answers false.
template <class Fn>
void ForEachToken(std::string_view text, std::string_view delimiters, Fn fn) {
  // For ",,a,,b" the first round finds start 2 and end 3, and the next search from 3 skips to 5.
  // After a token that ends the text, pos equals the size, the search finds nothing and the loop
  // ends.
  size_t pos = 0;
  for (;;) {
    const size_t start = text.find_first_not_of(delimiters, pos);
    if (start == std::string_view::npos) return;
    size_t end = text.find_first_of(delimiters, start);
    if (end == std::string_view::npos) end = text.size();
    if (!fn(text.substr(start, end - start))) return;
    pos = end;
  }
}

// The token with 0-based index n, if any.
bool TokenAt(std::string_view text, int n, std::string_view delimiters, std::string_view* token) {
  if (n < 0) return false;
  bool found = false;
  int index = 0;
  ForEachToken(text, delimiters, [&](std::string_view t) {
    if (index++ == n) {
      *token = t;
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

}  // namespace

bool NthField(std::string_view text, int n, std::string_view delimiters, std::string* out) {
  // Tested before n - 1 is formed, which would overflow for the smallest int.
  if (n < 1) {
    out->clear();
    return false;
  }
  return NthToken(text, n - 1, delimiters, out);
}

bool NthToken(std::string_view text, int n, std::string_view delimiters, std::string* out) {
  std::string_view token;
  if (!TokenAt(text, n, delimiters, &token)) {
    out->clear();
    return false;
  }
  out->assign(token);
  return true;
}

bool SplitString(std::string_view text, std::string_view delimiters, std::vector<std::string>* out) {
  out->clear();
  ForEachToken(text, delimiters, [&](std::string_view t) {
    out->emplace_back(t);
    return true;
  });
  return !out->empty();
}

std::string UrlQueryParam(std::string_view url, std::string_view name) {
  std::string_view query;
  if (!TokenAt(url, 1, "?", &query)) return "";
  std::string value;
  ForEachToken(query, "&", [&](std::string_view pair) {
    std::string_view key;
    std::string_view v;
    // A pair is never empty, so it always has a first field.
    if (TokenAt(pair, 0, "=", &key) && key == name) {
      // Assigned even when the second field is missing, so "a=1&a" ends with "" and not with "1".
      value.assign(TokenAt(pair, 1, "=", &v) ? v : std::string_view());
    }
    return true;
  });
  return value;
}

}  // namespace miravo
