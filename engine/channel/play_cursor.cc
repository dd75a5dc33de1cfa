/*
 * Keeps one Position behind a lock: each setter replaces just its own fields, while Get copies the
 * whole record in one go, so a reader cannot see half of a drag window.
 */
#include "engine/channel/play_cursor.h"

namespace miravo {

void PlayCursor::Clear() {
  MutexLock lock(&mu_);
  at_ = Position{};
}

void PlayCursor::SetPlayPosition(uint32_t id) {
  MutexLock lock(&mu_);
  at_.play = id;
}

void PlayCursor::SetDragWindow(uint32_t first, uint32_t last) {
  MutexLock lock(&mu_);
  at_.drag_first = first;
  at_.drag_last = last;
}

void PlayCursor::SetRequestStart(uint32_t id) {
  MutexLock lock(&mu_);
  at_.request_start = id;
}

void PlayCursor::SetLiveStartBehind(uint32_t packets) {
  MutexLock lock(&mu_);
  at_.live_start_behind = packets;
}

PlayCursor::Position PlayCursor::Get() const {
  MutexLock lock(&mu_);
  return at_;
}

}  // namespace miravo
