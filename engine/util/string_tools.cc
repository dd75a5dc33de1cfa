/*
 * Trims by narrowing a view, which must not outlive the caller's characters, and parses by
 * scanning for separators and copying keys and values into the map.
 */
#include "engine/util/string_tools.h"

namespace miravo::engine {

std::string_view StringTools::Trim(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

bool StringTools::ParseKeyValues(std::string_view text, std::string_view pair_separators,
                                 char key_separator, std::map<std::string, std::string>* out) {
  out->clear();
  size_t at = 0;
  // For "a&" the pass at 2 sees an empty piece, then 3 ends the loop.
  while (at <= text.size()) {
    size_t end = text.find_first_of(pair_separators, at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(at, end - at);
    if (!piece.empty()) {
      const size_t sep = piece.find(key_separator);
      // "=c" is stored whole, separator included, so no entry has an empty key.
      if (sep == std::string_view::npos || sep == 0) {
        (*out)[std::string(piece)] = std::string();
      } else {
        (*out)[std::string(piece.substr(0, sep))] = std::string(piece.substr(sep + 1));
      }
    }
    at = end + 1;
  }
  return !out->empty();
}

}  // namespace miravo::engine
