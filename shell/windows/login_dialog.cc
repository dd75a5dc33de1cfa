/*
 * Runs the login window: fills its controls from the stored settings, sends the login to the main
 * server and shows the outcome. OnCreated loads the settings, starts the timer, connects and asks
 * for the version check. Login reads the controls, disables them and sends the request. The answer
 * enters through OnLoginReply, which only posts it, and OnLoginResult handles it when the message
 * arrives. kFlagLoginInProgress joins the two halves: Login sets it, a result or the timeout
 * clears it, and OnTimer counts ticks only while it is set. typed_password_ is held from the
 * request until a result comes.
 */
#include "shell/windows/login_dialog.h"
#include "shell/windows/shell_windows.h"

#include <cstdio>
#include <memory>

#include "core/buffer/arg_buffer.h"
#include "core/data/contacts_model_api.h"
#include "core/api/main_server_client_api.h"
#include "core/store/local_store.h"
#include "core/util/paths.h"
#include "core/windows/window_ids.h"
#include "core/windows/window_work.h"
#include "core/xml/xml_element.h"
#include "shell/commands/login_settings.h"

namespace miravo {

namespace {

// What lparam carries depends on the code: a reply brings a heap block, "elsewhere" and "update"
// bring the 16-bit value itself, and "enable" brings nothing.
constexpr uintptr_t kCodeReply = 1;
constexpr uintptr_t kCodeWaitingForLists = 2;
constexpr uintptr_t kCodeEnable = 3;
constexpr uintptr_t kCodeElsewhere = 4;
constexpr uintptr_t kCodeUpdate = 5;
// A login pressed within this many seconds of the version check, before its answer,
// keeps the connection the check opened.
constexpr int64_t kReconnectAfterSeconds = 3;

// The messages of the login results. wire format: do not renumber
const char* ResultMessage(uint16_t result) {
  // Returns null for a result without a text; OnLoginResult then shows no box, only the result
  // line in the window.
  switch (result) {
    case 1: return "用户不存在!";
    case 2: return "密码错误!";
    case 3: return "用户未初始化!";
    case 4: return "旧版帐号不能登录!";
    case 5: return "个人帐号不能登录!";
    case 6: return "企业总机不能登录!";
    case 7: return "帐号已经停用!";
    case 99: return "登录参数错误!";
    default: return nullptr;
  }
}

}  // namespace

LoginDialog::LoginDialog(std::string skin_name, Deps deps)
    : SkinView(std::move(skin_name)),
      clock_(deps.clock != nullptr ? deps.clock : SystemClock::Default()),
      context_(deps.context != nullptr ? deps.context : ClientContext::Process()),
      shell_(deps.shell),
      install_folder_(std::move(deps.install_folder)) {}

// Detaches here, while this class's members and overrides still exist.
LoginDialog::~LoginDialog() { Detach(); }

bool LoginDialog::QueryIf(const InterfaceId* id, void** out) {
  return AnswerOwnId(kLoginDialogId, static_cast<LoginDialogApi*>(this), id, out);
}

bool LoginDialog::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  return ListOwnId(kLoginDialogId, ids, count);
}

// Packs the reply into one block of kLoginReplyBlockSize bytes, the 16-bit result first and the
// description after it. OnLoginResult must read with the same size and in the same order. Without
// a window nothing is allocated, and if no block can be had the reply is dropped.
void LoginDialog::OnLoginReply(uint16_t result, std::string_view description) {
  if (target_.Get() == kNoWindow) return;
  ArgBuffer out;
  OwnedBlock block = NewWorkBlock(kLoginReplyBlockSize, &out);
  if (block == nullptr) return;
  (void)out.PutU16(result);
  (void)out.PutString(description);
  (void)target_.PostBlock(kCodeReply, std::move(block));
}

void LoginDialog::EnableControls() { (void)target_.Post(kCodeEnable, 0); }

void LoginDialog::LoggedInElsewhere(uint16_t value) { (void)target_.Post(kCodeElsewhere, value); }

void LoginDialog::UpdateNeeded(uint16_t value) { (void)target_.Post(kCodeUpdate, value); }

LResult LoginDialog::OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) {
  *handled = false;
  if (control == window()) {
    if (target_.Follow(window(), message, handled)) {
      OnCreated();
      return 0;
    }
    switch (message) {
      case kWmDestroy:
        // The timer was started for this window in OnCreated and ends with it.
        if (window() != nullptr) (void)ShellWindowSystem()->KillTimer(window()->Hwnd(), kLoginTimerId);
        return 0;
      case kWmTimer:
        if (wparam == kLoginTimerId) OnTimer();
        *handled = true;
        return 0;
      case kWmWork:
        *handled = true;
        switch (wparam) {
          case kCodeReply: OnLoginResult(lparam); break;
          case kCodeWaitingForLists: break;
          case kCodeEnable: SetControlsEnabled(false); break;
          case kCodeElsewhere: Message("用户已经在其它地方上线!"); break;
          case kCodeUpdate: OnUpdateAnswer(static_cast<uint16_t>(lparam)); break;
          default: break;
        }
        return 0;
      default:
        break;
    }
  }
  // The upper half of wparam is the notification code and lparam the control's window; a wparam of
  // 0x00010005 gives code 1. In the platform's numbering 0 is a button click and 1 a changed combo
  // box selection, so code and control name are tested together.
  if (message == kWmCommand && control != nullptr) {
    const uint16_t code = static_cast<uint16_t>((wparam >> 16) & 0xFFFF);
    SkinWindow* from = ControlObjectFromHwnd(static_cast<Hwnd>(lparam));
    const std::string name = from != nullptr ? from->Name() : std::string();
    if (code == 0 && name == "login_anonymous") OnAnonymousToggled();
    if (code == 1 && name == "logintype_edit") ReloadAccounts();
    if (code == 1 && name == "username") FillRememberedPassword();
  }
  (void)ApplyCloseRule(control, message, handled);
  return 0;
}

// Handles the skin's own events and hands every name it does not know to the view manager. For
// "login", arguments 1 and 2 clear or set player mode, and any other argument leaves the mode as
// it was. The mode is settled before the working dialog is laid out again and the login starts.
void LoginDialog::OnSkinEvent(SkinWindow*, std::string_view event, std::string_view argument) {
  if (event == "login") {
    if (argument == "1") context_->flags.Clear(kFlagPlayerMode);
    if (argument == "2") context_->flags.Set(kFlagPlayerMode);
    if (WorkingDialogShellApi* working = FindWorkingDialog(*this)) working->Relayout();
    Login();
  } else if (event == "test") {
    SetControlText("login_ret", "");
  } else if (event == "popmenu") {
    // ignored
  } else if (event == "logintype") {
    if (argument == "username") login_type_ = kLoginByUserName;
    if (argument == "euindex") login_type_ = kLoginByEnterpriseIndex;
  } else if (ViewManagerShellApi* view = FindViewManager(*this)) {
    view->RunCommand(event, argument);
  }
}

ComboBoxControl* LoginDialog::Combo(std::string_view name) {
  return window() != nullptr ? ControlCast<ComboBoxControl>(window()->FindChildObject(name)) : nullptr;
}

bool LoginDialog::IsChecked(std::string_view name) {
  SkinWindow* box = FindControl(name);
  return box != nullptr && box->Send(kBmGetCheck, 0, 0) == 1;
}

void LoginDialog::Message(const char* text) { (void)MessageBox(text, kProductCaption, kMbIconInformation); }

// Order matters here: the check boxes come first because FillRememberedPassword looks at
// "remember_pwd", and the account list must be filled before the last user can be selected in it.
void LoginDialog::OnCreated() {
  auto_login_pending_ = false;
  login_type_ = 0;
  const LoginSettings login = ReadLoginSettings();
  if (login.remember_pwd) {
    if (SkinWindow* box = FindControl("remember_pwd")) box->Send(kBmSetCheck, 1, 0);
  }
  if (login.auto_login) {
    if (SkinWindow* box = FindControl("auto_login")) box->Send(kBmSetCheck, 1, 0);
  }
  if (login.login_anonymous) {
    if (SkinWindow* box = FindControl("login_anonymous")) box->Send(kBmClick, 0, 0);
    OnAnonymousToggled();
  }
  // The setting is turned into a row: 2 selects row 1 and any other value row 0. ReloadAccounts
  // then takes the actual type from that row's item data.
  if (ComboBoxControl* type = Combo("logintype_edit")) (void)type->SetCurSel(login.login_type == 2 ? 1 : 0);
  ReloadAccounts();
  if (login.uid != 0) {
    if (ComboBoxControl* users = Combo("username")) {
      // ReloadAccounts has already selected the first account. This replaces it with the last
      // user, found by the uid in the item data, and the password is filled in again to match. If
      // the uid is not in the list, the first account stays.
      for (int i = 0; i < users->Count(); ++i) {
        if (users->GetItemData(i) == login.uid) {
          (void)users->SetCurSel(i);
          break;
        }
      }
    }
    FillRememberedPassword();
  }
  if (ComboBoxControl* net = Combo("nettype")) {
    // An unknown network type falls back to the first row.
    int index = 0;
    for (int i = 0; i < net->Count(); ++i) {
      if (net->GetItemData(i) == login.network_type) {
        index = i;
        break;
      }
    }
    (void)net->SetCurSel(index);
  }
  const ServerSettings cs = ReadServerSettings();
  SetControlText("cs_server_addr", cs.host);
  (void)ShellWindowSystem()->SetTimer(window()->Hwnd(), kLoginTimerId, kLoginTimerMs);
  // Only marks the automatic login; the first timer tick performs it, after the window has been
  // set up and the connection requested.
  auto_login_pending_ = login.auto_login;
  MainServerClientApi* client = nullptr;
  if (Query(kMainServerClientId, &client)) {
    (void)client->Connect(cs.host, cs.port);
    (void)client->CheckVersion(ReadUpdateSettings().version);
    // Login compares against this time to decide whether to connect again.
    version_check_time_ = clock_->NowSeconds();
  }
}

// Fills the account list for the chosen login type. Each row shows the user name or the "euindex"
// attribute but carries the uid as item data, which is what the password lookup and OnCreated rely
// on. A type equal to login_type_ returns early, so choosing the same type again does not reset
// the selected account.
void LoginDialog::ReloadAccounts() {
  ComboBoxControl* type = Combo("logintype_edit");
  if (type == nullptr) return;
  const int selected = type->GetCurSel();
  if (selected < 0) return;
  const uint32_t chosen = static_cast<uint32_t>(type->GetItemData(selected));
  if (chosen != kLoginByUserName && chosen != kLoginByEnterpriseIndex) return;
  if (chosen == login_type_) return;
  login_type_ = chosen;
  ComboBoxControl* users = Combo("username");
  if (users == nullptr) return;
  users->ResetContent();
  std::unique_ptr<XmlElement> root = XmlElement::FromText(LocalStore::UidListText());
  if (root != nullptr) {
    const XmlElement* uids = root->ChildByName("uids");
    for (const XmlElement* e = uids->ChildByName("uid"); e->IsValid(); e = e->NextSiblingByName("uid")) {
      const int index =
          users->AddString(e->Attribute(login_type_ == kLoginByUserName ? "UserName" : "euindex").ValueView());
      if (index >= 0) (void)users->SetItemData(index, e->Attribute("uid").AsUnsigned());
    }
  }
  (void)users->SetCurSel(0);
  FillRememberedPassword();
}

void LoginDialog::FillRememberedPassword() {
  ComboBoxControl* users = Combo("username");
  if (users == nullptr) return;
  const int selected = users->GetCurSel();
  // With the box not ticked the password field is left as it is, so a password being typed is not
  // overwritten.
  if (selected < 0 || !IsChecked("remember_pwd")) return;
  const uint32_t uid = static_cast<uint32_t>(users->GetItemData(selected));
  SetControlText("userpwd", LocalStore::RevealRememberedPassword(LocalStore::GetPassword(uid)));
}

void LoginDialog::ReturnToLoginFace(bool connection_lost) {
  if (window() == nullptr) return;
  // The password stays in the field only when the user asked for it to be remembered.
  if (!IsChecked("remember_pwd")) SetControlText("userpwd", "");
  SetControlText("login_ret", connection_lost ? kConnectionLostText : "");
}

void LoginDialog::OnAnonymousToggled() {
  const bool anonymous = IsChecked("login_anonymous");
  EnableControl("username", !anonymous);
  EnableControl("userpwd", !anonymous);
}

// True disables the controls and false enables them. The name and password fields also stay
// disabled while the anonymous box is ticked, so enabling the rest does not open them by mistake.
void LoginDialog::SetControlsEnabled(bool disable) {
  const bool anonymous = IsChecked("login_anonymous");
  EnableControl("username", !disable && !anonymous);
  EnableControl("userpwd", !disable && !anonymous);
  for (const char* name : {"remember_pwd", "auto_login", "logintype_btn", "login", "login_anonymous"}) {
    EnableControl(name, !disable);
  }
}

// Starts one login attempt from the current state of the controls. Empty names or passwords are
// refused before anything is changed, except for an anonymous login, which replaces both further
// down.
void LoginDialog::Login() {
  const bool anonymous = IsChecked("login_anonymous");
  std::string user = GetControlText("username");
  std::string password = GetControlText("userpwd");
  if (!anonymous && (user.empty() || password.empty())) {
    Message("输入的用户名与密码不能为空!");
    return;
  }
  // From here the controls stay disabled until EnableControls is called or OnTimer gives up.
  SetControlsEnabled(true);
  context_->session.last_keepalive_reply.store(0);
  // Every attempt starts its own count, so ticks of an earlier one do not shorten it.
  timeout_ticks_ = 0;
  context_->flags.Set(kFlagLoginInProgress);
  context_->flags.Assign(kFlagRememberPassword, IsChecked("remember_pwd"));

  const ServerSettings cs = ReadServerSettings();
  MainServerClientApi* client = nullptr;
  const bool have_client = Query(kMainServerClientId, &client);
  // With a check at second 100 and no answer yet, a login at 103 keeps the connection and one at
  // 104 connects again. Once an answer has come, each login connects anew.
  if (have_client && (version_answered_ || clock_->NowSeconds() - version_check_time_ > kReconnectAfterSeconds)) {
    (void)client->Connect(cs.host, cs.port);
  }
  // An account logs in by the type last chosen for accounts (by user name when none was);
  // an anonymous login does not change it, so the next account login is not sent as
  // anonymous.
  uint32_t login_type = login_type_ == kLoginByEnterpriseIndex ? kLoginByEnterpriseIndex : kLoginByUserName;
  if (anonymous) {
    login_type = kLoginAnonymous;
    user = AnonymousUserName();
    password = cs.anonymous_password;
  }
  // The uid selects the list versions stored on this computer that go out with the login. It stays
  // 0 for an anonymous login.
  uint32_t uid = 0;
  if (login_type == kLoginByUserName) uid = LocalStore::FindUid("UserName", user);
  if (login_type == kLoginByEnterpriseIndex) uid = LocalStore::FindUid("euindex", user);

  // Used when the window has no "nettype" control or nothing is selected in it.
  uint32_t network_type = 1;
  if (ComboBoxControl* net = Combo("nettype")) {
    const int selected = net->GetCurSel();
    if (selected >= 0) network_type = static_cast<uint32_t>(net->GetItemData(selected));
  }
  (void)WriteNetworkType(network_type);
  // ChannelDialog reads this value later to choose a channel's server address and to build the
  // detail page's address.
  context_->session.network_type.store(static_cast<uint16_t>(network_type));
  // Kept because OnLoginResult hands it to the contacts model after a success.
  typed_password_ = password;
  // Without a client nothing is sent, but the attempt already counts as running, so the timeout
  // ends it and enables the controls again.
  if (!have_client) return;
  (void)client->Login(user, password, login_type, LocalStore::FriendsVersion(uid), LocalStore::OrgInnerVersion(uid),
                      LocalStore::OrgOuterVersion(uid), static_cast<uint16_t>(network_type), 0);
}

void LoginDialog::OnTimer() {
  if (auto_login_pending_) {
    // Cleared before the login, so later ticks do not start it a second time.
    auto_login_pending_ = false;
    OnSkinEvent(window(), "login", "");
  }
  if (!context_->flags.Has(kFlagLoginInProgress)) return;
  // The test is "greater than", so the attempt fails on the tick after kLoginTimeoutTicks. The
  // flag is cleared before the message appears, so further ticks do not report the same timeout
  // again.
  if (++timeout_ticks_ > kLoginTimeoutTicks) {
    SetControlsEnabled(false);
    context_->flags.Clear(kFlagLoginInProgress);
    Message("登录超时!");
  }
}

void LoginDialog::OnLoginResult(LParam lparam) {
  ArgBuffer in;
  // Takes over the block posted by OnLoginReply. Both values are copied out before Free releases
  // it.
  in.Attach(reinterpret_cast<void*>(lparam), kLoginReplyBlockSize);
  const uint16_t result = in.GetU16();
  const std::string description = in.GetString();
  in.Free();
  context_->flags.Clear(kFlagLoginInProgress);
  // A long description is cut to fit: snprintf writes at most 1399 characters and the terminator.
  char text[1400];
  if (result == 0) {
    context_->state.Set(kStatusOnline);
    ContactsModelApi* contacts = nullptr;
    const bool have_contacts = Query(kContactsModelId, &contacts);
    const std::string privilege = have_contacts ? contacts->Privilege() : std::string();
    const SessionValues& s = context_->session;
    std::snprintf(text, sizeof(text),
                  " result:%u \n desc:%s \n uid:%u sid:%u \n userindex:%u subuserindex:%u \n pri:%s ", 0u,
                  description.c_str(), s.user_id.load(), s.session_id.load(), s.user_index.load(),
                  s.sub_user_index.load(), privilege.c_str());
    SetControlText("login_ret", text);
    // The password is handed on only after a success, and the dialog's copy is emptied on both
    // outcomes.
    if (have_contacts) contacts->SetPassword(typed_password_);
    typed_password_.clear();
    (void)RecordSuccessfulLogin(IsChecked("remember_pwd"), IsChecked("auto_login"), IsChecked("login_anonymous"),
                                s.user_id.load());
    return;
  }
  typed_password_.clear();
  std::snprintf(text, sizeof(text), " result:%u \n desc:%s", static_cast<unsigned>(result), description.c_str());
  SetControlText("login_ret", text);
  if (const char* message = ResultMessage(result)) Message(message);
  // Besides the message, an account not yet initialised opens the setup window with the name in
  // the user field.
  if (result == 3) {
    if (ViewManagerShellApi* view = FindViewManager(*this)) view->OpenAccountInit(GetControlText("username"));
  }
  if (result == 99) Message("数据服务器未反应!");
}

void LoginDialog::OnUpdateAnswer(uint16_t answer) {
  // Any answer counts, not just the one that calls for an update; from now on Login no longer
  // waits for the check.
  version_answered_ = true;
  if (answer != 1) return;
  const UpdateSettings update = ReadUpdateSettings();
  // Starting the updater needs both a link and a shell; without either the answer has no further
  // effect.
  if (update.link.empty() || shell_ == nullptr) return;
  (void)shell_->Run(JoinPath(install_folder_, "\\update"), UpdaterArguments(update.version, update.link));
}

}  // namespace miravo
