// TrayIcon: one icon in the notification area, and its callback messages turned into
// sixteen overridable handlers. The icon's clicks come back to the window it was added
// for as message 0xD23 (wParam = the icon's id, lParam = the mouse event).
//
// The area itself is the platform's: `TrayArea` (Qt's system tray in the program, a
// recorder in tests). A tip of 1 to 127 bytes is accepted; an empty or longer one is
// refused and leaves the previous tip.
//
// Threading: user-interface thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win/window_system.h"

namespace miravo {

// The tray's callback message. wire format: do not renumber
inline constexpr uint32_t kWmTrayCallback = 0x0D23;
// Mouse events in lParam of the callback. wire format: do not renumber
inline constexpr LParam kTrayMouseMove = 0x200, kTrayLButtonDown = 0x201, kTrayLButtonUp = 0x202,
                        kTrayLButtonDblClk = 0x203, kTrayRButtonDown = 0x204, kTrayRButtonUp = 0x205,
                        kTrayRButtonDblClk = 0x206, kTrayMButtonDown = 0x207, kTrayMButtonUp = 0x208,
                        kTrayMButtonDblClk = 0x209, kTraySelect = 0x400, kTrayKeySelect = 0x401,
                        kTrayBalloonShow = 0x402, kTrayBalloonHide = 0x403, kTrayBalloonTimeout = 0x404,
                        kTrayBalloonUserClick = 0x405;

// The platform's notification area.
class TrayArea {
 public:
  virtual ~TrayArea() = default;
  // Adds icon `id`, whose events go to `window` as `callback_message`.
  virtual bool Add(uint32_t id, Hwnd window, uint32_t callback_message) = 0;
  virtual bool Remove(uint32_t id) = 0;
  // The picture file of the icon ("" clears it).
  virtual bool SetIcon(uint32_t id, const std::string& icon_file) = 0;
  virtual bool SetTip(uint32_t id, std::string_view tip) = 0;
};

class TrayIcon {
 public:
  // `area` is borrowed (null: every operation answers -1).
  explicit TrayIcon(TrayArea* area);
  // Removes the icon.
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  uint32_t icon_id() const { return id_; }
  // Removes the icon first; with kNoWindow answers -1 and it stays removed.
  int Add(Hwnd window);
  int SetIcon(const std::string& icon_file);
  int SetTip(std::string_view tip);
  // 0xD23 -> Dispatch; answers 0.
  int OnCallbackMessage(uint32_t message, WParam wparam, LParam lparam);
  // -1 for another icon's id; else the handler of `event` runs and 0 is answered.
  int Dispatch(WParam id, LParam event);

 protected:
  virtual int OnMouseMove() { return 0; }
  virtual int OnBalloonTimeout() { return 0; }
  virtual int OnBalloonUserClick() { return 0; }
  virtual int OnBalloonShow() { return 0; }
  virtual int OnBalloonHide() { return 0; }
  virtual int OnKeySelect() { return 0; }
  virtual int OnSelect() { return 0; }
  virtual int OnMButtonDblClk() { return 0; }
  virtual int OnMButtonDown() { return 0; }
  virtual int OnMButtonUp() { return 0; }
  virtual int OnRButtonDblClk() { return 0; }
  virtual int OnRButtonUp() { return 0; }
  virtual int OnRButtonDown() { return 0; }
  virtual int OnLButtonDblClk() { return 0; }
  virtual int OnLButtonUp() { return 0; }
  virtual int OnLButtonDown() { return 0; }

 private:
  TrayArea* const area_;
  const uint32_t id_;
  Hwnd window_ = kNoWindow;
  std::string tip_;
};

}  // namespace miravo
