// MessagingDialog: base of the messaging windows that the view manager opens one per user
// action (a friend request and its answer, the user search, the user information and its
// editor). Such a view is a bus client of its own, goes with its window (ReleaseAndDelete)
// and takes a click on a named control as a command.
//
//   OnMessage(control, message, ...)
//     the dialog's own messages first (built, work replies, ...), then
//     RouteCommand: WM_COMMAND from a named control -> OnCommand(name), handled
//                   anything else                    -> the close rule (skin_view.h)
//
// Threading: user-interface thread only.
#pragma once

#include <cstdint>
#include <string>

#include "core/bus/component_bus.h"
#include "shell/skin/skin_view.h"

namespace miravo {

class MessagingDialog : public SkinView, public BusClient {
 public:
  explicit MessagingDialog(std::string skin_name) : SkinView(std::move(skin_name)) {}

  // The view manager opened the window: the view goes with it.
  void OnWindowReleased() override { ReleaseAndDelete(); }

 protected:
  // The end every dialog's OnMessage shares (see the diagram above). A command may close
  // the window, and the view goes with it: the caller returns the answer at once.
  LResult RouteCommand(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled);
  // A click on the control named `name` (never ""). The default does nothing.
  virtual void OnCommand(const std::string& name);
};

}  // namespace miravo
