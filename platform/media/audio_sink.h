// Where a player session's sound goes: signed 16-bit interleaved samples at the stream's
// own rate, written as they come due. `QtAudioSink` plays them through Qt Multimedia's
// QAudioSink (PulseAudio on this machine); `NullAudioSink` only counts and keeps them, for
// tests and for a machine without a sound server.
//
// Qt's sinks run timers and take the sound server's notifications, so they live on a
// thread with an event loop: one audio thread (a QThread) holds every QAudioSink while any
// is open, and the callers' threads hand it their calls. Qt Multimedia itself (the sound
// server connection, the device list) is first touched by the first Open, not before:
// making a sink costs nothing, and a program that plays no sound never opens the layer.
//
// Threading: a sink is used by one thread at a time (the session's presenter thread, from
// Open to Close), never by the audio thread; a QApplication (or QCoreApplication) exists
// while one is open. `NullAudioSink`'s readers may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"

namespace miravo::media {

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Prepares for `channels` (1 or 2) interleaved 16-bit samples at `sample_rate` Hz.
  // False when no device takes that format; the session then plays without sound.
  [[nodiscard]] virtual bool Open(int sample_rate, int channels) = 0;
  // Queues `frames` frames (frames * channels samples). Blocks at most while the device's
  // buffer is full; gives up (dropping the rest) when `*abort` turns true.
  virtual void Write(const int16_t* samples, size_t frames, const std::atomic<bool>* abort) = 0;
  virtual void SetPaused(bool paused) = 0;
  // Plays out what is queued (up to `max_ms`, ending early once `*abort` turns true) and
  // releases the device; what has not played by then is dropped. `abort` may be null.
  virtual void Close(int max_ms, const std::atomic<bool>* abort) = 0;
  // After an Open that failed: whether the machine has no sound output at all (no sound
  // server), rather than none for that format.
  virtual bool no_output() const { return false; }
};

// Keeps every sample written; opens for any format.
class NullAudioSink final : public AudioSink {
 public:
  bool Open(int sample_rate, int channels) override;
  void Write(const int16_t* samples, size_t frames, const std::atomic<bool>* abort) override;
  void SetPaused(bool) override {}
  void Close(int, const std::atomic<bool>*) override;

  int sample_rate() const;
  int channels() const;
  std::vector<int16_t> samples() const;
  bool closed() const;

 private:
  mutable Mutex mu_;
  int sample_rate_ GUARDED_BY(mu_) = 0;
  int channels_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<int16_t> samples_ GUARDED_BY(mu_);
};

// The machine's default output through QAudioSink, looked up at Open (which fails, with
// no_output(), when Qt Multimedia finds no output device). Never null.
class QtAudioSink;
std::unique_ptr<AudioSink> CreateQtAudioSink();

}  // namespace miravo::media
