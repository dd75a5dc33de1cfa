// MMS over TCP: the connector's side of the held open-file request, the play start and the
// per-tick push of the channel's stored MMS data packets.
#include "mediaserver/mmst_stream.h"

#include "engine/api/channel_reader.h"

namespace miravo {

void MmstStream::Feed(const uint8_t* data, uint32_t length) {
  if (!session_.Feed(data, length)) c_->Refuse(std::string(), "MMS message too long, too short or too much held");
}

void MmstStream::OpenMmstFile(const std::string&) {
  c_->set_push_on(true);
  c_->set_state(ConnectorState::kMmstOpened);
}

void MmstStream::Push(uint32_t) {
  if (c_->state() == ConnectorState::kMmstOpened) {
    AcceptChannel();
  } else if (c_->state() == ConnectorState::kMmstStreaming) {
    Stream();
  }
}

void MmstStream::AcceptChannel() {
  StreamFacts& facts = c_->facts();
  facts.channel_id = ParseStreamUrl(session_.file_name());
  ChannelReader* cm = c_->ChannelManager();
  if (cm == nullptr) return;
  if (cm->CheckStreamRequest(facts.channel_id, "mmst", std::string()) != StreamCheck::kStart) return;
  facts.vod = cm->GetChannelModes().vod;
  // The stream header is the channel's tag head; the held open-file request is answered
  // with its length now. A channel without its tag head yet is asked again next tick: the
  // player waits for that answer and sends nothing meanwhile.
  ByteBuffer head;
  if (!cm->GetTagHead('H', &head) || head.Length() == 0) return;
  // The tag head is stored as a header frame of the MMS-over-HTTP stream; players of this
  // protocol expect the ASF header alone.
  uint32_t skip = 0;
  if (head.Length() > kMmsHttpFrameHead && head.Data()[0] == '$' && head.Data()[1] == 'H') skip = kMmsHttpFrameHead;
  c_->set_state(ConnectorState::kMmstReady);  // before the held requests run: a start needs it
  session_.SetHeader(head.Data() + skip, head.Length() - skip, cm->GetByteRate() * 8);
}

void MmstStream::StartMmstPlay(double position) {
  StreamFacts& facts = c_->facts();
  if (facts.channel_id != c_->ctx()->CurrentChannelId() || c_->state() != ConnectorState::kMmstReady) return;
  ChannelReader* cm = c_->ChannelManager();
  if (cm == nullptr) return;
  cursor_.start_time = position;
  cursor_.end_time = -1;
  facts.vod = cm->GetChannelModes().vod;
  facts.byte_rate = cm->GetByteRate();
  if (!facts.vod) c_->set_state(ConnectorState::kMmstStreaming);
}

// MMS over TCP through the shared loop: packets are stamped with the play incarnation;
// after each one the rate is held to 101 % of the channel's byte rate unless the master
// is ahead.
class MmstStream::Pacing final : public PushPolicy {
 public:
  Pacing(MmstStream* s, ChannelReader* cm) : s_(s), cm_(cm), facts_(s->c_->facts()), cursor_(s->cursor_) {}

  ReadResult Read(ByteBuffer* buffer) override {
    return cm_->ReadPacket(cursor_.current_packet_id, buffer) ? ReadResult::kPiece : ReadResult::kMissing;
  }
  bool MayPush(uint32_t) override { return true; }
  bool Send(uint8_t* data, uint32_t length) override { return s_->session_.SendData(data, length); }
  bool OnEmpty(uint32_t tick_bytes) override {
    const uint32_t id = cursor_.current_packet_id;
    s_->c_->ctx()->PrintfBoth("Push Mmst Data(Lost Frame,0Len),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", s_->c_->socket(), id,
                              id, tick_bytes, 0);
    return true;
  }
  void Advance(uint32_t) override { ++cursor_.current_packet_id; }
  bool KeepPushing(uint32_t tick_bytes) override {
    using namespace push_pacing;
    if (tick_bytes > kTickBytes) return false;
    const uint64_t byte_rate = facts_.byte_rate;
    return cm_->IsMasterAhead(cursor_.current_packet_id) || byte_rate == 0 ||
           facts_.send_meter.ByteRate() <= byte_rate * kPacketPercent / 100 ||
           facts_.send_meter.TotalPackets() <= kPacketMinSamples;
  }

 private:
  MmstStream* const s_;
  ChannelReader* const cm_;
  StreamFacts& facts_;
  PacketCursor& cursor_;
};

void MmstStream::Stream() {
  const uint32_t now = c_->ctx()->NowSeconds();
  ChannelReader* cm = c_->BeginPacketPush(&cursor_, now, push_pacing::kInPoolWaitS);
  if (cm == nullptr) return;
  const uint32_t first = cursor_.current_packet_id;
  Pacing pacing(this, cm);
  bool missing = false;
  const uint32_t sent = c_->PushPackets(&pacing, now, &missing);
  c_->EndPacketPush(cm, &cursor_, first, now, sent, missing, 0, "Mmst");
}

}  // namespace miravo
