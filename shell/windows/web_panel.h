// WebPanel: a child window from the skin template "ie_container_dlg" whose only content is
// the browser control "ie". It shows a URL given directly, or a named link of the user's
// adinfo.xml followed by a query with the network type and, on request, the user id:
//
//   OpenLink("UpAD", false)  ->  <adinfo link> + "?nettype=1"
//   OpenLink("Register", true) -> <adinfo link> + "?uid=100&nettype=1"
//   (a link that already has a query gets "&uid=..." / "&nettype=..." instead)
//
// The browser is the browser panel component placed in the "ie" control on the first page
// the panel shows (a browser is heavy; a panel that shows nothing never makes one); it
// follows the control's size. The panel offers nothing on the bus (it only
// listens) and ignores skin events. Its owner builds, places and deletes it.
//
// Threading: user-interface thread only.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/api/client_state.h"
#include "core/bus/component_bus.h"
#include "shell/skin/skin_view.h"

namespace miravo {

// What a web panel drives: the browser inside its "ie" control.
class PanelBrowser {
 public:
  virtual ~PanelBrowser() = default;
  virtual void Navigate(std::string_view url) = 0;
  virtual void GoBack() = 0;
  virtual void GoForward() = 0;
  virtual void Stop() = 0;
  virtual void Refresh() = 0;
  // Places the browser in its control (client coordinates).
  virtual void Move(int x, int y, int width, int height) = 0;
};

// Makes the browser of a panel inside the window `host`; null when none can be had.
using PanelBrowserFactory = std::function<std::unique_ptr<PanelBrowser>(Hwnd host)>;

// A browser filling a control host (a "brovik2" control): the host answers its
// BrowserControl for kIidBrowserControl while this lives. The browser itself is made on
// the first page (a browser is heavy; a host that shows nothing never makes one). Owned by
// the window's view; released before the host goes or after (the host is looked up by
// handle).
class HostedBrowser final : public BrowserControl {
 public:
  // The browser control of the host `host`; null when there is no such host or no way to
  // make browsers.
  static std::unique_ptr<HostedBrowser> Fill(Hwnd host, PanelBrowserFactory browsers);
  ~HostedBrowser() override;
  HostedBrowser(const HostedBrowser&) = delete;
  HostedBrowser& operator=(const HostedBrowser&) = delete;

  // BrowserControl; false (nothing done) without a browser.
  UiEngineWindow* Window() override;
  bool Navigate(std::string_view url) override;
  void GoBack() override {
    if (browser_ != nullptr) browser_->GoBack();
  }
  void GoForward() override {
    if (browser_ != nullptr) browser_->GoForward();
  }
  void Stop() override {
    if (browser_ != nullptr) browser_->Stop();
  }
  void Refresh() override {
    if (browser_ != nullptr) browser_->Refresh();
  }

 private:
  HostedBrowser(Hwnd host, PanelBrowserFactory browsers) : host_(host), browsers_(std::move(browsers)) {}
  const Hwnd host_;
  PanelBrowserFactory browsers_;
  std::unique_ptr<PanelBrowser> browser_;
};

// The link with the panel's query: "?" starts it, or "&" when the link has a query already.
std::string WithPanelQuery(std::string_view url, bool with_user, uint32_t user_id, uint16_t network_type);

class WebPanel final : public SkinView, public BusClient {
 public:
  struct Deps {
    ClientContext* context = nullptr;  // null: ClientContext::Process()
    PanelBrowserFactory browsers;      // null: no browser, every operation does nothing
    // The user's adinfo.xml; null: LocalStore::UserPath("\adinfo.xml").
    std::function<std::string()> adinfo_path;
  };
  WebPanel(std::string skin_name, Deps deps);
  ~WebPanel() override;

  // BusClient: no interface; listed as a listener only.
  bool QueryIf(const InterfaceId* id, void** out) override;
  // SkinView
  LResult OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override;
  void OnSkinEvent(SkinWindow*, std::string_view, std::string_view) override {}

  // Nothing without a browser, for an empty URL, or for the URL navigated last.
  void Navigate(std::string_view url);
  // The URL with the panel's query, navigated every time (the last URL is not looked at).
  void NavigateWithQuery(std::string_view url, bool with_user);
  // The named link (or the address itself) with the panel's query; "" goes nowhere.
  void OpenLink(std::string_view name, bool with_user);
  void GoBack();
  void GoForward();
  void Stop();
  void Refresh();

  const std::string& link() const { return link_; }
  bool has_browser() const { return browser_ != nullptr; }

 private:
  std::string AdInfoPath() const;
  // The browser, made on first use; null without one.
  PanelBrowser* Browser();

  ClientContext* const context_;
  PanelBrowserFactory browsers_;
  std::function<std::string()> adinfo_path_;
  Hwnd host_ = kNoWindow;  // the "ie" control while the window lives
  std::unique_ptr<PanelBrowser> browser_;
  bool browser_tried_ = false;
  std::string link_;
  std::string last_url_;
};

}  // namespace miravo
