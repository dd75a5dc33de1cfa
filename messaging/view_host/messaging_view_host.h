// MessagingViewHost: the view manager's host for the windows of messaging/, which the
// program's assembly puts in front of the shell's host (shell/windows/program_view_host.h).
// It builds each messaging window the view manager opens from the skin through the UI
// engine and puts it on the bus:
//
//   conversation, conversation log, emoticon picker, toast              conference/
//   user search, friend request and its answer, card, own-record editor
//                                                       search/, friends/, userinfo/
//   system log, notice list, notice sender, system settings, login proxy and account
//   set-up (the last two modal: closed when their modal run ends)
//                                             logs/, notices/, settings/, account/
//
// and hands every other operation (its own window, the main frame, the player, the window
// operations of the text commands) to the shell's host. The windows delete themselves with
// their engine windows; a view whose window cannot be built is deleted at once.
//
// Threading: user-interface thread only.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "core/api/client_state.h"
#include "core/bus/component_bus.h"
#include "shell/app/view_manager.h"

namespace miravo {

class XmlLogWriter;

class MessagingViewHost final : public ViewHost {
 public:
  struct Deps {
    ComponentBus* bus = nullptr;       // required: the windows attach to it
    Clock* clock = nullptr;            // the log and notice windows' clock
    ClientContext* context = nullptr;  // the user; null: ClientContext::Process()
    XmlLogWriter* log_writer = nullptr;  // the transcripts' writer; null: the process's
  };
  // `shell` and what `deps` points to are borrowed and outlive the host.
  MessagingViewHost(ViewHost* shell, Deps deps) : shell_(shell), deps_(deps) {}

  // The shell's windows.
  Hwnd BuildOwnWindow(ViewManager* manager) override;
  Hwnd OpenMainFrame() override { return shell_->OpenMainFrame(); }
  void BringBack(Hwnd hwnd) override { shell_->BringBack(hwnd); }
  void Activate(Hwnd hwnd) override { shell_->Activate(hwnd); }
  void Minimize(Hwnd hwnd) override { shell_->Minimize(hwnd); }
  void Destroy(Hwnd hwnd) override { shell_->Destroy(hwnd); }
  Hwnd OpenPlayer() override { return shell_->OpenPlayer(); }

  // The conversation windows.
  Hwnd OpenConference(uint32_t instance) override;
  Hwnd OpenEmoticonPicker() override;
  // Owned by the view manager's own window.
  void OpenToast(std::string_view popo_xml) override;
  Hwnd OpenConfLog(uint32_t uid) override;
  // Codes 5, 6, 7, 20, 21: the search, friend request, request answer, card and editor.
  Hwnd OpenUserWindow(ViewCode code, Hwnd parent, uint32_t uid) override;

  // The account and notice windows.
  void OpenSysLog(Hwnd owner) override;
  void OpenNoticeList(Hwnd owner) override;
  void OpenSendNotice(Hwnd owner, uint16_t kind, std::string_view recipients) override;
  void OpenSystemSettings(Hwnd owner) override;
  void OpenLoginProxy(Hwnd owner) override;
  void OpenAccountInit(Hwnd owner, std::string_view index_text) override;

 private:
  ViewHost* const shell_;
  const Deps deps_;
  Hwnd own_hwnd_ = kNoWindow;
};

}  // namespace miravo
