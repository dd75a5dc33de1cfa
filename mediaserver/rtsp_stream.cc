// RTSP with RDT: the connector's side of a held-back DESCRIBE, the play start and the
// per-tick push of the channel's stored RDT frames.
//
//   2 --DESCRIBE, no SDP--> 7 --engine ready, SDP taken--> 8 --PLAY--> 10 <--PLAY-- 9
//                                                            PAUSE (any state) --> 9
#include "engine/api/channel_manager_api.h"
#include "mediaserver/connector.h"

namespace miravo {

void Connector::DeferDescribe(const std::string& url) {
  describe_url_ = url;
  push_on_ = true;
  state_ = ConnectorState::kRtspDescribePending;
}

void Connector::StartRtspPlay(double start_seconds) {
  if (channel_id_ != ctx_->CurrentChannelId()) return;
  if (state_ == ConnectorState::kRtspPaused) {
    state_ = ConnectorState::kRtspPlaying;
    return;
  }
  ChannelManagerApi* cm = ChannelManager();
  if (cm == nullptr) return;
  start_time_ = start_seconds;
  end_time_ = -1;
  std::string xml;
  cm->GetChannelInfoXml(&xml);
  auto info = XmlElement::NewRoot();
  info->ParseInto(xml);
  byte_rate_ = info->ChildByName("channel")->Attribute("byterate").AsUnsigned();
  bool vod = false, second = false, third = false;
  cm->GetChannelModes(&vod, &second, &third);
  vod_ = vod;
  state_ = ConnectorState::kRtspPlaying;
}

void Connector::PushRtsp(uint32_t) {
  if (state_ == ConnectorState::kRtspDescribePending) {
    AnswerDeferredDescribe();
  } else if (state_ == ConnectorState::kRtspPlaying) {
    StreamRtsp();
  }
}

void Connector::AnswerDeferredDescribe() {
  channel_id_ = ParseStreamUrl(describe_url_);
  ChannelManagerApi* cm = ChannelManager();
  if (cm == nullptr) return;
  if (cm->CheckStreamRequest(channel_id_, "rtsp", std::string()) != 0) return;
  bool vod = false, second = false, third = false;
  cm->GetChannelModes(&vod, &second, &third);
  vod_ = vod;
  std::string sdp;
  cm->GetSdp(&sdp);
  state_ = ConnectorState::kRtspDescribed;
  rtsp_.SetSdp(sdp);
}

// RTSP: frames go through the rewriter; after each one the rate is held to 105 % of the
// channel's byte rate with the master ahead, 101 % without, once the meter has samples.
class Connector::RtspPacing final : public PacketPacing {
 public:
  RtspPacing(Connector* c, ChannelManagerApi* cm) : c_(c), cm_(cm) {}

  bool MayPush(uint32_t, uint32_t) override { return true; }
  bool Send(uint8_t* data, uint32_t length) override { return c_->rtsp_.rewriter().Rewrite(data, length, &lead_); }
  bool KeepPushing(uint32_t next, uint32_t tick_bytes) override {
    if (tick_bytes > kPushTickBytes) return false;
    const uint64_t rate = c_->send_meter_.ByteRate();
    const uint64_t byte_rate = c_->byte_rate_;
    if (cm_->IsMasterAhead(next) && (byte_rate == 0 || rate <= byte_rate * kRtspMasterPercent / 100)) return true;
    if (byte_rate == 0 || rate <= byte_rate * kRtspPercent / 100) return true;
    return c_->send_meter_.TotalPackets() <= kRtspMinSamples;
  }
  void OnEmpty(uint32_t id, uint32_t tick_bytes) override {
    c_->ctx_->DebugPrintf("Push Rtsp Data(Lost Frame,0Len),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", c_->socket_, id, id,
                          tick_bytes, lead_ / 1000);
    c_->ctx_->Printf("Push Rtsp Data(Lost Frame,0Len),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", c_->socket_, id, id,
                     tick_bytes, lead_ / 1000);
  }
  int32_t lead() const { return lead_; }

 private:
  Connector* const c_;
  ChannelManagerApi* const cm_;
  int32_t lead_ = 0;  // ms the stream runs ahead of the wall clock, from the last frame
};

void Connector::StreamRtsp() {
  if (channel_id_ != ctx_->CurrentChannelId()) return;
  ChannelManagerApi* cm = ChannelManager();
  if (cm == nullptr || output_ == nullptr) return;
  if (!EnsureLiveStart(cm)) return;
  const uint32_t first = current_packet_id_;
  const uint32_t now = ctx_->NowSeconds();
  if (in_pool_) {
    if (now - last_push_time_ < kPacketInPoolWaitS) return;
    in_pool_ = false;
  }
  RtspPacing pacing(this, cm);
  bool missing = false;
  const uint32_t sent = PushPackets(cm, &pacing, now, &missing);
  const int32_t lead = pacing.lead();
  if (missing) SkipPastMissingPacket(cm, now, sent, lead / 1000, "Rtsp");
  if (sent > 0) {
    ctx_->DebugPrintf("Push Rtsp Data,Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d,Flow:%u", socket_, first,
                      current_packet_id_ - 1, sent, lead / 1000, send_meter_.ByteRate());
  }
}

}  // namespace miravo
