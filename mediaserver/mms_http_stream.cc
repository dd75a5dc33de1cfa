// MMS over HTTP: a Windows Media player first asks for the channel's header (describe),
// then, with "stream-switch-count" among its pragmas, for the stream (play); the connector
// answers with Windows Media server headers and streams the channel's stored frames
// unchanged as an "application/x-mms-framed" body.
//
//   state 3 --other channel--> 404, state 6
//           --POST--> 456 or 200, rejected, state 6
//           --GET, no stream-switch-count--> describe (header), state 4 --next request--> 3
//           --otherwise--> play (header, then frames every tick), state 5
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
  if (c_->state() == ConnectorState::kHttpRequest) {
    if (current_request_) AnswerRequest();
  } else if (c_->state() == ConnectorState::kHttpStreaming) {
    Stream();
  }
}

void MmsHttpStream::AnswerRequest() {
  EngineContext* ctx = c_->ctx();
  StreamFacts& facts = c_->facts();
  const uint32_t method = current_request_->code;
  // The protocol's own methods are GET (describe, play), POST (stream switch and logs)
  // and HEAD (the describe head alone); any other is refused, never played.
  if (method != kMethodGet && method != kMethodPost && method != kMethodHead) {
    SendErrorReply(405);
    c_->set_state(ConnectorState::kHttpDone);
    return;
  }
  const Id16 candidate = ParseStreamUrl(current_request_->url);
  ChannelReader* cm = c_->ChannelManager();
  if (cm == nullptr) return;
  const StreamCheck check = cm->CheckStreamRequest(candidate, "http", std::string());
  if (check == StreamCheck::kRefused) {
    SendErrorReply(404);
    c_->set_state(ConnectorState::kHttpDone);
    return;
  }
  if (check != StreamCheck::kStart) return;  // not ready: asked again next tick

  facts.vod = cm->GetChannelModes().vod;
  facts.channel_id = candidate;
  facts.byte_rate = c_->ChannelElement()->Attribute("byterate").AsUnsigned();

  std::string joined;
  for (const std::string& p : current_request_->pragmas()) {
    joined += ",";
    joined += engine::StringTools::Trim(p, ' ');
  }
  std::map<std::string, std::string> pragmas;
  engine::StringTools::ParseKeyValues(joined, ",", '=', &pragmas);
  if (method == kMethodPost) {
    SendErrorReply(pragmas.count("stream-switch-entry") != 0 ? 456 : 200);
    c_->set_state(ConnectorState::kHttpDone);
    return;
  }

  ByteBuffer head;
  if (!cm->GetTagHead('H', &head)) (void)head.Assign(head.Data(), 0);
  const std::string features = facts.vod ? "features=\"seekable,stridable\"" : "features=\"broadcast,playlist\"";
  HttpResponse reply;
  reply.code = 200;
  reply.SetHeader("Date", HttpDate(ctx->NowSeconds()));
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
    auto time = pragmas.find("stream-time");
    cursor_.start_time = time == pragmas.end() ? 0 : std::strtod(time->second.c_str(), nullptr);
    // Milliseconds of stream time: anything but a finite number from 0 on starts at 0.
    if (!(cursor_.start_time >= 0 && cursor_.start_time <= kMaxStreamTimeMs)) cursor_.start_time = 0;
    cursor_.end_time = -1;
    cursor_.start_packet_id = cursor_.current_packet_id = cm->VodDragByTime(cursor_.start_time, cursor_.end_time);
    reply.SetHeader("Connection", "Keep-Alive");
    reply.SetHeader("Content-Type", "application/x-mms-framed");
    reply.SetHeader("Pragma", features);
  }
  if (method == kMethodHead) {
    reply.SetHeader("Connection", "close");
    c_->Refuse(reply.ResponseText(""), "HEAD answered");
    c_->set_state(ConnectorState::kHttpDone);
    return;
  }
  c_->Send(reply.ResponseText(""));
  c_->Send(head.Data(), head.Length());
  c_->set_state(describe ? ConnectorState::kWmsHeaderSent : ConnectorState::kHttpStreaming);
}

// MMS over HTTP through the shared loop: the tick's byte bound and the rate rules are
// checked before each frame; frames go unchanged, with the sequence-skip diagnostic and
// the new-header rate.
class MmsHttpStream::Pacing final : public PushPolicy {
 public:
  Pacing(MmsHttpStream* s, ChannelReader* cm, uint32_t now)
      : s_(s), c_(s->c_), cm_(cm), facts_(s->c_->facts()), cursor_(s->cursor_), now_(now) {}

  ReadResult Read(ByteBuffer* buffer) override {
    return cm_->ReadPacket(cursor_.current_packet_id, buffer) ? ReadResult::kPiece : ReadResult::kMissing;
  }

  bool MayPush(uint32_t tick_bytes) override {
    using namespace push_pacing;
    const uint32_t id = cursor_.current_packet_id;
    if (tick_bytes > kTickBytes) return false;
    const uint64_t rate = facts_.send_meter.ByteRate();
    const uint64_t byte_rate = facts_.byte_rate;
    const uint32_t samples = facts_.send_meter.TotalPackets();
    if (!facts_.vod) {
      const bool master = cm_->IsMasterAhead(id) && (byte_rate == 0 || rate <= byte_rate * kWmsMasterPercent / 100);
      if (!master && !(byte_rate == 0 || rate < byte_rate || samples <= kWmsMinSamples)) return false;
    } else {
      if (byte_rate != 0 && rate > byte_rate * kWmsVodPerMille / 1000 && samples > kWmsMinSamples) return false;
      if (cm_->PacketsAhead(id) < kWmsLowPacketsAhead && facts_.last_push_time != 0 &&
          now_ - facts_.last_push_time < kLowBurstIntervalS) {
        c_->ctx()->PrintfBoth("Push HttpPack Data Remain Too Small,PakId:%u", id);
        return false;
      }
    }
    cm_->SetPlayPosition(id);
    return true;
  }

  bool Send(uint8_t* data, uint32_t length) override {
    if (!c_->SendData(data, length)) return false;
    const uint32_t id = cursor_.current_packet_id;
    if (length >= kWmsSequenceOffset + 4) {
      // Per connection: the skip diagnostic compares this player's frames only.
      const uint32_t seq = LoadLe32(data + kWmsSequenceOffset);
      const uint32_t last = std::exchange(s_->last_sequence_, seq);
      if (last != 0 && seq != last + 1) c_->ctx()->DebugPrintf("Http WMS Seq Skip %u-%u", last, seq);
    }
    if (length > 2 && data[0] == '$' && data[1] == 'H') {
      facts_.byte_rate = cm_->GetByteRate();
      c_->ctx()->PrintfBoth("Connector HTTP WMS Change New Media Type,Sk:%u,PacketId:%u,ByteRate:%u", c_->socket(), id,
                            facts_.byte_rate);
    }
    if (id == cursor_.start_packet_id && cm_->IsInPool(id)) {
      c_->ctx()->PrintfBoth("Push HttpPack Data In Pool");
      cursor_.in_pool = true;
    }
    return true;
  }

  bool OnEmpty(uint32_t tick_bytes) override {
    const uint32_t id = cursor_.current_packet_id;
    c_->ctx()->PrintfBoth("Push HttpPacket Data(Lost Frame,0Len),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", c_->socket(), id,
                          id, tick_bytes, 0);
    return true;
  }
  void Advance(uint32_t) override { ++cursor_.current_packet_id; }
  bool KeepPushing(uint32_t) override { return true; }

 private:
  MmsHttpStream* const s_;
  Connector* const c_;
  ChannelReader* const cm_;
  StreamFacts& facts_;
  PacketCursor& cursor_;
  const uint32_t now_;
};

void MmsHttpStream::Stream() {
  using namespace push_pacing;
  EngineContext* ctx = c_->ctx();
  StreamFacts& facts = c_->facts();
  // A tick is skipped while the player has had more than its share.
  if (facts.byte_rate != 0 &&
      facts.send_meter.ByteRate() > static_cast<uint64_t>(facts.byte_rate) * kWmsTickPercent / 100 &&
      facts.send_meter.TotalPackets() > kWmsMinSamples) {
    return;
  }
  const uint32_t now = ctx->NowSeconds();
  ChannelReader* cm = c_->BeginPacketPush(&cursor_, now, ctx->tuning().mms_push_wait_s);
  if (cm == nullptr) return;
  const uint32_t first = cursor_.current_packet_id;
  Pacing pacing(this, cm, now);
  bool missing = false;
  const uint32_t sent = c_->PushPackets(&pacing, now, &missing);
  const uint32_t socket = c_->socket();
  if (missing) {
    if (!facts.vod && now - facts.last_push_time > kLiveStallS) {
      const uint32_t current = cursor_.current_packet_id;
      const uint32_t next = cm->NextPacket(current);
      if (next != 0 && next != current) {
        if (next - current > kWmsMaxJump) {
          ctx->PrintfBoth("Push HttpPacket Data(Lost Frame,Reset),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", socket, current,
                          next - 1, sent, 0);
          c_->Refuse(std::string(), "live stream lost too many packets");
          return;
        }
        ctx->PrintfBoth("Push HttpPacket Data(Lost Frame),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", socket, current, next - 1,
                        sent, 0);
        cursor_.current_packet_id = next;
      }
    } else if (now - facts.last_push_time > kInPoolQuietS && cm->IsInPool(cursor_.current_packet_id)) {
      cursor_.in_pool = true;
      ctx->PrintfBoth("Push HttpPack Data In Pool");
    }
  }
  if (sent > 0) {
    ctx->DebugPrintf("Push HttpPacket Data,Sk:%u,PackId:%u-%u,Bytes:%u,Rdt:%d,Flow:%u", socket, first,
                     cursor_.current_packet_id - 1, sent, 0, facts.send_meter.ByteRate());
    if (now % 5 == 0) {
      ctx->Printf("Push HttpPacket Data,Sk:%u,PackId:%u-%u,Bytes:%u,Rdt:%d,Flow:%u", socket, first,
                  cursor_.current_packet_id - 1, sent, 0, facts.send_meter.ByteRate());
    }
  }
}

}  // namespace miravo
