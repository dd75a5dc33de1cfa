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

void Connector::StreamMmst() {
  if (channel_id_ != ctx_->CurrentChannelId()) return;
  ChannelManagerApi* cm = ChannelManager();
  if (cm == nullptr || output_ == nullptr) return;
  if (!EnsureLiveStart(cm)) return;
  ByteBuffer buffer;
  if (buffer.Capacity() == 0 || !buffer.Reserve(2048)) return;
  const uint32_t first = current_packet_id_;
  uint32_t sent = 0;
  const uint32_t now = ctx_->NowSeconds();
  if (in_pool_) {
    if (now - last_push_time_ < kPacketInPoolWaitS) return;
    in_pool_ = false;
  }
  bool missing = false;
  while (true) {
    if (!cm->ReadPacket(current_packet_id_, &buffer)) {
      missing = true;
      break;
    }
    const uint32_t length = buffer.Length();
    if (length > 0) {
      // A full send queue: the packet stays and goes again next tick (back-pressure).
      if (!mmst_.SendData(buffer.Data(), length)) break;
      send_meter_.Add(length);
      sent += length;
    } else {
      ctx_->DebugPrintf("Push Mmst Data(Lost Frame,0Len),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", socket_,
                        current_packet_id_, current_packet_id_, sent, 0);
      ctx_->Printf("Push Mmst Data(Lost Frame,0Len),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", socket_, current_packet_id_,
                   current_packet_id_, sent, 0);
    }
    last_push_time_ = now;
    ++current_packet_id_;
    if (sent > kPushTickBytes) break;
    if (!cm->IsMasterAhead(current_packet_id_) && byte_rate_ != 0 &&
        send_meter_.ByteRate() > static_cast<uint64_t>(byte_rate_) * kRtspPercent / 100 &&
        send_meter_.TotalPackets() > kRtspMinSamples) {
      break;
    }
  }
  if (missing) SkipPastMissingPacket(cm, now, sent, 0, "Mmst");
  if (sent > 0) {
    ctx_->DebugPrintf("Push Mmst Data,Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d,Flow:%u", socket_, first,
                      current_packet_id_ - 1, sent, 0, send_meter_.ByteRate());
  }
}

}  // namespace miravo
