/*
 * Couples the reader and the presenter through one mutex and one condition variable. Waits are
 * short and their conditions are looked at again afterwards, so a wakeup may be early or meant for
 * the other side. NextTurn repeats LookLocked, which checks for a stop first, then a new
 * generation, then a pause, and only then the frames.
 */
#include "platform/media/frame_queue.h"

#include <algorithm>

namespace miravo::media {

void FrameQueue::Reset() {
  closed_.store(false);
  MutexLock lock(&mu_);
  frames_.clear();
  seek_request_ = -1;
  eof_ = false;
  paused_ = false;
  buffering_ = true;
  // The first Reset gives generation 1, so a new Cursor, which starts at 0, notices the change.
  ++generation_;
}

void FrameQueue::Close() {
  closed_.store(true);
  // Locking after the store means a waiter either sees the flag before it sleeps or gets this
  // signal.
  MutexLock lock(&mu_);
  cv_.SignalAll();
}

void FrameQueue::Clear() {
  MutexLock lock(&mu_);
  frames_.clear();
}

bool FrameQueue::SetPaused(bool paused) {
  MutexLock lock(&mu_);
  if (paused_ == paused) return false;
  paused_ = paused;
  cv_.SignalAll();
  return true;
}

bool FrameQueue::paused() const {
  MutexLock lock(&mu_);
  return paused_;
}

void FrameQueue::RequestSeek(double seconds) {
  MutexLock lock(&mu_);
  seek_request_ = seconds;
  cv_.SignalAll();
}

bool FrameQueue::seek_pending() const {
  MutexLock lock(&mu_);
  return seek_request_ >= 0;
}

bool FrameQueue::TakeSeek(double* seconds) {
  MutexLock lock(&mu_);
  if (seek_request_ < 0) return false;
  *seconds = seek_request_;
  seek_request_ = -1;
  return true;
}

// The span from first to last frame, so a single frame counts as 0 ms.
int64_t FrameQueue::QueuedMsLocked() const {
  return frames_.empty() ? 0 : frames_.back()->pts_ms - frames_.front()->pts_ms;
}

int FrameQueue::Push(std::unique_ptr<Frame> frame) {
  MutexLock lock(&mu_);
  frame->generation = generation_;
  frames_.push_back(std::move(frame));
  cv_.SignalAll();
  if (!buffering_) return -1;
  const int64_t queued = QueuedMsLocked();
  if (queued >= options_.buffer_target_ms) {
    buffering_ = false;
    return -1;
  }
  // With a target of 1000 ms, 250 queued gives 25. The clamp covers a negative span from
  // out-of-order times.
  return static_cast<int>(std::clamp<int64_t>(queued * 100 / std::max(1, options_.buffer_target_ms), 0, 99));
}

bool FrameQueue::WaitForRoom() {
  MutexLock lock(&mu_);
  while (!closed_.load() && seek_request_ < 0 && frames_.size() > 1 && QueuedMsLocked() >= options_.max_queue_ms) {
    // A full queue cannot grow, so buffering ends here even below the target; otherwise both sides
    // would wait for each other.
    buffering_ = false;
    WaitLocked(kIdleWaitMs);
  }
  return !closed_.load() && seek_request_ < 0;
}

void FrameQueue::Restart() {
  MutexLock lock(&mu_);
  frames_.clear();
  ++generation_;
  eof_ = false;
  buffering_ = true;
  cv_.SignalAll();
}

void FrameQueue::EndAndWait() {
  MutexLock lock(&mu_);
  eof_ = true;
  // No more frames will come, so a tail shorter than the buffer target must still play.
  buffering_ = false;
  cv_.SignalAll();
  while (!closed_.load() && seek_request_ < 0) WaitLocked(kIdleWaitMs);
}

void FrameQueue::Rebuffer() {
  MutexLock lock(&mu_);
  buffering_ = true;
}

FrameQueue::Turn FrameQueue::NextTurn(Cursor* cursor) {
  MutexLock lock(&mu_);
  while (true) {
    int64_t wait_ms = kIdleWaitMs;
    std::optional<Turn> turn = LookLocked(cursor, &wait_ms);
    if (turn.has_value()) return std::move(*turn);
    if (wait_ms > 0) WaitLocked(wait_ms);
  }
}

std::optional<FrameQueue::Turn> FrameQueue::LookLocked(Cursor* cursor, int64_t* wait_ms) {
  if (closed_.load()) return Turn(Turn::Kind::kStop);
  if (cursor->generation != generation_) {
    cursor->generation = generation_;
    // Times of the old generation no longer apply; the next frame sets a new base.
    cursor->clock.Rebase();
    cursor->ended = false;
  }
  if (paused_ != cursor->paused) {
    cursor->paused = paused_;
    cursor->clock.Rebase();
    Turn turn(Turn::Kind::kPauseChanged);
    turn.paused = paused_;
    return turn;
  }
  if (paused_ || cursor->ended) return std::nullopt;
  // Comes before the buffering check, so an empty queue is reported even while buffering.
  if (frames_.empty()) return LookEmptyLocked(cursor);
  if (buffering_ && !eof_) {
    cursor->clock.Rebase();
    return std::nullopt;
  }
  if (frames_.front()->generation != generation_) {
    // A wait of 0 makes NextTurn look at the next frame at once.
    frames_.pop_front();
    *wait_ms = 0;
    return std::nullopt;
  }
  // A frame due in 35 ms waits at most 20 first, then is looked at again.
  const int64_t until_due = cursor->clock.MsUntilDue(frames_.front()->pts_ms);
  if (until_due > 0) {
    *wait_ms = std::min(until_due, kDueWaitMs);
    return std::nullopt;
  }
  Turn turn(Turn::Kind::kFrame);
  turn.frame = std::move(frames_.front());
  frames_.pop_front();
  cv_.SignalAll();  // room for the reader
  cursor->dry_reported = false;
  return turn;
}

std::optional<FrameQueue::Turn> FrameQueue::LookEmptyLocked(Cursor* cursor) {
  if (eof_) {
    // Keeps the end from being told again until a new generation clears it.
    cursor->ended = true;
    return Turn(Turn::Kind::kEnded);
  }
  // Dry before the end: wait for the buffer to fill again.
  cursor->clock.Rebase();
  if (cursor->dry_reported) return std::nullopt;
  cursor->dry_reported = true;
  return Turn(Turn::Kind::kRanDry);
}

}  // namespace miravo::media
