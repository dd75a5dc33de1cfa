// The machine's notification sounds (platform/win/sound.h): a short sound file decoded
// with libavformat/libavcodec (a local file only: libav may open nothing but "file") and
// played through the player's audio sink, one clip at a time.
//
//   PlayFile (caller's thread) ── a clip still plays? refused
//                              ── no sink (the factory has none)? refused; said once
//                              └─ thread: decode (at most kMaxClipMs) ─ sink ─ play out ─ done
//                                         (a sink with no sound output: said once)
//   destructor ── stop: the clip is cut where it is (writing or playing out) ─ join
//
// A clip that cannot be decoded or played is said once per file through the log, and no
// sound output at all once for the player; neither reaches the user as a message box or
// on every call. The sink is opened only for a clip, so the sound layer is first touched
// by the first notification.
//
// Threading: PlayFile from any thread (one call at a time is served; the others are
// refused). The log is called on the caller's thread (no output) or on the clip's thread
// (a file that does not play). The destructor cuts a clip that plays, without waiting for
// its rest to play out, and joins its thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "platform/media/audio_sink.h"
#include "platform/win/sound.h"

namespace miravo::media {

// The longest clip played (ms): a notification, not a song.
inline constexpr int kMaxClipMs = 10000;

// A decoded clip: signed 16-bit interleaved samples.
struct SoundClip {
  int sample_rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;
  int duration_ms() const;
};
// Decodes the sound of the local file `path` (its first kMaxClipMs). False, with the
// reason in *error, when it holds no sound that can be decoded.
[[nodiscard]] bool DecodeSoundClip(const std::string& path, SoundClip* out, std::string* error);

class SoundClipPlayer final : public SoundOutput {
 public:
  // A new sink for each clip; null when the machine has no sound output.
  using SinkFactory = std::function<std::unique_ptr<AudioSink>()>;
  using Log = std::function<void(std::string_view line)>;

  // `sinks` and `log` are called as the file comment says; `log` may be empty.
  SoundClipPlayer(SinkFactory sinks, Log log);
  ~SoundClipPlayer() override;
  SoundClipPlayer(const SoundClipPlayer&) = delete;
  SoundClipPlayer& operator=(const SoundClipPlayer&) = delete;

  bool PlayFile(const std::string& path) override;

  // Whether a clip plays now (its thread has not ended).
  bool playing() const { return playing_.load(); }
  // Waits until no clip plays (for tests and shutdown).
  void WaitIdle();

 private:
  void Play(const std::string& path, std::unique_ptr<AudioSink> sink);
  // Says `line` once for `key`.
  void LogOnce(const std::string& key, const std::string& line);

  const SinkFactory sinks_;
  const Log log_;
  std::atomic<bool> playing_{false};
  std::atomic<bool> stop_{false};
  Mutex mu_;
  std::thread thread_ GUARDED_BY(mu_);
  Mutex log_mu_ ACQUIRED_AFTER(mu_);
  std::set<std::string> said_ GUARDED_BY(log_mu_);
};

}  // namespace miravo::media
