// Shared by the tests that play through a player session: a listener that records every
// state, a frame recorder for the reader thread, a wait that keeps Qt's loop turning, and
// the frame checksums that ffmpeg itself decodes from a file.
//
// Threading: test code; the recorder's Add runs on the session's reader thread.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/media/player_session.h"
#include "testing/media/media_files.h"

namespace miravo::media {

struct StateRecord {
  PlayerState state;
  int progress;
};

class RecordingListener final : public PlayerListener {
 public:
  void OnState(PlayerState state, int progress) override { states.push_back({state, progress}); }
  void OnMediaOpen(const MediaInfo& i) override {
    info = i;
    ++media_open;
  }
  void OnError(const std::string& message) override { errors.push_back(message); }

  bool Saw(PlayerState s) const {
    for (const auto& r : states) {
      if (r.state == s) return true;
    }
    return false;
  }
  PlayerState Last() const { return states.empty() ? PlayerState::kIdle : states.back().state; }
  std::string Names() const {
    std::string out;
    for (const auto& r : states) {
      out += PlayerStateName(r.state);
      if (r.state == PlayerState::kBuffering) out += "(" + std::to_string(r.progress) + ")";
      out += " ";
    }
    return out;
  }

  std::vector<StateRecord> states;
  std::vector<std::string> errors;
  MediaInfo info;
  int media_open = 0;
};

class FrameRecorder {
 public:
  void Add(const DecodedFrame& f) {
    MutexLock lock(&mu_);
    frames_.push_back(f);
  }
  std::vector<DecodedFrame> Video() const {
    MutexLock lock(&mu_);
    std::vector<DecodedFrame> out;
    for (const auto& f : frames_) {
      if (f.video) out.push_back(f);
    }
    return out;
  }
  size_t VideoCount() const { return Video().size(); }
  void Clear() {
    MutexLock lock(&mu_);
    frames_.clear();
  }

 private:
  mutable Mutex mu_;
  std::vector<DecodedFrame> frames_ GUARDED_BY(mu_);
};

// Turns Qt's loop until `done` holds or `bound` passed (a safety net, not a timing).
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// The MD5 of every decoded video frame of `file`, as `ffmpeg -f framemd5` prints them (the
// decoder's own pixel format, no frame dropped or repeated). Empty when ffmpeg fails.
inline std::vector<std::string> FfmpegVideoMd5s(const std::string& file) {
  std::string out;
  const int status = RunCommand("timeout 60 ffmpeg -nostdin -v error -i '" + file +
                                    "' -an -fps_mode passthrough -f framemd5 - 2>/dev/null",
                                &out);
  std::vector<std::string> md5s;
  if (status != 0) return md5s;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string hash = line.substr(comma + 1);
    hash.erase(0, hash.find_first_not_of(' '));
    md5s.push_back(hash);
  }
  return md5s;
}

inline std::vector<std::string> Md5s(const std::vector<DecodedFrame>& frames, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < frames.size() && i < n; ++i) out.push_back(frames[i].md5);
  return out;
}

}  // namespace miravo::media
