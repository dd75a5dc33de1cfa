// Global hot keys: a key combination that reaches one window of this program whatever
// window, of this program or another, has the keyboard focus. A press posts WM_HOTKEY to
// the window that registered it, with the registration's id in wParam and the modifiers
// (low word) and virtual key (high word) in lParam.
//
// `HotKeys` is what the windows use. The real one grabs the key on the X server
// (platform/ui/x11_hot_keys.h); `HotKeyRecorder` keeps the registrations and lets a test
// press a registered combination.
//
// Threading: the user-interface thread (the thread of the windows the keys belong to).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win/window_system.h"

namespace miravo {

// wire format: do not renumber
inline constexpr uint32_t kWmHotKey = 0x0312;
// Modifier bits of a registration. wire format: do not renumber
inline constexpr uint32_t kModAlt = 0x1;
inline constexpr uint32_t kModControl = 0x2;
inline constexpr uint32_t kModShift = 0x4;
inline constexpr uint32_t kModWin = 0x8;

class HotKeys {
 public:
  virtual ~HotKeys() = default;
  // Registers `modifiers` (kMod* bits) with `virtual_key` ('A'..'Z', '0'..'9') for `hwnd`
  // under `id`. False when the combination is taken (by this program or another), the
  // key is not known, or the id is already used for that window.
  [[nodiscard]] virtual bool Register(Hwnd hwnd, int32_t id, uint32_t modifiers, uint32_t virtual_key) = 0;
  // False when `hwnd` has no registration `id`.
  virtual bool Unregister(Hwnd hwnd, int32_t id) = 0;
};

// The lParam of WM_HOTKEY for a combination.
inline LParam HotKeyLParam(uint32_t modifiers, uint32_t virtual_key) {
  return static_cast<LParam>((modifiers & 0xFFFF) | ((virtual_key & 0xFFFF) << 16));
}

class HotKeyRecorder final : public HotKeys {
 public:
  struct Registration {
    Hwnd hwnd = kNoWindow;
    int32_t id = 0;
    uint32_t modifiers = 0;
    uint32_t virtual_key = 0;
    bool operator==(const Registration&) const = default;
  };
  // `windows` is borrowed and must outlive the recorder.
  explicit HotKeyRecorder(WindowSystem* windows) : windows_(windows) {}

  bool Register(Hwnd hwnd, int32_t id, uint32_t modifiers, uint32_t virtual_key) override {
    for (const Registration& r : registrations_) {
      if ((r.modifiers == modifiers && r.virtual_key == virtual_key) || (r.hwnd == hwnd && r.id == id)) return false;
    }
    registrations_.push_back({hwnd, id, modifiers, virtual_key});
    return true;
  }
  bool Unregister(Hwnd hwnd, int32_t id) override {
    return std::erase_if(registrations_, [&](const Registration& r) { return r.hwnd == hwnd && r.id == id; }) > 0;
  }

  // Test driver: the user presses the combination. Posts WM_HOTKEY to the window that
  // registered it; false when none did.
  bool Press(uint32_t modifiers, uint32_t virtual_key) {
    for (const Registration& r : registrations_) {
      if (r.modifiers == modifiers && r.virtual_key == virtual_key) {
        return windows_->PostMessage(r.hwnd, kWmHotKey, static_cast<WParam>(r.id),
                                     HotKeyLParam(modifiers, virtual_key));
      }
    }
    return false;
  }
  const std::vector<Registration>& registrations() const { return registrations_; }

 private:
  WindowSystem* windows_;
  std::vector<Registration> registrations_;
};

}  // namespace miravo
