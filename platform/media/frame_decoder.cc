/*
 * Feeds packets to libavcodec and hands the converted results to a sink. Open sets up the codecs
 * and the sound resampler; Decode and Drain then send input, and Receive empties the codec before
 * they return. Both codecs share one AVFrame, so each conversion copies its data out before the
 * frame is reused. A stream pointer is kept only if its codec opened, and packets are routed by
 * it. After Drain the codecs take no more packets until Reset flushes them.
 */
#include "platform/media/frame_decoder.h"

#include <algorithm>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace miravo::media {

namespace {

// Rounds to the nearest millisecond: 3003 ticks of 1/90000 s give 33.
int64_t ToMs(int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, AVRational{1, 1000}); }

// The caller owns the context. Null means that no decoder exists for the codec or that setting it
// up failed.
AVCodecContext* OpenCodec(const AVStream* st) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (codec == nullptr) return nullptr;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (ctx == nullptr) return nullptr;
  if (avcodec_parameters_to_context(ctx, st->codecpar) < 0 || avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return nullptr;
  }
  // The codec parameters carry no time base, so the decoder is told here which unit the packets'
  // timestamps use.
  ctx->pkt_timebase = st->time_base;
  return ctx;
}

std::string Md5Hex(const uint8_t* data, size_t size) {
  uint8_t sum[16];
  av_md5_sum(sum, data, static_cast<int>(size));
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : sum) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The resampler from the decoder's sound to `channels` interleaved s16 at its own rate;
// null when it cannot be set up (the sound is then left out).
SwrContext* OpenResampler(AVCodecContext* audio, int channels) {
  SwrContext* swr = nullptr;
  AVChannelLayout out_layout;
  av_channel_layout_default(&out_layout, channels);
  // Input and output rates are equal, so only the sample format and the channel layout change.
  if (swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_S16, audio->sample_rate, &audio->ch_layout,
                          audio->sample_fmt, audio->sample_rate, 0, nullptr) < 0 ||
      swr_init(swr) < 0) {
    // swr_free also nulls the pointer, so a failed setup returns null below.
    swr_free(&swr);
  }
  av_channel_layout_uninit(&out_layout);
  return swr;
}

}  // namespace

FrameDecoder::FrameDecoder(bool hash_frames) : hash_frames_(hash_frames) {}

// Also cleans up after a partial Open: these calls accept null.
FrameDecoder::~FrameDecoder() {
  av_frame_free(&frame_);
  swr_free(&swr_);
  sws_freeContext(sws_);
  avcodec_free_context(&video_);
  avcodec_free_context(&audio_);
}

FrameDecoder::OpenResult FrameDecoder::Open(AVStream* video, AVStream* audio) {
  if (video != nullptr) video_ = OpenCodec(video);
  if (audio != nullptr) audio_ = OpenCodec(audio);
  video_stream_ = video_ != nullptr ? video : nullptr;
  audio_stream_ = audio_ != nullptr ? audio : nullptr;
  if (video_ == nullptr && audio_ == nullptr) return OpenResult::kNothingDecodable;
  if (audio_ != nullptr) {
    // Six channels are mixed down to 2, mono stays 1, and an unknown count of 0 becomes 1, which
    // keeps the division in ConvertSound valid.
    out_channels_ = std::min(2, std::max(1, audio_->ch_layout.nb_channels));
    swr_ = OpenResampler(audio_, out_channels_);
  }
  frame_ = av_frame_alloc();
  return frame_ != nullptr ? OpenResult::kOk : OpenResult::kOutOfMemory;
}

int FrameDecoder::video_index() const { return video_stream_ != nullptr ? video_stream_->index : -1; }
int FrameDecoder::audio_index() const { return audio_stream_ != nullptr ? audio_stream_->index : -1; }

MediaInfo FrameDecoder::info() const {
  MediaInfo info;
  info.has_video = video_ != nullptr;
  info.has_audio = audio_ != nullptr;
  if (video_ != nullptr) {
    info.width = video_->width;
    info.height = video_->height;
  }
  return info;
}

// A packet may yield no frame or several. A packet the codec refuses is skipped, and decoding goes
// on with the next one.
void FrameDecoder::Decode(const AVPacket* packet, const Sink& sink) {
  if (video_stream_ != nullptr && packet->stream_index == video_stream_->index) {
    if (avcodec_send_packet(video_, packet) >= 0) Receive(video_, true, sink);
  } else if (audio_stream_ != nullptr && packet->stream_index == audio_stream_->index) {
    if (avcodec_send_packet(audio_, packet) >= 0) Receive(audio_, false, sink);
  }
}

void FrameDecoder::Drain(const Sink& sink) {
  if (video_ != nullptr) {
    // A null packet puts the codec in draining mode, in which it gives out the frames it held back
    // for reordering or delay.
    avcodec_send_packet(video_, nullptr);
    Receive(video_, true, sink);
  }
  if (audio_ != nullptr) {
    avcodec_send_packet(audio_, nullptr);
    Receive(audio_, false, sink);
  }
}

void FrameDecoder::Reset() {
  if (video_ != nullptr) avcodec_flush_buffers(video_);
  if (audio_ != nullptr) avcodec_flush_buffers(audio_);
}

void FrameDecoder::Receive(AVCodecContext* ctx, bool video, const Sink& sink) {
  const AVStream* st = video ? video_stream_ : audio_stream_;
  // Needing more input, the end of draining and a decoding error all end the loop alike.
  while (avcodec_receive_frame(ctx, frame_) >= 0) {
    auto f = std::make_unique<Frame>();
    f->video = video;
    // The best-effort time can fill in for a missing pts; with neither, the frame gets time 0.
    const int64_t ts = frame_->best_effort_timestamp != AV_NOPTS_VALUE ? frame_->best_effort_timestamp : frame_->pts;
    f->pts_ms = ts != AV_NOPTS_VALUE ? ToMs(ts, st->time_base) : 0;
    DecodedFrame seen;
    seen.video = video;
    seen.pts_ms = f->pts_ms;
    seen.key = frame_->key_frame != 0;
    if (video) {
      ConvertPicture(f.get(), &seen);
    } else if (swr_ != nullptr) {
      ConvertSound(f.get(), &seen);
    }
    // The converted copy stands on its own, so the codec's buffers are released before the sink
    // runs.
    av_frame_unref(frame_);
    sink(std::move(f), seen);
  }
}

void FrameDecoder::ConvertPicture(Frame* out, DecodedFrame* seen) {
  const AVPixelFormat fmt = static_cast<AVPixelFormat>(frame_->format);
  if (hash_frames_) {
    // Alignment 1 drops the row padding, so the hash covers pixels only: a 4x2 YUV 4:2:0 picture
    // packs into 8 + 2 + 2 = 12 bytes.
    const int size = av_image_get_buffer_size(fmt, frame_->width, frame_->height, 1);
    if (size > 0) {
      hash_buffer_.resize(static_cast<size_t>(size));
      av_image_copy_to_buffer(hash_buffer_.data(), size, frame_->data, frame_->linesize, fmt, frame_->width,
                              frame_->height, 1);
      seen->md5 = Md5Hex(hash_buffer_.data(), hash_buffer_.size());
    }
  }
  // Reuses the scaler while size and format stay the same and replaces it when they change
  // mid-stream. On failure the image stays null.
  sws_ = sws_getCachedContext(sws_, frame_->width, frame_->height, fmt, frame_->width, frame_->height,
                              AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (sws_ == nullptr) return;
  out->image = QImage(frame_->width, frame_->height, QImage::Format_RGB32);
  uint8_t* dst[4] = {out->image.bits(), nullptr, nullptr, nullptr};
  // QImage chooses its own row length, so the stride comes from it and not from the width.
  int dst_stride[4] = {static_cast<int>(out->image.bytesPerLine()), 0, 0, 0};
  sws_scale(sws_, frame_->data, frame_->linesize, 0, frame_->height, dst, dst_stride);
}

void FrameDecoder::ConvertSound(Frame* out, DecodedFrame* seen) {
  // An upper bound per channel, counting samples the resampler still holds.
  const int max_out = swr_get_out_samples(swr_, frame_->nb_samples);
  if (max_out > 0) {
    out->samples.resize(static_cast<size_t>(max_out) * out_channels_);
    uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(out->samples.data())};
    const int got = swr_convert(swr_, planes, max_out, const_cast<const uint8_t**>(frame_->extended_data),
                                frame_->nb_samples);
    // Cuts the buffer to what was really written: 1024 stereo samples leave 2048 values, an error
    // leaves none.
    out->samples.resize(got > 0 ? static_cast<size_t>(got) * out_channels_ : 0);
  }
  out->rate = audio_->sample_rate;
  out->channels = out_channels_;
  seen->audio_frames = out->samples.size() / static_cast<size_t>(out_channels_);
}

}  // namespace miravo::media
