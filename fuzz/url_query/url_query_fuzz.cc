// Fuzz target for the query-parameter and token helpers, which read stream URLs handed
// over by another process. Input: the first byte picks the delimiter set size (0..3), the
// next bytes are the delimiters, the rest is the text. Checks the invariants that callers
// rely on: tokens are never empty and hold no delimiter, a parameter value is part of the
// URL and holds no "&" or "?".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t delimiter_count = data[0] % 4;
  if (size < 1 + delimiter_count) return 0;
  const std::string_view delimiters(reinterpret_cast<const char*>(data + 1), delimiter_count);
  const std::string_view text(reinterpret_cast<const char*>(data + 1 + delimiter_count), size - 1 - delimiter_count);

  std::vector<std::string> tokens;
  const bool any = miravo::SplitString(text, delimiters, &tokens);
  if (any == tokens.empty()) abort();
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].empty() || tokens[i].find_first_of(delimiters) != std::string::npos) abort();
    std::string token;
    if (!miravo::NthToken(text, static_cast<int>(i), delimiters, &token) || token != tokens[i]) abort();
  }
  std::string none = "x";
  if (miravo::NthToken(text, static_cast<int>(tokens.size()), delimiters, &none) || !none.empty()) abort();

  for (const char* name : {"id", "type", "tip", "a"}) {
    const std::string value = miravo::UrlQueryParam(text, name);
    if (value.find_first_of("&?") != std::string::npos) abort();
    if (!value.empty() && text.find(value) == std::string_view::npos) abort();
  }
  return 0;
}
