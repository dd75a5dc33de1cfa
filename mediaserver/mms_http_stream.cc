// MMS over HTTP: a Windows Media player first asks for the channel's header (describe),
// then, with "stream-switch-count" among its pragmas, for the stream (play); the connector
// answers with Windows Media server headers and streams the channel's stored frames
// unchanged as an "application/x-mms-framed" body.
//
//   request --other channel--> 404, done
//           --POST--> 456 or 200, rejected, done
//           --GET, no stream-switch-count--> describe (header), header sent --next request--> request
//           --otherwise--> play (header, then frames every tick), streaming
#include "mediaserver/mms_http_stream.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "base/byte_order.h"
#include "engine/api/channel_reader.h"
#include "engine/log/engine_log.h"
#include "engine/util/string_tools.h"

namespace miravo {

namespace {

// What the player is told it talks to, and the client id it is given. wire format.
constexpr const char* kWmsServerBanner = "Cougar 4.1.0.3930";
constexpr const char* kWmsClientIdPragma = "client-id=3587303426";
constexpr uint32_t kWmsSequenceOffset = 4;  // u32 little-endian in every stored frame
// Stream time a player may ask to start at, ms: any finite number (the engine clamps a
// time past the channel's end); a stream-time that is not one starts at 0.
constexpr double kMaxStreamTimeMs = 1.7e308;

}  // namespace

void MmsHttpStream::SendErrorReply(uint32_t code) {
  HttpResponse reply;
  reply.code = code;
  reply.SetHeader("Date", HttpDate(c_->ctx()->NowSeconds()));
  reply.SetHeader("Server", kWmsServerBanner);
  reply.SetHeader("Connection", "close");
  reply.SetHeader("Cache-Control", "no-cache");
  // The reply says "Connection: close", and so it is: sent whole, then closed.
  c_->Refuse(reply.ResponseText(""), code == 404 ? "not the selected channel" : "request answered and closed");
}

void MmsHttpStream::Push(uint32_t) {
  if (state_ == State::kRequest) {
    if (current_request_) AnswerRequest();
  } else if (state_ == State::kStreaming) {
    Stream();
  }
}

std::map<std::string, std::string> MmsHttpStream::ReadPragmas() const {
  std::string joined;
  for (const std::string& p : current_request_->pragmas()) {
    joined += ",";
    joined += engine::StringTools::Trim(p, ' ');
  }
  std::map<std::string, std::string> pragmas;
  engine::StringTools::ParseKeyValues(joined, ",", '=', &pragmas);
  return pragmas;
}

void MmsHttpStream::StartPlay(ChannelReader* cm, const std::map<std::string, std::string>& pragmas) {
  auto time = pragmas.find("stream-time");
  cursor_.start_time = time == pragmas.end() ? 0 : std::strtod(time->second.c_str(), nullptr);
  // Milliseconds of stream time: anything but a finite number from 0 on starts at 0.
  if (!(cursor_.start_time >= 0 && cursor_.start_time <= kMaxStreamTimeMs)) cursor_.start_time = 0;
  cursor_.end_time = -1;
  cursor_.start_packet_id = cursor_.current_packet_id = cm->VodDragByTime(cursor_.start_time, cursor_.end_time);
}

void MmsHttpStream::AnswerRequest() {
  StreamFacts& facts = c_->facts();
  const uint32_t method = current_request_->code;
  // The protocol's own methods are GET (describe, play), POST (stream switch and logs)
  // and HEAD (the describe head alone); any other is refused, never played.
  if (method != kMethodGet && method != kMethodPost && method != kMethodHead) {
    Finish(405);
    return;
  }
  Id16 candidate;
  ChannelReader* cm = RequestedChannel(&candidate);
  if (cm == nullptr) return;
  facts.vod = cm->GetChannelModes().vod;
  facts.channel_id = candidate;
  facts.byte_rate = c_->ChannelElement()->Attribute("byterate").AsUnsigned();
  const std::map<std::string, std::string> pragmas = ReadPragmas();
  if (method == kMethodPost) {
    Finish(pragmas.count("stream-switch-entry") != 0 ? 456 : 200);
    return;
  }

  ByteBuffer head;
  if (!cm->GetTagHead('H', &head)) (void)head.Assign(head.Data(), 0);
  const std::string features = facts.vod ? "features=\"seekable,stridable\"" : "features=\"broadcast,playlist\"";
  HttpResponse reply;
  reply.code = 200;
  reply.SetHeader("Date", HttpDate(c_->ctx()->NowSeconds()));
  reply.SetHeader("Server", kWmsServerBanner);
  reply.SetHeader("Cache-Control", "no-cache");
  reply.SetHeader("Pragma", "no-cache");
  reply.SetHeader("Pragma", kWmsClientIdPragma);
  const bool describe = method == kMethodHead || pragmas.count("stream-switch-count") == 0;
  if (describe) {
    reply.SetHeader("Pragma", features);
    reply.SetHeader("Connection", "Keep-Alive");
    reply.SetHeader("Content-Type", "application/vnd.ms.wms-hdr.asfv1");
    reply.SetHeader("Content-Length", std::to_string(head.Length()));
  } else {
    StartPlay(cm, pragmas);
    reply.SetHeader("Connection", "Keep-Alive");
    reply.SetHeader("Content-Type", "application/x-mms-framed");
    reply.SetHeader("Pragma", features);
  }
  if (method == kMethodHead) {
    reply.SetHeader("Connection", "close");
    c_->Refuse(reply.ResponseText(""), "HEAD answered");
    state_ = State::kDone;
    return;
  }
  c_->Send(reply.ResponseText(""));
  c_->Send(head.Data(), head.Length());
  state_ = describe ? State::kHeaderSent : State::kStreaming;
}

// MMS over HTTP through the shared loop: the tick's byte bound and the rate rules are
// checked before each frame (a live player that fell behind: its catch-up rate instead);
// frames go unchanged, with the sequence-skip diagnostic and the new-header rate. A live
// stream jumps a gap of at most kWmsMaxJump packets (a larger one ends the connection);
// an on-demand stream waits for a packet still in the pool.
class MmsHttpStream::Pacing final : public PacketPacing {
 public:
  // `last_sequence` is the stream's diagnostic state, kept across ticks.
  Pacing(const PushTick& tick, PacketCursor* cursor, DataOutput* out, uint32_t* last_sequence)
      : PacketPacing(tick, cursor, kWmsGapRule), facts_(*tick.facts), out_(out), last_sequence_(*last_sequence) {}

  bool MayPush(uint32_t tick_bytes) override {
    using namespace push_pacing;
    const uint32_t id = cursor_.current_packet_id;
    if (tick_bytes > kTickBytes) return false;
    const uint64_t rate = facts_.send_meter.ByteRate();
    const uint64_t byte_rate = facts_.byte_rate;
    const uint32_t samples = facts_.send_meter.TotalPackets();
    if (!facts_.vod && catching_up()) {
      if (!CatchUpLeft()) return false;
    } else if (!facts_.vod) {
      const bool master =
          tick_.cm->IsMasterAhead(id) && (byte_rate == 0 || rate <= byte_rate * kWmsMasterPercent / 100);
      if (!master && !(byte_rate == 0 || rate < byte_rate || samples <= kWmsMinSamples)) return false;
    } else {
      if (byte_rate != 0 && rate > byte_rate * kWmsVodPerMille / 1000 && samples > kWmsMinSamples) return false;
      if (tick_.cm->PacketsAhead(id) < kWmsLowPacketsAhead && facts_.last_push_time != 0 &&
          tick_.now - facts_.last_push_time < kLowBurstIntervalS) {
        tick_.ctx->PrintfBoth("Push HttpPack Data Remain Too Small,PakId:%u", id);
        return false;
      }
    }
    tick_.cm->SetPlayPosition(id);
    return true;
  }

  bool Send(uint8_t* data, uint32_t length) override {
    if (!out_->SendData(data, length)) return false;
    const uint32_t id = cursor_.current_packet_id;
    if (length >= kWmsSequenceOffset + 4) {
      // Per connection: the skip diagnostic compares this player's frames only.
      const uint32_t seq = LoadLe32(data + kWmsSequenceOffset);
      const uint32_t last = std::exchange(last_sequence_, seq);
      if (last != 0 && seq != last + 1) tick_.ctx->DebugPrintf("Http WMS Seq Skip %u-%u", last, seq);
    }
    if (length > 2 && data[0] == '$' && data[1] == 'H') {
      facts_.byte_rate = tick_.cm->GetByteRate();
      tick_.ctx->PrintfBoth("Connector HTTP WMS Change New Media Type,Sk:%u,PacketId:%u,ByteRate:%u", tick_.socket, id,
                            facts_.byte_rate);
    }
    if (id == cursor_.start_packet_id && (facts_.vod || tick_.ctx->tuning().mms_live_start_waits_for_pool) &&
        tick_.cm->IsInPool(id)) {
      tick_.ctx->PrintfBoth("Push HttpPack Data In Pool");
      cursor_.in_pool = true;
    }
    return true;
  }

 private:
  StreamFacts& facts_;
  DataOutput* const out_;
  uint32_t& last_sequence_;
};

bool MmsHttpStream::OverShare() const {
  using namespace push_pacing;
  const StreamFacts& facts = c_->facts();
  return facts.byte_rate != 0 &&
         facts.send_meter.ByteRate() > static_cast<uint64_t>(facts.byte_rate) * kWmsTickPercent / 100 &&
         facts.send_meter.TotalPackets() > kWmsMinSamples;
}

void MmsHttpStream::Stream() {
  const PushTick tick = c_->NewPushTick();
  if (!PacketPacing::MayStart(tick, &cursor_, tick.ctx->tuning().mms_push_wait_s)) return;
  const uint32_t first = cursor_.current_packet_id;
  Pacing pacing(tick, &cursor_, c_, &last_sequence_);
  // A player catching up is held to its catch-up rate, not to its share of the meter.
  if (!pacing.catching_up() && OverShare()) return;
  const PushResult result = c_->PushPackets(&pacing, tick.now);
  if (result.missing && pacing.HandleGap(result.sent) == PacketPacing::Gap::kTooFar) {
    c_->Refuse(std::string(), "live stream lost too many packets");
    return;
  }
  if (result.sent > 0) LogTick(tick, first, result.sent);
}

void MmsHttpStream::LogTick(const PushTick& tick, uint32_t first, uint32_t sent) const {
  const uint32_t last = cursor_.current_packet_id - 1;
  const uint32_t flow = tick.facts->send_meter.ByteRate();
  tick.ctx->DebugPrintf("Push HttpPacket Data,Sk:%u,PackId:%u-%u,Bytes:%u,Rdt:%d,Flow:%u", tick.socket, first, last,
                        sent, 0, flow);
  if (tick.now % 5 == 0) {
    tick.ctx->Printf("Push HttpPacket Data,Sk:%u,PackId:%u-%u,Bytes:%u,Rdt:%d,Flow:%u", tick.socket, first, last, sent,
                     0, flow);
  }
}

}  // namespace miravo
