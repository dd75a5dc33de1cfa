// LoginDialog: the skin window "login_dlg", the login face of the main frame, on the bus
// as {30,3}. It fills its controls from local.cfg and the remembered accounts, connects to
// the directory server named by "cs" and checks the version, sends the login, shows the
// answer or a time-out after the eleventh second, records the options after a success and
// starts the updater when the server says so.
//
//   timer 12 (1 s): auto-login once; while a login runs, the time-out counter
//   2251: 1 login reply {u16, string} (block freed), 3 enable, 4 logged in elsewhere,
//         5 version answer
//   skin events: "login" (1 normal, 2 player mode), "test", "logintype", others go to
//         the view manager's RunCommand
//
// Remembered passwords are read from uid.cfg in the secret store's protected form (an
// older scrambled value is still read); the anonymous-login password is the "cs" setting
// "anonymous_pwd"; no password is ever logged. The updater is started with its values as
// separate arguments, never through a shell line.
//
// Threading: LoginDialogApi posts and may be called from any thread; everything else
// runs on the user-interface thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "core/api/client_state.h"
#include "core/windows/login_dialog_api.h"
#include "platform/win/shell_open.h"
#include "shell/app/shell_apis.h"
#include "shell/skin/skin_view.h"
#include "shell/windows/shell_windows.h"

namespace miravo {

// The dialog's timer and its period (ms). wire format: do not renumber
inline constexpr uintptr_t kLoginTimerId = 12;
inline constexpr uint32_t kLoginTimerMs = 1000;
// A login without an answer ends when the counter passes this many ticks.
inline constexpr int kLoginTimeoutTicks = 10;
// The message box caption of the client.
inline constexpr const char* kProductCaption = "Miravo";
// The status line after a session that ended because the server fell silent.
inline constexpr const char* kConnectionLostText = "与服务器的连接已断开!";

class LoginDialog final : public SkinView, public BusClient, public LoginDialogApi {
 public:
  struct Deps {
    Clock* clock = nullptr;            // null: the system clock (version-check time)
    ClientContext* context = nullptr;  // null: ClientContext::Process()
    ShellOpener* shell = nullptr;      // borrowed; starts the updater
    std::string install_folder;        // holds the updater program "update"
  };
  LoginDialog(std::string skin_name, Deps deps);
  ~LoginDialog() override;

  // BusClient: {30,3}.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;
  // LoginDialogApi
  void OnLoginReply(uint16_t result, std::string_view description) override;
  void EnableControls() override;
  void LoggedInElsewhere(uint16_t value) override;
  void UpdateNeeded(uint16_t value) override;
  // SkinView
  LResult OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override;
  void OnSkinEvent(SkinWindow* control, std::string_view event, std::string_view argument) override;

  // The main frame shows the login face again after a session (logout, a lost or taken
  // over session): the password typed for it is emptied unless "remember_pwd" is checked
  // (then the remembered one stays), and the last answer's diagnostic text goes with it;
  // when the connection to the server was lost, the status line says so instead.
  // Thread: UI.
  void ReturnToLoginFace(bool connection_lost = false);

  uint32_t login_type() const { return login_type_; }

 private:
  void OnCreated();
  void OnTimer();
  void ReloadAccounts();
  void FillRememberedPassword();
  void OnAnonymousToggled();
  void SetControlsEnabled(bool disable);
  void Login();
  void OnLoginResult(LParam block);
  void OnUpdateAnswer(uint16_t answer);
  bool IsChecked(std::string_view name);
  void Message(const char* text);
  ComboBoxControl* Combo(std::string_view name);

  Clock* const clock_;
  ClientContext* const context_;
  ShellOpener* const shell_;
  const std::string install_folder_;
  WorkTarget target_;
  bool version_answered_ = false;
  int64_t version_check_time_ = 0;  // seconds
  int timeout_ticks_ = 0;
  // The account login type last chosen (1 user name, 2 enterprise index; 0 none yet).
  uint32_t login_type_ = 0;
  bool auto_login_pending_ = false;
  std::string typed_password_;  // until the answer; handed to the contacts model on success
};

}  // namespace miravo
