// RTSP with RDT: the connection's side of a held-back DESCRIBE, the play start and the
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
  state_ = State::kDescribePending;
}

void RtspStream::StartRtspPlay(double start_seconds) {
  StreamFacts& facts = c_->facts();
  if (facts.channel_id != c_->ctx()->CurrentChannelId()) return;
  if (state_ == State::kPaused) {
    state_ = State::kPlaying;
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
  state_ = State::kPlaying;
}

void RtspStream::Push(uint32_t) {
  switch (state_) {
    case State::kDescribePending: return AnswerDeferredDescribe();
    case State::kPlaying: return Stream();
    default: return;
  }
}

void RtspStream::AnswerDeferredDescribe() {
  ChannelReader* cm = c_->AcceptedChannel(describe_url_, "rtsp");
  if (cm == nullptr) return;
  std::string sdp;
  cm->GetSdp(&sdp);
  state_ = State::kDescribed;
  session_.SetSdp(sdp);
}

// RTSP through the shared loop: frames go through the rewriter; after each one the rate
// is held to 105 % of the channel's byte rate with the master ahead, 101 % without, once
// the meter has samples (a live player that fell behind: to its catch-up rate). Any gap
// of a live stream is jumped; an on-demand stream asks again on the next tick.
class RtspStream::Pacing final : public PacketPacing {
 public:
  Pacing(const PushTick& tick, PacketCursor* cursor, RdtRewriter* rewriter)
      : PacketPacing(tick, cursor, kRtspGapRule), rewriter_(*rewriter) {}

  bool Send(uint8_t* data, uint32_t length) override { return rewriter_.Rewrite(data, length, &lead_); }
  bool KeepPushing(uint32_t tick_bytes) override {
    using namespace push_pacing;
    if (tick_bytes > kTickBytes) return false;
    if (catching_up()) return CatchUpLeft();
    const StreamFacts& facts = *tick_.facts;
    const uint64_t rate = facts.send_meter.ByteRate();
    const uint64_t byte_rate = facts.byte_rate;
    if (tick_.cm->IsMasterAhead(cursor_.current_packet_id) &&
        (byte_rate == 0 || rate <= byte_rate * kRtspMasterPercent / 100)) {
      return true;
    }
    if (byte_rate == 0 || rate <= byte_rate * kPacketPercent / 100) return true;
    return facts.send_meter.TotalPackets() <= kPacketMinSamples;
  }

 protected:
  int32_t Rdt() const override { return lead_ / 1000; }

 private:
  RdtRewriter& rewriter_;
  int32_t lead_ = 0;  // ms the stream runs ahead of the wall clock, from the last frame
};

void RtspStream::Stream() {
  const PushTick tick = c_->NewPushTick();
  if (!PacketPacing::MayStart(tick, &cursor_, push_pacing::kInPoolWaitS)) return;
  Pacing pacing(tick, &cursor_, &session_.rewriter());
  pacing.EndTick(c_->PushPackets(&pacing, tick.now));
}

}  // namespace miravo
