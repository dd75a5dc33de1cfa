// MMS over TCP: the connector's side of the held open-file request, the play start and the
// per-tick push of the channel's stored MMS data packets.
//
//   2 --open file, no header--> 12 --engine accepts, header taken--> 13 --start playing,
//   live channel--> 14;  stop playing (any state) --> 15, for good
#include "engine/api/channel_manager_api.h"
#include "mediaserver/connector.h"

namespace miravo {

void Connector::OpenMmstFile(const std::string&) {
  push_on_ = true;
  state_ = ConnectorState::kMmstOpened;
}

void Connector::PushMmst(uint32_t) {
  if (state_ == ConnectorState::kMmstOpened) {
    AcceptMmstChannel();
  } else if (state_ == ConnectorState::kMmstStreaming) {
    StreamMmst();
  }
}

void Connector::AcceptMmstChannel() {
  channel_id_ = ParseStreamUrl(mmst_.file_name());
  ChannelManagerApi* cm = ChannelManager();
  if (cm == nullptr) return;
  if (cm->CheckStreamRequest(channel_id_, "mmst", std::string()) != 0) return;
  bool vod = false, second = false, third = false;
  cm->GetChannelModes(&vod, &second, &third);
  vod_ = vod;
  // The stream header is the channel's tag head; the held open-file request is answered
  // with its length now. A channel without its tag head yet is asked again next tick: the
  // player waits for that answer and sends nothing meanwhile.
  ByteBuffer head;
  if (!cm->GetTagHead('H', &head) || head.Length() == 0) return;
  // The tag head is stored as a header frame of the MMS-over-HTTP stream; players of this
  // protocol expect the ASF header alone.
  uint32_t skip = 0;
  if (head.Length() > kMmsHttpFrameHead && head.Data()[0] == '$' && head.Data()[1] == 'H') skip = kMmsHttpFrameHead;
  state_ = ConnectorState::kMmstReady;  // before the held requests run: a start needs it
  mmst_.SetHeader(head.Data() + skip, head.Length() - skip, cm->GetByteRate() * 8);
}

void Connector::StartMmstPlay(double position) {
  if (channel_id_ != ctx_->CurrentChannelId() || state_ != ConnectorState::kMmstReady) return;
  ChannelManagerApi* cm = ChannelManager();
  if (cm == nullptr) return;
  start_time_ = position;
  end_time_ = -1;
  bool vod = false, second = false, third = false;
  cm->GetChannelModes(&vod, &second, &third);
  vod_ = vod;
  byte_rate_ = cm->GetByteRate();
  if (!vod_) state_ = ConnectorState::kMmstStreaming;
}

// MMS over TCP: packets are stamped with the play incarnation; after each one the rate is
// held to 101 % of the channel's byte rate unless the master is ahead.
class Connector::MmstPacing final : public PacketPacing {
 public:
  MmstPacing(Connector* c, ChannelManagerApi* cm) : c_(c), cm_(cm) {}

  bool MayPush(uint32_t, uint32_t) override { return true; }
  bool Send(uint8_t* data, uint32_t length) override { return c_->mmst_.SendData(data, length); }
  bool KeepPushing(uint32_t next, uint32_t tick_bytes) override {
    if (tick_bytes > kPushTickBytes) return false;
    const uint64_t byte_rate = c_->byte_rate_;
    return cm_->IsMasterAhead(next) || byte_rate == 0 ||
           c_->send_meter_.ByteRate() <= byte_rate * kRtspPercent / 100 ||
           c_->send_meter_.TotalPackets() <= kRtspMinSamples;
  }
  void OnEmpty(uint32_t id, uint32_t tick_bytes) override {
    c_->ctx_->DebugPrintf("Push Mmst Data(Lost Frame,0Len),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", c_->socket_, id, id,
                          tick_bytes, 0);
    c_->ctx_->Printf("Push Mmst Data(Lost Frame,0Len),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", c_->socket_, id, id,
                     tick_bytes, 0);
  }

 private:
  Connector* const c_;
  ChannelManagerApi* const cm_;
};

void Connector::StreamMmst() {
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
  MmstPacing pacing(this, cm);
  bool missing = false;
  const uint32_t sent = PushPackets(cm, &pacing, now, &missing);
  if (missing) SkipPastMissingPacket(cm, now, sent, 0, "Mmst");
  if (sent > 0) {
    ctx_->DebugPrintf("Push Mmst Data,Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d,Flow:%u", socket_, first,
                      current_packet_id_ - 1, sent, 0, send_meter_.ByteRate());
  }
}

}  // namespace miravo
