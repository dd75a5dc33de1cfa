// PopupToastWindow: the skin window "popo_dlg", a notification that slides in from the
// right edge of the screen above a 30-pixel band at the bottom, stacks with other toasts,
// plays a sound and closes itself after about six seconds:
//
//   tick 1..15 (50 ms each)  x = screen width - width * tick / 15        (slides in)
//   tick 121                 closed
//   y = screen height - 30 - height * position                           (position 1..5)
//
//          +----------------+
//          | toast, pos 2   |
//          +----------------+
//          | toast, pos 1   |
//   -------+----------------+------ screen height - 30
//
// It is shown without being activated: the keyboard stays with the window the user types
// in. Each toast takes the lowest free position of five (ToastStack); with all five taken it
// goes to position 1, whose counter then counts every toast there. The sound is the user
// sound for the kind "user_line" (exactly) and the business sound for every other kind.
// A click on any of its controls closes it.
//
// The text is the "popo" XML of ViewManagerApi::ShowPopup: <popo type=".."><text>..</text>
// </popo>, set before the window is built.
//
// Threading: user-interface thread only (the stack needs no lock).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/bus/component_bus.h"
#include "messaging/dialog/messaging_dialog.h"
#include "platform/ui/ui_engine.h"

namespace miravo {

// Toast timer, its period (ms), and the tick counts of the slide and of the close.
inline constexpr uintptr_t kToastTimerId = 12;
inline constexpr uint32_t kToastTimerMs = 50;
inline constexpr uint32_t kToastSlideTicks = 15;
inline constexpr uint32_t kToastCloseAfterTicks = 120;
// Height of the band kept free at the screen's bottom (the task bar), pixels.
inline constexpr int kToastBottomBand = 30;

// The five stacking counters, one per position.
class ToastStack {
 public:
  // The lowest free position (1..5); 1 when all are taken.
  int Take();
  // Gives a position back (nothing for 0 or a counter already at 0).
  void Give(int position);
  int count(int position) const { return counters_[static_cast<size_t>(position - 1)]; }
  // The one every toast of the program shares.
  static ToastStack* Process();

 private:
  std::array<int, 5> counters_{};
};

class PopupToastWindow final : public MessagingDialog {
 public:
  struct Deps {
    ToastStack* stack = nullptr;      // null: ToastStack::Process()
    WindowSystem* windows = nullptr;  // timers; null: the skin's engine's
    UiRect screen{0, 0, 0, 0};        // empty: the engine's desktop
  };
  explicit PopupToastWindow(Deps deps);
  ~PopupToastWindow() override;

  // Before the window is built.
  void SetText(std::string_view popo_xml) { text_ = popo_xml; }

  // A listener: answers nothing.
  bool QueryIf(const InterfaceId*, void**) override { return false; }

  int position() const { return position_; }
  uint32_t ticks() const { return ticks_; }

 private:
  void OnCreated() override;
  void OnTimer(WParam id) override;
  void OnDestroy() override;
  // A click on any of its controls closes the toast.
  void OnCommand(const std::string& name) override;

  ToastStack* const stack_;
  WindowSystem* windows_;
  UiRect screen_;
  std::string text_;
  int base_x_ = 0;
  int base_y_ = 0;
  int width_ = 0;
  int height_ = 0;
  uint32_t ticks_ = 0;
  int position_ = 0;
  TranscriptView* info_ = nullptr;
};

}  // namespace miravo
