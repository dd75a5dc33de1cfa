#include "shell/windows/program_view_host.h"

#include "messaging/account/account_init_window.h"
#include "messaging/conference/conference_window.h"
#include "messaging/conference/conflog_window.h"
#include "messaging/conference/emoticon_picker.h"
#include "messaging/conference/popup_toast.h"
#include "messaging/friends/friend_request_windows.h"
#include "messaging/logs/day_list_window.h"
#include "messaging/notices/send_notice_window.h"
#include "messaging/search/user_search_window.h"
#include "messaging/settings/settings_windows.h"
#include "messaging/userinfo/user_info_windows.h"
#include "shell/windows/shell_windows.h"

namespace miravo {

LResult ViewManagerWindow::OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam,
                                     bool* handled) {
  *handled = false;
  if (control != nullptr && control == window()) {
    const LResult result = manager_->OnMessage(control->Hwnd(), message, wparam, lparam, handled);
    if (*handled) return result;
  }
  (void)ApplyCloseRule(control, message, handled);
  return 0;
}

namespace {

// How OpenOnBus shows a window it built.
enum class Showing { kHidden, kShown, kModal };

// Attaches `view` (made with new) to the bus and builds its window from the skin
// definition's `tag` under `parent`; shows it, or shows it and runs it modally, closing its
// window when the run ends. A view without a window is deleted. Its window, or kNoWindow
// (also after a modal run).
template <class View>
Hwnd OpenOnBus(ComponentBus* bus, View* view, Hwnd parent, Showing showing = Showing::kShown,
               const char* tag = "window") {
  view->AttachTo(bus);
  if (!view->BuildWindow(parent, tag) || view->window() == nullptr) {
    delete view;
    return kNoWindow;
  }
  const Hwnd hwnd = view->window()->Hwnd();
  if (showing != Showing::kHidden) view->window()->Show(true);
  if (showing != Showing::kModal) return hwnd;
  (void)view->ShowModal(parent);
  // The view may be gone with its window already (the client closing during the run).
  if (UiEngineWindow* w = ShellEngineWindow(hwnd)) w->Close();
  return kNoWindow;
}

}  // namespace

ProgramViewHost::ProgramViewHost(ComponentBus* bus, MainFrame::Deps frame, PlayerWindow::Deps player)
    : bus_(bus), frame_deps_(std::move(frame)), player_deps_(std::move(player)) {}

ProgramViewHost::~ProgramViewHost() = default;

Hwnd ProgramViewHost::BuildOwnWindow(ViewManager* manager) {
  if (own_ != nullptr) return kNoWindow;
  own_ = std::make_unique<ViewManagerWindow>(manager);
  if (!own_->BuildWindow(kNoWindow, "window") || own_->window() == nullptr) return kNoWindow;
  own_hwnd_ = own_->window()->Hwnd();
  return own_hwnd_;
}

Hwnd ProgramViewHost::OpenConference(uint32_t instance) {
  ConferenceWindow::Deps deps;
  deps.context = player_deps_.context;
  auto* view = new ConferenceWindow(deps);
  view->SetSession(instance);
  return OpenOnBus(bus_, view, kNoWindow);
}

Hwnd ProgramViewHost::OpenUserWindow(ViewCode code, Hwnd parent, uint32_t uid) {
  switch (code) {
    case ViewCode::kUserSearch:
      return OpenOnBus(bus_, new UserSearchWindow(player_deps_.context), parent);
    case ViewCode::kFriendRequest:
      return OpenOnBus(bus_, new FriendRequestWindow(uid), parent);
    case ViewCode::kFriendReply:
      return OpenOnBus(bus_, new FriendRequestReplyWindow(), parent);
    case ViewCode::kUserInfo: {
      auto* card = new UserInfoWindow();
      card->SetUser(uid);
      return OpenOnBus(bus_, card, parent);
    }
    case ViewCode::kModifyUserInfo: {
      auto* editor = new ModifyUserInfoWindow();
      editor->SetUser(uid);
      return OpenOnBus(bus_, editor, parent);
    }
    default:
      return kNoWindow;
  }
}

Hwnd ProgramViewHost::OpenEmoticonPicker() {
  return OpenOnBus(bus_, new EmoticonPicker(), kNoWindow, Showing::kHidden, "picturedlg");
}

void ProgramViewHost::OpenToast(std::string_view popo_xml) {
  auto* toast = new PopupToastWindow(PopupToastWindow::Deps{});
  toast->SetText(popo_xml);
  (void)OpenOnBus(bus_, toast, own_hwnd_, Showing::kHidden);
}

Hwnd ProgramViewHost::OpenConfLog(uint32_t uid) {
  auto* log = new ConfLogWindow();
  log->SetPeer(uid);
  return OpenOnBus(bus_, log, kNoWindow);
}

void ProgramViewHost::OpenSysLog(Hwnd owner) { (void)OpenOnBus(bus_, new SysLogWindow(frame_deps_.clock), owner); }

void ProgramViewHost::OpenNoticeList(Hwnd owner) {
  (void)OpenOnBus(bus_, new NoticeListWindow(frame_deps_.clock), owner);
}

void ProgramViewHost::OpenSendNotice(Hwnd owner, uint16_t kind, std::string_view recipients) {
  auto* view = new SendNoticeWindow(frame_deps_.clock, frame_deps_.context);
  view->SetRecipients(kind, recipients);
  (void)OpenOnBus(bus_, view, owner);
}

void ProgramViewHost::OpenSystemSettings(Hwnd owner) { (void)OpenOnBus(bus_, new SystemSettingsWindow(), owner); }

void ProgramViewHost::OpenLoginProxy(Hwnd owner) {
  (void)OpenOnBus(bus_, new LoginProxyWindow(), owner, Showing::kModal);
}

void ProgramViewHost::OpenAccountInit(Hwnd owner, std::string_view index_text) {
  auto* view = new AccountInitWindow();
  view->SetUserIndex(index_text);
  (void)OpenOnBus(bus_, view, owner, Showing::kModal);
}

Hwnd ProgramViewHost::OpenMainFrame() {
  auto* frame = new MainFrame("main_dlg", frame_deps_);
  frame->AttachTo(bus_);
  if (!frame->BuildWindow(kNoWindow, "window") || frame->window() == nullptr) {
    // The definition is missing: the frame stays on the bus without a window.
    main_ = frame;
    return kNoWindow;
  }
  frame->window()->Show(true);
  main_ = frame;
  main_hwnd_ = frame->window()->Hwnd();
  return main_hwnd_;
}

Hwnd ProgramViewHost::OpenPlayer() {
  // Each window exists once: a view already on the bus stops the build of its kind. Both
  // delete themselves with their windows; without a definition a view stays on the bus
  // windowless, so later requests find it and do nothing.
  void* found = nullptr;
  Hwnd made = kNoWindow;
  PlayerWapWindow* frame = nullptr;
  if (!bus_->Query(&kPlayerWapWindowId, &found)) {
    frame = new PlayerWapWindow(player_deps_.context);
    frame->AttachTo(bus_);
    if (frame->BuildWindow(kNoWindow, "window") && frame->window() != nullptr) made = frame->window()->Hwnd();
  }
  if (bus_->Query(&kPlayerWindowId, &found)) return made;
  Hwnd frame_hwnd = kNoWindow;
  if (bus_->Query(&kPlayerWapWindowId, &found) && found != nullptr) {
    frame_hwnd = static_cast<PlayerWapWindowApi*>(found)->WindowHandle();
  }
  auto* player = new PlayerWindow(player_deps_);
  player->AttachTo(bus_);
  if (player->BuildWindow(frame_hwnd, "window") && player->window() != nullptr) player->window()->Show(true);
  // One pixel more of client height makes the frame lay the player out.
  if (frame != nullptr && frame->window() != nullptr) {
    const UiRect client = frame->window()->GetClientRect();
    (void)frame->SetControlClientSize("", client.right - client.left, client.bottom - client.top + 1);
    frame->CenterControl("");
  }
  return made;
}

MainFrame* ProgramViewHost::main_frame() {
  return main_hwnd_ != kNoWindow && ShellEngineWindow(main_hwnd_) != nullptr ? main_ : nullptr;
}

void ProgramViewHost::BringBack(Hwnd hwnd) { BringWindowBack(ShellEngineWindow(hwnd)); }

void ProgramViewHost::Activate(Hwnd hwnd) {
  if (UiEngineWindow* w = ShellEngineWindow(hwnd)) {
    w->BringToFront();
    w->ShowCmd(kSwShow);
  }
}

void ProgramViewHost::Minimize(Hwnd hwnd) {
  if (UiEngineWindow* w = ShellEngineWindow(hwnd)) w->ShowCmd(kSwShowMinimized);
}

void ProgramViewHost::Destroy(Hwnd hwnd) {
  if (UiEngineWindow* w = ShellEngineWindow(hwnd)) w->Close();
}

}  // namespace miravo
