// The frames between a player session's reader and its presenter, and what the three
// threads tell each other through them: stop (close), pause, a seek asked for, the end.
//
//   reader ── Push ─▶ [ frame frame frame ... ] ── NextTurn ─▶ presenter
//             WaitForRoom: at most `max_queue_ms` of stream time queued
//
//   buffering: the presenter takes nothing until `buffer_target_ms` of stream time is
//   queued (Push answers the percentage so far); a queue that runs dry while playing
//   starts buffering again (Rebuffer), the end of the stream stops it.
//
//   generation: a seek (and every open) starts a new one; frames of an older generation
//   are dropped instead of shown, and the presenter re-times from the next frame.
//
// Threading: any thread; one lock (never held while calling out, except the presenter's
// PresentationClock, which only reads the clock). The reader calls Push, WaitForRoom,
// TakeSeek, Restart and EndAndWait; the presenter NextTurn and Rebuffer; the UI thread
// Reset and Clear (with no reader or presenter running), Close, SetPaused and RequestSeek.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "platform/media/media_frame.h"
#include "platform/media/presentation_clock.h"

namespace miravo::media {

struct FrameQueueOptions {
  int buffer_target_ms = 1000;  // queued stream time before playing (100 %)
  int max_queue_ms = 3000;      // the reader waits while this much is queued
};

class FrameQueue {
 public:
  explicit FrameQueue(FrameQueueOptions options) : options_(options) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // The UI's side.
  // Empties the queue for a new stream: open, not paused, buffering, a new generation.
  void Reset();
  // Stops the reader's and the presenter's waits for good (until Reset).
  void Close();
  // Drops what is queued (once nobody reads or presents).
  void Clear();
  // False when already so.
  bool SetPaused(bool paused);
  bool paused() const;
  // Seconds from the start (>= 0); the reader's waits and reads are cut short for it.
  void RequestSeek(double seconds);

  // Any thread. Also read without the lock (the sound sink's abort flag).
  bool closed() const { return closed_.load(); }
  const std::atomic<bool>* closed_flag() const { return &closed_; }
  bool seek_pending() const;

  // The reader's side.
  // Takes the seek asked for, if any.
  bool TakeSeek(double* seconds);
  // Queues a frame (of the current generation). While buffering, the percentage of the
  // buffer target queued so far (0..99); else -1 (also when the target was just reached).
  int Push(std::unique_ptr<Frame> frame);
  // Waits while the queue is full. False when closed or a seek was asked for.
  bool WaitForRoom();
  // After a seek: drops what is queued, starts a new generation and buffering.
  void Restart();
  // The stream ended: the presenter plays out what is queued; returns on Close or a seek.
  void EndAndWait();

  // The presenter's side: what it saw so far, and its clock.
  struct Cursor {
    explicit Cursor(PresentationClock presentation) : clock(presentation) {}
    PresentationClock clock;
    uint64_t generation = 0;
    bool paused = false;
    bool ended = false;         // the end was presented: nothing more until a seek
    bool dry_reported = false;  // the queue ran dry since the last frame taken
  };
  struct Turn {
    enum class Kind { kStop, kFrame, kPauseChanged, kRanDry, kEnded };
    explicit Turn(Kind what) : kind(what) {}
    Kind kind;
    std::unique_ptr<Frame> frame;  // kFrame
    bool paused = false;           // kPauseChanged: the new pause
  };
  // Waits until there is something for the presenter to do: a frame due (on the cursor's
  // clock), a pause changed, the queue ran dry, the end reached, or the queue closed.
  Turn NextTurn(Cursor* cursor);
  // After kRanDry while playing: buffer up again before the next frame.
  void Rebuffer();

 private:
  static constexpr int64_t kIdleWaitMs = 50;  // a wait with nothing to time (ms)
  static constexpr int64_t kDueWaitMs = 20;   // the longest wait for a frame's time (ms)

  // One look at the queue for the presenter: a turn, or how long to wait (ms) first.
  std::optional<Turn> LookLocked(Cursor* cursor, int64_t* wait_ms) REQUIRES(mu_);
  std::optional<Turn> LookEmptyLocked(Cursor* cursor) REQUIRES(mu_);
  int64_t QueuedMsLocked() const REQUIRES(mu_);
  // Waits on cv_ with mu_ held; the analysis cannot see that cv_ is bound to mu_.
  void WaitLocked(int64_t ms) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS {
    (void)cv_.WaitFor(std::chrono::milliseconds(ms));
  }

  const FrameQueueOptions options_;
  std::atomic<bool> closed_{false};
  mutable Mutex mu_;
  CondVar cv_{&mu_};
  std::deque<std::unique_ptr<Frame>> frames_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool eof_ GUARDED_BY(mu_) = false;
  bool paused_ GUARDED_BY(mu_) = false;
  bool buffering_ GUARDED_BY(mu_) = true;  // the presenter waits for the buffer target
  double seek_request_ GUARDED_BY(mu_) = -1;  // seconds; below 0: none
};

}  // namespace miravo::media
