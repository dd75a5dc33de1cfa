// Global hot keys on an X server: each registration is a passive grab of its key on the
// root window (XGrabKey), so the server hands the press to this program whatever window
// has the focus; Qt's connection receives it and a native event filter posts WM_HOTKEY to
// the registered window through the window layer.
//
// A grab ignores Caps Lock and Num Lock: each key is grabbed four times, with and without
// those two locks. A combination that another program holds makes the server answer
// BadAccess, and Register answers false with nothing left grabbed.
//
// Threading: the Qt GUI thread (the X connection's events arrive there).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QAbstractNativeEventFilter>

#include "platform/win/hot_keys.h"

namespace miravo {

class X11HotKeys final : public HotKeys, private QAbstractNativeEventFilter {
 public:
  // Null when the application does not run on an X server (offscreen, Wayland) or no
  // QGuiApplication exists. `windows` is borrowed and must outlive the object.
  static std::unique_ptr<X11HotKeys> Create(WindowSystem* windows);
  // Releases every grab.
  ~X11HotKeys() override;
  X11HotKeys(const X11HotKeys&) = delete;
  X11HotKeys& operator=(const X11HotKeys&) = delete;

  bool Register(Hwnd hwnd, int32_t id, uint32_t modifiers, uint32_t virtual_key) override;
  bool Unregister(Hwnd hwnd, int32_t id) override;

 private:
  struct Grab {
    Hwnd hwnd;
    int32_t id;
    uint32_t modifiers;    // kMod* bits
    uint32_t virtual_key;
    uint8_t keycode;       // the server's
    uint16_t mask;         // the server's modifier mask
  };
  X11HotKeys(WindowSystem* windows, void* connection, uint32_t root);

  // The server's keycode for a virtual key; 0 when the keyboard has none.
  uint8_t KeycodeOf(uint32_t virtual_key);
  // Grabs (or releases) the key with every lock variant; false when the server refused.
  bool GrabAll(uint8_t keycode, uint16_t mask);
  void UngrabAll(uint8_t keycode, uint16_t mask);
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

  WindowSystem* windows_;
  void* connection_;  // xcb_connection_t, Qt's
  uint32_t root_;
  std::vector<Grab> grabs_;
};

}  // namespace miravo
