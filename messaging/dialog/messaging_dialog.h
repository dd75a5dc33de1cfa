// MessagingDialog: base of the messaging windows that the view manager opens (the
// conversation windows, the toast and the picker, the user search, friend requests, the
// user card and editor, the log viewers, the notice sender, the settings and the account
// set-up). Such a view is a bus client of its own, goes with its window (ReleaseAndDelete)
// and takes a click on a named control as a command.
//
//   OnMessage(control, message, ...)
//     the dialog's own window:  kWmViewBuilt -> OnCreated()           handled
//                               2251         -> OnWork(code, value)   handled
//                               WM_TIMER     -> OnTimer(id)           handled
//                               WM_DESTROY   -> OnDestroy()           not handled
//                               WM_CLOSE     -> OnClose(), then the close rule
//     any of its windows:       OnNotify(...)  (control notifications; may take the message)
//                               WM_COMMAND from a named control -> OnCommand(name), handled
//                               anything else -> the close rule (skin_view.h)
//
// A step may close the window, and the view goes with it: the route returns at once after
// each step that handles its message. A dialog overrides the steps it needs; a view with
// a route of its own may override OnMessage and end it with RouteCommand.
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

  // The route of the diagram above.
  LResult OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override;
  // The view manager opened the window: the view goes with it.
  void OnWindowReleased() override { ReleaseAndDelete(); }

 protected:
  // The steps of the route; each default does nothing.
  virtual void OnCreated() {}
  virtual void OnWork(WParam code, LParam value);
  virtual void OnTimer(WParam id);
  virtual void OnDestroy() {}
  virtual void OnClose() {}
  // A message of any window of the view that the window steps did not take; setting
  // *handled ends the route.
  virtual void OnNotify(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled);
  // A click on the control named `name` (never "").
  virtual void OnCommand(const std::string& name);

  // The end of the route: WM_COMMAND from a named control -> OnCommand, else the close rule.
  LResult RouteCommand(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled);
};

}  // namespace miravo
