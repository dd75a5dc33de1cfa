// When a frame is due: its stream time against the tick count, from a base taken at the
// first frame after a start, a pause, a seek or a dry queue.
//
//   tick count:  base_tick ───────────── now
//   stream time: base_pts  ───────────── frame's pts
//   due when     pts - base_pts <= now - base_tick
//
// Without real time (tests, benchmarks of the decoding) every frame is due at once.
//
// Threading: used by one thread (the player's presenter).
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace miravo::media {

class PresentationClock {
 public:
  // `clock` is borrowed and outlives this.
  PresentationClock(Clock* clock, bool realtime) : clock_(clock), realtime_(realtime) {}

  // The next frame asked about becomes the new base.
  void Rebase() { rebase_ = true; }
  // Milliseconds until a frame of `pts_ms` is due; 0 when it is.
  int64_t MsUntilDue(int64_t pts_ms) {
    if (!realtime_) return 0;
    const uint32_t now = clock_->TickCount();
    if (rebase_) {
      base_tick_ = now;
      base_pts_ = pts_ms;
      rebase_ = false;
    }
    const int64_t due = pts_ms - base_pts_;
    const int64_t elapsed = static_cast<int64_t>(static_cast<uint32_t>(now - base_tick_));
    return due > elapsed ? due - elapsed : 0;
  }

 private:
  Clock* const clock_;
  const bool realtime_;
  bool rebase_ = true;
  uint32_t base_tick_ = 0;  // tick count, ms
  int64_t base_pts_ = 0;    // stream time, ms
};

}  // namespace miravo::media
