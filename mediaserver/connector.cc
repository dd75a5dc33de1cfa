#include "mediaserver/connector.h"

#include <cstring>

#include "engine/api/channel_manager_api.h"
#include "engine/api/engine_ids.h"
#include "engine/log/engine_log.h"

namespace miravo {

Id16 ParseStreamUrl(std::string_view url) {
  const size_t query = url.find('?');
  if (query != std::string_view::npos) url = url.substr(0, query);
  size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) slash = url.rfind('\\');
  if (slash != std::string_view::npos) url = url.substr(slash + 1);
  const size_t dot = url.rfind('.');
  if (dot != std::string_view::npos) url = url.substr(0, dot);
  return Id16::FromString(url);
}

Connector::Connector(uint32_t socket, ComponentBus* bus, EngineContext* ctx, ConnectorOutput* output)
    : socket_(socket), ctx_(ctx), output_(output), send_meter_(ctx->clock()) {
  send_meter_.Init(kSendMeterPeriodMs, kSendMeterWeight);
  parser_.set_sink(this);
  ctx_->DebugPrintf("Connector Start:%u", socket_);
  ctx_->Printf("Connector Start:%u", socket_);
  AttachTo(bus);
}

Connector::~Connector() {
  push_on_ = false;
  current_request_.Reset();
  ctx_->DebugPrintf("Connector Close:%u", socket_);
  ctx_->Printf("Connector Close:%u", socket_);
  Detach();
}

bool Connector::QueryIf(const InterfaceId*, void**) { return false; }

bool Connector::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kConnectorId;
  *count = 1;
  return true;
}

ChannelManagerApi* Connector::ChannelManager() const {
  ChannelManagerApi* cm = nullptr;
  if (!Query(kChannelManagerId, &cm)) return nullptr;
  return cm;
}

bool Connector::EnsureLiveStart(ChannelManagerApi* cm) {
  if (start_packet_id_ != 0) return true;
  const uint32_t begin = cm->FindNoVodBegin(start_time_);
  if (begin == 0) return false;
  start_packet_id_ = current_packet_id_ = begin;
  end_packet_id_ = 0xFFFFFFFF;
  return true;
}

void Connector::SkipPastMissingPacket(ChannelManagerApi* cm, uint32_t now, uint32_t sent, int32_t rdt,
                                      const char* proto) {
  if (vod_) return;
  if (now - last_push_time_ > kWmsLiveStallS) {
    const uint32_t next = cm->NextPacket(current_packet_id_);
    if (next == 0) return;
    ctx_->DebugPrintf("Push %s Data(Lost Frame),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", proto, socket_,
                      current_packet_id_, next - 1, sent, rdt);
    ctx_->Printf("Push %s Data(Lost Frame),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", proto, socket_, current_packet_id_,
                 next - 1, sent, rdt);
    current_packet_id_ = next;
  } else if (now - last_push_time_ > 1 && cm->IsInPool(current_packet_id_)) {
    in_pool_ = true;
    ctx_->DebugPrintf("Push %s Data In Pool", proto);
    ctx_->Printf("Push %s Data In Pool", proto);
  }
}

void Connector::Send(const uint8_t* data, uint32_t length) {
  if (output_ != nullptr && length > 0) (void)output_->Send(socket_, data, length);
}

void Connector::OnData(const uint8_t* data, uint32_t length) {
  ctx_->DebugPrintf("Connector:%u", socket_);
  EngineLog::Binary(data, length);
  if (rejected_) return;
  if (state_ == ConnectorState::kDeciding) {
    DecideProtocol(data, length);
    return;
  }
  PassToProtocol(data, length);
}

void Connector::PassToProtocol(const uint8_t* data, uint32_t length) {
  if (protocol_ == "http") {
    // A parse error leaves the parser failing for good: the connection stays open and
    // gets no further requests.
    (void)parser_.Feed(data, length);
  }
  if (protocol_ == "rtsp" && !rtsp_.Feed(data, length)) {
    // A request text that never ends: the connection gets nothing more.
    rejected_ = true;
    ctx_->Printf("Connector:%u request text over %zu, rejected", socket_, kMaxRtspRequestText);
  }
  if (protocol_ == "mmst" && !mmst_.Feed(data, length)) {
    rejected_ = true;
    ctx_->Printf("Connector:%u message over %u bytes or over %u held, rejected", socket_, kMaxMmsMessage,
                 kMaxMmsHeldBytes);
  }
}

void Connector::DecideProtocol(const uint8_t* data, uint32_t length) {
  if (rejected_ || state_ != ConnectorState::kDeciding) return;
  if (length > 0) {
    const uint32_t held = first_bytes_.Length();
    if (held + static_cast<uint64_t>(length) > kMaxFirstBytes) {
      // Far more than any first request: drop the connection's input from now on.
      rejected_ = true;
      (void)first_bytes_.Assign(first_bytes_.Data(), 0);
      ctx_->Printf("Connector:%u first bytes over %u, rejected", socket_, kMaxFirstBytes);
      return;
    }
    if (held + length > first_bytes_.Capacity()) {
      if (!first_bytes_.Reserve(held + 2 * length)) return;
    }
    std::memcpy(first_bytes_.Data() + held, data, length);
    // Assign from our own storage sets the length.
    if (!first_bytes_.Assign(first_bytes_.Data(), held + length)) return;
  }
  if (first_bytes_.Length() < kProtocolDecisionBytes) return;
  ChannelManagerApi* cm = ChannelManager();
  if (cm == nullptr) return;
  std::string xml;
  cm->GetChannelInfoXml(&xml);
  channel_info_ = XmlElement::NewRoot();
  channel_info_->ParseInto(xml);
  XmlElement* channel = channel_info_->ChildByName("channel");
  if (channel == XmlNullElement()) return;

  const uint8_t* bytes = first_bytes_.Data();
  const char first = static_cast<char>(bytes[0]);
  const char upper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
  if (upper == 'G' || upper == 'P') {
    protocol_ = "http";
  } else if (upper == 'O' || upper == 'D') {
    protocol_ = "rtsp";
  } else if (bytes[12] == 'M' || bytes[12] == 'm') {
    protocol_ = "mmst";
  } else {
    rejected_ = true;
  }
  ctx_->DebugPrintf("Decide Ptl, Sk:%u,Ptl:%c", socket_, first);
  ctx_->Printf("Decide Ptl, Sk:%u,Ptl:%c", socket_, first);
  ptlimpl_ = channel->Attribute("ptlimpl").ValueOrEmpty();
  if (channel->Attribute("ptl").ValueOrEmpty() != protocol_) rejected_ = true;
  if (rejected_) return;
  state_ = ConnectorState::kDecided;
  // The held bytes go to the protocol in one piece; the buffer is emptied first, since
  // the protocol's handlers may run a decision-free path that looks at it.
  std::string held(reinterpret_cast<const char*>(first_bytes_.Data()), first_bytes_.Length());
  (void)first_bytes_.Assign(first_bytes_.Data(), 0);
  PassToProtocol(reinterpret_cast<const uint8_t*>(held.data()), static_cast<uint32_t>(held.size()));
}

int Connector::OnMessage(HttpMessage* message) {
  if (protocol_ == "http" &&
      (state_ == ConnectorState::kDecided || state_ == ConnectorState::kWmsHeaderSent)) {
    current_request_ = MessageRef::Share(message);
    state_ = ConnectorState::kHttpRequest;
    push_on_ = true;
  }
  return 0;
}

void Connector::Push(uint32_t tick) {
  if (rejected_) return;
  if (push_on_) {
    if (protocol_ == "http") {
      if (ptlimpl_ == "ms_wms") {
        PushWms(tick);
      } else {
        PushHttp(tick);
      }
    }
    if (protocol_ == "rtsp") PushRtsp(tick);
    if (protocol_ == "mmst") PushMmst(tick);
    return;
  }
  if (state_ == ConnectorState::kDeciding && first_bytes_.Length() > 0) DecideProtocol(nullptr, 0);
}

}  // namespace miravo
