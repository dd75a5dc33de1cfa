// MMS over HTTP: a Windows Media player first asks for the channel's header (describe),
// then, with "stream-switch-count" among its pragmas, for the stream (play); the connector
// answers with Windows Media server headers and streams the channel's stored frames
// unchanged as an "application/x-mms-framed" body.
//
//   state 3 --other channel--> 404, state 6
//           --POST--> 456 or 200, rejected, state 6
//           --GET, no stream-switch-count--> describe (header), state 4 --next request--> 3
//           --otherwise--> play (header, then frames every tick), state 5
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "base/byte_order.h"

#include "engine/api/channel_manager_api.h"
#include "engine/log/engine_log.h"
#include "engine/util/string_tools.h"
#include "mediaserver/connector.h"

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

void Connector::SendWmsErrorReply(uint32_t code) {
  HttpResponse reply;
  reply.code = code;
  reply.SetHeader("Date", HttpDate(ctx_->NowSeconds()));
  reply.SetHeader("Server", kWmsServerBanner);
  reply.SetHeader("Connection", "close");
  reply.SetHeader("Cache-Control", "no-cache");
  // The reply says "Connection: close", and so it is: sent whole, then closed.
  Refuse(reply.ResponseText(""), code == 404 ? "not the selected channel" : "request answered and closed");
}

void Connector::PushWms(uint32_t) {
  if (state_ == ConnectorState::kHttpRequest) {
    if (current_request_) AnswerWmsRequest();
  } else if (state_ == ConnectorState::kHttpStreaming) {
    StreamWms();
  }
}

void Connector::AnswerWmsRequest() {
  const uint32_t method = current_request_->code;
  // The protocol's own methods are GET (describe, play), POST (stream switch and logs)
  // and HEAD (the describe head alone); any other is refused, never played.
  if (method != kMethodGet && method != kMethodPost && method != kMethodHead) {
    SendWmsErrorReply(405);
    state_ = ConnectorState::kHttpDone;
    return;
  }
  const Id16 candidate = ParseStreamUrl(current_request_->url);
  ChannelManagerApi* cm = ChannelManager();
  if (cm == nullptr) return;
  const uint32_t check = cm->CheckStreamRequest(candidate, "http", std::string());
  if (check == 1) {
    SendWmsErrorReply(404);
    state_ = ConnectorState::kHttpDone;
    return;
  }
  if (check != 0) return;  // not ready: asked again next tick

  bool vod = false, second = false, third = false;
  cm->GetChannelModes(&vod, &second, &third);
  vod_ = vod;
  channel_id_ = candidate;
  XmlElement* channel = channel_info_ ? channel_info_->ChildByName("channel") : XmlNullElement();
  byte_rate_ = channel->Attribute("byterate").AsUnsigned();

  std::string joined;
  for (const std::string& p : current_request_->pragmas()) {
    joined += ",";
    joined += engine::StringTools::Trim(p, ' ');
  }
  std::map<std::string, std::string> pragmas;
  engine::StringTools::ParseKeyValues(joined, ",", '=', &pragmas);
  if (method == kMethodPost) {
    SendWmsErrorReply(pragmas.count("stream-switch-entry") != 0 ? 456 : 200);
    state_ = ConnectorState::kHttpDone;
    return;
  }

  ByteBuffer head;
  if (!cm->GetTagHead('H', &head)) (void)head.Assign(head.Data(), 0);
  const std::string features = vod_ ? "features=\"seekable,stridable\"" : "features=\"broadcast,playlist\"";
  HttpResponse reply;
  reply.code = 200;
  reply.SetHeader("Date", HttpDate(ctx_->NowSeconds()));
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
    start_time_ = time == pragmas.end() ? 0 : std::strtod(time->second.c_str(), nullptr);
    // Milliseconds of stream time: anything but a finite number from 0 on starts at 0.
    if (!(start_time_ >= 0 && start_time_ <= kMaxStreamTimeMs)) start_time_ = 0;
    end_time_ = -1;
    start_packet_id_ = current_packet_id_ = cm->VodDragByTime(start_time_, end_time_);
    reply.SetHeader("Connection", "Keep-Alive");
    reply.SetHeader("Content-Type", "application/x-mms-framed");
    reply.SetHeader("Pragma", features);
  }
  if (method == kMethodHead) {
    reply.SetHeader("Connection", "close");
    Refuse(reply.ResponseText(""), "HEAD answered");
    state_ = ConnectorState::kHttpDone;
    return;
  }
  Send(reply.ResponseText(""));
  Send(head.Data(), head.Length());
  state_ = describe ? ConnectorState::kWmsHeaderSent : ConnectorState::kHttpStreaming;
}

// MMS over HTTP: the tick's byte bound and the rate rules are checked before each frame;
// frames go unchanged, with the sequence-skip diagnostic and the new-header rate.
class Connector::WmsPacing final : public PacketPacing {
 public:
  WmsPacing(Connector* c, ChannelManagerApi* cm, uint32_t now) : c_(c), cm_(cm), now_(now) {}

  bool MayPush(uint32_t id, uint32_t tick_bytes) override {
    if (tick_bytes > kPushTickBytes) return false;
    const uint64_t rate = c_->send_meter_.ByteRate();
    const uint64_t byte_rate = c_->byte_rate_;
    if (!c_->vod_) {
      const bool master =
          cm_->IsMasterAhead(id) && (byte_rate == 0 || rate <= byte_rate * kWmsLiveMasterPercent / 100);
      if (!master && !(byte_rate == 0 || rate < byte_rate || c_->send_meter_.TotalPackets() <= kHttpRateMinSamples)) {
        return false;
      }
    } else {
      if (byte_rate != 0 && rate > byte_rate * kWmsVodPerMille / 1000 &&
          c_->send_meter_.TotalPackets() > kHttpRateMinSamples) {
        return false;
      }
      if (cm_->PacketsAhead(id) < kWmsLowPacketsAhead && c_->last_push_time_ != 0 &&
          now_ - c_->last_push_time_ < kHttpLowBurstIntervalS) {
        c_->ctx_->DebugPrintf("Push HttpPack Data Remain Too Small,PakId:%u", id);
        c_->ctx_->Printf("Push HttpPack Data Remain Too Small,PakId:%u", id);
        return false;
      }
    }
    cm_->SetPlayPosition(id);
    return true;
  }

  bool Send(uint8_t* data, uint32_t length) override {
    if (!c_->SendData(data, length)) return false;
    const uint32_t id = c_->current_packet_id_;
    if (length >= kWmsSequenceOffset + 4) {
      // Per connection: the skip diagnostic compares this player's frames only.
      const uint32_t seq = LoadLe32(data + kWmsSequenceOffset);
      const uint32_t last = std::exchange(c_->last_wms_sequence_, seq);
      if (last != 0 && seq != last + 1) c_->ctx_->DebugPrintf("Http WMS Seq Skip %u-%u", last, seq);
    }
    if (length > 2 && data[0] == '$' && data[1] == 'H') {
      c_->byte_rate_ = cm_->GetByteRate();
      c_->ctx_->DebugPrintf("Connector HTTP WMS Change New Media Type,Sk:%u,PacketId:%u,ByteRate:%u", c_->socket_, id,
                            c_->byte_rate_);
      c_->ctx_->Printf("Connector HTTP WMS Change New Media Type,Sk:%u,PacketId:%u,ByteRate:%u", c_->socket_, id,
                       c_->byte_rate_);
    }
    if (id == c_->start_packet_id_ && cm_->IsInPool(id)) {
      c_->ctx_->DebugPrintf("Push HttpPack Data In Pool");
      c_->ctx_->Printf("Push HttpPack Data In Pool");
      c_->in_pool_ = true;
    }
    return true;
  }

  bool KeepPushing(uint32_t, uint32_t) override { return true; }

  void OnEmpty(uint32_t id, uint32_t tick_bytes) override {
    c_->ctx_->DebugPrintf("Push HttpPacket Data(Lost Frame,0Len),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", c_->socket_, id,
                          id, tick_bytes, 0);
    c_->ctx_->Printf("Push HttpPacket Data(Lost Frame,0Len),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", c_->socket_, id, id,
                     tick_bytes, 0);
  }

 private:
  Connector* const c_;
  ChannelManagerApi* const cm_;
  const uint32_t now_;
};

void Connector::StreamWms() {
  if (channel_id_ != ctx_->CurrentChannelId()) return;
  ChannelManagerApi* cm = ChannelManager();
  if (cm == nullptr || output_ == nullptr) return;
  if (!EnsureLiveStart(cm)) return;
  auto over = [this](uint32_t share, uint32_t base) {
    return byte_rate_ != 0 && send_meter_.ByteRate() > static_cast<uint64_t>(byte_rate_) * share / base &&
           send_meter_.TotalPackets() > kHttpRateMinSamples;
  };
  if (over(kWmsTickLimitPercent, 100)) return;
  const uint32_t first = current_packet_id_;
  const uint32_t now = ctx_->NowSeconds();
  if (in_pool_) {
    if (now - last_push_time_ < ctx_->tuning().mms_push_wait_s) return;
    in_pool_ = false;
  }
  WmsPacing pacing(this, cm, now);
  bool missing = false;
  const uint32_t sent = PushPackets(cm, &pacing, now, &missing);
  if (missing) {
    if (!vod_ && now - last_push_time_ > kWmsLiveStallS) {
      const uint32_t next = cm->NextPacket(current_packet_id_);
      if (next != 0 && next != current_packet_id_) {
        if (next - current_packet_id_ > kWmsMaxJump) {
          ctx_->DebugPrintf("Push HttpPacket Data(Lost Frame,Reset),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", socket_,
                            current_packet_id_, next - 1, sent, 0);
          ctx_->Printf("Push HttpPacket Data(Lost Frame,Reset),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", socket_,
                       current_packet_id_, next - 1, sent, 0);
          Refuse(std::string(), "live stream lost too many packets");
          return;
        }
        ctx_->DebugPrintf("Push HttpPacket Data(Lost Frame),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", socket_,
                          current_packet_id_, next - 1, sent, 0);
        ctx_->Printf("Push HttpPacket Data(Lost Frame),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", socket_,
                     current_packet_id_, next - 1, sent, 0);
        current_packet_id_ = next;
      }
    } else if (now - last_push_time_ > 1 && cm->IsInPool(current_packet_id_)) {
      in_pool_ = true;
      ctx_->DebugPrintf("Push HttpPack Data In Pool");
      ctx_->Printf("Push HttpPack Data In Pool");
    }
  }
  if (sent > 0) {
    ctx_->DebugPrintf("Push HttpPacket Data,Sk:%u,PackId:%u-%u,Bytes:%u,Rdt:%d,Flow:%u", socket_, first,
                      current_packet_id_ - 1, sent, 0, send_meter_.ByteRate());
    if (now % 5 == 0) {
      ctx_->Printf("Push HttpPacket Data,Sk:%u,PackId:%u-%u,Bytes:%u,Rdt:%d,Flow:%u", socket_, first,
                   current_packet_id_ - 1, sent, 0, send_meter_.ByteRate());
    }
  }
}

}  // namespace miravo
