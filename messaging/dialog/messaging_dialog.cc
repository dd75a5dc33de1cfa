#include "messaging/dialog/messaging_dialog.h"

#include "shell/skin/skin_window.h"

namespace miravo {

LResult MessagingDialog::RouteCommand(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam,
                                      bool* handled) {
  if (message == kWmCommand) {
    const std::string name = ClickedControlName(message, wparam, lparam);
    if (!name.empty()) {
      *handled = true;
      OnCommand(name);  // nothing of this view may be used after it
      return 0;
    }
  }
  (void)ApplyCloseRule(control, message, handled);
  return 0;
}

void MessagingDialog::OnCommand(const std::string&) {}

}  // namespace miravo
