// MainFrame: the skin window "main_dlg", the client's one top-level window, on the bus as
// {30,2}. Two faces: the login face (panel "login_panel" with the login dialog, client
// area 336 x 202, fixed size) and the working face (panel "working_panel" with the
// working dialog, 892 x 665 centred on the desktop, resizable). It owns both dialogs,
// keeps the program's icon in the notification area and runs the boss key: Ctrl+Alt+X,
// registered through `HotKeys` once the window is built and given back when it goes;
// WM_HOTKEY hides or shows the client, its icon and a playing floating player when
// local.cfg's "hotkey" says "enabled".
// Closing the window only hides it; a double click on the icon brings it back, a right
// click opens the working dialog's tray menu.
//
//   2251: 1 switch face (0 login, else working), 2 fixed size (0 resizable)
//
// Back on the login face the session's channel ends as at logout (the view manager's
// EndChannel), and when the clock service returned there because the server fell silent
// (the session's ended_by_silence), the login face's status line says that the connection
// to the server was lost.
//
// The view manager builds it (code 1); it deletes itself when its window goes.
//
// Threading: SwitchMode and SetFixedSize post and may be called from any thread;
// everything else on the user-interface thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/clock.h"
#include "core/api/client_state.h"
#include "platform/win/hot_keys.h"
#include "platform/win/shell_open.h"
#include "shell/app/shell_apis.h"
#include "shell/skin/skin_view.h"
#include "shell/windows/login_dialog.h"
#include "shell/windows/shell_windows.h"
#include "shell/windows/tray_icon.h"
#include "shell/windows/working_dialog.h"

namespace miravo {

// The working face's size (pixels) and the login face's client size.
inline constexpr int kWorkingFaceWidth = 892;
inline constexpr int kWorkingFaceHeight = 665;
inline constexpr int kLoginFaceWidth = 336;
inline constexpr int kLoginFaceHeight = 202;

class MainFrame final : public SkinView, public BusClient, public MainFrameShellApi, public TrayIcon {
 public:
  struct Deps {
    Clock* clock = nullptr;
    ClientContext* context = nullptr;
    ShellOpener* shell = nullptr;
    TrayArea* tray = nullptr;          // borrowed; null: no icon
    PanelBrowserFactory browsers;      // the working face's web panels' browsers; may be null
    std::string install_folder;        // holds the updater
    std::string icon_file;             // the tray icon's picture ("" none)
    HotKeys* hot_keys = nullptr;       // borrowed; null: no boss key
  };
  MainFrame(std::string skin_name, Deps deps);
  ~MainFrame() override;

  // BusClient: {30,2}.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;
  // MainFrameShellApi
  void SwitchMode(uint8_t mode) override;
  Hwnd MainHwnd() override;
  void SetFixedSize(bool fixed) override;
  // SkinView
  LResult OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override;
  void OnSkinEvent(SkinWindow*, std::string_view, std::string_view) override {}
  void OnWindowReleased() override { ReleaseAndDelete(); }

  LoginDialog& login_dialog() { return login_; }
  WorkingDialog& working_dialog() { return working_; }
  bool fixed_size() const { return fixed_size_; }

 protected:
  int OnRButtonUp() override;
  int OnLButtonDblClk() override;

 private:
  void OnCreated();
  void DoSwitchMode(bool working);
  void DoSetFixedSize(bool fixed);
  void OnSize(SkinWindow* control, int width, int height);
  void OnBossKey();
  // The floating player frame while a channel plays in it; null otherwise.
  PlayerWapWindowApi* PlayingFrame();
  UiEngineWindow* Engine();

  ClientContext* const context_;
  const std::string icon_file_;
  HotKeys* const hot_keys_;
  // The boss key's registration (its window; 0 when none was registered).
  Hwnd hot_key_window_ = kNoWindow;
  WorkTarget target_;
  LoginDialog login_;
  WorkingDialog working_;
  bool fixed_size_ = true;
};

}  // namespace miravo
