/*
 * Builds messaging windows on request: each opener creates a view with new, gives it its subject
 * where it has one (a session, uid, text or recipients) and passes it to OpenOnBus, which attaches
 * it to the bus, builds its window and shows it as asked. No opener touches its view after that
 * call, because the view may already be deleted. BuildOwnWindow has to succeed before a toast can
 * get a parent, since it records the handle OpenToast uses.
 */
#include "messaging/view_host/messaging_view_host.h"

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
  // Success from BuildWindow is not enough: the handle is read from the window next, so a view
  // without one counts as failed too.
  if (!view->BuildWindow(parent, tag) || view->window() == nullptr) {
    delete view;
    return kNoWindow;
  }
  // Read while the view is certain to exist; after a modal run only this handle is used to find
  // the window again.
  const Hwnd hwnd = view->window()->Hwnd();
  // A modal view is shown here too, before its run starts.
  if (showing != Showing::kHidden) view->window()->Show(true);
  if (showing != Showing::kModal) return hwnd;
  (void)view->ShowModal(parent);
  // The view may be gone with its window already (the client closing during the run).
  if (UiEngineWindow* w = ShellEngineWindow(hwnd)) w->Close();
  return kNoWindow;
}

}  // namespace

Hwnd MessagingViewHost::BuildOwnWindow(ViewManager* manager) {
  const Hwnd hwnd = shell_->BuildOwnWindow(manager);
  // A failed build keeps the handle recorded earlier, if there was one.
  if (hwnd != kNoWindow) own_hwnd_ = hwnd;
  return hwnd;
}

Hwnd MessagingViewHost::OpenConference(uint32_t instance) {
  ConferenceWindow::Deps deps;
  deps.context = deps_.context;
  deps.log_writer = deps_.log_writer;
  auto* view = new ConferenceWindow(deps);
  view->SetSession(instance);
  return OpenOnBus(deps_.bus, view, kNoWindow);
}

Hwnd MessagingViewHost::OpenUserWindow(ViewCode code, Hwnd parent, uint32_t uid) {
  // The uid reaches only the friend request, the card and the editor; the search and the request
  // answer ignore it. A code outside these five builds nothing.
  switch (code) {
    case ViewCode::kUserSearch:
      return OpenOnBus(deps_.bus, new UserSearchWindow(deps_.context), parent);
    case ViewCode::kFriendRequest:
      return OpenOnBus(deps_.bus, new FriendRequestWindow(uid), parent);
    case ViewCode::kFriendReply:
      return OpenOnBus(deps_.bus, new FriendRequestReplyWindow(), parent);
    case ViewCode::kUserInfo: {
      auto* card = new UserInfoWindow();
      card->SetUser(uid);
      return OpenOnBus(deps_.bus, card, parent);
    }
    case ViewCode::kModifyUserInfo: {
      auto* editor = new ModifyUserInfoWindow();
      editor->SetUser(uid);
      return OpenOnBus(deps_.bus, editor, parent);
    }
    default:
      return kNoWindow;
  }
}

Hwnd MessagingViewHost::OpenEmoticonPicker() {
  // The caller gets the handle although nothing is visible yet.
  return OpenOnBus(deps_.bus, new EmoticonPicker(), kNoWindow, Showing::kHidden, "picturedlg");
}

// The toast is built hidden and its handle dropped, so showing it is not done here.
void MessagingViewHost::OpenToast(std::string_view popo_xml) {
  auto* toast = new PopupToastWindow(PopupToastWindow::Deps{});
  toast->SetText(popo_xml);
  (void)OpenOnBus(deps_.bus, toast, own_hwnd_, Showing::kHidden);
}

Hwnd MessagingViewHost::OpenConfLog(uint32_t uid) {
  ConfLogWindow::Deps deps;
  deps.log_writer = deps_.log_writer;
  auto* log = new ConfLogWindow(deps);
  log->SetPeer(uid);
  return OpenOnBus(deps_.bus, log, kNoWindow);
}

void MessagingViewHost::OpenSysLog(Hwnd owner) { (void)OpenOnBus(deps_.bus, new SysLogWindow(deps_.clock), owner); }

void MessagingViewHost::OpenNoticeList(Hwnd owner) {
  (void)OpenOnBus(deps_.bus, new NoticeListWindow(deps_.clock), owner);
}

void MessagingViewHost::OpenSendNotice(Hwnd owner, uint16_t kind, std::string_view recipients) {
  auto* view = new SendNoticeWindow(deps_.clock, deps_.context);
  view->SetRecipients(kind, recipients);
  (void)OpenOnBus(deps_.bus, view, owner);
}

void MessagingViewHost::OpenSystemSettings(Hwnd owner) { (void)OpenOnBus(deps_.bus, new SystemSettingsWindow(), owner); }

void MessagingViewHost::OpenLoginProxy(Hwnd owner) {
  (void)OpenOnBus(deps_.bus, new LoginProxyWindow(), owner, Showing::kModal);
}

void MessagingViewHost::OpenAccountInit(Hwnd owner, std::string_view index_text) {
  auto* view = new AccountInitWindow();
  // Has to come before OpenOnBus: the modal run is over when that returns, so the index would
  // arrive too late.
  view->SetUserIndex(index_text);
  (void)OpenOnBus(deps_.bus, view, owner, Showing::kModal);
}

}  // namespace miravo
