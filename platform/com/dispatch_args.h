// The argument check every automation object makes before it reads a call's arguments:
// the count and the kind of each, written as one letter per argument in declaration order.
//
//   'T'  a text, or empty (a caller may leave an optional text out)
//   'S'  a text, never empty
//   'N'  a 32-bit number (i32 or u16)
//   'P'  a port: a u16, or an i32 from 0 to 65535
//
// Example: Navigate(url, post_data, length) takes "TTN".
//
// Threading: a pure function; any.
#pragma once

#include <string_view>
#include <vector>

#include "platform/com/com_base.h"

namespace miravo::com {

// kBadParamCount when `args` does not hold one argument per letter of `kinds`,
// kTypeMismatch when one is not of its kind, else kOk.
[[nodiscard]] HResult CheckArguments(std::string_view kinds, const std::vector<Variant>& args);

}  // namespace miravo::com
