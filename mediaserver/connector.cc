#include "mediaserver/connector.h"

#include <algorithm>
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

Connector::Connector(uint32_t socket, ComponentBus* bus, EngineContext* ctx, ConnectorOutput* output,
                     const ConnectorLimits* limits)
    : socket_(socket),
      ctx_(ctx),
      output_(output),
      limits_(limits),
      opened_at_(ctx->NowSeconds()),
      send_meter_(ctx->clock()) {
  send_meter_.Init(kSendMeterPeriodMs, kSendMeterWeight);
  parser_.set_sink(this);
  parser_.set_interleaved_allowed(false);
  ctx_->DebugPrintf("Connector Start:%u", socket_);
  ctx_->Printf("Connector Start:%u", socket_);
  AttachTo(bus);
}

Connector::~Connector() {
  push_on_ = false;
  current_request_.Reset();
  ctx_->DebugPrintf("Connector Close:%u", socket_);
  ctx_->Printf("Connector Close:%u", socket_);
  if (unlogged_bytes_ > 0) {
    ctx_->Printf("Connector:%u received %llu bytes more than the %u logged", socket_,
                 static_cast<unsigned long long>(unlogged_bytes_), limits_->max_logged_bytes);
  }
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

uint32_t Connector::PushPackets(ChannelManagerApi* cm, PacketPacing* pacing, uint32_t now, bool* missing) {
  *missing = false;
  ByteBuffer buffer;
  if (buffer.Capacity() == 0 || !buffer.Reserve(2048)) return 0;
  uint32_t sent = 0;
  while (true) {
    if (!cm->ReadPacket(current_packet_id_, &buffer)) {
      *missing = true;
      break;
    }
    if (!pacing->MayPush(current_packet_id_, sent)) break;
    const uint32_t length = buffer.Length();
    if (length == 0) {
      pacing->OnEmpty(current_packet_id_, sent);
    } else {
      // A full send queue: the packet stays and goes again next tick (back-pressure).
      if (!pacing->Send(buffer.Data(), length)) break;
      send_meter_.Add(length);
      sent += length;
    }
    last_push_time_ = now;
    ++current_packet_id_;
    if (!pacing->KeepPushing(current_packet_id_, sent)) break;
  }
  return sent;
}

bool Connector::streaming() const {
  return state_ == ConnectorState::kHttpStreaming || state_ == ConnectorState::kRtspPlaying ||
         state_ == ConnectorState::kRtspPaused || state_ == ConnectorState::kMmstStreaming;
}

bool Connector::FlushHeldReplies() {
  if (held_replies_.empty()) return true;
  if (output_ == nullptr || !output_->Send(socket_, reinterpret_cast<const uint8_t*>(held_replies_.data()),
                                           static_cast<uint32_t>(held_replies_.size()))) {
    return false;
  }
  held_replies_.clear();
  return true;
}

void Connector::Send(const uint8_t* data, uint32_t length) {
  if (output_ == nullptr || length == 0 || closing_) return;
  if (FlushHeldReplies() && output_->Send(socket_, data, length)) {
    blocked_since_ = 0;
    return;
  }
  // The queue is full: the reply waits, in order, instead of being lost.
  if (held_replies_.size() + length > limits_->max_held_reply_bytes) {
    held_replies_.clear();
    Refuse(std::string(), "does not read its replies");
    return;
  }
  held_replies_.append(reinterpret_cast<const char*>(data), length);
  if (blocked_since_ == 0) blocked_since_ = ctx_->NowSeconds();
}

bool Connector::SendData(const uint8_t* data, uint32_t length) {
  if (output_ == nullptr || closing_) return false;
  if (length == 0) return true;
  if (FlushHeldReplies() && output_->Send(socket_, data, length)) {
    blocked_since_ = 0;
    return true;
  }
  if (blocked_since_ == 0) blocked_since_ = ctx_->NowSeconds();
  return false;
}

void Connector::Refuse(const std::string& text, const char* reason) {
  if (closing_) return;
  if (!text.empty()) Send(text);
  // What is held goes with what is queued: the close flushes the queue first.
  (void)FlushHeldReplies();
  closing_ = true;
  rejected_ = true;
  push_on_ = false;
  ctx_->Printf("Connector:%u closed: %s", socket_, reason);
  if (output_ != nullptr) output_->Close(socket_);
}

bool Connector::CheckLimits() {
  if (closing_) return true;
  const uint32_t now = ctx_->NowSeconds();
  if (!request_seen_ && now - opened_at_ > limits_->idle_timeout_s) {
    Refuse(std::string(), "no complete request in time");
    return true;
  }
  if (blocked_since_ != 0 && now - blocked_since_ > limits_->send_stall_timeout_s) {
    ctx_->Printf("Connector:%u send queue full for %u s", socket_, now - blocked_since_);
    Refuse(std::string(), "player stopped reading");
    return true;
  }
  return false;
}

void Connector::LogReceived(const uint8_t* data, uint32_t length) {
  const uint64_t room = limits_->max_logged_bytes > logged_bytes_ ? limits_->max_logged_bytes - logged_bytes_ : 0;
  const uint32_t logged = static_cast<uint32_t>(std::min<uint64_t>(room, length));
  if (logged > 0) EngineLog::Binary(data, logged);
  logged_bytes_ += logged;
  unlogged_bytes_ += length - logged;
}

void Connector::OnData(const uint8_t* data, uint32_t length) {
  // A refused connection is closed: what still arrives is neither logged nor read.
  if (closing_) return;
  ctx_->DebugPrintf("Connector:%u", socket_);
  LogReceived(data, length);
  if (rejected_) return;
  if (state_ == ConnectorState::kDeciding) {
    DecideProtocol(data, length);
    return;
  }
  PassToProtocol(data, length);
}

void Connector::PassToProtocol(const uint8_t* data, uint32_t length) {
  if (protocol_ == "http") {
    if (parser_.Feed(data, length) != 0 && !closing_) {
      HttpResponse reply;
      reply.code = 400;
      reply.SetHeader("Date", HttpDate(ctx_->NowSeconds()));
      reply.SetHeader("Connection", "close");
      Refuse(reply.ResponseText(""), "request does not parse");
    }
  }
  if (protocol_ == "rtsp") {
    if (!rtsp_.Feed(data, length)) {
      Refuse("RTSP/1.0 400 Bad Request\r\n\r\n", "request text too long");
    } else if (rtsp_.requests_handled() > 0) {
      request_seen_ = true;
    }
  }
  if (protocol_ == "mmst") {
    if (!mmst_.Feed(data, length)) {
      Refuse(std::string(), "MMS message too long, too short or too much held");
    } else if (mmst_.messages_handled() > 0) {
      request_seen_ = true;
    }
  }
}

void Connector::DecideProtocol(const uint8_t* data, uint32_t length) {
  if (rejected_ || state_ != ConnectorState::kDeciding) return;
  if (length > 0) {
    const uint32_t held = first_bytes_.Length();
    if (held + static_cast<uint64_t>(length) > kMaxFirstBytes) {
      // Far more than any first request: not a player.
      (void)first_bytes_.Assign(first_bytes_.Data(), 0);
      Refuse(std::string(), "first bytes over the limit");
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
  if (upper == 'G' || upper == 'P' || upper == 'H') {  // GET, POST (and PUT), HEAD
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
  if (rejected_) {
    Refuse(std::string(), "unknown protocol");
    return;
  }
  if (channel->Attribute("ptl").ValueOrEmpty() != protocol_) {
    Refuse(std::string(), "protocol not the channel's");
    return;
  }
  state_ = ConnectorState::kDecided;
  // The held bytes go to the protocol in one piece; the buffer is emptied first, since
  // the protocol's handlers may run a decision-free path that looks at it.
  std::string held(reinterpret_cast<const char*>(first_bytes_.Data()), first_bytes_.Length());
  (void)first_bytes_.Assign(first_bytes_.Data(), 0);
  PassToProtocol(reinterpret_cast<const uint8_t*>(held.data()), static_cast<uint32_t>(held.size()));
}

int Connector::OnMessage(HttpMessage* message) {
  request_seen_ = true;
  if (protocol_ == "http" &&
      (state_ == ConnectorState::kDecided || state_ == ConnectorState::kWmsHeaderSent)) {
    current_request_ = MessageRef::Share(message);
    state_ = ConnectorState::kHttpRequest;
    push_on_ = true;
  }
  return 0;
}

void Connector::Push(uint32_t tick) {
  if (CheckLimits() || rejected_) return;
  if (!FlushHeldReplies()) return;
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
