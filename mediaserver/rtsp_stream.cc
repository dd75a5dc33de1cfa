// RTSP with RDT: the connector's side of a held-back DESCRIBE, the play start and the
// per-tick push of the channel's stored RDT frames.
#include "mediaserver/rtsp_stream.h"

#include "engine/api/channel_reader.h"

namespace miravo {

void RtspStream::Feed(const uint8_t* data, uint32_t length) {
  if (!session_.Feed(data, length)) c_->Refuse("RTSP/1.0 400 Bad Request\r\n\r\n", "request text too long");
}

void RtspStream::DeferDescribe(const std::string& url) {
  describe_url_ = url;
  c_->set_push_on(true);
  c_->set_state(ConnectorState::kRtspDescribePending);
}

void RtspStream::StartRtspPlay(double start_seconds) {
  StreamFacts& facts = c_->facts();
  if (facts.channel_id != c_->ctx()->CurrentChannelId()) return;
  if (c_->state() == ConnectorState::kRtspPaused) {
    c_->set_state(ConnectorState::kRtspPlaying);
    return;
  }
  ChannelReader* cm = c_->ChannelManager();
  if (cm == nullptr) return;
  cursor_.start_time = start_seconds;
  cursor_.end_time = -1;
  std::string xml;
  cm->GetChannelInfoXml(&xml);
  auto info = XmlElement::NewRoot();
  info->ParseInto(xml);
  facts.byte_rate = info->ChildByName("channel")->Attribute("byterate").AsUnsigned();
  facts.vod = cm->GetChannelModes().vod;
  c_->set_state(ConnectorState::kRtspPlaying);
}

void RtspStream::Push(uint32_t) {
  if (c_->state() == ConnectorState::kRtspDescribePending) {
    AnswerDeferredDescribe();
  } else if (c_->state() == ConnectorState::kRtspPlaying) {
    Stream();
  }
}

void RtspStream::AnswerDeferredDescribe() {
  StreamFacts& facts = c_->facts();
  facts.channel_id = ParseStreamUrl(describe_url_);
  ChannelReader* cm = c_->ChannelManager();
  if (cm == nullptr) return;
  if (cm->CheckStreamRequest(facts.channel_id, "rtsp", std::string()) != StreamCheck::kStart) return;
  facts.vod = cm->GetChannelModes().vod;
  std::string sdp;
  cm->GetSdp(&sdp);
  c_->set_state(ConnectorState::kRtspDescribed);
  session_.SetSdp(sdp);
}

// RTSP through the shared loop: frames go through the rewriter; after each one the rate
// is held to 105 % of the channel's byte rate with the master ahead, 101 % without, once
// the meter has samples.
class RtspStream::Pacing final : public PushPolicy {
 public:
  Pacing(RtspStream* s, ChannelReader* cm) : s_(s), cm_(cm), facts_(s->c_->facts()), cursor_(s->cursor_) {}

  ReadResult Read(ByteBuffer* buffer) override {
    return cm_->ReadPacket(cursor_.current_packet_id, buffer) ? ReadResult::kPiece : ReadResult::kMissing;
  }
  bool MayPush(uint32_t) override { return true; }
  bool Send(uint8_t* data, uint32_t length) override { return s_->session_.rewriter().Rewrite(data, length, &lead_); }
  bool OnEmpty(uint32_t tick_bytes) override {
    const uint32_t id = cursor_.current_packet_id;
    s_->c_->ctx()->PrintfBoth("Push Rtsp Data(Lost Frame,0Len),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", s_->c_->socket(), id,
                              id, tick_bytes, lead_ / 1000);
    return true;
  }
  void Advance(uint32_t) override { ++cursor_.current_packet_id; }
  bool KeepPushing(uint32_t tick_bytes) override {
    using namespace push_pacing;
    if (tick_bytes > kTickBytes) return false;
    const uint64_t rate = facts_.send_meter.ByteRate();
    const uint64_t byte_rate = facts_.byte_rate;
    if (cm_->IsMasterAhead(cursor_.current_packet_id) &&
        (byte_rate == 0 || rate <= byte_rate * kRtspMasterPercent / 100)) {
      return true;
    }
    if (byte_rate == 0 || rate <= byte_rate * kPacketPercent / 100) return true;
    return facts_.send_meter.TotalPackets() <= kPacketMinSamples;
  }
  int32_t lead() const { return lead_; }

 private:
  RtspStream* const s_;
  ChannelReader* const cm_;
  StreamFacts& facts_;
  PacketCursor& cursor_;
  int32_t lead_ = 0;  // ms the stream runs ahead of the wall clock, from the last frame
};

void RtspStream::Stream() {
  const uint32_t now = c_->ctx()->NowSeconds();
  ChannelReader* cm = c_->BeginPacketPush(&cursor_, now, push_pacing::kInPoolWaitS);
  if (cm == nullptr) return;
  const uint32_t first = cursor_.current_packet_id;
  Pacing pacing(this, cm);
  bool missing = false;
  const uint32_t sent = c_->PushPackets(&pacing, now, &missing);
  c_->EndPacketPush(cm, &cursor_, first, now, sent, missing, pacing.lead() / 1000, "Rtsp");
}

}  // namespace miravo
