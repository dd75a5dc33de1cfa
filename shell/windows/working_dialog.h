// WorkingDialog: the skin window "working_dlg", the working face of the main frame, on the
// bus as {30,4}. It hosts the five channel panels (instances 1 to 4: the server's channel
// groups; 200: the user's own channels), switches between them, lays them out, shows the
// user's name and status, offers the status and tray menus, sends status changes, writes
// the day files of the system log and of the notices, stores the advertisement file, and
// runs the search box.
//
//   2251: 1 status, 2 switch panel (panel * 65536 + flag), 3 -, 4 tray menu,
//         5 notice {u32, u32, string} (2048-byte block, freed), 6 notice read,
//         7 system log {kind, text} (1024-byte block, freed), 8 advertisements, 9 layout
//
// Its five web panels show the pages of the working face: the home and detail panels share
// "big_container" (one shown at a time), the top panel sits in "info_top", the bottom and
// register panels in "info_bottom" (the register panel hidden). Channel detail pages and
// search results go to the detail panel; new advertisements reload the panels' links. The
// search text is percent-encoded into the search link.
//
// Threading: the posting operations of WorkingDialogShellApi and StoreAds (the socket
// thread, serialised with every load of adinfo.xml by the global file lock) may be called
// from any thread; everything else on the user-interface thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "core/api/client_state.h"
#include "platform/win/shell_open.h"
#include "shell/app/shell_apis.h"
#include "shell/skin/skin_view.h"
#include "shell/windows/channel_dialog.h"
#include "shell/windows/shell_windows.h"
#include "shell/windows/web_panel.h"

namespace miravo {

class SkinMenuSink;

class WorkingDialog final : public SkinView, public BusClient, public WorkingDialogShellApi {
 public:
  struct Deps {
    Clock* clock = nullptr;            // null: the system clock (dates and day files)
    ClientContext* context = nullptr;  // null: ClientContext::Process()
    ShellOpener* shell = nullptr;      // borrowed; the channel panels start channels with it
    PanelBrowserFactory browsers;      // the web panels' browsers; null: none (pages go nowhere)
  };
  WorkingDialog(std::string skin_name, Deps deps);
  ~WorkingDialog() override;

  // BusClient: {30,4}.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;
  // WorkingDialogApi (core)
  void SetStatus(uint16_t status) override;
  void NoticeArrived(OwnedBlock block) override;
  void StoreAds(std::string_view xml) override;
  // WorkingDialogShellApi
  void AddSysLog(std::string_view kind, std::string_view text) override;
  void ShowTrayMenu() override;
  void Relayout() override;
  void LoginCompleted() override;
  void SwitchPanel(uint32_t value) override;
  void NoticeRead() override;
  void Navigate(std::string_view address) override;
  // The home panel opens `link` (without the user id) and takes the detail panel's place.
  void ShowHomePage(std::string_view link);
  // SkinView
  LResult OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override;
  void OnSkinEvent(SkinWindow* control, std::string_view event, std::string_view argument) override;

  // The panels, in member order (instances 1, 2, 3, 4, 200).
  ChannelDialog& channel_panel(size_t i) { return *panels_[i]; }
  SkinMenuSink* tray_menu() { return tray_menu_; }
  SkinMenuSink* status_menu() { return status_menu_; }
  WebPanel& home_panel() { return home_; }
  WebPanel& detail_panel() { return detail_; }
  WebPanel& top_panel() { return top_; }
  WebPanel& bottom_panel() { return bottom_; }
  WebPanel& register_panel() { return register_; }

 private:
  void Post(uintptr_t code, LParam value);
  void OnCreated();
  void OnDestroy();
  void OnSize(SkinWindow* control, int width, int height);
  void DoSwitchPanel(uint32_t value);
  void ShowStatus();
  void DoShowTrayMenu();
  void StoreNotice(const std::string& text);
  void WriteSysLog(const std::string& text);
  void ReloadAdLinks(bool changed);
  void OnSearchClicked();
  void DoRelayout();
  void ShowPanelOnly(uint32_t instance);
  // Shows the detail panel and hides the home panel, or the reverse.
  void ShowDetailPanel(bool detail);
  // Places the player window at (0, 0) with the given size in its host.
  static void MovePlayer(PlayerWindowApi* player, int width, int height);

  Clock* const clock_;
  ClientContext* const context_;
  WorkTarget target_;
  std::array<std::unique_ptr<ChannelDialog>, 5> panels_;
  // Declared after the channel panels: destroyed first, register panel back to home panel.
  WebPanel home_;
  WebPanel detail_;
  WebPanel top_;
  WebPanel bottom_;
  WebPanel register_;
  // The hidden browser "search_ie" (the "DownAD" page); null without browsers.
  PanelBrowserFactory browsers_;
  std::unique_ptr<HostedBrowser> search_browser_;
  SkinMenuSink* status_menu_ = nullptr;
  SkinMenuSink* tray_menu_ = nullptr;
  bool player_area_ = false;
  uint16_t panel_group_ = 0;  // the current panel group and index
  uint16_t panel_index_ = 0;
};

}  // namespace miravo
