// Plain HTTP streaming of an on-demand channel: the player's GET (possibly with a byte
// range) is answered with the channel's bytes read by offset from the engine's packet
// store, paced against the channel's byte rate.
//
//   state 3 (request waiting) --not GET--> 456, state 6
//                             --other channel--> 404, state 6
//                             --not ready--> ask again next tick
//                             --ready--> 200/206 head, state 5 (streaming every tick)
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "engine/api/channel_manager_api.h"
#include "mediaserver/connector.h"

namespace miravo {

namespace {

std::string Format(const char* format, uint32_t a, uint32_t b, uint32_t c) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), format, a, b, c);
  return buf;
}

}  // namespace

void Connector::SendStatusOnly(uint32_t code) {
  HttpResponse reply;
  reply.code = code;
  reply.SetHeader("Date", HttpDate(ctx_->NowSeconds()));
  reply.SetHeader("Connection", "close");
  Refuse(reply.ResponseText(""), code == 404 ? "not the selected channel" : "request refused");
}

void Connector::PushHttp(uint32_t) {
  if (state_ == ConnectorState::kHttpRequest) {
    if (!current_request_) return;
    AnswerHttpRequest();
    if (state_ != ConnectorState::kHttpStreaming) return;
  }
  if (state_ == ConnectorState::kHttpStreaming) StreamHttp();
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

void Connector::AnswerHttpRequest() {
  const uint32_t method = current_request_->code;
  if (method != kMethodGet && method != kMethodHead) {
    SendStatusOnly(456);
    state_ = ConnectorState::kHttpDone;
    return;
  }
  const Id16 candidate = ParseStreamUrl(current_request_->url);
  ChannelManagerApi* cm = ChannelManager();
  if (cm == nullptr) return;
  const uint32_t check = cm->CheckStreamRequest(candidate, "http", std::string());
  if (check == 1) {
    SendStatusOnly(404);
    state_ = ConnectorState::kHttpDone;
    return;
  }
  if (check != 0) return;  // not ready or another protocol: asked again next tick

  channel_id_ = candidate;
  XmlElement* channel = channel_info_ ? channel_info_->ChildByName("channel") : XmlNullElement();
  const uint32_t file_size = channel->Attribute("filesize").AsUnsigned();
  file_size_ = (file_size == 0xFFFFFFFF) ? 0 : file_size;
  avg_packet_size_ = channel->Attribute("avgpacksize").AsUnsigned();
  if (avg_packet_size_ == 0 || avg_packet_size_ == 0xFFFFFFFF) avg_packet_size_ = 1024;
  byte_rate_ = cm->GetByteRate();

  range_start_ = 0;
  range_end_ = 0xFFFFFFFF;
  range_requested_ = false;
  const std::string range = current_request_->GetHeader("Range");
  if (!range.empty()) {
    switch (ParseByteRange(range, file_size_, &range_start_, &range_end_)) {
      case ByteRangeResult::kRange:
        range_requested_ = true;
        break;
      case ByteRangeResult::kIgnored:
        range_start_ = 0;
        range_end_ = 0xFFFFFFFF;
        break;
      case ByteRangeResult::kUnsatisfiable: {
        HttpResponse reply;
        reply.code = 416;
        reply.SetHeader("Date", HttpDate(ctx_->NowSeconds()));
        reply.SetHeader("Connection", "close");
        if (file_size_ != 0) reply.SetHeader("Content-Range", Format("bytes */%u", file_size_, 0, 0));
        reply.SetHeader("Content-Length", "0");
        Refuse(reply.ResponseText(""), "range not satisfiable");
        state_ = ConnectorState::kHttpDone;
        return;
      }
    }
  }
  const bool head_only = method == kMethodHead;
  if (!head_only) (void)cm->VodDragByBytes(range_start_, range_end_, 1);

  HttpResponse reply;
  reply.code = range_requested_ ? 206 : 200;
  reply.SetHeader("Date", HttpDate(ctx_->NowSeconds()));
  reply.SetHeader("Content-Type", "application/octet-stream");
  if (range_end_ != 0xFFFFFFFF && range_end_ >= range_start_) {
    // A closed range: what the player asked for. The total is not known from the range
    // alone; the file size is named when the channel has one.
    const uint32_t total = file_size_ != 0 ? file_size_ : range_end_ + 1;
    reply.SetHeader("Content-Range", Format("bytes %u-%u/%u", range_start_, range_end_, total));
    reply.SetHeader("Content-Length", Format("%u", range_end_ - range_start_ + 1, 0, 0));
  } else if (file_size_ != 0 && range_start_ < file_size_) {
    reply.SetHeader("Content-Range", Format("bytes %u-%u/%u", range_start_, file_size_ - 1, file_size_));
    reply.SetHeader("Content-Length", Format("%u", file_size_ - range_start_, 0, 0));
  } else {
    reply.SetHeader("Content-Range", Format("bytes %u-*", range_start_, 0, 0));
  }
  if (head_only) {
    // The head alone: the connection serves one request, so it ends after it.
    reply.SetHeader("Connection", "close");
    Refuse(reply.ResponseText(""), "HEAD answered");
    state_ = ConnectorState::kHttpDone;
    return;
  }
  Send(reply.ResponseText(""));
  byte_position_ = range_start_;
  state_ = ConnectorState::kHttpStreaming;
}

void Connector::StreamHttp() {
  if (channel_id_ != ctx_->CurrentChannelId()) return;
  ChannelManagerApi* cm = ChannelManager();
  if (cm == nullptr || output_ == nullptr) return;
  byte_rate_ = cm->GetByteRate();
  ByteBuffer buffer;
  if (buffer.Capacity() == 0 || !buffer.Reserve(2048)) return;
  uint32_t sent = 0;
  bool read_failed = false;
  // The reply's Content-Length is kept: a closed range ends where the player asked, and a
  // channel of known size ends at its size, so the player never reads bytes it did not
  // ask for as the start of another answer.
  uint64_t stop = uint64_t{1} << 32;
  if (file_size_ != 0) stop = file_size_;
  if (range_end_ != 0xFFFFFFFF && range_end_ >= range_start_) stop = std::min<uint64_t>(stop, uint64_t{range_end_} + 1);
  while (true) {
    if (byte_position_ >= stop) {
      // Everything the reply announced is out: the connection has served its request.
      if (stop != uint64_t{1} << 32) {
        Refuse(std::string(), "reply complete");
        state_ = ConnectorState::kHttpDone;
      }
      break;
    }
    if (!cm->ReadBytesAt(byte_position_, &buffer)) {
      read_failed = true;
      break;
    }
    const uint32_t packet = byte_position_ / avg_packet_size_ + 1;
    const uint32_t now = ctx_->NowSeconds();
    if (cm->PacketsAhead(packet) < kHttpLowPacketsAhead && last_push_time_ != 0 &&
        now - last_push_time_ < kHttpLowBurstIntervalS) {
      ctx_->DebugPrintf("Push Http Data Remain Too Small,PakId:%u", packet);
      ctx_->Printf("Push Http Data Remain Too Small,PakId:%u", packet);
      break;
    }
    uint32_t length = buffer.Length();
    if (length == 0) break;
    if (byte_position_ + uint64_t{length} > stop) length = static_cast<uint32_t>(stop - byte_position_);
    // A full send queue takes nothing: the position stays, and the bytes go again at the
    // next tick, so the player's stream has no hole (back-pressure).
    if (!SendData(buffer.Data(), length)) break;
    last_push_time_ = now;
    sent += length;
    byte_position_ += length;
    if (sent > kPushTickBytes) break;
    if (byte_rate_ != 0 && send_meter_.ByteRate() > uint64_t{byte_rate_} * kHttpRateLimitPercent / 100 &&
        send_meter_.TotalPackets() > kHttpRateMinSamples) {
      break;
    }
  }
  if (read_failed) {
    const uint32_t packet = byte_position_ / avg_packet_size_ + 1;
    const bool quiet = last_push_time_ == 0 || ctx_->NowSeconds() - last_push_time_ > 1;
    if (quiet && cm->IsInPool(packet)) {
      ctx_->DebugPrintf("Push Http Data In Pool,PakId:%u", packet);
      ctx_->Printf("Push Http Data In Pool,PakId:%u", packet);
    }
  }
  if (sent > 0) {
    send_meter_.Add(sent);
    ctx_->DebugPrintf("Push Http Data,Sk:%u,Range:%u-%u,flow:%u", socket_, (byte_position_ - sent) / avg_packet_size_,
                      byte_position_ / avg_packet_size_, send_meter_.ByteRate());
  }
}

}  // namespace miravo
