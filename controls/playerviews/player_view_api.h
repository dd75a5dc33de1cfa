// What the player window and the player views say to each other, and what makes the views.
//
//   view manager ── PlayerViewSource::CreateView(kind, parent) ──▶ view {30,30} / {30,31}
//   player window ── PlayerViewApi slots 0..12 ──▶ view
//   player window {30,29} ◀── OnPlayerEvent(PlayerEvent{kPlaying}) ── view
//
// `PlayerViewApi` is the views' table of operations in slot order (the Windows Media view
// adds slot 12). `PlayerEventSink` is what a view needs of the player window: the provider
// of {30,29} answers the bus with an interface whose first (or only) base is
// `PlayerEventSink`, so the pointer the bus hands out is one. Views and player window live
// in one process (liborvane.so is loaded into the client), so an event is one typed value.
//
// Threading: UI thread only (the views live there).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bus/component_bus.h"

namespace miravo {

// wire format: do not renumber
inline constexpr InterfaceId kPlayerWindowEventsId{30, 29};
inline constexpr InterfaceId kWmpPlayerViewId{30, 30};   // 7710
inline constexpr InterfaceId kRealPlayerViewId{30, 31};  // 7966

// Windows Media play states as GetPlayState answers them. wire format: do not renumber
enum class WmpPlayState : int32_t {
  kUndefined = 0, kStopped = 1, kPaused = 2, kPlaying = 3, kScanForward = 4, kScanReverse = 5,
  kBuffering = 6, kWaiting = 7, kMediaEnded = 8, kTransitioning = 9, kReady = 10, kReconnecting = 11,
};
// RealPlayer states. wire format: do not renumber
enum class RealPlayState : int32_t { kStopped = 0, kContacting = 1, kBuffering = 2, kPlaying = 3, kSeeking = 4, kPaused = 5 };

// What a view reports. The controls name them; PlayerEventName gives the name.
enum class PlayerEventKind {
  kStopped, kPaused, kScanForward, kScanReverse, kSeeking, kTransitioning, kContacting, kWaiting, kPlaying,
  kBuffering, kMediaOpen, kMouseMove,
};

constexpr std::string_view PlayerEventName(PlayerEventKind kind) {
  switch (kind) {
    case PlayerEventKind::kStopped: return "stopped";
    case PlayerEventKind::kPaused: return "paused";
    case PlayerEventKind::kScanForward: return "scanforward";
    case PlayerEventKind::kScanReverse: return "scanreverse";
    case PlayerEventKind::kSeeking: return "seeking";
    case PlayerEventKind::kTransitioning: return "transitioning";
    case PlayerEventKind::kContacting: return "contacting";
    case PlayerEventKind::kWaiting: return "waiting";
    case PlayerEventKind::kPlaying: return "playing";
    case PlayerEventKind::kBuffering: return "buffering";
    case PlayerEventKind::kMediaOpen: return "media_open";
    case PlayerEventKind::kMouseMove: return "mousemove";
  }
  return "";
}

// One event of a view. Only kMediaOpen and kMouseMove carry values; the others leave them 0.
struct PlayerEvent {
  PlayerEventKind kind = PlayerEventKind::kStopped;
  // kMediaOpen: the picture's height and width (pixels) and the media's duration (s; 0
  // for a live stream).
  int32_t height = 0;
  int32_t width = 0;
  double duration_s = 0;
  // kMouseMove: the control's three values (Windows Media: shift * 65536 + button, x, y;
  // RealPlayer: button, shift, x).
  std::array<int32_t, 3> mouse{};

  static constexpr PlayerEvent Of(PlayerEventKind kind) { return PlayerEvent{kind}; }
  static constexpr PlayerEvent MediaOpen(int32_t height, int32_t width, double duration_s) {
    return PlayerEvent{PlayerEventKind::kMediaOpen, height, width, duration_s};
  }
  static constexpr PlayerEvent MouseMove(int32_t a, int32_t b, int32_t c) {
    return PlayerEvent{PlayerEventKind::kMouseMove, 0, 0, 0, {a, b, c}};
  }
};

class PlayerEventSink {
 public:
  virtual ~PlayerEventSink() = default;
  // `event` lives for the call only.
  virtual void OnPlayerEvent(const PlayerEvent& event) = 0;
};

// The window handle type of the window layer (u32).
using PlayerViewHwnd = uint32_t;

class PlayerViewApi {
 public:
  virtual PlayerViewHwnd GetWindow() = 0;                   // 0
  virtual void Stop() = 0;                                  // 1
  virtual void Play(const std::string& url_utf8) = 0;       // 2
  virtual bool IsFullScreen() = 0;                          // 3
  virtual void SetFullScreen(bool full) = 0;                // 4
  virtual double GetPosition() = 0;                         // 5, seconds
  virtual void Pause(bool pause) = 0;                       // 6
  virtual int GetVolume() = 0;                              // 7
  virtual void SetVolume(int volume) = 0;                   // 8
  virtual void SetPosition(double seconds) = 0;             // 9
  virtual int GetPlayState() = 0;                           // 10
  virtual void SetMute(bool mute) = 0;                      // 11

 protected:
  ~PlayerViewApi() = default;
};

class WmpPlayerViewApi : public PlayerViewApi {
 public:
  virtual int GetBufferingProgress() = 0;                   // 12, percent

 protected:
  ~WmpPlayerViewApi() = default;
};

// The two kinds of view: Windows Media ({30,30}, a WmpPlayerViewApi) and RealPlayer ({30,31}).
enum class PlayerViewKind { kWindowsMedia, kReal };

// What makes the views: the player-view manager of liborvane.so (PlayerViewFactory behind
// the component's interface), or a fake in tests. Thread: UI.
class PlayerViewSource {
 public:
  virtual ~PlayerViewSource() = default;
  // The bus the views join (borrowed; it outlives every view).
  virtual void SetBus(ComponentBus* bus) = 0;
  // A view of `kind` inside the window of handle `parent`, on the bus (when one was given)
  // and shown; null when none can be made there. The view ends with its window; the
  // caller borrows it.
  virtual PlayerViewApi* CreateView(PlayerViewKind kind, PlayerViewHwnd parent) = 0;
};

}  // namespace miravo
