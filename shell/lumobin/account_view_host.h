// The view manager's host in the program: the shell's own, the conversation and the user
// windows through ProgramViewHost (every other operation of ViewHost is passed on to it),
// and the account and notice windows of messaging/ (system log, notice list, notice
// sender, system settings, login proxy, account set-up), each built from the skin with its
// owner, put on the bus and shown; the modal ones are closed when their modal run ends.
// The windows delete themselves with their engine windows.
//
// Threading: user-interface thread only.
#pragma once

#include "base/clock.h"
#include "core/api/client_state.h"
#include "core/bus/component_bus.h"
#include "shell/app/view_manager.h"
#include "shell/windows/program_view_host.h"

namespace miravo {

class SkinView;

class AccountViewHost final : public ViewHost {
 public:
  // `shell`, `bus`, `clock` and `context` are borrowed and outlive the host.
  AccountViewHost(ProgramViewHost* shell, ComponentBus* bus, Clock* clock, ClientContext* context)
      : shell_(shell), bus_(bus), clock_(clock), context_(context) {}

  Hwnd BuildOwnWindow(ViewManager* manager) override { return shell_->BuildOwnWindow(manager); }
  Hwnd OpenMainFrame() override { return shell_->OpenMainFrame(); }
  void BringBack(Hwnd hwnd) override { shell_->BringBack(hwnd); }
  void Activate(Hwnd hwnd) override { shell_->Activate(hwnd); }
  void Minimize(Hwnd hwnd) override { shell_->Minimize(hwnd); }
  Hwnd OpenPlayer() override { return shell_->OpenPlayer(); }
  void Destroy(Hwnd hwnd) override { shell_->Destroy(hwnd); }
  Hwnd OpenConference(uint32_t instance) override { return shell_->OpenConference(instance); }
  Hwnd OpenEmoticonPicker() override { return shell_->OpenEmoticonPicker(); }
  void OpenToast(std::string_view popo_xml) override { shell_->OpenToast(popo_xml); }
  Hwnd OpenConfLog(uint32_t uid) override { return shell_->OpenConfLog(uid); }
  Hwnd OpenUserWindow(ViewCode code, Hwnd parent, uint32_t uid) override {
    return shell_->OpenUserWindow(code, parent, uid);
  }

  void OpenSysLog(Hwnd owner) override;
  void OpenNoticeList(Hwnd owner) override;
  void OpenSendNotice(Hwnd owner, uint16_t kind, std::string_view recipients) override;
  void OpenSystemSettings(Hwnd owner) override;
  void OpenLoginProxy(Hwnd owner) override;
  void OpenAccountInit(Hwnd owner, std::string_view index_text) override;

 private:
  // Puts `view` (made with new) on the bus, builds it under `owner` and shows it; with
  // `modal` runs it modally and closes its window afterwards. A view whose window cannot be
  // built is deleted at once.
  template <class View>
  void Open(View* view, Hwnd owner, bool modal);

  ProgramViewHost* const shell_;
  ComponentBus* const bus_;
  Clock* const clock_;
  ClientContext* const context_;
};

}  // namespace miravo
