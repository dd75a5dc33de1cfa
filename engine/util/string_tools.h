// Small text helpers of the streaming engine: trimming one character from both ends, and
// splitting "key=value" lists into an ordered map (media-server pragmas, stream URL queries).
//
// Threading: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace miravo::engine {

class StringTools {
 public:
  // The text without every leading and every trailing occurrence of `c`.
  static std::string_view Trim(std::string_view text, char c);

  // Clears `out`, splits `text` at any character of `pair_separators` (empty pieces are
  // skipped) and stores each piece split at its first `key_separator`: a piece without one,
  // or beginning with it, is a key with an empty value. A later equal key replaces the
  // earlier value; nothing is trimmed. Answers whether `out` holds at least one entry.
  static bool ParseKeyValues(std::string_view text, std::string_view pair_separators,
                             char key_separator, std::map<std::string, std::string>* out);
};

}  // namespace miravo::engine
