/*
 * Carries one player socket from its first bytes to a running stream. OnData gathers bytes until
 * DecideProtocol can pick a stream class, then feeds that stream directly; Push drives the timed
 * side, checking limits, flushing held bytes and ticking the stream, which can call back into
 * PushPackets. Output passes through three shared places: the tick's batch, the held string and
 * the server's queue, and held bytes go before newer ones to keep the order. Refuse sets the
 * closing flag, after which the other entry points do nothing.
 */
#include "mediaserver/connector.h"

#include <algorithm>
#include <cstring>

#include "engine/api/channel_reader.h"
#include "engine/api/engine_ids.h"
#include "engine/log/engine_log.h"
#include "mediaserver/http_stream.h"
#include "mediaserver/mmst_stream.h"
#include "mediaserver/mms_http_stream.h"
#include "mediaserver/rtsp_stream.h"

namespace miravo {

// The query goes first so that a slash or dot inside it cannot mislead the later cuts, and the dot
// is searched after the last slash so that dots in the host do not count. "/live/ab12.x.asf?t=1.5"
// becomes "ab12.x". A backslash is looked for when there is no forward slash at all.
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
      facts_(ctx->clock()) {
  facts_.send_meter.Init(push_pacing::kSendMeterPeriodMs, push_pacing::kSendMeterWeight);
  ctx_->PrintfBoth("Connector Start:%u", socket_);
  AttachTo(bus);
}

Connector::~Connector() {
  push_on_ = false;
  // The stream was built with a pointer to this connector, so it goes while the connector is still
  // attached to the bus and its members are alive.
  stream_.reset();  // releases the current request
  ctx_->PrintfBoth("Connector Close:%u", socket_);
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

ChannelReader* Connector::ChannelManager() const { return FindChannelReader(*this); }

XmlElement* Connector::ChannelElement() const {
  return channel_info_ ? channel_info_->ChildByName("channel") : XmlNullElement();
}

ChannelReader* Connector::AcceptedChannel(std::string_view url, const char* protocol) {
  // The id is stored even when the request is not accepted yet; the on-demand flag is set after
  // acceptance.
  facts_.channel_id = ParseStreamUrl(url);
  ChannelReader* cm = ChannelManager();
  if (cm == nullptr || cm->CheckStreamRequest(facts_.channel_id, protocol, std::string()) != StreamCheck::kStart) {
    return nullptr;
  }
  facts_.vod = cm->GetChannelModes().vod;
  return cm;
}

PushTick Connector::NewPushTick() {
  return PushTick{ctx_, ChannelManager(), &facts_, socket_, ctx_->NowSeconds()};
}

bool Connector::OutputDrained() {
  // Held bytes have not reached the output, so PendingBytes cannot account for them and they are
  // checked separately. An output that does not know its count reports 0, which passes as drained.
  if (!held_.empty()) return false;
  return output_->PendingBytes(socket_) == 0;
}

PushResult Connector::PushPackets(PushPolicy* policy, uint32_t now) {
  PushResult result;
  if (output_ == nullptr || closing_) return result;
  // What the last tick sent is still on its way: the player has not taken it. Nothing is
  // read or counted until it has (back-pressure at the player's own pace).
  if (!OutputDrained()) {
    if (blocked_since_ == 0) blocked_since_ = ctx_->NowSeconds();
    return result;
  }
  blocked_since_ = 0;  // the player took everything: whatever comes now, it is not stalled
  ByteBuffer buffer;
  if (buffer.Capacity() == 0 || !buffer.Reserve(push_pacing::kReadBufferBytes)) return result;
  std::string local;
  std::string* batch = scratch_ != nullptr ? scratch_ : &local;
  batch->clear();
  // While this pointer is set, Send and SendData append to the batch instead of calling the
  // output. Every exit from the loop below is a break, so the reset after it is always reached.
  batch_ = batch;
  // Bytes are metered either per piece inside the loop or once after it, never both; per-piece
  // metering lets the policy's pacing see what this tick has already sent.
  const bool each = policy->MeterEachPiece();
  uint32_t sent = 0;
  while (true) {
    const PushPolicy::ReadResult read = policy->Read(&buffer);
    if (read == PushPolicy::ReadResult::kMissing) result.missing = true;
    if (read != PushPolicy::ReadResult::kPiece) break;
    // Advance runs further down, so a piece stopped here or by a failed Send has not been stepped
    // over.
    if (!policy->MayPush(sent)) break;
    const uint32_t length = buffer.Length();
    // An empty piece sends nothing and adds nothing to the count, but if OnEmpty agrees the
    // position still moves on with a length of 0.
    if (length == 0) {
      if (!policy->OnEmpty(sent)) break;
    } else {
      if (!policy->Send(buffer.Data(), length)) break;
      if (each) facts_.send_meter.Add(length);
      sent += length;
    }
    facts_.last_push_time = now;
    policy->Advance(length);
    // The test is "greater than", made after the piece was sent: with a limit of 1000 and pieces
    // of 600, the second piece goes too and the tick ends at 1200.
    if (!policy->KeepPushing(sent) || sent > tick_limit_) break;
  }
  batch_ = nullptr;
  pushed_bytes_ += sent;
  if (!each && sent > 0) facts_.send_meter.Add(sent);
  // The tick's bytes go in one send; a queue that cannot take them holds them, in order,
  // for the next tick (nothing is lost and nothing is read again).
  if (!batch->empty()) {
    const auto* data = reinterpret_cast<const uint8_t*>(batch->data());
    const auto size = static_cast<uint32_t>(batch->size());
    if (!closing_ && output_->Send(socket_, data, size)) {
      blocked_since_ = 0;
    } else if (!closing_) {
      // These bytes already count as pushed and the stream has moved past them, so they must be
      // kept. They are not added to held_reply_bytes_, which leaves the reply limit to replies.
      Hold(data, size);
    }
    batch->clear();
  }
  result.sent = sent;
  return result;
}

bool Connector::streaming() const { return stream_ != nullptr && stream_->Streaming(); }

bool Connector::FlushHeld() {
  if (held_.empty()) return true;
  // The output takes all of the held string or none of it, so a failure leaves it intact for
  // another try.
  if (output_ == nullptr ||
      !output_->Send(socket_, reinterpret_cast<const uint8_t*>(held_.data()), static_cast<uint32_t>(held_.size()))) {
    return false;
  }
  held_.clear();
  held_reply_bytes_ = 0;
  blocked_since_ = 0;
  return true;
}

void Connector::Hold(const uint8_t* data, uint32_t length) {
  held_.append(reinterpret_cast<const char*>(data), length);
  // The first refusal sets the time and later ones leave it, so the stall limit measures the whole
  // blockage.
  if (blocked_since_ == 0) blocked_since_ = ctx_->NowSeconds();
}

void Connector::Send(const uint8_t* data, uint32_t length) {
  if (output_ == nullptr || length == 0 || closing_) return;
  if (batch_ != nullptr) {
    // A reply during a push goes after the tick's data, in the same send.
    batch_->append(reinterpret_cast<const char*>(data), length);
    return;
  }
  // The new reply is tried only after the held bytes have gone; otherwise it would overtake them.
  if (FlushHeld() && output_->Send(socket_, data, length)) {
    blocked_since_ = 0;
    return;
  }
  // The queue is full: the reply waits, in order, instead of being lost.
  if (held_reply_bytes_ + uint64_t{length} > limits_->max_held_reply_bytes) {
    // Dropped before Refuse, which would otherwise try to flush them once more.
    held_.clear();
    held_reply_bytes_ = 0;
    Refuse(std::string(), "does not read its replies");
    return;
  }
  Hold(data, length);
  held_reply_bytes_ += length;
}

bool Connector::SendData(const uint8_t* data, uint32_t length) {
  if (output_ == nullptr || closing_) return false;
  if (length == 0) return true;
  if (batch_ != nullptr) {
    batch_->append(reinterpret_cast<const char*>(data), length);
    return true;
  }
  // On failure the data is not held, unlike in Send: the caller still has it and must offer it
  // again.
  if (FlushHeld() && output_->Send(socket_, data, length)) {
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
  (void)FlushHeld();
  // Set after the text and the held bytes were passed on, because Send does nothing once it is
  // set. It also makes a second Refuse return at once, so the log line and Close happen once.
  closing_ = true;
  rejected_ = true;
  push_on_ = false;
  ctx_->Printf("Connector:%u closed: %s", socket_, reason);
  if (output_ != nullptr) output_->Close(socket_);
}

bool Connector::request_seen() const { return stream_ != nullptr && stream_->RequestSeen(); }

bool Connector::CheckLimits() {
  if (closing_) return true;
  const uint32_t now = ctx_->NowSeconds();
  // Both limits must be exceeded, not just reached: with the default of 15 seconds, a connection
  // opened at 100 is refused at 116, not at 115.
  if (!request_seen() && now - opened_at_ > limits_->idle_timeout_s) {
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
  // The log takes what still fits and the rest is counted. With a limit of 16384 and 16000 logged,
  // a chunk of 1000 logs 384 bytes and counts 616. The comparison keeps the unsigned subtraction
  // from wrapping.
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
  if (stream_) stream_->Feed(data, length);
}

// Called with new bytes from OnData, and with none from Push to retry a decision that was waiting.
// Returning without a refusal leaves the state at kDeciding, so the gathered bytes stay for the
// next attempt.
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
      // Reserves one extra chunk to save a reallocation when the next one is of similar size: 1000
      // held plus 500 new asks for 2000.
      if (!first_bytes_.Reserve(held + 2 * length)) return;
    }
    std::memcpy(first_bytes_.Data() + held, data, length);
    // Assign from our own storage sets the length.
    if (!first_bytes_.Assign(first_bytes_.Data(), held + length)) return;
  }
  if (first_bytes_.Length() < kProtocolDecisionBytes) return;
  ChannelReader* cm = ChannelManager();
  if (cm == nullptr) return;
  std::string xml;
  cm->GetChannelInfoXml(&xml);
  channel_info_ = XmlElement::NewRoot();
  channel_info_->ParseInto(xml);
  XmlElement* channel = channel_info_->ChildByName("channel");
  // No channel element yet: the description is fetched and parsed afresh on the next attempt.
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
  ctx_->PrintfBoth("Decide Ptl, Sk:%u,Ptl:%c", socket_, first);
  ptlimpl_ = channel->Attribute("ptlimpl").ValueOrEmpty();
  if (rejected_) {
    Refuse(std::string(), "unknown protocol");
    return;
  }
  // A recognised protocol is not enough: a player speaking rtsp to a channel whose ptl is "http"
  // is refused.
  if (channel->Attribute("ptl").ValueOrEmpty() != protocol_) {
    Refuse(std::string(), "protocol not the channel's");
    return;
  }
  state_ = ConnectorState::kDecided;
  if (protocol_ == "http") {
    if (ptlimpl_ == "ms_wms") {
      stream_ = std::make_unique<MmsHttpStream>(this);
    } else {
      stream_ = std::make_unique<HttpStream>(this);
    }
  } else if (protocol_ == "rtsp") {
    stream_ = std::make_unique<RtspStream>(this);
  } else {
    stream_ = std::make_unique<MmstStream>(this);
  }
  // The held bytes go to the protocol in one piece; the buffer is emptied first, since
  // the protocol's handlers may run a decision-free path that looks at it.
  std::string held(reinterpret_cast<const char*>(first_bytes_.Data()), first_bytes_.Length());
  (void)first_bytes_.Assign(first_bytes_.Data(), 0);
  stream_->Feed(reinterpret_cast<const uint8_t*>(held.data()), static_cast<uint32_t>(held.size()));
}

void Connector::Push(uint32_t tick, std::string* batch, uint32_t tick_limit) {
  // The limits come first so that a connection still deciding, or one with held bytes, can also
  // time out.
  if (CheckLimits() || rejected_) return;
  // Nothing new is produced while older bytes wait.
  if (!FlushHeld()) return;
  if (push_on_) {
    if (stream_) {
      scratch_ = batch;
      tick_limit_ = tick_limit;
      stream_->Push(tick);
      // The batch belongs to the caller, so the pointer must not outlive this call.
      scratch_ = nullptr;
      tick_limit_ = push_pacing::kTickBytes;
    }
    return;
  }
  // Without this retry, a player that sent its whole request before the channel description
  // arrived would wait for bytes that never come.
  if (state_ == ConnectorState::kDeciding && first_bytes_.Length() > 0) DecideProtocol(nullptr, 0);
}

}  // namespace miravo
