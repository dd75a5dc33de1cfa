// The frames a player session passes between its threads: a `Frame` is a decoded frame
// converted for output (a picture as QImage, sound as signed 16-bit interleaved samples),
// a `DecodedFrame` is what a test or benchmark sees of a decoded frame.
//
// Threading: plain values; a Frame belongs to one thread at a time (the reader makes it,
// the frame queue holds it, the presenter shows it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <QImage>

namespace miravo::media {

struct Frame {
  uint64_t generation = 0;  // the queue's generation when queued (a seek starts a new one)
  int64_t pts_ms = 0;       // presentation time, stream ms
  bool video = true;
  QImage image;                  // video: RGB32, null when the picture could not be converted
  std::vector<int16_t> samples;  // sound: interleaved
  int rate = 0;                  // sound: Hz
  int channels = 0;              // sound: 1 or 2
};

// One decoded frame as a test or benchmark sees it: the raw decoded data's MD5 (planes
// packed with no padding, as `ffmpeg -f framemd5` hashes them) and its time.
struct DecodedFrame {
  bool video = true;
  int64_t pts_ms = 0;
  bool key = false;
  std::string md5;  // 32 lower-case hex digits
  size_t audio_frames = 0;
};

}  // namespace miravo::media
