/*
 * Runs CheckArguments over a table of kind strings and argument lists, covering wrong counts, each
 * letter's accepted and refused types, and the port limits.
 */
#include "platform/com/dispatch_args.h"

#include <gtest/gtest.h>

namespace miravo::com {
namespace {

TEST(CheckArgumentsTest, CountAndKindOfEachArgumentDecide) {
  const Variant empty;
  const Variant text = Variant::Text(u"a");
  const Variant u16 = Variant::U16(9906);
  // Negative, so it passes as 'N' but fails as 'P'.
  const Variant i32 = Variant::I32(-1);
  // The highest port; the next value, 65536, must be refused.
  const Variant port_i32 = Variant::I32(65535);
  const Variant big_i32 = Variant::I32(65536);
  struct Case {
    const char* kinds;
    std::vector<Variant> args;
    HResult want;
  } cases[] = {
      {"", {}, kOk},
      {"", {text}, kBadParamCount},
      {"TN", {text}, kBadParamCount},
      {"TTN", {text, empty, i32}, kOk},
      {"T", {u16}, kTypeMismatch},
      {"S", {text}, kOk},
      {"S", {empty}, kTypeMismatch},
      {"N", {u16}, kOk},
      {"N", {i32}, kOk},
      {"N", {text}, kTypeMismatch},
      {"P", {u16}, kOk},
      {"P", {port_i32}, kOk},
      {"P", {i32}, kTypeMismatch},
      {"P", {big_i32}, kTypeMismatch},
      {"TP", {text, text}, kTypeMismatch},
  };
  for (const Case& c : cases) {
    // The message names the kinds and count, since every case fails at this same line.
    EXPECT_EQ(CheckArguments(c.kinds, c.args), c.want) << c.kinds << " with " << c.args.size() << " arguments";
  }
}

}  // namespace
}  // namespace miravo::com
