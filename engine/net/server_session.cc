/*
 * Logs the engine in to the tracking server, registers its address and runs the thread that paces
 * this work. Each request sets a pending flag in the shared EngineContext; its reply handler acts
 * only while that flag is set, clears it and moves on to the next step, from login to address to
 * registration. Resend, called from the clock's Tick, repeats requests whose flag is still set,
 * and StartSelectChannel then releases a channel that waited for registration.
 */
#include "engine/net/server_session.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/api/channel_manager_api.h"
#include "engine/api/engine_ids.h"
#include "engine/api/media_server_api.h"
#include "engine/api/node_link_manager_api.h"
#include "engine/log/engine_log.h"
#include "engine/net/address_record.h"
#include "engine/net/peer_transport_api.h"
#include "engine/net/self_address_store_api.h"

namespace miravo {

// ---- EngineClock ----

EngineClock::EngineClock(ServerSession* session, EngineContext* ctx) : session_(session), ctx_(ctx) {}

// Joining here matters because the thread's lambda uses this object; a second Stop finds nothing
// to join.
EngineClock::~EngineClock() { Stop(); }

void EngineClock::Start() {
  if (thread_.joinable()) return;
  run_ = true;
  thread_ = std::thread([this] { Run(); });
}

void EngineClock::Stop() {
  {
    // The flag changes under the lock that Run holds from its check of run_ until it waits.
    // Otherwise the signal could fall between the two and Stop would sit out the whole wait.
    MutexLock lock(&mu_);
    run_ = false;
    cv_.SignalAll();
  }
  if (thread_.joinable()) thread_.join();
}

void EngineClock::Run() {
  while (run_) {
    bool ticked = false;
    try {
      ticked = Poll();
    } catch (...) {
      // A tick that cannot allocate is lost; the clock goes on.
    }
    // After a tick, look again at once, since the tick itself may have used up the spacing.
    if (ticked) continue;
    // Idle until the next tick is due: one wake-up per tick, not a look every few ms.
    const uint32_t wait_ms = MsToNextTick();
    MutexLock lock(&mu_);
    if (run_) WaitPoll(wait_ms);
  }
}

// Gives the rest of the spacing: 40 ms after a tick it answers 59, and from 99 ms on it answers
// the minimum of 1.
uint32_t EngineClock::MsToNextTick() const {
  if (!ticked_) return kMinWaitMs;
  const uint32_t elapsed = ctx_->TickMs() - last_;
  return elapsed >= kTickSpacingMs ? kMinWaitMs : std::max(kTickSpacingMs - elapsed, kMinWaitMs);
}

bool EngineClock::Poll() {
  const uint32_t now = ctx_->TickMs();
  // Unsigned subtraction keeps the elapsed time right when the tick count wraps past its 32-bit
  // end.
  if (ticked_ && now - last_ < kTickSpacingMs) return false;
  // The state advances before Tick runs, so a tick that throws is not repeated. Spacing counts
  // from this moment, so ticks missed during a long stall are not made up: 250 ms late still gives
  // one tick.
  ticked_ = true;
  last_ = ctx_->TickMs();
  Tick(++count_);
  return true;
}

void EngineClock::Tick(uint32_t n) {
  ChannelManagerApi* channels = nullptr;
  if (session_->Query(kChannelManagerId, &channels)) channels->OnTick(n);
  // Numbers start at 1, so tick 10 brings the first OnSecond with 1, and tick 30 runs both this
  // block and the media push.
  if (n % 10 == 0) {
    session_->Resend();
    session_->StartSelectChannel();
    NodeLinkManagerApi* links = nullptr;
    if (session_->Query(kNodeLinkManagerId, &links)) links->OnSecond(n / 10);
  }
  if (n % 3 == 0) {
    MediaServerApi* media = nullptr;
    if (session_->Query(kMediaServerId, &media)) media->Push(n);
  }
}

// ---- ServerSession ----

ServerSession::ServerSession(EngineContext* ctx, ServerSessionOptions options)
    : ctx_(ctx), clock_(std::make_unique<EngineClock>(this, ctx)) {
  // Started in the body, when all members are built, because the first tick comes at once and uses
  // the session.
  if (options.start_clock) clock_->Start();
}

ServerSession::~ServerSession() {
  // The clock is joined before detaching, so no tick queries the bus through a session that is
  // leaving it.
  clock_->Stop();
  Detach();
}

bool ServerSession::QueryIf(const InterfaceId* id, void** out) {
  if (id == nullptr || out == nullptr || !(*id == kServerSessionId)) return false;
  *out = static_cast<ServerSessionApi*>(this);
  return true;
}

bool ServerSession::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kServerSessionId;
  *count = 1;
  return true;
}

// Restarts the sequence from its first step, dropping unanswered address and registration
// requests. Without a transport nothing is sent, but the login flag stays set and Resend tries
// again later.
void ServerSession::Login() {
  ctx_->Printf("Start Login......");
  SetFlag(kSessionLoginPending);
  ClearFlag(kSessionMapIpPending | kSessionRegAddrPending);
  SetStatus(kStatusReloginAllowed);
  ctx_->LastServerContact() = 0;
  PeerTransportApi* transport = nullptr;
  if (Query(kPeerTransportId, &transport)) {
    last_login_send_ = ctx_->NowSeconds();
    (void)transport->SendLogin();
    (void)transport->SendLogin();
  }
}

void ServerSession::Logoff(bool send) {
  {
    // Under the lock of Resend's silence check: a new login that check has started ends
    // before the log-off forbids the next one, and none starts after it.
    ScopedLock lock(&mu_);
    // Cleared even when the session is already offline; the return below skips only the messages
    // and the channel change.
    if (send) ClearStatus(kStatusReloginAllowed);
    if (!ctx_->HasStatus(kStatusOnline)) return;
  }
  ctx_->Printf("Start Logoff ...");
  SelectOnChannelManager(Id16::Null());
  LogoffStarting(send);
  PeerTransportApi* transport = nullptr;
  if (send && Query(kPeerTransportId, &transport)) {
    // No pending flag stands for a log-off, so Resend does not repeat it; the three copies are all
    // that is sent.
    for (int i = 0; i < 3; ++i) (void)transport->SendLogoff();
  }
  ClearStatus(kStatusOnline);
  LogoffDone(send);
  ctx_->Printf("Logoff Success");
}

void ServerSession::SelectOnChannelManager(const Id16& channel) {
  ChannelManagerApi* channels = nullptr;
  if (Query(kChannelManagerId, &channels)) channels->SelectChannel(channel);
}

// A later call replaces the waiting channel. A null channel cancels the wait in effect, because
// StartSelectChannel ignores it.
void ServerSession::WaitSelectChannel(const Id16& channel) {
  // The channel selected so far is given up at once, outside the lock.
  SelectOnChannelManager(Id16::Null());
  ScopedLock lock(&mu_);
  SetFlag(kSessionSelectionPending);
  pending_channel_ = channel;
  ctx_->Printf("Wait Select Channel:%s", channel.ToString().c_str());
}

Id16 ServerSession::GetPendingChannel(Id16* out) {
  ScopedLock lock(&mu_);
  const Id16 channel = ctx_->HasSessionFlag(kSessionSelectionPending) ? pending_channel_ : Id16::Null();
  if (out != nullptr) *out = channel;
  return channel;
}

void ServerSession::OnLoginReply(uint8_t /*result*/, uint32_t addr, uint16_t port) {
  ScopedLock lock(&mu_);
  // Login requests go out in pairs, so a second reply may follow; it finds the flag clear and
  // changes nothing.
  if (!ctx_->HasSessionFlag(kSessionLoginPending)) return;
  ClearFlag(kSessionLoginPending);
  OnlineStarting();
  // Replaces the zero left by Login, which would read as a very long silence once the session is
  // online.
  ctx_->LastServerContact() = ctx_->NowSeconds();
  SetStatus(kStatusOnline);
  OnlineDone();
  ctx_->Printf("Login Success");
  ctx_->PrintfBoth("Self Status:%x", ctx_->SelfStatus().load());
  // Set before either path: RegisterAddress returns at once without this flag, and Resend needs it
  // to repeat the address request.
  SetFlag(kSessionMapIpPending);
  if (addr != 0 && port != 0) {
    RegisterAddress(addr, port);
    return;
  }
  PeerTransportApi* transport = nullptr;
  if (Query(kPeerTransportId, &transport)) {
    last_map_ip_send_ = ctx_->NowSeconds();
    (void)transport->SendMapIp();
    (void)transport->SendMapIp();
  }
}

void ServerSession::RegisterAddress(uint32_t addr, uint16_t port) {
  ScopedLock lock(&mu_);
  if (!ctx_->HasSessionFlag(kSessionMapIpPending)) return;
  SelfAddressStoreApi* store = nullptr;
  const bool has_store = Query(kSelfAddressStoreId, &store);
  // Stored ahead of the local address lookup, so the public address is kept even if no record can
  // be built yet.
  if (has_store) store->SetAddress(addr, port);
  uint16_t local_port = 0;
  PeerTransportApi* transport = nullptr;
  const bool has_transport = Query(kPeerTransportId, &transport);
  if (has_transport) (void)transport->GetLocalPort(&local_port);
  std::vector<uint32_t> locals;
  // Without the local addresses the registration waits for the next address reply.
  if (!ctx_->LocalAddresses(&locals)) return;
  const std::string record = BuildAddressRecord(locals, local_port, addr, port, ctx_->LocalNodeId());
  // The record is stored before it is sent because Resend takes its text from the store.
  if (has_store) store->SetText(record);
  ClearFlag(kSessionMapIpPending);
  // An address reply may arrive after a log-off. Online is then clear, and the reply does not set
  // the status that StartSelectChannel waits for.
  if (ctx_->HasStatus(kStatusOnline)) SetStatus(kStatusAddressRegistered);
  SetFlag(kSessionRegAddrPending);
  last_reg_addr_send_ = ctx_->NowSeconds();
  if (has_transport) (void)transport->SendRegAddr(record);
}

void ServerSession::OnRegAddrReply(uint8_t /*result*/) {
  ScopedLock lock(&mu_);
  // A repeated or late reply ends here, so success is logged once for each pending registration.
  if (!ctx_->HasSessionFlag(kSessionRegAddrPending)) return;
  ClearFlag(kSessionRegAddrPending);
  std::string text;
  SelfAddressStoreApi* store = nullptr;
  if (Query(kSelfAddressStoreId, &store)) text = store->GetText();
  ctx_->Printf("RegAddr Success,Local Addr:%s", text.c_str());
}

void ServerSession::Resend() {
  const uint32_t now = ctx_->NowSeconds();
  const uint32_t silence = ctx_->tuning().silence_limit_s;
  const uint32_t ping_interval = ctx_->tuning().ping_interval_s;
  const uint32_t resend_interval = ctx_->tuning().resend_interval_s;
  PeerTransportApi* transport = nullptr;
  const bool has_transport = Query(kPeerTransportId, &transport);

  if (ctx_->HasStatus(kStatusOnline)) {
    // The last ping time starts at 0, so with calendar seconds the first ping goes out on the
    // first pass after login.
    if (now - last_ping_ >= ping_interval) {
      last_ping_ = now;
      if (has_transport) {
        for (int i = 0; i < 3; ++i) (void)transport->SendPing(now, nullptr, 0, 0, 0);
      }
    }
    // The test and the new login are one step against Logoff on the host's thread, which
    // would otherwise clear ReloginAllowed between them and see it set again by Login.
    ScopedLock lock(&mu_);
    if (ctx_->HasStatus(kStatusOnline) && now - ctx_->LastServerContact().load() > silence &&
        ctx_->HasStatus(kStatusReloginAllowed)) {
      // Online goes first, so pings stop until OnLoginReply sets it again.
      ClearStatus(kStatusOnline);
      Login();
    }
  }
  // Each request has its own send time, so the three resend on independent schedules.
  if (ctx_->HasSessionFlag(kSessionLoginPending) && now - last_login_send_ >= resend_interval) {
    last_login_send_ = now;
    ctx_->Printf("ReSend Login CMD......");
    if (has_transport) {
      (void)transport->SendLogin();
      (void)transport->SendLogin();
    }
  }
  if (ctx_->HasSessionFlag(kSessionMapIpPending) && now - last_map_ip_send_ >= resend_interval) {
    ctx_->Printf("ReSend MAPIP CMD......");
    last_map_ip_send_ = now;
    if (has_transport) {
      (void)transport->SendMapIp();
      (void)transport->SendMapIp();
    }
  }
  if (ctx_->HasSessionFlag(kSessionRegAddrPending) && now - last_reg_addr_send_ >= resend_interval) {
    ctx_->Printf("ReSend RegAddr CMD......");
    last_reg_addr_send_ = now;
    SelfAddressStoreApi* store = nullptr;
    if (has_transport && Query(kSelfAddressStoreId, &store)) (void)transport->SendRegAddr(store->GetText());
  }
}

void ServerSession::StartSelectChannel() {
  Id16 channel;
  {
    ScopedLock lock(&mu_);
    if (!ctx_->HasStatus(kStatusAddressRegistered) || !ctx_->HasSessionFlag(kSessionSelectionPending) ||
        pending_channel_.IsNull()) {
      return;
    }
    // Flag and channel are taken together under the lock, so a waiting channel is started once and
    // a new WaitSelectChannel call after this block is kept for the next pass.
    ClearFlag(kSessionSelectionPending);
    channel = pending_channel_;
    pending_channel_ = Id16::Null();
    ctx_->Printf("Start Select Channel:%s", channel.ToString().c_str());
  }
  SelectOnChannelManager(channel);
}

}  // namespace miravo
