// PlayerWindow: the skin window "player_dlg", the client's television screen, on the bus
// as {30,29}; and PlayerWapWindow, "player_wap_dlg", the floating frame it sits in outside
// player mode ({30,33}). The view manager makes both once (2251 code 29).
//
//   Play(url, type) ─▶ advertisement wait: "ie" shows "VideoAD", timer 12 (10 s)
//                       └─▶ timer 12: the view of the type plays the URL ("rm"/"rmvb":
//                           RealPlayer view, else Windows Media view); playing
//   Stop() ─▶ "velto://cmdkill" (ends the streaming shell), views stopped, idle
//
// The views come from the player-view manager through the view manager
// (CreateWmpView/CreateRealView hand them back) inside the control "wmp"; they report
// their states through OnPlayerEvent, shown in "wmp_info". Timer 14 rotates the "GoAD" texts of
// adinfo.xml in "wmp_info" every 10 s while playing; timer 55 shows the buffering
// percentage and the time every 3 s. Two web panels live in "bottom" and "ie"; the chat
// room of the playing channel in "chat" (a PlayerRoomPane made by Deps::room_pane).
//
//   2251 code 1: SetHost (the working dialog's "player_wap" in player mode, else the frame)
//
// Threading: user-interface thread only, except SetHost (posts).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/client_state.h"
#include "platform/win/shell_open.h"
#include "shell/app/shell_apis.h"
#include "shell/skin/skin_view.h"
#include "shell/windows/player_room_pane.h"
#include "shell/windows/shell_windows.h"
#include "shell/windows/web_panel.h"

namespace miravo {

// Timers of the player window (ids) and their periods (ms).
inline constexpr uintptr_t kPlayerAdTimer = 12;
inline constexpr uint32_t kPlayerAdMs = 10000;
inline constexpr uintptr_t kPlayerAdTextTimer = 14;
inline constexpr uint32_t kPlayerAdTextMs = 10000;
inline constexpr uintptr_t kPlayerInfoTimer = 55;
inline constexpr uint32_t kPlayerInfoMs = 3000;
// The 2251 code of SetHost. wire format: do not renumber
inline constexpr uintptr_t kPlayerWorkSetHost = 1;
// Stops the streaming shell when the player stops. wire format: do not change
inline constexpr std::string_view kVeltoStopUrl = "velto://cmdkill";

// A local stream URL ("<p>://localhost:9906/...") asked at `port` instead, when `port` is
// not 0: the port the user's own engine serves on.
std::string WithLocalStreamPort(std::string_view url, uint16_t port);

// The stream name of a URL: before the first "?", after the last "/" (else "\"), before
// the last ".": ".../00ab.asf?x=1" -> "00ab".
std::string PlayerStreamName(std::string_view url);

class PlayerWindow final : public SkinView, public BusClient, public PlayerWindowApi {
 public:
  struct Deps {
    ClientContext* context = nullptr;  // null: ClientContext::Process()
    ShellOpener* shell = nullptr;      // borrowed; null: the streaming shell is not stopped
    PanelBrowserFactory browsers;      // the web panels' browsers; may be null
    std::function<std::string()> adinfo_path;  // null: the user's adinfo.xml
    // Where the user's streaming shell publishes its local stream port ("": the user's
    // folder, platform/win/user_folder.h).
    std::string rendezvous_folder;
    // Makes the chat room pane of the "chat" column; null: the column stays empty.
    PlayerRoomPaneMaker room_pane;
  };
  explicit PlayerWindow(Deps deps);
  ~PlayerWindow() override;

  // BusClient: {30,29}.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;
  // PlayerWindowApi
  void Show(bool show) override;
  bool IsPlaying() override { return playing_; }
  void Stop() override;
  void Play(std::string_view url, std::string_view type, std::string_view protocol) override;
  void SetHost(Hwnd host) override;
  Hwnd WindowHandle() override;
  void OnPlayerEvent(const PlayerEvent& event) override;
  // SkinView
  LResult OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override;
  void OnSkinEvent(SkinWindow* control, std::string_view event, std::string_view argument) override;
  void OnWindowReleased() override { ReleaseAndDelete(); }

  bool advertising() const { return ad_wait_; }
  double duration() const { return duration_; }
  const std::vector<std::string>& ad_texts() const { return ad_texts_; }
  WebPanel& screen_panel() { return screen_panel_; }
  WebPanel& bottom_panel() { return bottom_panel_; }
  // The chat room pane; null without one.
  PlayerRoomPane* room_pane() { return room_pane_.get(); }

 private:
  enum class ViewKind { kWmp, kReal };
  struct ViewSlot {
    bool attempted = false;
    PlayerViewApi* api = nullptr;
    Hwnd hwnd = kNoWindow;
  };

  void OnCreated();
  // The events "playing" and "media_open" (duration in seconds).
  void OnPlaying(SkinWindow* time_bar);
  void OnMediaOpen(SkinWindow* time_bar, double duration_s);
  void OnTimer(uintptr_t id);
  void OnAdTimer();
  void OnAdTextTimer();
  void OnInfoTimer();
  void StartPlayback();
  void EnsureView(ViewKind kind);
  void ShowViewWindow(const ViewSlot& slot, bool show);
  void MoveViewWindow(const ViewSlot& slot, int x, int y, int width, int height);
  void OnCommand(SkinWindow* from);
  void OnHScroll(SkinWindow* from, WParam wparam);
  void OnSize(SkinWindow* control, int width, int height);
  void Layout();
  void DoSetHost(Hwnd host);
  void SetPlayPause(bool show_play);
  void ShowInfo(std::string_view text);
  void StopViews();
  // The room pane leaves its room and is bound to the room `instance` (0: none).
  void MovePane(uint32_t instance);
  bool PlayerMode() const { return context_->flags.Has(kFlagPlayerMode); }
  ViewSlot& Current() { return use_wmp_ ? wmp_ : real_; }
  void StartTimer(uintptr_t id, uint32_t ms);
  void KillTimer(uintptr_t id);

  ClientContext* const context_;
  ShellOpener* const shell_;
  std::function<std::string()> adinfo_path_;
  const std::string rendezvous_folder_;
  WorkTarget target_;
  bool use_wmp_ = true;
  double duration_ = 0;
  bool dragging_ = false;
  ViewSlot wmp_;
  ViewSlot real_;
  std::unique_ptr<PlayerRoomPane> room_pane_;
  WebPanel bottom_panel_;
  WebPanel screen_panel_;
  bool playing_ = false;
  bool player_layout_ = false;
  bool ad_wait_ = false;
  std::string url_;
  std::string type_;
  std::vector<std::string> ad_texts_;
  size_t ad_index_ = 0;
};

class PlayerWapWindow final : public SkinView, public BusClient, public PlayerWapWindowApi {
 public:
  explicit PlayerWapWindow(ClientContext* context = nullptr);
  ~PlayerWapWindow() override;

  // BusClient: {30,33}.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;
  // PlayerWapWindowApi
  void Show(bool show) override;
  Hwnd WindowHandle() override;
  // SkinView
  LResult OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override;
  void OnWindowReleased() override { ReleaseAndDelete(); }

 private:
  ClientContext* const context_;
};

}  // namespace miravo
