// Base of every window class of the client: a view owns the SkinWindow of its top-level
// window and receives the messages and skin events of that window and all its controls.
//
// A view exists before its window: it is constructed with its skin name, builds its
// window once (BuildWindow refuses a second time) and is told when the window goes
// (OnWindowReleased, once, on WM_NCDESTROY). A view that belongs to a parent window only
// releases its SkinWindow then (ReleaseWindow); a window that the view manager opened
// releases it and deletes the whole view (ReleaseAndDelete).
//
// The close rule every view applies to WM_CLOSE on its own window: while the modal flag
// is set (ShowModal), the message is handled and the modal run ends with EndModal(0), so
// the window stays; otherwise it stays unhandled, "onclose" runs and the engine closes the
// window. The default OnMessage applies exactly that rule.
//
// Helpers that take a control name treat "" and the window's own name as the window
// itself, and do nothing (or answer null, "", 0, false) when the control is absent.
//
// Threading: user-interface thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ui/ui_engine.h"
#include "platform/win/window_system.h"
#include "shell/skin/skin_window.h"

namespace miravo {

class SkinView {
 public:
  explicit SkinView(std::string skin_name);
  // Unlinks and releases a window still held.
  virtual ~SkinView();
  SkinView(const SkinView&) = delete;
  SkinView& operator=(const SkinView&) = delete;

  // A message of the view's window or of one of its controls (`control` is the window it
  // was sent to). Setting *handled ends the route; the answer is then the message's result.
  // The default applies the close rule.
  virtual LResult OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled);
  // A skin event fired by a script. The default does nothing.
  virtual void OnSkinEvent(SkinWindow* control, std::string_view event, std::string_view argument);
  // The view's window is being destroyed. The default releases the window.
  virtual void OnWindowReleased();

  // Builds the window from the skin definition named like the view (tag "window" for
  // top-level windows) under `parent`, then sends it kWmViewBuilt. False when the view
  // already has a window or nothing could be built.
  bool BuildWindow(Hwnd parent, std::string_view tag = "window");

  SkinWindow* window() const { return window_; }
  const std::string& skin_name() const { return skin_name_; }
  bool modal() const { return modal_; }

  SkinWindow* FindControl(std::string_view name);
  std::string GetControlText(std::string_view name);
  void SetControlText(std::string_view name, std::string_view text);
  bool EnableControl(std::string_view name, bool enable);
  Hwnd ControlHwnd(std::string_view name);
  void CenterControl(std::string_view name);
  bool SetControlClientSize(std::string_view name, int cx, int cy);
  bool GetControlRect(std::string_view name, UiRect* out);
  int MessageBox(std::string_view text, const char* caption, uint32_t flags);
  // Sets the modal flag and runs the window modally; the end code (0 without a window).
  int ShowModal(Hwnd owner);
  bool PostToWindow(WParam wparam, LParam lparam, uint32_t message);
  // The engine's string for `key` (up to 2047 bytes), "" when not found.
  std::string EngineString(std::string_view key);

 protected:
  // The close rule of the file comment, for views that handle other messages themselves:
  // true when it handled the message.
  bool ApplyCloseRule(SkinWindow* control, uint32_t message, bool* handled);
  // The two forms of OnWindowReleased.
  void ReleaseWindow();
  void ReleaseAndDelete();

 private:
  bool modal_ = false;
  SkinWindow* window_ = nullptr;  // one reference
  const std::string skin_name_;
};

}  // namespace miravo
