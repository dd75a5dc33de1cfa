// Notification sounds: a short sound file played without waiting for it, never over a
// sound that still plays (the platform's sndPlaySound with "asynchronous, no default
// sound, do not interrupt").
//
// `SoundOutput` is what the client uses. The real one decodes the file and plays it on the
// machine's sound output through the player's audio sink
// (platform/media/sound_clip_player.h); `SoundRecorder` keeps what was asked for and lets a
// test say when the sound it plays has ended.
//
// Threading: one calling thread (the user-interface thread).
#pragma once

#include <string>
#include <vector>

namespace miravo {

class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  // Starts the sound file at `path` and returns at once. False when nothing starts: a sound
  // still plays, or there is no sound output. A file that cannot be played is found out
  // while playing and plays nothing.
  virtual bool PlayFile(const std::string& path) = 0;
};

class SoundRecorder final : public SoundOutput {
 public:
  bool PlayFile(const std::string& path) override {
    if (playing_) return false;
    playing_ = true;
    played_.push_back(path);
    return true;
  }

  // Test driver: the sound that plays has ended.
  void End() { playing_ = false; }
  bool playing() const { return playing_; }
  // Every file that started, in order.
  const std::vector<std::string>& played() const { return played_; }

 private:
  bool playing_ = false;
  std::vector<std::string> played_;
};

}  // namespace miravo
