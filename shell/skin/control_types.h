// The control-type table: which engine class and control interface a skin tag stands for,
// and the window styles a control of that tag starts with.
//
// Lookup compares the tag with each row in order, ignoring letter case, and answers the
// first equal row ("EDIT" finds "edit"; "editx" finds nothing).
//
// Threading: any; the table is constant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ui/ui_engine.h"

namespace miravo {

struct ControlTypeRow {
  std::string_view tag;
  Guid class_id;      // the engine class created for the tag
  Guid interface_id;  // the control interface the program asks for
  uint32_t style;     // default window style
  uint32_t ex_style;  // default extended style
};

class ControlTypeTable {
 public:
  static constexpr size_t kRows = 38;
  // The row of `tag`, or null.
  static const ControlTypeRow* Find(std::string_view tag);
  // All rows in table order.
  static const ControlTypeRow (&Rows())[kRows];
};

}  // namespace miravo
