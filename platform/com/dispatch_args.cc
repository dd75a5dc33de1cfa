/*
 * Compares the argument count first, then each argument with its letter, stopping at the first
 * mismatch.
 */
#include "platform/com/dispatch_args.h"

namespace miravo::com {
namespace {

bool IsKind(char kind, const Variant& v) {
  using Type = Variant::Type;
  switch (kind) {
    case 'T': return v.type == Type::kText || v.type == Type::kEmpty;
    case 'S': return v.type == Type::kText;
    case 'N': return v.type == Type::kI32 || v.type == Type::kU16;
    // An i32 of 65535 passes, while 65536 and -1 fail; Variant::U16 cannot exceed the range.
    case 'P': return v.type == Type::kU16 || (v.type == Type::kI32 && v.number >= 0 && v.number <= 0xFFFF);
    // An unknown letter refuses whatever argument stands there.
    default: return false;
  }
}

}  // namespace

HResult CheckArguments(std::string_view kinds, const std::vector<Variant>& args) {
  if (args.size() != kinds.size()) return kBadParamCount;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (!IsKind(kinds[i], args[i])) return kTypeMismatch;
  }
  return kOk;
}

}  // namespace miravo::com
