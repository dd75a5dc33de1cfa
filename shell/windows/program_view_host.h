// The view manager's host in the program: every window the view manager opens, built
// from the skin through the UI engine and put on the bus:
//
//   own window "ViewMgr" (hidden)        main frame "main_dlg"
//   player frame "player_wap_dlg" with the player window "player_dlg" inside it
//   conversation, conversation log, emoticon picker, toast          (messaging/conference)
//   user search, friend request and its answer, card, own-record editor
//   system log, notice list, notice sender, system settings, login proxy and account
//   set-up (the last two modal: closed when their modal run ends)
//
// and the window operations of the text commands. The windows delete themselves with
// their engine windows; a view whose window cannot be built is deleted at once (except
// the main frame and the player windows, which stay on the bus windowless, so later
// requests find them and do nothing).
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
  // dependencies (borrowed pointers that outlive the host); its clock and context serve
  // the other windows too. `player` holds the player window's dependencies likewise.
  ProgramViewHost(ComponentBus* bus, MainFrame::Deps frame, PlayerWindow::Deps player = {});
  ~ProgramViewHost() override;

  Hwnd BuildOwnWindow(ViewManager* manager) override;
  Hwnd OpenMainFrame() override;
  void BringBack(Hwnd hwnd) override;
  void Activate(Hwnd hwnd) override;
  void Minimize(Hwnd hwnd) override;
  void Destroy(Hwnd hwnd) override;
  Hwnd OpenPlayer() override;
  Hwnd OpenConference(uint32_t instance) override;
  // Codes 5, 6, 7, 20, 21: the search, friend request, request answer, card and editor.
  Hwnd OpenUserWindow(ViewCode code, Hwnd parent, uint32_t uid) override;
  Hwnd OpenEmoticonPicker() override;
  void OpenToast(std::string_view popo_xml) override;
  Hwnd OpenConfLog(uint32_t uid) override;
  void OpenSysLog(Hwnd owner) override;
  void OpenNoticeList(Hwnd owner) override;
  void OpenSendNotice(Hwnd owner, uint16_t kind, std::string_view recipients) override;
  void OpenSystemSettings(Hwnd owner) override;
  void OpenLoginProxy(Hwnd owner) override;
  void OpenAccountInit(Hwnd owner, std::string_view index_text) override;

  // The main frame while its window lives (it deletes itself with its window).
  MainFrame* main_frame();

 private:
  ComponentBus* const bus_;
  const MainFrame::Deps frame_deps_;
  const PlayerWindow::Deps player_deps_;
  std::unique_ptr<ViewManagerWindow> own_;
  Hwnd own_hwnd_ = kNoWindow;
  Hwnd main_hwnd_ = kNoWindow;
  MainFrame* main_ = nullptr;
};

}  // namespace miravo
