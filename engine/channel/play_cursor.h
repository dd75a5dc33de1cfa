// PlayCursor: where the player of the selected channel stands, and on demand the window it
// dragged to and where the requests start again after the drag.
//
//   live:       ...|held|held|play|....  requests stay above `play`
//               |<- behind ->|edge       once a player plays, a stream starts as far behind
//                                        the end of what the engine holds as the first did
//   on demand:  drag window first ... last     (last open = 0xFFFFFFFF)
//                 ^ request start: the cycles ask from here after a drag
//
// The media server moves the play position; a drag moves the window and, unless the
// window is held already, the request start. A channel selection clears everything.
//
// Threading: any; every operation holds the cursor's own lock and calls nothing.
#pragma once

#include <cstdint>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace miravo {

class PlayCursor {
 public:
  struct Position {
    uint32_t play = 0;           // the packet the player has reached (0: none yet)
    uint32_t drag_first = 0;     // on demand: the dragged window (0 and 0: no drag yet)
    uint32_t drag_last = 0;
    uint32_t request_start = 0;  // on demand: the first packet asked after a drag
    uint32_t live_start_behind = 0;  // live: packets the last start found before anything
                                     // played lay behind the end of what the engine held
                                     // (0: none found yet)
  };

  PlayCursor() = default;
  PlayCursor(const PlayCursor&) = delete;
  PlayCursor& operator=(const PlayCursor&) = delete;

  void Clear();
  void SetPlayPosition(uint32_t id);
  void SetDragWindow(uint32_t first, uint32_t last);
  void SetRequestStart(uint32_t id);
  void SetLiveStartBehind(uint32_t packets);
  Position Get() const;

 private:
  mutable Mutex mu_;
  Position at_ GUARDED_BY(mu_);
};

}  // namespace miravo
