/*
 * Runs one conference from connect to close: directory results update the record and open the
 * channel, user actions send requests over it, and datagrams coming back become calls on the
 * window. Entry points change guarded state inside a lock scope and call other components after it
 * ends; helpers with the suffix Locked expect mu_ to be held already. Incoming data goes from
 * Delivery::OnPacket through HandlePacket and DecodeConferencePacket to one handler per kind,
 * without mu_. A released channel moves from channel_ to retired_ and stays there while a delivery
 * of its is still counted as running.
 */
#include "core/services/conference_session.h"

#include <arpa/inet.h>

#include <charconv>
#include <utility>
#include <vector>

#include "core/data/data_reader_api.h"
#include "core/data/user_info_cache_api.h"
#include "core/net/server_packet.h"
#include "core/api/main_server_client_api.h"
#include "core/windows/conference_event_sink.h"
#include "core/windows/view_manager_api.h"
#include "core/windows/window_ids.h"
#include "core/xml/xml_element.h"
#include "platform/net/zq_net.h"

namespace miravo {

namespace {

// "port" of the proxy section: a decimal number, 0 when absent or not a port.
uint16_t ParsePort(std::string_view text) {
  // Wider than a port, so 70000 parses as itself and fails the range check below instead of
  // wrapping to 4464.
  uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so "80x" is caught by the
  // end-pointer test; empty text, a minus sign and a value beyond 32 bits are caught by ec.
  if (ec != std::errc() || ptr != text.data() + text.size() || value > 0xFFFF) return 0;
  return static_cast<uint16_t>(value);
}

bool InState(const ConferenceSessionInfo& info, ConferenceState a, ConferenceState b) {
  return info.state == static_cast<int32_t>(a) || info.state == static_cast<int32_t>(b);
}

}  // namespace

ConferencePacket DecodeConferencePacket(const uint8_t* data, uint32_t length) {
  ConferencePacket out;
  // The body length below is an unsigned subtraction, which would wrap for input shorter than the
  // header.
  if (data == nullptr || length < static_cast<uint32_t>(kServerHeaderSize)) return out;
  ServerPacket in;
  in.AttachReadOnly(data, static_cast<int32_t>(length - kServerHeaderSize));
  const uint16_t command = in.Command();
  // Filled field by field, while out keeps its default kNone; each refusal returns out, so
  // half-read fields never reach a caller.
  ConferencePacket p;
  p.command = command;
  if (command == kConferenceMessage) {
    p.conference = in.GetString16();
    p.sender_uid = in.GetU32();
    p.result = in.GetU16();
    p.message_xml = in.GetString16();
    p.kind = ConferencePacket::Kind::kMessage;
  } else if (command == kConferenceSendResult || command == kConferenceSendResultNotice) {
    p.result = in.GetU16();
    p.conference = in.GetString16();
    p.value = in.GetU32();
    p.message_id = in.GetString16();
    p.value16 = in.GetU16();
    p.message_xml = in.GetString16();
    p.kind = ConferencePacket::Kind::kSendResult;
  } else {
    return out;
  }
  // The reads above are not checked one by one; this single test covers them all.
  if (in.Failed()) return out;
  return p;
}

ConferenceSession::ConferenceSession(Deps deps)
    : clock_(deps.clock != nullptr ? deps.clock : SystemClock::Default()),
      context_(deps.context != nullptr ? deps.context : ClientContext::Process()),
      files_(deps.files),
      make_transport_(std::move(deps.make_transport)) {
  if (!make_transport_) {
    // The lambda captures the resolved clock, not this, so a null deps.clock has already become
    // the system clock here.
    Clock* clock = clock_;
    make_transport_ = [clock] { return UdpTransport::Create(clock); };
  }
}

ConferenceSession::~ConferenceSession() {
  Detach();
  // Declared outside the lock scope so that the channels are freed with mu_ released: a delivery
  // still running may be inside a window that calls GetInfo, and waiting for it under the lock
  // would deadlock.
  std::vector<Channel> channels;
  {
    MutexLock lock(&mu_);
    ReleaseTransportLocked();
    channels.swap(retired_);
  }
  // Deliveries have stopped; freeing waits for one that still runs.
  for (Channel& channel : channels) channel.transport->SetSink(nullptr);
  channels.clear();
}

void ConferenceSession::Delivery::OnPacket(const uint8_t* data, uint32_t length) {
  // Counting in before reading live_ matters. A release stops the delivery first and reads the
  // count second, so either this call sees the stop or the release sees it as busy. With the two
  // swapped, a call could pass the test uncounted and lose its transport.
  busy_.fetch_add(1);
  if (live_.load()) session_->HandlePacket(data, length);
  busy_.fetch_sub(1);
}

void ConferenceSession::SetInstance(uint32_t instance) { instance_.store(instance, std::memory_order_release); }

// The class has two bases, so the pointer is converted to ConferenceSessionApi before it becomes
// void*; the bare this could be a different address. On a refusal *out is left as it was.
bool ConferenceSession::QueryIf(const InterfaceId* id, void** out) {
  if (id == nullptr || out == nullptr || !(*id == ConferenceSessionId(instance()))) return false;
  *out = static_cast<ConferenceSessionApi*>(this);
  return true;
}

bool ConferenceSession::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = ConferenceSessionId(instance());
  *count = 1;
  return true;
}

ConferenceEventSink* ConferenceSession::FindSink() const {
  return Find<ConferenceEventSink>(ConferenceWindowId(instance()));
}

// ---- Connection and sending ----

void ConferenceSession::ConnectLocked(uint32_t address, uint16_t port) {
  // A second connect reuses the transport already held; only after a release is a new one made. If
  // the factory returns null, channel_ stays empty and later sends return 0.
  if (channel_.transport == nullptr) {
    channel_.transport = make_transport_();
    if (channel_.transport == nullptr) return;
    channel_.delivery = std::make_unique<Delivery>(this);
  }
  UdpTransport* transport = channel_.transport.get();
  // The sink is set before the socket opens, so the first datagram already finds it.
  transport->SetSink(channel_.delivery.get());

  std::string section = files_ != nullptr ? files_->ReadSection("loginproxy") : std::string();
  std::unique_ptr<XmlElement> root = XmlElement::FromText(section);
  const XmlElement* proxy = root->ChildByName("loginproxy");
  // Only the exact text "true" selects the proxy, so "yes" opens directly. files_ is tested first
  // because the proxy branch needs it to reveal the stored password.
  if (files_ != nullptr && proxy->Attribute("use").Value() == "true") {
    (void)transport->OpenViaProxy("", 0, proxy->Attribute("addr").Value(),
                                  ParsePort(proxy->Attribute("port").Value()), proxy->Attribute("user").Value(),
                                  files_->RevealProxyPassword(proxy->Attribute("pwd").Value()));
  } else {
    (void)transport->OpenDirect("", 0);
  }
  // The address field holds the IPv4 address with its first byte most significant.
  (void)transport->SetServer(ZqUL2A(htonl(address)), port);
}

uint16_t ConferenceSession::SendLocked(uint16_t command, const std::function<bool(ServerPacket&)>& body) {
  if (channel_.transport == nullptr) return 0;
  uint8_t buffer[kMaxDatagram] = {};
  ServerPacket out;
  // The body may grow to kFragmentBody bytes at most, since the message goes out as a single
  // fragment.
  out.Attach(buffer, static_cast<int32_t>(kFragmentBody), false);
  out.SetFragment(0, 1);
  out.SetCommand(command);
  // A field that does not fit sends nothing: a cut message would reach the others.
  if (!body(out)) return 0;
  // Read from the context at each send, so a request carries the ids that are current then.
  out.SetIds(context_->session.user_id.load(), context_->session.session_id.load());
  return channel_.transport->SendRequest(buffer, static_cast<uint32_t>(out.TotalLength()), true);
}

void ConferenceSession::SendKeepaliveLocked() {
  // Copied out first, since thread-safety analysis treats a lambda as a function of its own that
  // does not hold mu_.
  const std::string id = info_.id;
  (void)SendLocked(kConferenceKeepalive, [&id](ServerPacket& out) { return out.PutString16(id); });
}

void ConferenceSession::ReleaseTransportLocked() {
  if (channel_.transport != nullptr) {
    // Must precede the Busy test in FreeIdleRetiredLocked: a zero count proves something only once
    // new deliveries turn away.
    channel_.delivery->Stop();
    retired_.push_back(std::move(channel_));
    channel_ = Channel();
  }
  // Runs even when no transport was held, so a repeated release still frees earlier ones whose
  // deliveries have ended.
  FreeIdleRetiredLocked();
}

void ConferenceSession::FreeIdleRetiredLocked() {
  for (auto it = retired_.begin(); it != retired_.end();) {
    // A busy transport has to stay, because mu_ is held here: freeing waits for the delivery, and
    // the delivery may be waiting for mu_ through GetInfo.
    if (it->delivery->Busy()) {
      ++it;
      continue;
    }
    // A delivery that begins now finds its sink stopped and returns at once.
    it->transport->SetSink(nullptr);
    it = retired_.erase(it);
  }
}

// ---- Directory-side events ----

void ConferenceSession::OnCreateResult(uint16_t result, std::string_view /*name*/, std::string_view server_name,
                                       uint32_t address, uint16_t port) {
  {
    MutexLock lock(&mu_);
    if (result == 0) {
      ConnectLocked(address, port);
      // From here on keepalives, chat messages and the leave request carry the server's name
      // instead of the id set by SetInfo. A failed creation leaves the id alone.
      info_.id = std::string(server_name);
      info_.state = static_cast<int32_t>(ConferenceState::kConnected);
    } else {
      info_.state = static_cast<int32_t>(ConferenceState::kCreateFailed);
    }
  }
  // The call carries no result; the window can tell success from failure by the state in GetInfo,
  // which is why the state is set first.
  if (ConferenceEventSink* sink = FindSink()) sink->OnCreateResult();
}

void ConferenceSession::Join(uint16_t result, uint32_t address, uint16_t port) {
  MutexLock lock(&mu_);
  if (result == 0) {
    ConnectLocked(address, port);
    info_.state = static_cast<int32_t>(ConferenceState::kConnected);
  } else {
    info_.state = static_cast<int32_t>(ConferenceState::kJoinFailed);
  }
}

void ConferenceSession::SetMembers(const std::set<uint32_t>& uids) {
  {
    MutexLock lock(&mu_);
    // The list replaces the whole map, so earlier invitation answers are forgotten.
    info_.members.clear();
    for (uint32_t uid : uids) info_.members[uid] = kMemberPresent;
    info_.state = static_cast<int32_t>(ConferenceState::kMemberList);
    SendKeepaliveLocked();
  }
  if (DataReaderApi* reader = Find<DataReaderApi>(kDataReaderId)) {
    for (uint32_t uid : uids) reader->Queue(uid, DataRequestType::kUserInfo, kReadNow);
  }
  if (ConferenceEventSink* sink = FindSink()) sink->OnMemberList();
}

void ConferenceSession::MemberEntered(uint32_t uid) {
  {
    MutexLock lock(&mu_);
    // Overwrites any earlier status, so a member who declined and then enters is no longer invited
    // again by SendMessage.
    info_.members[uid] = kMemberPresent;
  }
  if (ConferenceEventSink* sink = FindSink()) sink->OnMemberEntered(uid);
}

void ConferenceSession::MemberLeft(uint32_t uid) {
  {
    MutexLock lock(&mu_);
    info_.members.erase(uid);
  }
  if (ConferenceEventSink* sink = FindSink()) sink->OnMemberLeft(uid);
}

void ConferenceSession::SetMemberState(uint32_t uid, uint16_t status) {
  {
    MutexLock lock(&mu_);
    info_.members[uid] = status;
  }
  if (ConferenceEventSink* sink = FindSink()) sink->OnInviteAnswer(uid);
}

void ConferenceSession::OnClosed() {
  MutexLock lock(&mu_);
  info_.state = static_cast<int32_t>(ConferenceState::kClosed);
  ReleaseTransportLocked();
}

// ---- Record ----

void ConferenceSession::SetInfo(const ConferenceSessionInfo& info) {
  MutexLock lock(&mu_);
  info_ = info;
  kind_.store(info.kind, std::memory_order_release);
}

ConferenceSessionInfo ConferenceSession::GetInfo() {
  MutexLock lock(&mu_);
  return info_;
}

void ConferenceSession::MarkActive() {
  const uint32_t now = static_cast<uint32_t>(clock_->NowSeconds());
  MutexLock lock(&mu_);
  last_activity_ = now;
}

bool ConferenceSession::HasTransport() {
  MutexLock lock(&mu_);
  return channel_.transport != nullptr;
}

size_t ConferenceSession::RetiredCount() {
  MutexLock lock(&mu_);
  return retired_.size();
}

uint32_t ConferenceSession::last_activity() {
  MutexLock lock(&mu_);
  return last_activity_;
}

// ---- User actions ----

void ConferenceSession::Close() {
  if (ConferenceEventSink* sink = FindSink()) sink->OnClosed();
  Leave();
  // The client closes its conferences only when it goes offline, after which the server's
  // confirmation of the leave (reply 70) is dropped: the session ends here, not half-open
  // in state 6 with its transport kept until shutdown.
  MutexLock lock(&mu_);
  // Leave has either moved the state to kLeaving and kept the transport, or released it already.
  // In the second case the release below finds nothing and only frees idle ones.
  info_.state = static_cast<int32_t>(ConferenceState::kClosed);
  ReleaseTransportLocked();
}

void ConferenceSession::Leave() {
  std::string leaving;
  {
    MutexLock lock(&mu_);
    if (!LeaveLocked(&leaving)) return;
  }
  if (MainServerClientApi* server = Find<MainServerClientApi>(kMainServerClientId)) {
    (void)server->LeaveConference(leaving);
  }
}

bool ConferenceSession::LeaveLocked(std::string* conference_id) {
  if (InState(info_, ConferenceState::kConnected, ConferenceState::kMemberList)) {
    info_.state = static_cast<int32_t>(ConferenceState::kLeaving);
    *conference_id = info_.id;
    return true;
  }
  // In kLeaving a second Leave ends up here: the transport goes, the state stays, and the server
  // is not asked again.
  ReleaseTransportLocked();
  return false;
}

bool ConferenceSession::SendMessage(std::string_view message_id, std::string_view message_xml) {
  std::string id;
  std::set<uint32_t> declined;
  {
    MutexLock lock(&mu_);
    if (info_.state != static_cast<int32_t>(ConferenceState::kMemberList)) return false;
    id = info_.id;
    for (const auto& [uid, status] : info_.members) {
      if (status == 1) declined.insert(uid);
    }
  }

  // Members who declined or missed the invitation (status 1) are invited again when online.
  if (UserInfoCacheApi* users = Find<UserInfoCacheApi>(kUserInfoCacheId)) {
    std::set<uint32_t> again;
    for (uint32_t uid : declined) {
      if (users->Status(uid) != kStatusOffline) again.insert(uid);
    }
    if (!again.empty()) {
      if (MainServerClientApi* server = Find<MainServerClientApi>(kMainServerClientId)) {
        (void)server->InviteToConference(id, again);
      }
    }
  }

  bool too_long = false;
  {
    // The lock was dropped for the calls above, so the transport is tested afresh: it may have
    // been released meanwhile.
    MutexLock lock(&mu_);
    if (channel_.transport == nullptr) return false;
    // SendLocked returns 0 for more than one reason; this flag singles out a field that did not
    // fit.
    bool fits = true;
    (void)SendLocked(kConferenceSendMessage, [&](ServerPacket& out) {
      fits = out.PutString16(id) && out.PutU32(0) && out.PutString16(message_id) && out.PutU16(0) &&
             out.PutString16(message_xml);
      return fits;
    });
    too_long = !fits;
  }
  // A message that does not fit one request is refused whole, never cut, and the window
  // hears of it like of a failed send.
  if (too_long) {
    if (ConferenceEventSink* sink = FindSink()) {
      sink->OnSendFailed(kConferenceResultTooLong, 0, message_id, message_xml);
    }
  }
  return !too_long;
}

void ConferenceSession::Tick(uint32_t tick) {
  MutexLock lock(&mu_);
  // Tick 0 counts as a multiple too. A leaving session keeps its transport but sends no more
  // keepalives.
  if (tick % kConferenceKeepaliveTicks == 0 &&
      InState(info_, ConferenceState::kConnected, ConferenceState::kMemberList)) {
    SendKeepaliveLocked();
  }
  if (channel_.transport != nullptr) channel_.transport->Tick(tick);
  FreeIdleRetiredLocked();
}

// ---- Receive path (no session lock) ----

void ConferenceSession::HandlePacket(const uint8_t* data, uint32_t length) {
  if (context_->state.IsOffline()) return;
  const ConferencePacket packet = DecodeConferencePacket(data, length);
  switch (packet.kind) {
    case ConferencePacket::Kind::kMessage: OnMessagePacket(packet); break;
    case ConferencePacket::Kind::kSendResult: OnSendResult(packet); break;
    case ConferencePacket::Kind::kNone: break;
  }
}

void ConferenceSession::OnMessagePacket(const ConferencePacket& packet) {
  // Tested before the window lookup, so a failed message never opens a window.
  if (packet.result != 0) return;
  ConferenceEventSink* sink = FindSink();
  if (sink == nullptr) {
    // A conversation opens its window first (the call returns once it exists); a room
    // whose pane is not bound drops the message.
    if (kind_.load(std::memory_order_acquire) != kConferenceConversation) return;
    ViewManagerApi* view = Find<ViewManagerApi>(kViewManagerId);
    if (view == nullptr) return;
    view->OpenConference(instance(), true);
    sink = FindSink();
    if (sink == nullptr) return;
  }
  sink->OnMessageReceived(packet.sender_uid, packet.message_xml);
}

void ConferenceSession::OnSendResult(const ConferencePacket& packet) {
  // Success is silent, and so is a failure with a nonzero second value: result 5 with value16 1
  // reports nothing.
  if (packet.result == 0 || packet.value16 != 0) return;
  if (ConferenceEventSink* sink = FindSink()) {
    sink->OnSendFailed(packet.result, packet.value, packet.message_id, packet.message_xml);
  }
}

}  // namespace miravo
