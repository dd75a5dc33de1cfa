// The player views and the factory that makes them. A view is a child window that fills
// the control of the main client that hosts it, shows a player session's picture there,
// joins the main client's bus under its own identifier ({30,30} Windows Media, {30,31}
// RealPlayer) with `PlayerViewApi`, and reports the player's states to the player window
// as typed events.
//
//   PlayerViewFactory::CreateView(kind, h) ── view ── dialog widget (fills the host of handle h)
//                                      │          └── VideoWidget (picture, mouse moves)
//                                      ├── PlayerControl (a PlayerSession on the real path)
//                                      └── bus: {30,30}/{30,31} ──▶ player window {30,29}
//
// The view follows the host's size (the control sits at (0, 0) with the client size) and
// ends itself when its window goes with the host, also from full screen (where its window
// is a top-level one). Esc and a double click on the picture leave full screen. The host's window handle stands for the
// view's window (`GetWindow`): moving or sizing that control moves and sizes the view.
// Mouse moves reach the player window at most once per 300 ms.
//
// Threading: UI thread only; the session's states arrive there through the UI poster.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "controls/playerviews/player_view_api.h"
#include "core/bus/component_bus.h"
#include "platform/media/player_session.h"
#include "platform/media/video_widget.h"

namespace miravo {

// What a view drives: a player session, or a fake in tests.
class PlayerControl {
 public:
  virtual ~PlayerControl() = default;
  virtual void Open(const std::string& url) = 0;
  virtual void Stop() = 0;
  virtual void Pause(bool pause) = 0;
  virtual void Seek(double seconds) = 0;
  virtual media::PlayerState State() = 0;
  virtual int BufferingProgress() = 0;
  virtual double Position() = 0;
  virtual media::MediaInfo Info() = 0;
  virtual int Volume() = 0;
  virtual void SetVolume(int volume) = 0;
  virtual void SetMute(bool mute) = 0;
};

// Makes the player control of a view: `listener` gets its states, `video` its pictures.
using PlayerControlFactory = std::function<std::unique_ptr<PlayerControl>(
    media::PlayerKind kind, media::PlayerListener* listener, media::VideoOutput* video, QObject* ui_context)>;

// How the views' player sessions are made.
struct SessionControlOptions {
  bool sound = true;         // the machine's sound output (QAudioSink); false: none
  bool hash_frames = false;  // each decoded frame's md5 (media::DecodedFrame::md5)
  // Sees every decoded frame, on the session's decoding thread; may be null.
  std::function<void(const media::DecodedFrame&)> frame_observer;
};
// Player sessions made with `options`.
PlayerControlFactory SessionPlayerControlFactory(SessionControlOptions options);
// Player sessions as the program makes them: with sound; with MIRAVO_FRAME_CHECKSUMS
// naming a file (checking the installed programs, scripts/demo), the md5 of each view's
// first decoded pictures is appended to it, one per line.
PlayerControlFactory SessionPlayerControlFactory();

// Finds the widget of a window handle of the UI engine; null when there is none.
using HostResolver = std::function<QWidget*(PlayerViewHwnd handle)>;
// Looks through the application's widgets for the UI engine window of that handle.
HostResolver EngineHostResolver();

class PlayerView : public BusClient, public media::PlayerListener {
 public:
  ~PlayerView() override;

  // Thread: any, under the bus lock.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // The dialog widget (null once gone) and the picture widget.
  QWidget* dialog() const { return dialog_.data(); }
  media::VideoWidget* video() const { return video_; }
  // Mouse move over the picture: Qt buttons and modifiers, x, y.
  void OnMouseMove(int buttons, int modifiers, int x, int y);

 protected:
  PlayerView(InterfaceId id, PlayerViewHwnd host_handle, Clock* clock);
  // Builds the dialog inside `host` and the player control; false without a host.
  bool Create(QWidget* host, const PlayerControlFactory& factory, media::PlayerKind kind);
  // Sends one event to the player window when it is on the bus.
  void SendEvent(const PlayerEvent& event);
  void SendEvent(PlayerEventKind kind) { SendEvent(PlayerEvent::Of(kind)); }
  // The view's interface as the bus hands it out.
  virtual PlayerViewApi* ViewApi() = 0;
  // The three values of a "mousemove" event from buttons and modifiers in Windows bits.
  virtual void SendMouseMove(int button, int shift, int x, int y) = 0;

  void DoStop();
  // Keeps the URL and opens it (the players start by themselves).
  void DoPlay(const std::string& url_utf8);
  // Pause, or play again; play after a stop opens the kept URL again.
  void DoPause(bool pause);
  void DoSetFullScreen(bool full);
  bool full_screen() const { return full_screen_; }

  const InterfaceId id_;
  const PlayerViewHwnd host_handle_;
  Clock* const clock_;
  std::unique_ptr<PlayerControl> player_;
  std::string url_;

 private:
  friend class PlayerViewFactory;

  QPointer<QWidget> dialog_;
  QPointer<QWidget> host_;
  media::VideoWidget* video_ = nullptr;
  QObject* filter_ = nullptr;
  QMetaObject::Connection destroyed_;
  QMetaObject::Connection host_destroyed_;
  uint32_t last_mouse_move_ = 0;  // tick count of the last "mousemove" sent
  bool full_screen_ = false;
};

// The slots both views answer alike, over a view's interface `Api` (PlayerViewApi or
// WmpPlayerViewApi); the views add their own readings of position and state.
template <class Api>
class PlayerViewSlots : public PlayerView, public Api {
 public:
  PlayerViewHwnd GetWindow() override { return host_handle_; }
  void Stop() override { DoStop(); }
  void Play(const std::string& url_utf8) override { DoPlay(url_utf8); }
  bool IsFullScreen() override { return full_screen(); }
  // Honours its flag in both views: false leaves full screen, true enters it.
  void SetFullScreen(bool full) override { DoSetFullScreen(full); }
  void Pause(bool pause) override { DoPause(pause); }
  int GetVolume() override { return player_ != nullptr ? player_->Volume() : 50; }
  void SetVolume(int volume) override {
    if (player_ != nullptr) player_->SetVolume(volume);
  }
  void SetMute(bool mute) override {
    if (player_ != nullptr) player_->SetMute(mute);
  }
  void OnError(const std::string&) override {}

 protected:
  using PlayerView::PlayerView;
  PlayerViewApi* ViewApi() override { return static_cast<Api*>(this); }
};

class WmpPlayerView final : public PlayerViewSlots<WmpPlayerViewApi> {
 public:
  WmpPlayerView(PlayerViewHwnd host_handle, Clock* clock) : PlayerViewSlots(kWmpPlayerViewId, host_handle, clock) {}

  double GetPosition() override;
  void SetPosition(double seconds) override;
  int GetPlayState() override;
  int GetBufferingProgress() override;

  void OnState(media::PlayerState state, int progress) override;
  void OnMediaOpen(const media::MediaInfo& info) override;

 protected:
  void SendMouseMove(int button, int shift, int x, int y) override;
};

class RealPlayerView final : public PlayerViewSlots<PlayerViewApi> {
 public:
  RealPlayerView(PlayerViewHwnd host_handle, Clock* clock) : PlayerViewSlots(kRealPlayerViewId, host_handle, clock) {}

  // Whole milliseconds, as the control keeps them.
  double GetPosition() override;
  void SetPosition(double seconds) override;
  int GetPlayState() override;

  void OnState(media::PlayerState state, int progress) override;
  void OnMediaOpen(const media::MediaInfo& info) override;

 protected:
  void SendMouseMove(int button, int shift, int x, int y) override;

 private:
  media::MediaInfo info_;
  media::PlayerState last_state_ = media::PlayerState::kIdle;
};

// Makes the views as children of the main client's windows and puts them on the main
// client's bus (the player-view manager of liborvane.so wraps it in its component).
class PlayerViewFactory final : public PlayerViewSource {
 public:
  PlayerViewFactory(HostResolver resolver, PlayerControlFactory factory, Clock* clock);

  // Keeps the bus (borrowed, never freed here). Thread: UI.
  void SetBus(ComponentBus* bus) override { bus_ = bus; }
  ComponentBus* bus() const { return bus_; }
  // A view of `kind` inside the window of handle `parent`, attached to the kept bus and
  // shown; null when `parent` is no window or no player can be made. Thread: UI.
  PlayerViewApi* CreateView(PlayerViewKind kind, PlayerViewHwnd parent) override;

 private:
  HostResolver resolver_;
  PlayerControlFactory factory_;
  Clock* clock_;
  ComponentBus* bus_ = nullptr;
};

}  // namespace miravo
