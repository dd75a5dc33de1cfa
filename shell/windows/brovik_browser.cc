/*
 * Adapts the browser panel component to the PanelBrowser interface. CreateBrovikBrowser obtains
 * the component, lets it create itself in the host window and only then wraps it, so a wrapper
 * always holds a created panel. The wrapper's calls drop the component's result codes.
 */
#include "shell/windows/brovik_browser.h"

#include "controls/brovik/brovik_api.h"
#include "platform/com/com_runtime.h"
#include "platform/text/utf16.h"
#include "shell/windows/shipped_component.h"

namespace miravo {

namespace {

class BrovikBrowser final : public PanelBrowser {
 public:
  explicit BrovikBrowser(com::ComPtr<IRyBrowser> panel) : panel_(std::move(panel)) {}
  // Runs before panel_ is destroyed, so the component is still referenced during Destroy.
  ~BrovikBrowser() override { (void)panel_->Destroy(); }

  void Navigate(std::string_view url) override { (void)panel_->Navigate(Utf8ToUtf16(url), nullptr, 0); }
  void GoBack() override { (void)panel_->GoBack(); }
  void GoForward() override { (void)panel_->GoForward(); }
  void Stop() override { (void)panel_->Stop(); }
  void Refresh() override { (void)panel_->Refresh(); }
  void Move(int x, int y, int width, int height) override { (void)panel_->MoveWindow(x, y, width, height); }

 private:
  com::ComPtr<IRyBrowser> panel_;
};

}  // namespace

std::unique_ptr<PanelBrowser> CreateBrovikBrowser(Hwnd host, const std::string& install_folder) {
  com::ComPtr<IRyBrowser> panel;
  if (CreateShippedComponent(kBrovikIdentity.clsid, kBrovikIdentity.iid, kBrovikIdentity.library_file, install_folder, panel.OutVoid()) !=
          com::kOk ||
      !panel) {
    return nullptr;
  }
  if (panel->Create(host) != com::kOk) return nullptr;
  return std::make_unique<BrovikBrowser>(std::move(panel));
}

PanelBrowserFactory BrovikBrowserFactory(std::string install_folder) {
  // The folder is captured by value, so the factory does not depend on the caller's string.
  return [install_folder](Hwnd host) { return CreateBrovikBrowser(host, install_folder); };
}

}  // namespace miravo
