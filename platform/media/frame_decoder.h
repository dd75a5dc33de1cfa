// Decoding a stream's packets into frames ready for output: a `FrameDecoder` holds the
// libavcodec decoders of one picture and one sound stream and converts what they give,
// pictures to RGB32 QImages (libswscale) and sound to signed 16-bit interleaved samples,
// mono or stereo, at the stream's rate (libswresample).
//
//   packet ─▶ decoder ─▶ decoded frame ─┬─ picture: (MD5 of the raw planes) ─ RGB32 QImage ─▶ sink
//                                       └─ sound: s16 interleaved ───────────────────────▶ sink
//
// Threading: made, used and destroyed on one thread (the player's reader); the sink runs
// on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/media/media_frame.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwrContext;
struct SwsContext;

namespace miravo::media {

struct MediaInfo {
  int width = 0;          // picture, pixels; 0 without video
  int height = 0;
  double duration_s = 0;  // 0 for a live stream
  bool has_video = false;
  bool has_audio = false;
};

class FrameDecoder {
 public:
  // Takes each converted frame, with what an observer sees of it.
  using Sink = std::function<void(std::unique_ptr<Frame>, const DecodedFrame&)>;

  // `hash_frames`: fill DecodedFrame::md5 of the pictures (costs a copy of each).
  explicit FrameDecoder(bool hash_frames);
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  enum class OpenResult { kOk, kNothingDecodable, kOutOfMemory };
  // Opens a decoder for each stream given (either may be null; borrowed, they outlive the
  // decoder). A stream whose decoder cannot be opened is left out.
  [[nodiscard]] OpenResult Open(AVStream* video, AVStream* audio);
  // The streams decoded (-1: none of the kind).
  int video_index() const;
  int audio_index() const;
  // Picture size and which kinds play; the duration is the demuxer's to add.
  MediaInfo info() const;

  // Decodes a packet of one of the two streams (others are ignored).
  void Decode(const AVPacket* packet, const Sink& sink);
  // The end of the stream: the frames the decoders still hold.
  void Drain(const Sink& sink);
  // Forgets what the decoders hold (after a seek or the end).
  void Reset();

 private:
  // Hands every frame the decoder has ready to the sink.
  void Receive(AVCodecContext* ctx, bool video, const Sink& sink);
  void ConvertPicture(Frame* out, DecodedFrame* seen);
  void ConvertSound(Frame* out, DecodedFrame* seen);

  const bool hash_frames_;
  AVStream* video_stream_ = nullptr;
  AVStream* audio_stream_ = nullptr;
  AVCodecContext* video_ = nullptr;
  AVCodecContext* audio_ = nullptr;
  SwsContext* sws_ = nullptr;
  SwrContext* swr_ = nullptr;
  int out_channels_ = 0;
  AVFrame* frame_ = nullptr;
  std::vector<uint8_t> hash_buffer_;
};

}  // namespace miravo::media
