// A media player session: opens a stream URL with libavformat, demuxes and decodes it with
// libavcodec, converts pictures with libswscale and sound with libswresample, shows the
// pictures at their presentation times through a `VideoOutput` and plays the sound through
// an `AudioSink`, and reports the player's states to a `PlayerListener`.
//
//   UI thread ── Open/Pause/Seek/Stop ──▶ session
//   reader thread:    open (interrupt callback: stop, open deadline) ─ probe ─ demux ─
//                     decode ─▶ queue of due frames (pictures as QImage, sound as s16)
//   presenter thread: queue ─ at each frame's time ─▶ audio sink / post picture to the UI
//   both ── post ──▶ UI thread: PlayerListener::OnState, VideoOutput::ShowFrame
//
// States, as the players name them:
//
//   opening ─▶ waiting ─▶ media open ─▶ buffering (progress %) ─▶ playing ◀─▶ paused
//      │          │                        ▲            │            │
//      └──────────┴── error                └─ seeking ◀─┴────────────┤
//                                          (queue ran dry: buffering)▼
//                                                                 stopped (end, Stop)
//
// "waiting" means the connection is up and the session waits for the stream's header;
// "playing" comes with the first picture or sound shown, so only after media bytes arrived.
//
// URLs: "rtsp" runs RTSP with interleaved TCP; "mms" is MMS over TCP; "mmsh"/"mmst" as
// named; "http" for the Windows Media kind is probed first and reopened as MMS over HTTP
// when the server answers with the ASF header content types, else played as plain HTTP
// (with byte ranges for seeking); the RealPlayer kind plays "http" as plain HTTP.
//
// Made of: a `Demuxer` opens and reads the stream, a `FrameDecoder` decodes and converts,
// a `FrameQueue` carries the frames (and stop, pause, seek, the end) between the threads,
// a `Presenter` shows them; the session runs the reader's loop, keeps the states and
// posts the reports.
//
// Threading: construct, call and destroy on the UI thread. The listener and the video
// output are called on the UI thread through the poster, never after the session is gone.
// The frame observer (for tests and benchmarks) runs on the reader thread. The state is
// owned by the session under state_mu_, taken before the queue's lock (Pause and the
// presenter's reports look at the queue's pause under it); reports are posted under it,
// so they reach the UI in the order of the changes (the poster only queues).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <QImage>

#include "base/clock.h"
#include "base/mutex.h"
#include "platform/media/audio_sink.h"
#include "platform/media/demuxer.h"
#include "platform/media/frame_decoder.h"
#include "platform/media/frame_queue.h"
#include "platform/media/media_frame.h"
#include "platform/media/presenter.h"

class QObject;

namespace miravo::media {

// wire format (names reported to the player window): do not renumber
enum class PlayerState { kIdle, kOpening, kWaiting, kMediaOpen, kBuffering, kPlaying, kPaused, kSeeking, kStopped, kError };
const char* PlayerStateName(PlayerState state);

class PlayerListener {
 public:
  // `progress` is the buffering percentage (0..100) for kBuffering, else 0.
  virtual void OnState(PlayerState state, int progress) = 0;
  virtual void OnMediaOpen(const MediaInfo& info) = 0;
  virtual void OnError(const std::string& message) = 0;

 protected:
  ~PlayerListener() = default;
};

class VideoOutput {
 public:
  virtual void ShowFrame(const QImage& frame) = 0;

 protected:
  ~VideoOutput() = default;
};

// Runs a closure on the UI thread. `QtPoster` posts to the thread of `context` through
// Qt's event queue.
using UiPoster = std::function<void(std::function<void()>)>;
UiPoster QtPoster(QObject* context);

struct PlayerTuning {
  int open_timeout_ms = 15000;        // connecting and reading the header; then "error"
  int64_t probe_size = 256 * 1024;    // bytes read to find the streams
  int64_t analyze_duration_us = 1500000;  // stream time read to find the streams
  int buffer_target_ms = 1000;        // queued stream time before playing (100 %)
  int max_queue_ms = 3000;            // the reader waits while this much is queued
  bool realtime = true;               // false: present frames as soon as decoded
  bool hash_frames = false;           // fill DecodedFrame::md5 for the observer
};

class PlayerSession : private Demuxer::Interruption, private Presenter::Events {
 public:
  // `clock` times the presentation and the open deadline (borrowed; outlives the session);
  // `audio` may be null (no sound). `video` and `listener` are borrowed and outlive the
  // session; either may be null.
  PlayerSession(UiPoster poster, PlayerListener* listener, VideoOutput* video, std::unique_ptr<AudioSink> audio,
                Clock* clock, PlayerTuning tuning = {});
  ~PlayerSession();
  PlayerSession(const PlayerSession&) = delete;
  PlayerSession& operator=(const PlayerSession&) = delete;

  // Called on the reader thread for every decoded frame. Set before Open.
  void SetFrameObserver(std::function<void(const DecodedFrame&)> observer);

  // Stops what plays and opens `url`. A URL that cannot be played reports kError.
  void Open(const std::string& url, PlayerKind kind);
  // Stops and reports kStopped (also when nothing played).
  void Stop();
  void Pause(bool pause);
  // Seconds from the start; nothing below 0 or while nothing is open.
  void Seek(double seconds);

  PlayerState state() const;
  int buffering_progress() const;
  // Time of the last frame shown, seconds.
  double position() const { return static_cast<double>(presenter_.position_ms()) / 1000.0; }
  MediaInfo info() const;
  // 0..100; applied to the samples before the sink.
  void SetVolume(int volume) { presenter_.SetVolume(volume); }
  int volume() const { return presenter_.volume(); }
  void SetMute(bool mute) { presenter_.SetMute(mute); }
  bool mute() const { return presenter_.mute(); }

 private:
  // Demuxer::Interruption, on the reader thread.
  bool StopAsked() const override { return queue_.closed(); }
  bool SeekAsked() const override { return queue_.seek_pending(); }
  // Presenter::Events, on the presenter thread.
  void OnPicture(QImage picture) override;
  void OnFramePresented() override;
  void OnRanDry() override;
  void OnEnded() override;

  // The reader thread: open, then read, decode and queue until stopped.
  void ReaderMain(const std::string& url, const OpenPlan& plan);
  void ReadLoop(Demuxer* demuxer, FrameDecoder* decoder);
  [[nodiscard]] bool SeekTo(double seconds, Demuxer* demuxer, FrameDecoder* decoder);
  void QueueFrame(std::unique_ptr<Frame> frame, const DecodedFrame& seen);
  // An open that failed: reported unless the session is stopping.
  void FailOpen(const std::string& message);

  void Post(std::function<void()> fn);
  void SetState(PlayerState state, int progress = 0);
  void SetStateLocked(PlayerState state, int progress) REQUIRES(state_mu_);
  void ReportProgress(int progress);
  void ReportMediaOpen(const MediaInfo& info);
  void PostError(const std::string& message);
  void Join();

  UiPoster poster_;
  PlayerListener* const listener_;
  VideoOutput* const video_;
  Clock* const clock_;
  const PlayerTuning tuning_;
  std::function<void(const DecodedFrame&)> observer_;
  // Cleared (on the UI thread) when the session goes, so posted closures do nothing.
  std::shared_ptr<bool> alive_;

  FrameQueue queue_;
  Presenter presenter_;  // uses queue_
  std::thread reader_;
  std::thread presenter_thread_;

  mutable Mutex state_mu_;
  PlayerState state_ GUARDED_BY(state_mu_) = PlayerState::kIdle;
  int progress_ GUARDED_BY(state_mu_) = 0;
  MediaInfo info_ GUARDED_BY(state_mu_);
};

}  // namespace miravo::media
