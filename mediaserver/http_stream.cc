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
  Send(reply.ResponseText(""));
}

void Connector::PushHttp(uint32_t) {
  if (state_ == ConnectorState::kHttpRequest) {
    if (!current_request_) return;
    AnswerHttpRequest();
    if (state_ != ConnectorState::kHttpStreaming) return;
  }
  if (state_ == ConnectorState::kHttpStreaming) StreamHttp();
}

void Connector::AnswerHttpRequest() {
  if (current_request_->code != kMethodGet) {
    SendStatusOnly(456);
    rejected_ = true;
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
  const std::string range = current_request_->GetHeader("Range");
  range_requested_ = !range.empty();
  if (range_requested_) {
    unsigned int start = range_start_, end = range_end_;
    const int n = std::sscanf(range.c_str(), "bytes=%u-%u", &start, &end);
    if (n >= 1) range_start_ = start;
    if (n >= 2) range_end_ = end;
    if (range_end_ == 0) range_end_ = 0xFFFFFFFF;
    // A range past the end of a channel of known size ends at its last byte.
    if (file_size_ != 0 && range_end_ != 0xFFFFFFFF && range_end_ >= file_size_) range_end_ = file_size_ - 1;
  }
  (void)cm->VodDragByBytes(range_start_, range_end_, 1);

  HttpResponse reply;
  reply.code = range_requested_ ? 206 : 200;
  reply.SetHeader("Date", HttpDate(ctx_->NowSeconds()));
  reply.SetHeader("Content-Type", "application/octet-stream");
  if (range_end_ != 0xFFFFFFFF && range_end_ >= range_start_) {
    // A closed range: what the player asked for. The total is not known from the range
    // alone; the file size is named when the channel has one.
    const uint32_t total = (file_size != 0 && file_size != 0xFFFFFFFF) ? file_size : range_end_ + 1;
    reply.SetHeader("Content-Range", Format("bytes %u-%u/%u", range_start_, range_end_, total));
    reply.SetHeader("Content-Length", Format("%u", range_end_ - range_start_ + 1, 0, 0));
  } else if (file_size != 0 && file_size != 0xFFFFFFFF && range_start_ < file_size) {
    reply.SetHeader("Content-Range", Format("bytes %u-%u/%u", range_start_, file_size - 1, file_size));
    reply.SetHeader("Content-Length", Format("%u", file_size - range_start_, 0, 0));
  } else {
    reply.SetHeader("Content-Range", Format("bytes %u-*", range_start_, 0, 0));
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
    if (byte_position_ >= stop) break;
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
    // next tick, so the player's stream has no hole.
    if (!output_->Send(socket_, buffer.Data(), length)) break;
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
