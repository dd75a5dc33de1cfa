// Showing a player session's frames at their times: the presenter takes each frame from
// the frame queue when it is due, plays sound through the `AudioSink` (at the volume,
// or silent when muted) and hands pictures to its events; it keeps the position (the
// time of the last frame shown) and tells its events when playing starts, when the queue
// ran dry and when the end was played.
//
//   queue ── NextTurn ─┬─ frame ──▶ sound: sink (opened at the first sound, paused with
//                      │            the queue) / picture: events.OnPicture; OnFramePresented
//                      ├─ ran dry ─▶ events.OnRanDry
//                      ├─ end ─────▶ sink played out and closed; events.OnEnded
//                      └─ stop ────▶ sink closed at once; Run returns
//
// Threading: Run runs on the presenter thread, which alone uses the sink and calls the
// events. The volume, mute and position may be set and read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <QImage>

#include "base/clock.h"
#include "platform/media/audio_sink.h"
#include "platform/media/frame_queue.h"

namespace miravo::media {

class Presenter {
 public:
  // Called on the presenter thread.
  class Events {
   public:
    virtual void OnPicture(QImage picture) = 0;
    // A frame was shown or played (the session is playing unless paused).
    virtual void OnFramePresented() = 0;
    virtual void OnRanDry() = 0;
    virtual void OnEnded() = 0;

   protected:
    ~Events() = default;
  };

  struct Options {
    bool realtime = true;        // false: present frames as soon as decoded
    bool pictures_shown = true;  // false: the sound alone moves the position on
  };

  // `queue`, `events` and `clock` are borrowed and outlive the presenter; `audio` may be
  // null (no sound).
  Presenter(FrameQueue* queue, Events* events, std::unique_ptr<AudioSink> audio, Clock* clock, Options options);
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  // Presents until the queue closes. Thread: presenter.
  void Run();

  // Thread: any.
  void SetVolume(int volume);  // 0..100, applied to the samples before the sink
  int volume() const { return volume_.load(); }
  void SetMute(bool mute) { mute_.store(mute); }
  bool mute() const { return mute_.load(); }
  int64_t position_ms() const { return position_ms_.load(); }
  // Thread: any, while Run is not running.
  void ResetPosition() { position_ms_.store(0); }

 private:
  void Present(Frame* frame);
  void PlaySound(Frame* frame);
  void CloseSink(int max_ms);

  FrameQueue* const queue_;
  Events* const events_;
  const std::unique_ptr<AudioSink> audio_;
  Clock* const clock_;
  const Options options_;
  bool sink_open_ = false;  // presenter thread only
  std::atomic<int> volume_{50};
  std::atomic<bool> mute_{false};
  std::atomic<int64_t> position_ms_{0};  // the last frame shown, stream ms
};

}  // namespace miravo::media
