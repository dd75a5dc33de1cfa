/*
 * Turns a stream URL into packets through libavformat. PlanOpen chooses the protocol from the
 * scheme; Open then connects, tries a RealMedia session for RTSP, opens the input and searches for
 * streams, after which ReadPacket and Seek work on the same context. The bytes come from a
 * connection opened here, from a RealSession behind a custom reader, or from libavformat's own
 * RTSP. One interrupt callback serves every path, and opening_ decides what may break a blocking
 * call.
 */
#include "platform/media/demuxer.h"

#include "platform/media/real_session.h"

#include <cctype>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace miravo::media {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 0x7F can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The only protocols libav may use for a player's stream, also inside it (an MMS over
// HTTP session opens "http", which opens "tcp"; a redirect or a playlist in the stream
// names further URLs): a stream from the local media server never needs a file, a pipe
// or another program's output.
constexpr char kProtocolWhitelist[] = "http,mmsh,mmst,rtsp,tcp";

// Opens `url` for reading through libav with the whitelist above.
int OpenStream(AVIOContext** pb, const std::string& url, const AVIOInterruptCB* interrupt) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", kProtocolWhitelist, 0);
  // avio_open2 leaves the options it did not use in the dictionary, so it is freed on success and
  // failure alike.
  const int r = avio_open2(pb, url.c_str(), AVIO_FLAG_READ, interrupt, &options);
  av_dict_free(&options);
  return r;
}

int ReadRealSession(void* opaque, uint8_t* buffer, int size) {
  return static_cast<RealSession*>(opaque)->Read(buffer, size);
}

// The content type of an opened HTTP answer, "" when none.
std::string ContentType(AVIOContext* pb) {
  uint8_t* mime = nullptr;
  std::string content_type;
  // The option belongs to the HTTP protocol's context beneath pb, hence the search through
  // children. The string is allocated for the caller, who copies and frees it.
  if (av_opt_get(pb, "mime_type", AV_OPT_SEARCH_CHILDREN, &mime) >= 0 && mime != nullptr) {
    content_type = reinterpret_cast<char*>(mime);
  }
  av_free(mime);
  return content_type;
}

}  // namespace

std::string AvError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof(buf));
  return buf;
}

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
  // Parameters after the type do not count: "application/x-mms-framed ; a=b" is cut at the
  // semicolon, then loses its trailing space.
  if (semi != std::string::npos) t.resize(semi);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t == "application/vnd.ms.wms-hdr.asfv1" || t == "application/x-mms-framed";
}

Demuxer::Demuxer(const Interruption* interruption, Clock* clock, DemuxerOptions options)
    : interruption_(interruption),
      clock_(clock),
      options_(options),
      interrupt_(std::make_unique<AVIOInterruptCB>(AVIOInterruptCB{&Demuxer::InterruptCallback, this})) {}

// The format context goes first, as it may still read through either pb, and it does not close a
// pb it was given. The buffer is freed through real_pb_ because libavformat may have replaced the
// one first allocated.
Demuxer::~Demuxer() {
  av_packet_free(&packet_);
  avformat_close_input(&ic_);
  if (own_pb_ != nullptr) avio_closep(&own_pb_);
  if (real_pb_ != nullptr) av_freep(&real_pb_->buffer);
  avio_context_free(&real_pb_);
}

int Demuxer::InterruptCallback(void* opaque) { return static_cast<Demuxer*>(opaque)->Interrupted() ? 1 : 0; }

bool Demuxer::Interrupted() const {
  if (interruption_->StopAsked()) return true;
  if (opening_) {
    // Unsigned 32-bit subtraction survives a wrap of the tick count: from 0xFFFFFFF0 to 0x10 gives
    // 32. While opening, only a stop or this deadline interrupts; a seek request does not.
    return static_cast<uint32_t>(clock_->TickCount() - open_started_) >
           static_cast<uint32_t>(options_.open_timeout_ms);
  }
  // A seek asked for while a read waits for a silent server.
  return interruption_->SeekAsked();
}

bool Demuxer::Fail(const std::string& what, int code) {
  opening_ = false;
  error_ = what + (code != 0 ? ": " + AvError(code) : std::string());
  return false;
}

// The plan is a copy because Connect may rewrite its URL, and OpenInput must see the new one. One
// deadline covers all steps, including the stream search.
bool Demuxer::Open(const std::string& url, OpenPlan plan, const std::function<void()>& on_waiting) {
  open_started_ = clock_->TickCount();
  opening_ = true;
  ic_ = avformat_alloc_context();
  packet_ = av_packet_alloc();
  if (ic_ == nullptr || packet_ == nullptr) return Fail("out of memory", 0);
  ic_->interrupt_callback = *interrupt_;
  ic_->probesize = options_.probe_size;
  ic_->max_analyze_duration = options_.analyze_duration_us;
  const AVInputFormat* format = nullptr;
  if (!Connect(url, &plan, on_waiting)) return false;
  if (!ConnectReal(url, plan, on_waiting, &format)) return false;
  if (!OpenInput(url, plan, format)) return false;
  // Without own_pb_ the stream is RTSP. For RealMedia this is the second call, after the one in
  // ConnectReal.
  if (own_pb_ == nullptr) on_waiting();
  const int r = avformat_find_stream_info(ic_, nullptr);
  if (r < 0) return Fail("cannot find the streams of " + url, r);
  opening_ = false;
  return true;
}

// Stream protocols are connected first so that "waiting" means the server answered.
bool Demuxer::Connect(const std::string& url, OpenPlan* plan, const std::function<void()>& on_waiting) {
  if (plan->url.rfind("rtsp", 0) == 0) return true;
  int r = OpenStream(&own_pb_, plan->url, interrupt_.get());
  if (r < 0) return Fail("cannot open " + url, r);
  if (plan->probe_asf_http && IsAsfHeaderContentType(ContentType(own_pb_))) {
    // The server speaks MMS over HTTP: ask again the way its players do.
    avio_closep(&own_pb_);
    // Replaces the four letters "http"; PlanOpen sets the probe flag only on URLs that start with
    // them.
    plan->url = "mmsh" + plan->url.substr(4);
    r = OpenStream(&own_pb_, plan->url, interrupt_.get());
    if (r < 0) return Fail("cannot open " + url, r);
  }
  // With pb set beforehand, libavformat reads from it instead of opening the URL itself.
  ic_->pb = own_pb_;
  on_waiting();
  return true;
}

// A RealMedia server's RTSP: our own session rebuilds the RealMedia stream (libavformat's
// RTSP reader sets up no decoder for RDT streams); other RTSP servers go to libavformat.
bool Demuxer::ConnectReal(const std::string& url, const OpenPlan& plan, const std::function<void()>& on_waiting,
                          const AVInputFormat** format) {
  if (!plan.rtsp_over_tcp) return true;
  std::string error;
  bool not_real = false;
  real_ = RealSession::Connect(plan.url, interrupt_.get(), &error, &not_real);
  // A server that is not RealMedia counts as success here: pb and format stay unset, so OpenInput
  // lets libavformat open the RTSP URL.
  if (real_ == nullptr) return not_real || Fail("cannot open " + url + ": " + error, 0);
  on_waiting();
  if (!real_->Play(&error)) return Fail("cannot play " + url + ": " + error, 0);
  constexpr int kReadBuffer = 32 * 1024;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBuffer));
  // No write or seek callback: the stream can only be read forwards. The context borrows real_,
  // which must outlive it.
  real_pb_ = buffer == nullptr ? nullptr
                               : avio_alloc_context(buffer, kReadBuffer, 0, real_.get(), &ReadRealSession, nullptr,
                                                    nullptr);
  if (real_pb_ == nullptr) {
    av_free(buffer);
    return Fail("out of memory", 0);
  }
  ic_->pb = real_pb_;
  *format = av_find_input_format("rm");
  return true;
}

bool Demuxer::OpenInput(const std::string& url, const OpenPlan& plan, const AVInputFormat* format) {
  AVDictionary* options = nullptr;
  // Needed again here, since the format context opens further URLs of its own, such as RTSP
  // connections.
  av_dict_set(&options, "protocol_whitelist", kProtocolWhitelist, 0);
  if (plan.rtsp_over_tcp) av_dict_set(&options, "rtsp_transport", "tcp", 0);
  const int r = avformat_open_input(&ic_, plan.url.c_str(), format, &options);
  av_dict_free(&options);
  if (r < 0) {
    ic_ = nullptr;  // freed by avformat_open_input on failure
    return Fail("cannot read the stream of " + url, r);
  }
  return true;
}

AVStream* Demuxer::BestStream(bool video) const {
  const int index = av_find_best_stream(ic_, video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  return index >= 0 ? ic_->streams[index] : nullptr;
}

// An index of -1 matches no stream, so KeepOnly(0, -1) keeps stream 0 and discards the rest.
void Demuxer::KeepOnly(int video_index, int audio_index) {
  for (unsigned i = 0; i < ic_->nb_streams; ++i) {
    if (static_cast<int>(i) != video_index && static_cast<int>(i) != audio_index) {
      ic_->streams[i]->discard = AVDISCARD_ALL;
    }
  }
}

double Demuxer::duration_s() const {
  // libavformat counts in microseconds: 90500000 gives 90.5. An unknown duration gives 0.
  return ic_->duration > 0 && ic_->duration != AV_NOPTS_VALUE ? ic_->duration / 1e6 : 0;
}

// The packet is reused, so its contents last only until the next call. kEnd also covers read
// errors and interruptions, so it does not prove that the stream has finished.
Demuxer::Read Demuxer::ReadPacket() {
  av_packet_unref(packet_);
  const int r = av_read_frame(ic_, packet_);
  if (r == AVERROR(EAGAIN)) return Read::kAgain;
  return r < 0 ? Read::kEnd : Read::kPacket;
}

// The target is also the upper bound, so the seek lands at or before it: 12.5 s gives 12500000. A
// seek request still pending would make Interrupted break the seek's own reads.
bool Demuxer::Seek(double seconds) {
  const int64_t ts = static_cast<int64_t>(seconds * AV_TIME_BASE);
  const int r = avformat_seek_file(ic_, -1, INT64_MIN, ts, ts, 0);
  if (r < 0) {
    error_ = "cannot seek: " + AvError(r);
    return false;
  }
  return true;
}

}  // namespace miravo::media
