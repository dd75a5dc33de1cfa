/*
 * Listens for player connections over TCP, keeps one connector per accepted socket and feeds it
 * both ways: received bytes go to the connector at once, and outgoing data moves on push ticks,
 * each tick giving the connectors a common byte bound. A tick is served on the caller's thread or
 * handed to an own push thread, where late ticks merge into one. `mu_` guards the connectors, the
 * socket object and the statistics, `push_mu_` guards only the handed-over tick, and `start_mu_`
 * keeps Start and Stop from overlapping. Send, Close and PendingBytes expect `mu_` to be held
 * already, while teardown lets go of it before the socket object is released.
 */
#include "mediaserver/media_server.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/api/channel_reader.h"
#include "engine/api/engine_ids.h"
#include "platform/net/tcp_server.h"

namespace miravo {

MediaServer::MediaServer(ComponentBus* bus, EngineContext* ctx, TcpFactory factory, std::string listen_address,
                         MediaServerLimits limits, MediaServerPush push)
    : bus_(bus),
      ctx_(ctx),
      factory_(factory ? std::move(factory) : TcpFactory([] { return ZqCreateClientTcp(); })),
      listen_address_(std::move(listen_address)),
      limits_(limits),
      push_mode_(push) {
  if (push_mode_ == MediaServerPush::kOwnThread) {
    push_thread_ = std::thread([this] { PushThread(); });
    pthread_setname_np(push_thread_.native_handle(), "media-push");  // as tools show it
  }
  AttachTo(bus_);
}

// The push thread is joined before Stop, so no push runs during the teardown. The stop flag is set
// under `push_mu_`: the thread tests it under the same lock before it waits, so the signal cannot
// fall between its test and its wait.
MediaServer::~MediaServer() {
  if (push_thread_.joinable()) {
    {
      MutexLock lock(&push_mu_);
      push_stop_ = true;
    }
    push_cv_.Signal();
    push_thread_.join();
  }
  Stop();
  Detach();
}

bool MediaServer::QueryIf(const InterfaceId* id, void** out) {
  if (id == nullptr || out == nullptr || !(*id == kMediaServerId)) return false;
  *out = static_cast<MediaServerApi*>(this);
  return true;
}

bool MediaServer::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kMediaServerId;
  *count = 1;
  return true;
}

// Takes the socket object out under `mu_` so that the caller can release it without the lock. With
// no socket object the connectors move out only if `take_connectors` is set, as Stop does; they
// land in the caller's map and are destroyed after the unlock.
ZqClientTcp* MediaServer::DetachTcp(std::map<uint32_t, std::unique_ptr<Connector>>* connectors,
                                    bool take_connectors) {
  MutexLock lock(&mu_);
  ZqClientTcp* tcp = std::exchange(tcp_, nullptr);
  // The object's connections go with it, and no close will be reported for them: their
  // connectors go too.
  if (tcp != nullptr || take_connectors) connectors->swap(connectors_);
  NoteConnectors();
  port_ = 0;
  return tcp;
}

void MediaServer::ReleaseTcp(ZqClientTcp* tcp, ZqSocket listen_socket, ZqSocket listen_socket_v6) {
  if (tcp == nullptr) return;
  if (listen_socket != 0) tcp->Close(listen_socket);
  if (listen_socket_v6 != 0) tcp->Close(listen_socket_v6);
  tcp->SetSink(nullptr);  // waits for a running callback; `mu_` is not held here
  tcp->Release();
}

// The listen sockets are zeroed first: from then on OnAccept turns new connections away and
// PushConnectors does nothing, even before the socket object is detached.
void MediaServer::CloseListener(bool take_connectors) {
  std::map<uint32_t, std::unique_ptr<Connector>> old_connectors;
  ZqSocket old_listen = 0, old_listen_v6 = 0;
  {
    MutexLock lock(&mu_);
    old_listen = std::exchange(listen_socket_, 0);
    old_listen_v6 = std::exchange(listen_socket_v6_, 0);
  }
  ReleaseTcp(DetachTcp(&old_connectors, take_connectors), old_listen, old_listen_v6);
  // Connectors go last, without the server's lock: no callback can reach them now.
  old_connectors.clear();
}

// A restart first closes the previous listener. With `search_port` nonzero, ports from `port` up
// to `port + kStreamPortSearch` are tried in turn; with zero, just `port`.
bool MediaServer::Start(uint16_t port, uint8_t search_port) {
  MutexLock serial(&start_mu_);
  CloseListener(false);

  ZqClientTcp* tcp = factory_();
  if (tcp == nullptr) return false;
  tcp->SetSink(this);
  // Held until the listen sockets are stored, so an accept callback from another thread waits here
  // and then finds the number it compares against.
  MutexLock lock(&mu_);
  tcp_ = tcp;
  port_ = port;
  const uint32_t last = search_port != 0 ? uint32_t{port} + kStreamPortSearch : port;
  // `p` is 32 bits wide so that a search near the top ends: after 65535 comes 65536, which fails
  // the test, where a 16-bit counter would wrap to 0.
  for (uint32_t p = port; p <= last && p <= 0xFFFF; ++p) {
    ZqSocket socket = 0;
    const int32_t result = tcp_->Listen(listen_address_.c_str(), static_cast<uint16_t>(p), &socket);
    if (result == kZqOk) {
      port_ = static_cast<uint16_t>(p);
      // Port 0 asks for any free port: report the one the socket got.
      uint16_t bound = 0;
      if (p == 0 && ZqGetSkName(socket, nullptr, &bound)) port_ = bound;
      listen_socket_ = socket;
      ctx_->Printf("Media server listens on %u", p);
      // The same port on IPv6 loopback, when the IPv4 listener is on loopback; a machine
      // without IPv6 still serves IPv4.
      if (listen_address_ == kDefaultListenAddress) {
        ZqSocket v6 = 0;
        if (tcp_->Listen(kLoopbackV6, port_, &v6) == kZqOk) {
          listen_socket_v6_ = v6;
        } else {
          ctx_->Printf("Media server cannot listen on [%s]:%u", kLoopbackV6, port_);
        }
      }
      return true;
    }
    // Only a port in use is worth a try at the next number; other errors end the search.
    if (result != kZqErrAddrInUse) break;
  }
  // A failed start leaves the socket object in `tcp_`; the next Start or Stop releases it through
  // CloseListener.
  port_ = 0;
  listen_socket_ = 0;
  return false;
}

void MediaServer::GetPort(uint16_t* port) {
  MutexLock lock(&mu_);
  if (port != nullptr) *port = port_;
}

void MediaServer::Stop() {
  MutexLock serial(&start_mu_);
  CloseListener(true);
}

void MediaServer::Push(uint32_t tick) {
  if (push_mode_ == MediaServerPush::kOnCaller) {
    PushConnectors(tick);
    return;
  }
  if (!has_connectors_.load()) return;  // nothing to push: the push thread sleeps on
  bool wake = false;
  {
    MutexLock lock(&push_mu_);
    // Only the newest tick is kept. If ticks 3, 6 and 9 arrive while the thread is busy, it next
    // pushes 9 alone and two are counted as coalesced.
    if (push_wanted_) ++push_coalesced_;
    push_wanted_ = true;
    push_tick_ = tick;
    wake = push_waiting_;
  }
  // A push thread that is still pushing takes the tick when it is done, without a wake-up
  // (waking a thread can hand it the clock thread's processor).
  if (wake) push_cv_.Signal();
}

void MediaServer::PushThread() {
  while (true) {
    uint32_t tick = 0, coalesced = 0;
    {
      MutexLock lock(&push_mu_);
      // The condition is tested again after each wake-up, so a wake-up without a tick goes back to
      // waiting. `push_waiting_` is true only around the wait, which is how Push knows whether a
      // signal is needed.
      while (!push_wanted_ && !push_stop_) {
        push_waiting_ = true;
        WaitForPush();
        push_waiting_ = false;
      }
      if (push_stop_) return;
      push_wanted_ = false;
      tick = push_tick_;
      coalesced = std::exchange(push_coalesced_, 0);
    }
    // Counted after `push_mu_` is released, so this thread does not hold both locks at once and
    // Push is not held up by a long push.
    if (coalesced != 0) {
      MutexLock lock(&mu_);
      stats_.coalesced += coalesced;
    }
    PushConnectors(tick);
  }
}

// Gives the byte bound per stream for this push. Each stream's due bytes are its rate times the
// time since the last push, clamped to the pacing limits: two streams of 20000 bytes/s after 300
// ms, if within the limits, are due 6000 each, 12000 together. That sum, scaled by a percentage
// and raised to a floor, is split evenly and capped at `kTickBytes`. A stream of unknown rate
// counts as a full `kTickBytes`. Needs `mu_` held, since it walks the connectors.
uint32_t MediaServer::PushShare() {
  const uint32_t now = ctx_->TickMs();
  // Unsigned subtraction stays right when the millisecond counter wraps between two pushes.
  uint32_t interval = pushed_before_ ? now - last_push_ms_ : push_pacing::kPushIntervalMinMs;
  interval = std::clamp(interval, push_pacing::kPushIntervalMinMs, push_pacing::kPushIntervalMaxMs);
  last_push_ms_ = now;
  pushed_before_ = true;
  size_t streams = 0;
  uint64_t due = 0;
  uint32_t channel_rate = 0;  // asked of the channel manager once, for streams that have none yet
  bool channel_rate_asked = false;
  for (const auto& [socket, connector] : connectors_) {
    if (!connector->push_on()) continue;
    ++streams;
    uint32_t rate = connector->byte_rate();
    if (rate == 0 && !channel_rate_asked) {
      channel_rate_asked = true;
      ChannelReader* cm = FindChannelReader(*this);
      if (cm != nullptr) channel_rate = cm->GetByteRate();
    }
    if (rate == 0) rate = channel_rate;
    due += rate != 0 ? uint64_t{rate} * interval / 1000 : push_pacing::kTickBytes;
  }
  if (streams == 0) {
    pushed_before_ = false;  // nothing was due: the next push's interval starts afresh
    return push_pacing::kTickBytes;
  }
  const uint64_t budget = std::max(push_pacing::kPushBudgetFloorBytes, due * push_pacing::kPushBudgetDuePercent / 100);
  return static_cast<uint32_t>(std::min<uint64_t>(push_pacing::kTickBytes, budget / streams));
}

void MediaServer::PushConnectors(uint32_t tick) {
  MutexLock lock(&mu_);
  if (tcp_ == nullptr || port_ == 0 || listen_socket_ == 0) return;
  const auto start = std::chrono::steady_clock::now();
  const uint32_t share = PushShare();
  if (share < push_pacing::kTickBytes) ++stats_.shared;
  for (auto& [socket, connector] : connectors_) connector->Push(tick, &push_batch_, share);
  // The scratch space keeps one tick's size at most; a larger one is given back.
  if (push_batch_.capacity() > 4 * push_pacing::kTickBytes) std::string().swap(push_batch_);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const auto us = static_cast<uint32_t>(std::min<int64_t>(took.count(), UINT32_MAX));
  ++stats_.pushes;
  stats_.total_push_us += us;
  stats_.max_push_us = std::max(stats_.max_push_us, us);
  // Once `kPushSamples` times are held, the vector becomes a ring: `push_us_next_` points at the
  // oldest sample, which the new one replaces.
  if (push_us_.size() < kPushSamples) {
    push_us_.push_back(us);
  } else {
    push_us_[push_us_next_] = us;
    push_us_next_ = (push_us_next_ + 1) % kPushSamples;
  }
}

MediaServerPushStats MediaServer::PushStats() {
  MutexLock lock(&mu_);
  MediaServerPushStats stats = stats_;
  if (!push_us_.empty()) {
    // Works on a copy, because reordering `push_us_` itself would lose which sample is oldest.
    std::vector<uint32_t> sorted = push_us_;
    // Rounds 99 % of the count up, then makes it an index: 100 samples give 99 - 1 = 98, and a
    // single sample gives 0.
    const size_t at = (sorted.size() * 99 + 99) / 100 - 1;  // the nearest rank
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
    stats.p99_push_us = sorted[at];
  }
  return stats;
}

void MediaServer::ResetPushStats() {
  MutexLock lock(&mu_);
  stats_ = MediaServerPushStats{};
  push_us_.clear();
  push_us_next_ = 0;
}

bool MediaServer::Send(uint32_t socket, const uint8_t* data, uint32_t length) {
  mu_.AssertHeld();
  if (tcp_ == nullptr) return false;
  return tcp_->Send(socket, data, length) >= 0;
}

void MediaServer::Close(uint32_t socket) {
  mu_.AssertHeld();
  if (tcp_ != nullptr) tcp_->Close(socket);
}

size_t MediaServer::PendingBytes(uint32_t socket) {
  mu_.AssertHeld();
  return tcp_ == nullptr ? 0 : net_internal::TcpPendingBytes(tcp_, socket);
}

// Below the limit nothing is closed. Otherwise one connection is given up, but a streaming one
// only if it is already closing. With idle connections opened at 20 and 30, the one from 20 goes,
// unless the one from 30 is closing. False means that all are streaming and the newcomer has to be
// turned away.
bool MediaServer::MakeRoom() {
  if (connectors_.size() < limits_.max_connections) return true;
  // The oldest connection that has not started a stream goes first (one already closing
  // goes before any other: it is on its way out).
  auto victim = connectors_.end();
  for (auto it = connectors_.begin(); it != connectors_.end(); ++it) {
    const Connector& c = *it->second;
    if (c.streaming() && !c.closing()) continue;
    if (victim == connectors_.end() || (c.closing() && !victim->second->closing()) ||
        (c.closing() == victim->second->closing() && c.opened_at() < victim->second->opened_at())) {
      victim = it;
    }
  }
  if (victim == connectors_.end()) return false;
  const ZqSocket socket = victim->first;
  ctx_->Printf("Media server at %zu connections: closing %u for a new one", connectors_.size(), socket);
  connectors_.erase(victim);  // no further callback reaches it: its socket is closed now
  NoteConnectors();
  if (tcp_ != nullptr) tcp_->Close(socket);
  return true;
}

void MediaServer::OnAccept(ZqSocket new_socket, ZqSocket listen_socket) {
  MutexLock lock(&mu_);
  if (listen_socket_ == 0 || (listen_socket != listen_socket_ && listen_socket != listen_socket_v6_)) return;
  // Done before MakeRoom, so a stale entry does not count against the limit and cost another
  // connection its place.
  connectors_.erase(new_socket);  // a connector left under a reused number goes first
  NoteConnectors();
  if (!MakeRoom()) {
    ctx_->Printf("Media server at %zu streaming connections: new connection %u closed", connectors_.size(),
                 new_socket);
    if (tcp_ != nullptr) tcp_->Close(new_socket);
    return;
  }
  connectors_[new_socket] = std::make_unique<Connector>(new_socket, bus_, ctx_, this, &limits_.connector);
  NoteConnectors();
}

void MediaServer::OnClose(ZqSocket socket) {
  MutexLock lock(&mu_);
  connectors_.erase(socket);
  NoteConnectors();
}

void MediaServer::OnReceive(ZqSocket socket, const uint8_t* data, uint32_t length) {
  MutexLock lock(&mu_);
  auto it = connectors_.find(socket);
  // Bytes for a socket without a connector, such as one just closed to make room, are dropped.
  if (it == connectors_.end()) return;
  it->second->OnData(data, length);
}

size_t MediaServer::ConnectorCount() {
  MutexLock lock(&mu_);
  return connectors_.size();
}

// `look` runs under `mu_`, which keeps the connector alive for the call; the reference must not be
// kept after it returns.
bool MediaServer::WithConnector(uint32_t socket, const std::function<void(const Connector&)>& look) {
  MutexLock lock(&mu_);
  auto it = connectors_.find(socket);
  if (it == connectors_.end()) return false;
  look(*it->second);
  return true;
}

void MediaServer::ForEachConnector(const std::function<void(const Connector&)>& look) {
  MutexLock lock(&mu_);
  for (const auto& [socket, connector] : connectors_) look(*connector);
}

}  // namespace miravo
