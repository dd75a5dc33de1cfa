#include "platform/media/player_session.h"

#include "platform/media/real_session.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace miravo::media {

const char* PlayerStateName(PlayerState state) {
  switch (state) {
    case PlayerState::kIdle: return "idle";
    case PlayerState::kOpening: return "opening";
    case PlayerState::kWaiting: return "waiting";
    case PlayerState::kMediaOpen: return "media_open";
    case PlayerState::kBuffering: return "buffering";
    case PlayerState::kPlaying: return "playing";
    case PlayerState::kPaused: return "paused";
    case PlayerState::kSeeking: return "seeking";
    case PlayerState::kStopped: return "stopped";
    case PlayerState::kError: return "error";
  }
  return "unknown";
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string AvError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof(buf));
  return buf;
}

}  // namespace

OpenPlan PlanOpen(std::string_view url, PlayerKind kind) {
  OpenPlan plan;
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) {
    plan.error = "not a stream URL: " + std::string(url);
    return plan;
  }
  const std::string scheme = Lower(url.substr(0, colon));
  const std::string_view rest = url.substr(colon);  // "://host/..."
  if (rest.size() <= 3) {
    plan.error = "no host in " + std::string(url);
    return plan;
  }
  if (scheme == "rtsp") {
    plan.url = "rtsp" + std::string(rest);
    plan.rtsp_over_tcp = true;
  } else if (scheme == "mms" || scheme == "mmst") {
    plan.url = "mmst" + std::string(rest);
  } else if (scheme == "mmsh") {
    plan.url = "mmsh" + std::string(rest);
  } else if (scheme == "http") {
    plan.url = "http" + std::string(rest);
    plan.probe_asf_http = kind == PlayerKind::kWindowsMedia;
  } else {
    plan.error = "unsupported scheme \"" + scheme + "\"";
  }
  return plan;
}

bool IsAsfHeaderContentType(std::string_view content_type) {
  std::string t = Lower(content_type);
  const size_t semi = t.find(';');
  if (semi != std::string::npos) t.resize(semi);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t == "application/vnd.ms.wms-hdr.asfv1" || t == "application/x-mms-framed";
}

UiPoster QtPoster(QObject* context) {
  QPointer<QObject> guard(context);
  return [guard](std::function<void()> fn) {
    QObject* target = guard.data();
    if (target == nullptr) return;
    QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
  };
}

struct PlayerSession::Frame {
  uint64_t generation = 0;
  int64_t pts_ms = 0;
  bool video = true;
  QImage image;
  std::vector<int16_t> samples;  // interleaved
  int rate = 0;
  int channels = 0;
};

// The reader thread's libav objects; freed when the reader ends.
struct PlayerSession::Decoder {
  AVFormatContext* ic = nullptr;
  AVIOContext* own_pb = nullptr;  // opened by us (probed HTTP, MMS): closed by us
  std::unique_ptr<RealSession> real;  // a RealMedia server's RTSP session, read through real_pb
  AVIOContext* real_pb = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  int video_index = -1;
  int audio_index = -1;
  SwsContext* sws = nullptr;
  SwrContext* swr = nullptr;
  int out_channels = 0;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::vector<uint8_t> hash_buffer;

  ~Decoder() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    swr_free(&swr);
    sws_freeContext(sws);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    avformat_close_input(&ic);
    if (own_pb != nullptr) avio_closep(&own_pb);
    if (real_pb != nullptr) av_freep(&real_pb->buffer);
    avio_context_free(&real_pb);
  }
};

PlayerSession::PlayerSession(UiPoster poster, PlayerListener* listener, VideoOutput* video,
                             std::unique_ptr<AudioSink> audio, Clock* clock, PlayerTuning tuning)
    : poster_(std::move(poster)),
      listener_(listener),
      video_(video),
      audio_(std::move(audio)),
      clock_(clock),
      tuning_(tuning),
      alive_(std::make_shared<bool>(true)) {}

PlayerSession::~PlayerSession() {
  Join();
  *alive_ = false;
}

void PlayerSession::SetFrameObserver(std::function<void(const DecodedFrame&)> observer) {
  observer_ = std::move(observer);
}

void PlayerSession::Post(std::function<void()> fn) {
  if (!poster_) return;
  std::shared_ptr<bool> alive = alive_;
  poster_([alive, fn = std::move(fn)] {
    if (*alive) fn();
  });
}

void PlayerSession::SetState(PlayerState state, int progress) {
  const PlayerState old = state_.exchange(state);
  const int old_progress = progress_.exchange(progress);
  if (old == state && old_progress == progress) return;
  if (listener_ == nullptr) return;
  Post([this, state, progress] { listener_->OnState(state, progress); });
}

void PlayerSession::PostError(const std::string& message) {
  state_.store(PlayerState::kError);
  if (listener_ == nullptr) return;
  Post([this, message] {
    listener_->OnError(message);
    listener_->OnState(PlayerState::kError, 0);
  });
}

MediaInfo PlayerSession::info() const {
  MutexLock lock(&mu_);
  return info_;
}

void PlayerSession::SetVolume(int volume) { volume_.store(std::clamp(volume, 0, 100)); }

void PlayerSession::Join() {
  stop_.store(true);
  {
    MutexLock lock(&mu_);
    cv_.SignalAll();
  }
  if (reader_.joinable()) reader_.join();
  if (presenter_.joinable()) presenter_.join();
  MutexLock lock(&mu_);
  queue_.clear();
}

void PlayerSession::Open(const std::string& url, PlayerKind kind) {
  Join();
  stop_.store(false);
  seek_request_.store(-1);
  position_ms_.store(0);
  {
    MutexLock lock(&mu_);
    eof_ = false;
    paused_ = false;
    buffering_ = true;
    info_ = MediaInfo{};
    ++generation_;
  }
  OpenPlan plan = PlanOpen(url, kind);
  SetState(PlayerState::kOpening);
  if (!plan.error.empty()) {
    PostError(plan.error);
    return;
  }
  reader_ = std::thread([this, url, plan] { ReaderMain(url, plan); });
  presenter_ = std::thread([this] { PresenterMain(); });
}

void PlayerSession::Stop() {
  Join();
  SetState(PlayerState::kStopped);
}

void PlayerSession::Pause(bool pause) {
  const PlayerState s = state_.load();
  if (s == PlayerState::kIdle || s == PlayerState::kStopped || s == PlayerState::kError) return;
  {
    MutexLock lock(&mu_);
    if (paused_ == pause) return;
    paused_ = pause;
    cv_.SignalAll();
  }
  if (pause) SetState(PlayerState::kPaused);
}

void PlayerSession::Seek(double seconds) {
  if (seconds < 0 || !reader_.joinable()) return;
  seek_request_.store(seconds);
  MutexLock lock(&mu_);
  cv_.SignalAll();
}

int PlayerSession::InterruptCallback(void* opaque) {
  return static_cast<PlayerSession*>(opaque)->Interrupted() ? 1 : 0;
}

bool PlayerSession::Interrupted() {
  if (stop_.load()) return true;
  if (opening_.load()) {
    return static_cast<uint32_t>(clock_->TickCount() - open_started_.load()) >
           static_cast<uint32_t>(tuning_.open_timeout_ms);
  }
  // A seek asked for while a read waits for a silent server.
  return seek_request_.load() >= 0;
}

namespace {

int64_t ToMs(int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, AVRational{1, 1000}); }

AVCodecContext* OpenDecoder(AVStream* st) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (codec == nullptr) return nullptr;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (ctx == nullptr) return nullptr;
  if (avcodec_parameters_to_context(ctx, st->codecpar) < 0 || avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return nullptr;
  }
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

int ReadRealSession(void* opaque, uint8_t* buffer, int size) {
  return static_cast<RealSession*>(opaque)->Read(buffer, size);
}

}  // namespace

void PlayerSession::ReaderMain(std::string url, OpenPlan plan) {
  Decoder d;
  open_started_.store(clock_->TickCount());
  opening_.store(true);
  d.ic = avformat_alloc_context();
  if (d.ic == nullptr) {
    PostError("out of memory");
    return;
  }
  d.ic->interrupt_callback.callback = &PlayerSession::InterruptCallback;
  d.ic->interrupt_callback.opaque = this;
  d.ic->probesize = tuning_.probe_size;
  d.ic->max_analyze_duration = tuning_.analyze_duration_us;
  AVDictionary* options = nullptr;
  if (plan.rtsp_over_tcp) av_dict_set(&options, "rtsp_transport", "tcp", 0);

  auto fail = [&](const std::string& what, int code) {
    av_dict_free(&options);
    opening_.store(false);
    if (stop_.load()) return;
    PostError(what + (code != 0 ? ": " + AvError(code) : std::string()));
  };

  // Stream protocols are connected first so that "waiting" means the server answered.
  if (plan.url.rfind("rtsp", 0) != 0) {
    int r = avio_open2(&d.own_pb, plan.url.c_str(), AVIO_FLAG_READ, &d.ic->interrupt_callback, nullptr);
    if (r < 0) return fail("cannot open " + url, r);
    if (plan.probe_asf_http) {
      uint8_t* mime = nullptr;
      std::string content_type;
      if (av_opt_get(d.own_pb, "mime_type", AV_OPT_SEARCH_CHILDREN, &mime) >= 0 && mime != nullptr) {
        content_type = reinterpret_cast<char*>(mime);
      }
      av_free(mime);
      if (IsAsfHeaderContentType(content_type)) {
        // The server speaks MMS over HTTP: ask again the way its players do.
        avio_closep(&d.own_pb);
        plan.url = "mmsh" + plan.url.substr(4);
        r = avio_open2(&d.own_pb, plan.url.c_str(), AVIO_FLAG_READ, &d.ic->interrupt_callback, nullptr);
        if (r < 0) return fail("cannot open " + url, r);
      }
    }
    d.ic->pb = d.own_pb;
    SetState(PlayerState::kWaiting);
  }
  // A RealMedia server's RTSP: our own session rebuilds the RealMedia stream (libavformat's
  // RTSP reader sets up no decoder for RDT streams); other RTSP servers go to libavformat.
  const AVInputFormat* format = nullptr;
  if (plan.rtsp_over_tcp) {
    std::string error;
    bool not_real = false;
    d.real = RealSession::Connect(plan.url, &d.ic->interrupt_callback, &error, &not_real);
    if (d.real == nullptr && !not_real) return fail("cannot open " + url + ": " + error, 0);
    if (d.real != nullptr) {
      SetState(PlayerState::kWaiting);
      if (!d.real->Play(&error)) return fail("cannot play " + url + ": " + error, 0);
      constexpr int kReadBuffer = 32 * 1024;
      auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBuffer));
      d.real_pb = buffer == nullptr ? nullptr
                                    : avio_alloc_context(buffer, kReadBuffer, 0, d.real.get(), &ReadRealSession,
                                                         nullptr, nullptr);
      if (d.real_pb == nullptr) {
        av_free(buffer);
        return fail("out of memory", 0);
      }
      d.ic->pb = d.real_pb;
      format = av_find_input_format("rm");
    }
  }
  int r = avformat_open_input(&d.ic, plan.url.c_str(), format, &options);
  av_dict_free(&options);
  if (r < 0) {
    d.ic = nullptr;  // freed by avformat_open_input on failure
    return fail("cannot read the stream of " + url, r);
  }
  if (d.own_pb == nullptr) SetState(PlayerState::kWaiting);
  r = avformat_find_stream_info(d.ic, nullptr);
  if (r < 0) return fail("cannot find the streams of " + url, r);
  opening_.store(false);

  d.video_index = av_find_best_stream(d.ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  d.audio_index = av_find_best_stream(d.ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (d.video_index >= 0) d.video = OpenDecoder(d.ic->streams[d.video_index]);
  if (d.audio_index >= 0) d.audio = OpenDecoder(d.ic->streams[d.audio_index]);
  if (d.video == nullptr) d.video_index = -1;
  if (d.audio == nullptr) d.audio_index = -1;
  if (d.video == nullptr && d.audio == nullptr) return fail("no stream of " + url + " can be decoded", 0);
  for (unsigned i = 0; i < d.ic->nb_streams; ++i) {
    if (static_cast<int>(i) != d.video_index && static_cast<int>(i) != d.audio_index) {
      d.ic->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  if (d.audio != nullptr) {
    d.out_channels = std::min(2, std::max(1, d.audio->ch_layout.nb_channels));
    AVChannelLayout out_layout;
    av_channel_layout_default(&out_layout, d.out_channels);
    if (swr_alloc_set_opts2(&d.swr, &out_layout, AV_SAMPLE_FMT_S16, d.audio->sample_rate, &d.audio->ch_layout,
                            d.audio->sample_fmt, d.audio->sample_rate, 0, nullptr) < 0 ||
        swr_init(d.swr) < 0) {
      swr_free(&d.swr);
    }
    av_channel_layout_uninit(&out_layout);
  }
  MediaInfo info;
  info.has_video = d.video != nullptr;
  info.has_audio = d.audio != nullptr;
  if (d.video != nullptr) {
    info.width = d.video->width;
    info.height = d.video->height;
  }
  if (d.ic->duration > 0 && d.ic->duration != AV_NOPTS_VALUE) info.duration_s = d.ic->duration / 1e6;
  {
    MutexLock lock(&mu_);
    info_ = info;
  }
  state_.store(PlayerState::kMediaOpen);
  if (listener_ != nullptr) {
    Post([this, info] {
      listener_->OnMediaOpen(info);
      listener_->OnState(PlayerState::kMediaOpen, 0);
    });
  }
  SetState(PlayerState::kBuffering, 0);

  d.frame = av_frame_alloc();
  d.packet = av_packet_alloc();
  if (d.frame == nullptr || d.packet == nullptr) return fail("out of memory", 0);

  // Decoded frames of one packet (or the flush) go to the queue.
  auto drain = [&](AVCodecContext* ctx, bool video) {
    const AVStream* st = d.ic->streams[video ? d.video_index : d.audio_index];
    while (avcodec_receive_frame(ctx, d.frame) >= 0) {
      auto f = std::make_unique<Frame>();
      f->video = video;
      const int64_t ts = d.frame->best_effort_timestamp != AV_NOPTS_VALUE ? d.frame->best_effort_timestamp : d.frame->pts;
      f->pts_ms = ts != AV_NOPTS_VALUE ? ToMs(ts, st->time_base) : 0;
      DecodedFrame seen;
      seen.video = video;
      seen.pts_ms = f->pts_ms;
      seen.key = d.frame->key_frame != 0;
      if (video) {
        const AVPixelFormat fmt = static_cast<AVPixelFormat>(d.frame->format);
        if (tuning_.hash_frames) {
          const int size = av_image_get_buffer_size(fmt, d.frame->width, d.frame->height, 1);
          if (size > 0) {
            d.hash_buffer.resize(static_cast<size_t>(size));
            av_image_copy_to_buffer(d.hash_buffer.data(), size, d.frame->data, d.frame->linesize, fmt,
                                    d.frame->width, d.frame->height, 1);
            seen.md5 = Md5Hex(d.hash_buffer.data(), d.hash_buffer.size());
          }
        }
        d.sws = sws_getCachedContext(d.sws, d.frame->width, d.frame->height, fmt, d.frame->width, d.frame->height,
                                     AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (d.sws != nullptr) {
          f->image = QImage(d.frame->width, d.frame->height, QImage::Format_RGB32);
          uint8_t* dst[4] = {f->image.bits(), nullptr, nullptr, nullptr};
          int dst_stride[4] = {static_cast<int>(f->image.bytesPerLine()), 0, 0, 0};
          sws_scale(d.sws, d.frame->data, d.frame->linesize, 0, d.frame->height, dst, dst_stride);
        }
      } else if (d.swr != nullptr) {
        const int max_out = swr_get_out_samples(d.swr, d.frame->nb_samples);
        if (max_out > 0) {
          f->samples.resize(static_cast<size_t>(max_out) * d.out_channels);
          uint8_t* out[1] = {reinterpret_cast<uint8_t*>(f->samples.data())};
          const int got = swr_convert(d.swr, out, max_out, const_cast<const uint8_t**>(d.frame->extended_data),
                                      d.frame->nb_samples);
          f->samples.resize(got > 0 ? static_cast<size_t>(got) * d.out_channels : 0);
        }
        f->rate = d.audio->sample_rate;
        f->channels = d.out_channels;
        seen.audio_frames = f->samples.size() / static_cast<size_t>(d.out_channels);
      }
      av_frame_unref(d.frame);
      if (observer_) observer_(seen);
      MutexLock lock(&mu_);
      f->generation = generation_;
      queue_.push_back(std::move(f));
      const int64_t queued = queue_.back()->pts_ms - queue_.front()->pts_ms;
      if (buffering_) {
        if (queued >= tuning_.buffer_target_ms) {
          buffering_ = false;
        } else {
          const int pct = static_cast<int>(std::clamp<int64_t>(queued * 100 / std::max(1, tuning_.buffer_target_ms), 0, 99));
          if (state_.load() == PlayerState::kBuffering && pct != progress_.load()) SetState(PlayerState::kBuffering, pct);
        }
      }
      cv_.SignalAll();
    }
  };
  auto flush_decoders = [&] {
    if (d.video != nullptr) avcodec_flush_buffers(d.video);
    if (d.audio != nullptr) avcodec_flush_buffers(d.audio);
  };

  while (!stop_.load()) {
    const double seek = seek_request_.exchange(-1);
    if (seek >= 0) {
      SetState(PlayerState::kSeeking);
      const int64_t ts = static_cast<int64_t>(seek * AV_TIME_BASE);
      r = avformat_seek_file(d.ic, -1, INT64_MIN, ts, ts, 0);
      flush_decoders();
      {
        MutexLock lock(&mu_);
        queue_.clear();
        ++generation_;
        eof_ = false;
        buffering_ = true;
        cv_.SignalAll();
      }
      if (r < 0 && !stop_.load()) {
        PostError("cannot seek: " + AvError(r));
        break;
      }
      SetState(PlayerState::kBuffering, 0);
      continue;
    }
    {
      MutexLock lock(&mu_);
      while (!stop_.load() && seek_request_.load() < 0 && queue_.size() > 1 &&
             queue_.back()->pts_ms - queue_.front()->pts_ms >= tuning_.max_queue_ms) {
        buffering_ = false;
        WaitLocked(std::chrono::milliseconds(50));
      }
    }
    if (stop_.load()) break;
    if (seek_request_.load() >= 0) continue;
    r = av_read_frame(d.ic, d.packet);
    if (r == AVERROR(EAGAIN)) continue;
    if (r < 0) {
      if (stop_.load()) break;
      if (seek_request_.load() >= 0) continue;  // the read was cut short for a seek
      // The end (or the server went away): decode what is left, then let the queue run out.
      if (d.video != nullptr) {
        avcodec_send_packet(d.video, nullptr);
        drain(d.video, true);
      }
      if (d.audio != nullptr) {
        avcodec_send_packet(d.audio, nullptr);
        drain(d.audio, false);
      }
      {
        MutexLock lock(&mu_);
        eof_ = true;
        buffering_ = false;
        cv_.SignalAll();
        while (!stop_.load() && seek_request_.load() < 0) WaitLocked(std::chrono::milliseconds(50));
      }
      flush_decoders();
      continue;
    }
    if (d.packet->stream_index == d.video_index) {
      if (avcodec_send_packet(d.video, d.packet) >= 0) drain(d.video, true);
    } else if (d.packet->stream_index == d.audio_index) {
      if (avcodec_send_packet(d.audio, d.packet) >= 0) drain(d.audio, false);
    }
    av_packet_unref(d.packet);
  }
}

void PlayerSession::PresenterMain() {
  bool rebase = true;
  uint32_t base_tick = 0;
  int64_t base_pts = 0;
  bool was_paused = false;
  bool ended = false;
  bool sink_open = false;
  uint64_t generation = 0;
  while (true) {
    std::unique_ptr<Frame> f;
    {
      MutexLock lock(&mu_);
      if (stop_.load()) break;
      if (generation != generation_) {
        generation = generation_;
        rebase = true;
        ended = false;
      }
      if (paused_ != was_paused) {
        was_paused = paused_;
        if (audio_ != nullptr && sink_open) audio_->SetPaused(paused_);
        rebase = true;
      }
      if (paused_ || ended) {
        WaitLocked(std::chrono::milliseconds(50));
        continue;
      }
      if (queue_.empty()) {
        if (eof_) {
          ended = true;
        } else {
          // The queue ran dry: wait for the buffer to fill again.
          if (state_.load() == PlayerState::kPlaying) {
            buffering_ = true;
            SetState(PlayerState::kBuffering, 0);
          }
          rebase = true;
          WaitLocked(std::chrono::milliseconds(50));
          continue;
        }
      } else if (buffering_ && !eof_) {
        rebase = true;
        WaitLocked(std::chrono::milliseconds(50));
        continue;
      } else {
        Frame* next = queue_.front().get();
        if (next->generation != generation_) {
          queue_.pop_front();
          continue;
        }
        if (tuning_.realtime) {
          const uint32_t now = clock_->TickCount();
          if (rebase) {
            base_tick = now;
            base_pts = next->pts_ms;
            rebase = false;
          }
          const int64_t due = next->pts_ms - base_pts;
          const int64_t elapsed = static_cast<int64_t>(static_cast<uint32_t>(now - base_tick));
          if (due > elapsed) {
            WaitLocked(std::chrono::milliseconds(std::min<int64_t>(due - elapsed, 20)));
            continue;
          }
        }
        f = std::move(queue_.front());
        queue_.pop_front();
        cv_.SignalAll();  // room for the reader
      }
    }
    if (ended && f == nullptr) {
      if (audio_ != nullptr && sink_open) {
        audio_->Close(3000);
        sink_open = false;
      }
      SetState(PlayerState::kStopped);
      continue;
    }
    if (f->video) {
      position_ms_.store(f->pts_ms);
      if (video_ != nullptr && !f->image.isNull()) {
        QImage image = std::move(f->image);
        Post([this, image] { video_->ShowFrame(image); });
      }
    } else if (audio_ != nullptr && !f->samples.empty()) {
      if (!sink_open) {
        sink_open = audio_->Open(f->rate, f->channels);
        {
          MutexLock lock(&mu_);
          audio_rate_ = f->rate;
          audio_channels_ = f->channels;
        }
      }
      if (sink_open) {
        const int gain = mute_.load() ? 0 : volume_.load();
        if (gain != 100) {
          for (int16_t& s : f->samples) s = static_cast<int16_t>(s * gain / 100);
        }
        audio_->Write(f->samples.data(), f->samples.size() / static_cast<size_t>(f->channels), &stop_);
      }
      if (video_ == nullptr || position_ms_.load() < f->pts_ms) position_ms_.store(f->pts_ms);
    }
    if (state_.load() != PlayerState::kPlaying && !stop_.load()) {
      MutexLock lock(&mu_);
      if (!paused_) SetState(PlayerState::kPlaying);
    }
  }
  if (audio_ != nullptr && sink_open) audio_->Close(0);
}

}  // namespace miravo::media
