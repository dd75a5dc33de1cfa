/*
 * Passes a window message through up to three stages, the dialog's own window steps, then
 * OnNotify, then RouteCommand, stopping at the first that returns or sets *handled.
 */
#include "messaging/dialog/messaging_dialog.h"

#include "shell/skin/skin_window.h"

namespace miravo {

LResult MessagingDialog::OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam,
                                   bool* handled) {
  *handled = false;
  if (control == nullptr) return 0;
  if (control == window()) {
    switch (message) {
      case kWmViewBuilt:
        *handled = true;
        OnCreated();
        return 0;
      case kWmWork:
        *handled = true;
        OnWork(wparam, lparam);
        return 0;
      case kWmTimer:
        *handled = true;
        OnTimer(wparam);
        return 0;
      // Returns with *handled still false, so the caller sees the message as not taken, yet
      // OnNotify and the close rule are skipped.
      case kWmDestroy:
        OnDestroy();
        return 0;
      case kWmClose:
        // The route goes on using this view after OnClose, so an override must not delete it.
        OnClose();
        break;
      default:
        break;
    }
  }
  OnNotify(control, message, wparam, lparam, handled);
  // An OnNotify that closes the window must set *handled, or RouteCommand runs on a deleted view.
  if (*handled) return 0;
  return RouteCommand(control, message, wparam, lparam, handled);
}

LResult MessagingDialog::RouteCommand(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam,
                                      bool* handled) {
  if (message == kWmCommand) {
    const std::string name = ClickedControlName(message, wparam, lparam);
    // An empty name falls through to the close rule.
    if (!name.empty()) {
      *handled = true;
      OnCommand(name);  // nothing of this view may be used after it
      return 0;
    }
  }
  (void)ApplyCloseRule(control, message, handled);
  return 0;
}

void MessagingDialog::OnWork(WParam, LParam) {}
void MessagingDialog::OnTimer(WParam) {}
void MessagingDialog::OnNotify(SkinWindow*, uint32_t, WParam, LParam, bool*) {}
// Even with this default, a named click counts as handled and skips the close rule.
void MessagingDialog::OnCommand(const std::string&) {}

}  // namespace miravo
