// The view manager's host in the program, for the shell's windows: built from the skin
// through the UI engine and put on the bus:
//
//   own window "ViewMgr" (hidden)        main frame "main_dlg"
//   player frame "player_wap_dlg" with the player window "player_dlg" inside it
//
// and the window operations of the text commands. The messaging windows (conversations,
// user windows, account and notice windows) are opened by messaging's host, which the
// program's assembly puts in front of this one (messaging/view_host); alone, this host opens
// none of them. The main frame and the player windows delete themselves with their engine
// windows; without a definition they stay on the bus windowless, so later requests find
// them and do nothing.
//
// Threading: user-interface thread only.
#pragma once

#include <memory>

#include "core/bus/component_bus.h"
#include "shell/app/view_manager.h"
#include "shell/skin/skin_view.h"
#include "shell/windows/main_frame.h"
#include "shell/windows/player_window.h"

namespace miravo {

// The view of the view manager's own window: hands its messages to the manager.
class ViewManagerWindow final : public SkinView {
 public:
  explicit ViewManagerWindow(ViewManager* manager) : SkinView("ViewMgr"), manager_(manager) {}
  LResult OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override;

 private:
  ViewManager* const manager_;
};

class ProgramViewHost final : public ViewHost {
 public:
  // `bus` is borrowed; the windows attach to it. `frame` holds the main frame's
  // dependencies (borrowed pointers that outlive the host); `player` holds the player
  // window's dependencies likewise.
  ProgramViewHost(ComponentBus* bus, MainFrame::Deps frame, PlayerWindow::Deps player = {});
  ~ProgramViewHost() override;

  Hwnd BuildOwnWindow(ViewManager* manager) override;
  Hwnd OpenMainFrame() override;
  void BringBack(Hwnd hwnd) override;
  void Activate(Hwnd hwnd) override;
  void Minimize(Hwnd hwnd) override;
  void Destroy(Hwnd hwnd) override;
  Hwnd OpenPlayer() override;

  // The main frame while its window lives (it deletes itself with its window).
  MainFrame* main_frame();

 private:
  ComponentBus* const bus_;
  const MainFrame::Deps frame_deps_;
  const PlayerWindow::Deps player_deps_;
  std::unique_ptr<ViewManagerWindow> own_;
  Hwnd main_hwnd_ = kNoWindow;
  MainFrame* main_ = nullptr;
};

}  // namespace miravo
