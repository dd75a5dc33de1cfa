/*
 * Makes each account and notice window with new, gives it what it must know before it is built
 * (recipients, user index) and passes it to the shared Open. Open attaches the view to the bus,
 * builds its window and shows it. The login proxy and the account set-up are run modally.
 */
#include "shell/lumobin/account_view_host.h"

#include "messaging/account/account_init_window.h"
#include "messaging/logs/day_list_window.h"
#include "messaging/notices/send_notice_window.h"
#include "messaging/settings/settings_windows.h"
#include "shell/windows/shell_windows.h"

namespace miravo {

template <class View>
void AccountViewHost::Open(View* view, Hwnd owner, bool modal) {
  view->AttachTo(bus_);
  if (!view->BuildWindow(owner, "window") || view->window() == nullptr) {
    delete view;
    return;
  }
  // The handle is taken while the view surely exists. After the modal run the window is looked up
  // by this handle, and `view` is not touched again.
  const Hwnd hwnd = view->window()->Hwnd();
  view->window()->Show(true);
  if (!modal) return;
  (void)view->ShowModal(owner);
  // The view may be gone with its window already (the client closing during the run).
  if (UiEngineWindow* w = ShellEngineWindow(hwnd)) w->Close();
}

void AccountViewHost::OpenSysLog(Hwnd owner) { Open(new SysLogWindow(clock_), owner, false); }

void AccountViewHost::OpenNoticeList(Hwnd owner) { Open(new NoticeListWindow(clock_), owner, false); }

void AccountViewHost::OpenSendNotice(Hwnd owner, uint16_t kind, std::string_view recipients) {
  // The recipients are set before Open, since Open builds and shows the window.
  auto* view = new SendNoticeWindow(clock_, context_);
  view->SetRecipients(kind, recipients);
  Open(view, owner, false);
}

void AccountViewHost::OpenSystemSettings(Hwnd owner) { Open(new SystemSettingsWindow(), owner, false); }

void AccountViewHost::OpenLoginProxy(Hwnd owner) { Open(new LoginProxyWindow(), owner, true); }

void AccountViewHost::OpenAccountInit(Hwnd owner, std::string_view index_text) {
  auto* view = new AccountInitWindow();
  view->SetUserIndex(index_text);
  Open(view, owner, true);
}

}  // namespace miravo
