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
// Threading: construct, call and destroy on the UI thread. The listener and the video
// output are called on the UI thread through the poster, never after the session is gone.
// The frame observer (for tests and benchmarks) runs on the reader thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QImage>

#include "base/clock.h"
#include "base/mutex.h"
#include "platform/media/audio_sink.h"

class QObject;

namespace miravo::media {

// wire format (names reported to the player window): do not renumber
enum class PlayerState { kIdle, kOpening, kWaiting, kMediaOpen, kBuffering, kPlaying, kPaused, kSeeking, kStopped, kError };
const char* PlayerStateName(PlayerState state);

// Which player the session stands in for: decides how "http" is opened.
enum class PlayerKind { kWindowsMedia, kReal };

struct MediaInfo {
  int width = 0;          // picture, pixels; 0 without video
  int height = 0;
  double duration_s = 0;  // 0 for a live stream
  bool has_video = false;
  bool has_audio = false;
};

// What the session opens for a player URL: the URL libavformat gets and how.
struct OpenPlan {
  std::string url;            // with the scheme libavformat knows ("mmst", "mmsh", ...)
  bool rtsp_over_tcp = false;
  bool probe_asf_http = false;  // "http": look at the answer's content type first
  std::string error;          // not empty: the URL cannot be played
};
OpenPlan PlanOpen(std::string_view url, PlayerKind kind);

// True for the content types of an MMS-over-HTTP server's answer.
bool IsAsfHeaderContentType(std::string_view content_type);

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

// One decoded frame as a test or benchmark sees it: the raw decoded data's MD5 (planes
// packed with no padding, as `ffmpeg -f framemd5` hashes them) and its time.
struct DecodedFrame {
  bool video = true;
  int64_t pts_ms = 0;
  bool key = false;
  std::string md5;  // 32 lower-case hex digits
  size_t audio_frames = 0;
};

struct PlayerTuning {
  int open_timeout_ms = 15000;        // connecting and reading the header; then "error"
  int64_t probe_size = 256 * 1024;    // bytes read to find the streams
  int64_t analyze_duration_us = 1500000;  // stream time read to find the streams
  int buffer_target_ms = 1000;        // queued stream time before playing (100 %)
  int max_queue_ms = 3000;            // the reader waits while this much is queued
  bool realtime = true;               // false: present frames as soon as decoded
  bool hash_frames = false;           // fill DecodedFrame::md5 for the observer
};

class PlayerSession {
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

  PlayerState state() const { return state_.load(); }
  int buffering_progress() const { return progress_.load(); }
  // Time of the last frame shown, seconds.
  double position() const { return position_ms_.load() / 1000.0; }
  MediaInfo info() const;
  // 0..100; applied to the samples before the sink.
  void SetVolume(int volume);
  int volume() const { return volume_.load(); }
  void SetMute(bool mute) { mute_.store(mute); }
  bool mute() const { return mute_.load(); }

 private:
  struct Frame;
  struct Decoder;
  void ReaderMain(std::string url, OpenPlan plan);
  void PresenterMain();
  void Post(std::function<void()> fn);
  void SetState(PlayerState state, int progress = 0);
  void PostError(const std::string& message);
  void Join();
  // Reader-side helpers.
  static int InterruptCallback(void* opaque);
  bool Interrupted();

  UiPoster poster_;
  PlayerListener* const listener_;
  VideoOutput* const video_;
  std::unique_ptr<AudioSink> audio_;
  Clock* const clock_;
  const PlayerTuning tuning_;
  std::function<void(const DecodedFrame&)> observer_;
  // Cleared (on the UI thread) when the session goes, so posted closures do nothing.
  std::shared_ptr<bool> alive_;

  std::thread reader_;
  std::thread presenter_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> opening_{false};
  std::atomic<uint32_t> open_started_{0};
  std::atomic<double> seek_request_{-1};
  std::atomic<PlayerState> state_{PlayerState::kIdle};
  std::atomic<int> progress_{0};
  std::atomic<int64_t> position_ms_{0};
  std::atomic<int> volume_{50};
  std::atomic<bool> mute_{false};

  mutable Mutex mu_;
  CondVar cv_{&mu_};
  // Waits on cv_ with mu_ held; the analysis cannot see that cv_ is bound to mu_.
  void WaitLocked(std::chrono::milliseconds d) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS {
    (void)cv_.WaitFor(d);
  }
  std::deque<std::unique_ptr<Frame>> queue_ GUARDED_BY(mu_);
  bool eof_ GUARDED_BY(mu_) = false;
  bool paused_ GUARDED_BY(mu_) = false;
  bool buffering_ GUARDED_BY(mu_) = true;  // presenter waits for the buffer target
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // bumped by a seek: older frames are dropped
  int audio_rate_ GUARDED_BY(mu_) = 0;
  int audio_channels_ GUARDED_BY(mu_) = 0;
  MediaInfo info_ GUARDED_BY(mu_);
};

}  // namespace miravo::media
