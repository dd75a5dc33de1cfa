// What the player window and the player views say to each other over the component bus.
//
//   player window {30,29} ◀── OnPlayerEvent("playing", ...) ── view {30,30} / {30,31}
//   player window ── PlayerViewApi slots 0..12 ──▶ view
//
// `PlayerViewApi` is the views' table of operations in slot order (the Windows Media view
// adds slot 12). `PlayerEventSink` is what a view needs of the player window: the provider
// of {30,29} answers the bus with an interface whose first (or only) base is
// `PlayerEventSink`, so the pointer the bus hands out is one.
//
// Threading: UI thread only (the views live there).
#pragma once

#include <cstdint>
#include <string>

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

class PlayerEventSink {
 public:
  virtual ~PlayerEventSink() = default;
  // `name` lives for the call only. The pointers are null unless the event lists them:
  // "media_open": i32 height, i32 width, double duration (s); "mousemove": three i32.
  virtual void OnPlayerEvent(const std::string& name, const void* p1, const void* p2, const void* p3) = 0;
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

}  // namespace miravo
