#include "platform/media/sound_clip_player.h"

#include <exception>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/media/demuxer.h"
#include "platform/media/frame_decoder.h"

namespace miravo::media {

namespace {

// How long the sink may take beyond the clip's own length to play it out (ms): the sound
// server's latency.
constexpr int kPlayOutMarginMs = 2500;

// Said once when the machine has no sound output, whenever that shows.
constexpr char kNoOutputLine[] = "no sound output (is a sound server running?): notification sounds are off";

struct InputCloser {
  void operator()(AVFormatContext* ic) const { avformat_close_input(&ic); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

}  // namespace

int SoundClip::duration_ms() const {
  if (sample_rate <= 0 || channels <= 0) return 0;
  return static_cast<int>(static_cast<int64_t>(samples.size()) / channels * 1000 / sample_rate);
}

bool DecodeSoundClip(const std::string& path, SoundClip* out, std::string* error) {
  AVFormatContext* raw = nullptr;
  AVDictionary* options = nullptr;
  // A local file and nothing else, whatever the name looks like.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const int r = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, &options);
  av_dict_free(&options);
  if (r < 0) {
    *error = "cannot open: " + AvError(r);
    return false;
  }
  std::unique_ptr<AVFormatContext, InputCloser> ic(raw);
  if (avformat_find_stream_info(ic.get(), nullptr) < 0) {
    *error = "not a sound file";
    return false;
  }
  const int index = av_find_best_stream(ic.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  FrameDecoder decoder(false);
  if (index < 0 || decoder.Open(nullptr, ic->streams[index]) != FrameDecoder::OpenResult::kOk) {
    *error = "no sound that can be decoded";
    return false;
  }
  SoundClip clip;
  size_t limit = 0;  // samples, once the rate is known
  const FrameDecoder::Sink keep = [&](std::unique_ptr<Frame> frame, const DecodedFrame&) {
    if (frame->video || frame->samples.empty()) return;
    if (clip.sample_rate == 0) {
      clip.sample_rate = frame->rate;
      clip.channels = frame->channels;
      limit = static_cast<size_t>(frame->rate) * static_cast<size_t>(frame->channels) * kMaxClipMs / 1000;
    }
    const size_t room = limit - std::min(limit, clip.samples.size());
    clip.samples.insert(clip.samples.end(), frame->samples.begin(),
                        frame->samples.begin() + static_cast<ptrdiff_t>(std::min(room, frame->samples.size())));
  };
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (packet == nullptr) {
    *error = "out of memory";
    return false;
  }
  while ((limit == 0 || clip.samples.size() < limit) && av_read_frame(ic.get(), packet.get()) >= 0) {
    decoder.Decode(packet.get(), keep);
    av_packet_unref(packet.get());
  }
  decoder.Drain(keep);
  if (clip.samples.empty() || clip.sample_rate <= 0) {
    *error = "no sound in the file";
    return false;
  }
  *out = std::move(clip);
  return true;
}

SoundClipPlayer::SoundClipPlayer(SinkFactory sinks, Log log) : sinks_(std::move(sinks)), log_(std::move(log)) {}

SoundClipPlayer::~SoundClipPlayer() {
  stop_ = true;
  WaitIdle();
}

bool SoundClipPlayer::PlayFile(const std::string& path) {
  MutexLock lock(&mu_);
  if (playing_.load()) return false;  // never over a clip that plays
  if (thread_.joinable()) thread_.join();  // the last clip's thread, which has ended
  std::unique_ptr<AudioSink> sink = sinks_ ? sinks_() : nullptr;
  if (sink == nullptr) {
    LogOnce("", kNoOutputLine);
    return false;
  }
  playing_ = true;
  thread_ = std::thread([this, path, s = std::move(sink)]() mutable {
    try {
      Play(path, std::move(s));
    } catch (...) {
      s.reset();
    }
    playing_ = false;
  });
  return true;
}

void SoundClipPlayer::WaitIdle() {
  MutexLock lock(&mu_);
  if (thread_.joinable()) thread_.join();
}

void SoundClipPlayer::Play(const std::string& path, std::unique_ptr<AudioSink> sink) {
  SoundClip clip;
  std::string error;
  if (!DecodeSoundClip(path, &clip, &error)) {
    LogOnce(path, "sound " + path + ": " + error);
    return;
  }
  if (!sink->Open(clip.sample_rate, clip.channels)) {
    if (sink->no_output()) {
      LogOnce("", kNoOutputLine);
    } else {
      LogOnce(path, "sound " + path + ": the sound output does not take " + std::to_string(clip.channels) +
                        " channels at " + std::to_string(clip.sample_rate) + " Hz");
    }
    return;
  }
  // The stop request (the program ending) cuts the clip wherever it is: in the writing,
  // or in the play-out of what the sound server still holds.
  sink->Write(clip.samples.data(), clip.samples.size() / static_cast<size_t>(clip.channels), &stop_);
  sink->Close(clip.duration_ms() + kPlayOutMarginMs, &stop_);
}

void SoundClipPlayer::LogOnce(const std::string& key, const std::string& line) {
  {
    MutexLock lock(&log_mu_);
    if (!said_.insert(key).second) return;
  }
  if (log_) log_(line);
}

}  // namespace miravo::media
