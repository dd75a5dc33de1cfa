// The notification area on Qt's system tray: one QSystemTrayIcon per icon id. A double
// click, a right click and a click on the icon come back to the icon's window as its
// callback message (wParam = id, lParam = the mouse event), posted through the window
// layer. An icon shows once it has a picture. Where no tray exists (no desktop tray, the
// offscreen platform) the icons are kept and appear when Qt finds a tray; Qt adds them
// again when the tray restarts.
//
// Threading: user-interface thread only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/win/window_system.h"
#include "shell/windows/tray_icon.h"

class QSystemTrayIcon;

namespace miravo {

class QtTrayArea final : public TrayArea {
 public:
  // `windows` is borrowed and outlives the area.
  explicit QtTrayArea(WindowSystem* windows);
  ~QtTrayArea() override;

  bool Add(uint32_t id, Hwnd window, uint32_t callback_message) override;
  bool Remove(uint32_t id) override;
  bool SetIcon(uint32_t id, const std::string& icon_file) override;
  bool SetTip(uint32_t id, std::string_view tip) override;

 private:
  WindowSystem* const windows_;
  std::map<uint32_t, std::unique_ptr<QSystemTrayIcon>> icons_;
};

}  // namespace miravo
