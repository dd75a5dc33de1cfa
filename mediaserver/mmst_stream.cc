// MMS over TCP: the connection's side of the held open-file request, the play start and
// the per-tick push of the channel's stored MMS data packets.
#include "mediaserver/mmst_stream.h"

#include "engine/api/channel_reader.h"

namespace miravo {

void MmstStream::Feed(const uint8_t* data, uint32_t length) {
  if (!session_.Feed(data, length)) c_->Refuse(std::string(), "MMS message too long, too short or too much held");
}

void MmstStream::OpenMmstFile(const std::string&) {
  c_->set_push_on(true);
  state_ = State::kOpened;
}

void MmstStream::Push(uint32_t) {
  switch (state_) {
    case State::kOpened: return AcceptChannel();
    case State::kStreaming: return Stream();
    default: return;
  }
}

void MmstStream::AcceptChannel() {
  ChannelReader* cm = c_->AcceptedChannel(session_.file_name(), "mmst");
  if (cm == nullptr) return;
  // The stream header is the channel's tag head; the held open-file request is answered
  // with its length now. A channel without its tag head yet is asked again next tick: the
  // player waits for that answer and sends nothing meanwhile.
  ByteBuffer head;
  if (!cm->GetTagHead('H', &head) || head.Length() == 0) return;
  // The tag head is stored as a header frame of the MMS-over-HTTP stream; players of this
  // protocol expect the ASF header alone.
  uint32_t skip = 0;
  if (head.Length() > kMmsHttpFrameHead && head.Data()[0] == '$' && head.Data()[1] == 'H') skip = kMmsHttpFrameHead;
  state_ = State::kReady;  // before the held requests run: a start needs it
  session_.SetHeader(head.Data() + skip, head.Length() - skip, cm->GetByteRate() * 8);
}

void MmstStream::StartMmstPlay(double position) {
  StreamFacts& facts = c_->facts();
  if (facts.channel_id != c_->ctx()->CurrentChannelId() || state_ != State::kReady) return;
  ChannelReader* cm = c_->ChannelManager();
  if (cm == nullptr) return;
  cursor_.start_time = position;
  cursor_.end_time = -1;
  facts.vod = cm->GetChannelModes().vod;
  facts.byte_rate = cm->GetByteRate();
  if (!facts.vod) state_ = State::kStreaming;
}

// MMS over TCP through the shared loop: packets are stamped with the play incarnation;
// after each one the rate is held to 101 % of the channel's byte rate unless the master
// is ahead (a live player that fell behind: to its catch-up rate). Any gap of a live
// stream is jumped; an on-demand stream asks again on the next tick.
class MmstStream::Pacing final : public PacketPacing {
 public:
  Pacing(const PushTick& tick, PacketCursor* cursor, MmstSession* session)
      : PacketPacing(tick, cursor, kMmstGapRule), session_(*session) {}

  bool Send(uint8_t* data, uint32_t length) override { return session_.SendData(data, length); }
  bool KeepPushing(uint32_t tick_bytes) override {
    using namespace push_pacing;
    if (tick_bytes > kTickBytes) return false;
    if (tick_.cm->IsMasterAhead(cursor_.current_packet_id)) return true;
    if (catching_up()) return CatchUpLeft();
    const StreamFacts& facts = *tick_.facts;
    const uint64_t byte_rate = facts.byte_rate;
    return byte_rate == 0 || facts.send_meter.ByteRate() <= byte_rate * kPacketPercent / 100 ||
           facts.send_meter.TotalPackets() <= kPacketMinSamples;
  }

 private:
  MmstSession& session_;
};

void MmstStream::Stream() {
  const PushTick tick = c_->NewPushTick();
  if (!PacketPacing::MayStart(tick, &cursor_, push_pacing::kInPoolWaitS)) return;
  Pacing pacing(tick, &cursor_, &session_);
  pacing.EndTick(c_->PushPackets(&pacing, tick.now));
}

}  // namespace miravo
