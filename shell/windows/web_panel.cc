#include "shell/windows/web_panel.h"

#include "core/store/local_store.h"
#include "core/windows/window_work.h"
#include "shell/commands/day_files.h"
#include "shell/windows/shell_windows.h"

namespace miravo {

std::unique_ptr<HostedBrowser> HostedBrowser::Fill(Hwnd host, PanelBrowserFactory browsers) {
  UiEngineWindow* window = ShellEngineWindow(host);
  auto* control_host = window != nullptr ? ControlCast<ControlHost>(window->ControlInterface()) : nullptr;
  if (control_host == nullptr || !browsers) return nullptr;
  std::unique_ptr<HostedBrowser> hosted(new HostedBrowser(host, std::move(browsers)));
  control_host->SetContentInterface(kIidBrowserControl, hosted.get());
  return hosted;
}

HostedBrowser::~HostedBrowser() {
  UiEngineWindow* window = ShellEngineWindow(host_);
  if (auto* control_host = window != nullptr ? ControlCast<ControlHost>(window->ControlInterface()) : nullptr) {
    control_host->SetContentInterface(kIidBrowserControl, nullptr);
  }
}

UiEngineWindow* HostedBrowser::Window() { return ShellEngineWindow(host_); }

bool HostedBrowser::Navigate(std::string_view url) {
  if (url.empty()) return false;
  if (browser_ == nullptr && browsers_) {
    browser_ = browsers_(host_);
    browsers_ = nullptr;  // one try
  }
  if (browser_ == nullptr) return false;
  browser_->Navigate(url);
  return true;
}

std::string WithPanelQuery(std::string_view url, bool with_user, uint32_t user_id, uint16_t network_type) {
  std::string out(url);
  out += url.find('?') == std::string_view::npos ? '?' : '&';
  if (with_user) out += "uid=" + std::to_string(user_id) + "&";
  out += "nettype=" + std::to_string(network_type);
  return out;
}

WebPanel::WebPanel(std::string skin_name, Deps deps)
    : SkinView(std::move(skin_name)),
      context_(deps.context != nullptr ? deps.context : ClientContext::Process()),
      browsers_(std::move(deps.browsers)),
      adinfo_path_(std::move(deps.adinfo_path)) {}

WebPanel::~WebPanel() {
  Detach();
  browser_.reset();
}

bool WebPanel::QueryIf(const InterfaceId*, void**) { return false; }

std::string WebPanel::AdInfoPath() const {
  return adinfo_path_ ? adinfo_path_() : LocalStore::UserPath("\\adinfo.xml");
}

LResult WebPanel::OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) {
  *handled = false;
  if (control == nullptr) return 0;
  if (control == window()) {
    switch (message) {
      case kWmViewBuilt:
        host_ = ControlHwnd("ie");
        NavigateWithQuery(link_, false);
        *handled = true;
        return 0;
      case kWmDestroy:
        browser_.reset();
        host_ = kNoWindow;
        return 0;
      case kWmTimer:
      case kWmWork:
        *handled = true;
        return 0;
      default:
        (void)ApplyCloseRule(control, message, handled);
        return 0;
    }
  }
  if (message == kWmSize && control->Name() == "ie" && browser_ != nullptr) {
    browser_->Move(0, 0, static_cast<int>(lparam & 0xFFFF), static_cast<int>((lparam >> 16) & 0xFFFF));
  }
  (void)wparam;
  return 0;
}

PanelBrowser* WebPanel::Browser() {
  // Made on the first page: a browser is heavy, and most panels show nothing for a while.
  if (browser_ == nullptr && !browser_tried_ && host_ != kNoWindow && browsers_) {
    browser_tried_ = true;
    browser_ = browsers_(host_);
  }
  return browser_.get();
}

void WebPanel::Navigate(std::string_view url) {
  if (host_ == kNoWindow || url.empty() || url == last_url_) return;
  PanelBrowser* browser = Browser();
  if (browser == nullptr) return;
  browser->Navigate(url);
  last_url_ = std::string(url);
}

void WebPanel::NavigateWithQuery(std::string_view url, bool with_user) {
  if (host_ == kNoWindow || url.empty()) return;
  PanelBrowser* browser = Browser();
  if (browser == nullptr) return;
  browser->Navigate(WithPanelQuery(url, with_user, context_->session.user_id.load(),
                                   context_->session.network_type.load()));
}

void WebPanel::OpenLink(std::string_view name, bool with_user) {
  link_ = ResolveAdLink(AdInfoPath(), name);
  NavigateWithQuery(link_, with_user);
}

void WebPanel::GoBack() {
  if (browser_ != nullptr) browser_->GoBack();
}
void WebPanel::GoForward() {
  if (browser_ != nullptr) browser_->GoForward();
}
void WebPanel::Stop() {
  if (browser_ != nullptr) browser_->Stop();
}
void WebPanel::Refresh() {
  if (browser_ != nullptr) browser_->Refresh();
}

}  // namespace miravo
