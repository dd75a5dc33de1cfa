// Plain HTTP streaming of an on-demand channel: the player's GET (possibly with a byte
// range) is answered with the channel's bytes read by offset from the engine's packet
// store, paced against the channel's byte rate.
//
//   request --not GET--> 456, done
//           --other channel--> 404, done
//           --not ready--> ask again next tick
//           --ready--> 200/206 head, streaming (every tick)
#include "mediaserver/http_stream.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "engine/api/channel_reader.h"

namespace miravo {

namespace {

std::string Format(const char* format, uint32_t a, uint32_t b, uint32_t c) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), format, a, b, c);
  return buf;
}

}  // namespace

HttpRequestStream::HttpRequestStream(Connector* connector) : c_(connector) {
  parser_.set_sink(this);
  parser_.set_interleaved_allowed(false);
}

void HttpRequestStream::Feed(const uint8_t* data, uint32_t length) {
  if (parser_.Feed(data, length) != 0 && !c_->closing()) {
    HttpResponse reply;
    reply.code = 400;
    reply.SetHeader("Date", HttpDate(c_->ctx()->NowSeconds()));
    reply.SetHeader("Connection", "close");
    c_->Refuse(reply.ResponseText(""), "request does not parse");
  }
}

int HttpRequestStream::OnMessage(HttpMessage* message) {
  request_seen_ = true;
  if (state_ == State::kNew || state_ == State::kHeaderSent) {
    current_request_ = MessageRef::Share(message);
    state_ = State::kRequest;
    c_->set_push_on(true);
  }
  return 0;
}

ChannelReader* HttpRequestStream::RequestedChannel(Id16* channel) {
  *channel = ParseStreamUrl(current_request_->url);
  ChannelReader* cm = c_->ChannelManager();
  if (cm == nullptr) return nullptr;
  const StreamCheck check = cm->CheckStreamRequest(*channel, "http", std::string());
  if (check == StreamCheck::kRefused) {
    Finish(404);
    return nullptr;
  }
  return check == StreamCheck::kStart ? cm : nullptr;  // not ready or another protocol: asked again next tick
}

void HttpRequestStream::Finish(uint32_t code) {
  SendErrorReply(code);
  state_ = State::kDone;
}

void HttpStream::SendErrorReply(uint32_t code) {
  HttpResponse reply;
  reply.code = code;
  reply.SetHeader("Date", HttpDate(c_->ctx()->NowSeconds()));
  reply.SetHeader("Connection", "close");
  c_->Refuse(reply.ResponseText(""), code == 404 ? "not the selected channel" : "request refused");
}

void HttpStream::Push(uint32_t) {
  if (state_ == State::kRequest) {
    if (!current_request_) return;
    AnswerRequest();
  }
  if (state_ == State::kStreaming) Stream();
}

ByteRangeResult ParseByteRange(std::string_view value, uint32_t file_size, uint32_t* first, uint32_t* last) {
  constexpr std::string_view kUnit = "bytes=";
  if (value.substr(0, kUnit.size()) != kUnit) return ByteRangeResult::kIgnored;
  value.remove_prefix(kUnit.size());
  // One range only; a list is served whole (allowed: a server may ignore Range).
  if (value.find(',') != std::string_view::npos) return ByteRangeResult::kIgnored;
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos) return ByteRangeResult::kIgnored;
  auto number = [](std::string_view text, uint64_t* out) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = n;
    return true;
  };
  const std::string_view a = value.substr(0, dash), b = value.substr(dash + 1);
  uint64_t x = 0, y = 0;
  if (a.empty()) {
    // bytes=-N: the last N bytes, which needs the size.
    if (!number(b, &y)) return ByteRangeResult::kIgnored;
    if (file_size == 0 || y == 0) return ByteRangeResult::kUnsatisfiable;
    *first = static_cast<uint32_t>(file_size - std::min<uint64_t>(y, file_size));
    *last = file_size - 1;
    return ByteRangeResult::kRange;
  }
  if (!number(a, &x)) return ByteRangeResult::kIgnored;
  if (!b.empty() && !number(b, &y)) return ByteRangeResult::kIgnored;
  if (x > 0xFFFFFFFE || (file_size != 0 && x >= file_size)) return ByteRangeResult::kUnsatisfiable;
  // An end of 0 is an open end, as players of this channel kind send it.
  if (b.empty() || y == 0) {
    y = 0xFFFFFFFF;
  } else if (y < x) {
    return ByteRangeResult::kIgnored;
  }
  // A range past the end of a channel of known size ends at its last byte.
  if (file_size != 0 && y != 0xFFFFFFFF && y >= file_size) y = file_size - 1;
  if (y > 0xFFFFFFFF) y = 0xFFFFFFFF;
  *first = static_cast<uint32_t>(x);
  *last = static_cast<uint32_t>(y);
  return ByteRangeResult::kRange;
}

void HttpStream::AnswerRequest() {
  const uint32_t method = current_request_->code;
  if (method != kMethodGet && method != kMethodHead) {
    Finish(456);
    return;
  }
  Id16 candidate;
  ChannelReader* cm = RequestedChannel(&candidate);
  if (cm == nullptr) return;
  c_->facts().channel_id = candidate;
  ReadChannelFigures(cm);
  if (!ReadRange()) return;
  const bool head_only = method == kMethodHead;
  if (!head_only) (void)cm->VodDragByBytes(range_start_, range_end_, 1);
  HttpResponse reply;
  SetReplyHead(&reply);
  if (head_only) {
    // The head alone: the connection serves one request, so it ends after it.
    reply.SetHeader("Connection", "close");
    c_->Refuse(reply.ResponseText(""), "HEAD answered");
    state_ = State::kDone;
    return;
  }
  c_->Send(reply.ResponseText(""));
  byte_position_ = range_start_;
  state_ = State::kStreaming;
}

void HttpStream::ReadChannelFigures(ChannelReader* cm) {
  XmlElement* channel = c_->ChannelElement();
  const uint32_t file_size = channel->Attribute("filesize").AsUnsigned();
  file_size_ = (file_size == 0xFFFFFFFF) ? 0 : file_size;
  avg_packet_size_ = channel->Attribute("avgpacksize").AsUnsigned();
  if (avg_packet_size_ == 0 || avg_packet_size_ == 0xFFFFFFFF) avg_packet_size_ = 1024;
  c_->facts().byte_rate = cm->GetByteRate();
}

bool HttpStream::ReadRange() {
  range_start_ = 0;
  range_end_ = 0xFFFFFFFF;
  range_requested_ = false;
  const std::string range = current_request_->GetHeader("Range");
  if (range.empty()) return true;
  switch (ParseByteRange(range, file_size_, &range_start_, &range_end_)) {
    case ByteRangeResult::kRange:
      range_requested_ = true;
      return true;
    case ByteRangeResult::kIgnored:
      range_start_ = 0;
      range_end_ = 0xFFFFFFFF;
      return true;
    case ByteRangeResult::kUnsatisfiable:
      break;
  }
  HttpResponse reply;
  reply.code = 416;
  reply.SetHeader("Date", HttpDate(c_->ctx()->NowSeconds()));
  reply.SetHeader("Connection", "close");
  if (file_size_ != 0) reply.SetHeader("Content-Range", Format("bytes */%u", file_size_, 0, 0));
  reply.SetHeader("Content-Length", "0");
  c_->Refuse(reply.ResponseText(""), "range not satisfiable");
  state_ = State::kDone;
  return false;
}

void HttpStream::SetReplyHead(HttpResponse* reply) const {
  reply->code = range_requested_ ? 206 : 200;
  reply->SetHeader("Date", HttpDate(c_->ctx()->NowSeconds()));
  reply->SetHeader("Content-Type", "application/octet-stream");
  if (range_end_ != 0xFFFFFFFF && range_end_ >= range_start_) {
    // A closed range: what the player asked for. The total is not known from the range
    // alone; the file size is named when the channel has one.
    const uint32_t total = file_size_ != 0 ? file_size_ : range_end_ + 1;
    reply->SetHeader("Content-Range", Format("bytes %u-%u/%u", range_start_, range_end_, total));
    reply->SetHeader("Content-Length", Format("%u", range_end_ - range_start_ + 1, 0, 0));
  } else if (file_size_ != 0 && range_start_ < file_size_) {
    reply->SetHeader("Content-Range", Format("bytes %u-%u/%u", range_start_, file_size_ - 1, file_size_));
    reply->SetHeader("Content-Length", Format("%u", file_size_ - range_start_, 0, 0));
  } else {
    reply->SetHeader("Content-Range", Format("bytes %u-*", range_start_, 0, 0));
  }
}

// Plain HTTP through the shared loop: the pieces are the stored packets (or their rest)
// read by byte offset; a burst waits 2 s while few packets are ahead; after each piece the
// tick's byte bound and the 300 % rate rule; the meter counts the tick's total once.
class HttpStream::Pacing final : public PushPolicy {
 public:
  // `position` is the stream's next byte, moved on as pieces go; `stop` the byte the
  // reply ends before.
  Pacing(const PushTick& tick, DataOutput* out, uint32_t* position, uint32_t avg_packet_size, uint64_t stop)
      : tick_(tick), facts_(*tick.facts), out_(out), position_(*position), avg_packet_size_(avg_packet_size),
        stop_(stop) {}

  ReadResult Read(ByteBuffer* buffer) override {
    if (position_ >= stop_) return ReadResult::kEnd;
    if (!tick_.cm->ReadBytesAt(position_, buffer)) return ReadResult::kMissing;
    // A piece never runs past what the reply announced.
    if (position_ + uint64_t{buffer->Length()} > stop_) {
      (void)buffer->Assign(buffer->Data(), static_cast<uint32_t>(stop_ - position_));
    }
    return ReadResult::kPiece;
  }
  bool MayPush(uint32_t) override {
    const uint32_t packet = position_ / avg_packet_size_ + 1;
    if (tick_.cm->PacketsAhead(packet) < push_pacing::kHttpLowPacketsAhead && facts_.last_push_time != 0 &&
        tick_.now - facts_.last_push_time < push_pacing::kLowBurstIntervalS) {
      tick_.ctx->PrintfBoth("Push Http Data Remain Too Small,PakId:%u", packet);
      return false;
    }
    return true;
  }
  bool Send(uint8_t* data, uint32_t length) override { return out_->SendData(data, length); }
  bool OnEmpty(uint32_t) override { return false; }  // nothing more this tick
  void Advance(uint32_t length) override { position_ += length; }
  bool KeepPushing(uint32_t tick_bytes) override {
    if (tick_bytes > push_pacing::kTickBytes) return false;
    const uint64_t byte_rate = facts_.byte_rate;
    return !(byte_rate != 0 && facts_.send_meter.ByteRate() > byte_rate * push_pacing::kHttpRatePercent / 100 &&
             facts_.send_meter.TotalPackets() > push_pacing::kHttpMinSamples);
  }
  bool MeterEachPiece() const override { return false; }

 private:
  const PushTick tick_;
  StreamFacts& facts_;
  DataOutput* const out_;
  uint32_t& position_;
  const uint32_t avg_packet_size_;
  const uint64_t stop_;
};

void HttpStream::Stream() {
  const PushTick tick = c_->NewPushTick();
  EngineContext* ctx = tick.ctx;
  StreamFacts& facts = *tick.facts;
  if (facts.channel_id != ctx->CurrentChannelId() || tick.cm == nullptr) return;
  facts.byte_rate = tick.cm->GetByteRate();
  // The reply's Content-Length is kept: a closed range ends where the player asked, and a
  // channel of known size ends at its size, so the player never reads bytes it did not
  // ask for as the start of another answer.
  constexpr uint64_t kOpen = uint64_t{1} << 32;
  uint64_t stop = kOpen;
  if (file_size_ != 0) stop = file_size_;
  if (range_end_ != 0xFFFFFFFF && range_end_ >= range_start_) stop = std::min<uint64_t>(stop, uint64_t{range_end_} + 1);
  Pacing pacing(tick, c_, &byte_position_, avg_packet_size_, stop);
  const PushResult result = c_->PushPackets(&pacing, tick.now);
  if (byte_position_ >= stop && stop != kOpen) {
    // Everything the reply announced is out: the connection has served its request.
    c_->Refuse(std::string(), "reply complete");
    state_ = State::kDone;
  }
  if (result.missing) {
    const uint32_t packet = byte_position_ / avg_packet_size_ + 1;
    const bool quiet = facts.last_push_time == 0 || ctx->NowSeconds() - facts.last_push_time > 1;
    if (quiet && tick.cm->IsInPool(packet)) {
      ctx->PrintfBoth("Push Http Data In Pool,PakId:%u", packet);
    }
  }
  if (result.sent > 0) {
    ctx->DebugPrintf("Push Http Data,Sk:%u,Range:%u-%u,flow:%u", tick.socket, (byte_position_ - result.sent) / avg_packet_size_,
                     byte_position_ / avg_packet_size_, facts.send_meter.ByteRate());
  }
}

}  // namespace miravo
