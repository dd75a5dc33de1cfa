// Player views for the client's tests: a view that records what the player window asks of
// it and reports events as a real view does, and a source that makes such views on the bus
// it was given, as the player-view manager does.
//
// Threading: the test's thread (the UI thread).
#pragma once

#include <memory>
#include <span>
#include <string>

#include "controls/playerviews/player_view_api.h"
#include "core/bus/component_bus.h"
#include "testing/fake_windows/call_log.h"

namespace miravo {

// Logs the calls as "<who>.<Operation> <argument>" ("wmp.Play http://...", "real.Stop").
class RecordingPlayerView final : public BusClient, public WmpPlayerViewApi {
 public:
  RecordingPlayerView(InterfaceId id, std::string who, CallLog* log, PlayerViewHwnd window);
  ~RecordingPlayerView() override;

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  PlayerViewHwnd GetWindow() override { return window_; }
  void Stop() override;
  void Play(const std::string& url) override;
  bool IsFullScreen() override { return false; }
  void SetFullScreen(bool full) override;
  double GetPosition() override { return position; }
  void Pause(bool pause) override;
  int GetVolume() override { return 30; }
  void SetVolume(int volume) override;
  void SetPosition(double seconds) override;
  int GetPlayState() override { return state; }
  void SetMute(bool mute) override;
  int GetBufferingProgress() override { return 42; }

  // Reports an event the way a view does: to whatever answers {30,29}.
  void Send(const PlayerEvent& event);
  void Send(PlayerEventKind kind) { Send(PlayerEvent::Of(kind)); }

  double position = 0;
  int state = 0;

 private:
  const InterfaceId id_;
  const std::string who_;
  CallLog* const log_;
  const PlayerViewHwnd window_;
};

// Makes "wmp" and "real" views inside the window asked for, attached to the bus given by
// SetBus. With `made` given, each request is logged there first as
// "views.CreateWmpDlg(<parent>)" or "views.CreateRmDlg(<parent>)". Without
// `real_player` no RealPlayer view is made (a machine without that player).
class RecordingPlayerViews final : public PlayerViewSource {
 public:
  // `calls` gets the views' calls; both logs are borrowed.
  explicit RecordingPlayerViews(CallLog* calls, CallLog* made = nullptr, bool real_player = true)
      : calls_(calls), made_(made), real_player_(real_player) {}

  void SetBus(ComponentBus* bus) override { bus_ = bus; }
  PlayerViewApi* CreateView(PlayerViewKind kind, PlayerViewHwnd parent) override;

  std::unique_ptr<RecordingPlayerView> wmp;
  std::unique_ptr<RecordingPlayerView> real;

 private:
  CallLog* const calls_;
  CallLog* const made_;
  const bool real_player_;
  ComponentBus* bus_ = nullptr;
};

}  // namespace miravo
