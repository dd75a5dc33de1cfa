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

void Connector::StreamRtsp() {
  if (channel_id_ != ctx_->CurrentChannelId()) return;
  ChannelManagerApi* cm = ChannelManager();
  if (cm == nullptr || output_ == nullptr) return;
  if (!EnsureLiveStart(cm)) return;
  ByteBuffer buffer;
  if (buffer.Capacity() == 0 || !buffer.Reserve(2048)) return;
  const uint32_t first = current_packet_id_;
  uint32_t sent = 0;
  int32_t lead = 0;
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
      // A full send queue: the frame stays and goes again next tick (back-pressure).
      if (!rtsp_.rewriter().Rewrite(buffer.Data(), length, &lead)) break;
      send_meter_.Add(length);
      sent += length;
    } else {
      ctx_->DebugPrintf("Push Rtsp Data(Lost Frame,0Len),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", socket_,
                        current_packet_id_, current_packet_id_, sent, lead / 1000);
      ctx_->Printf("Push Rtsp Data(Lost Frame,0Len),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", socket_, current_packet_id_,
                   current_packet_id_, sent, lead / 1000);
    }
    last_push_time_ = now;
    ++current_packet_id_;
    if (sent > kPushTickBytes) break;
    const uint64_t rate = send_meter_.ByteRate();
    if (cm->IsMasterAhead(current_packet_id_) &&
        (byte_rate_ == 0 || rate <= static_cast<uint64_t>(byte_rate_) * kRtspMasterPercent / 100)) {
      continue;
    }
    if (byte_rate_ == 0 || rate <= static_cast<uint64_t>(byte_rate_) * kRtspPercent / 100) continue;
    if (send_meter_.TotalPackets() > kRtspMinSamples) break;
  }
  if (missing) SkipPastMissingPacket(cm, now, sent, lead / 1000, "Rtsp");
  if (sent > 0) {
    ctx_->DebugPrintf("Push Rtsp Data,Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d,Flow:%u", socket_, first,
                      current_packet_id_ - 1, sent, lead / 1000, send_meter_.ByteRate());
  }
}

}  // namespace miravo
