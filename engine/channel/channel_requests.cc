// The request window: new packet requests every second tick and the re-request walk over
// the outstanding ones.
//
//   live window:  low = max(master.first - 10 % of the master's span, play position)
//                 high = master.last + 1
//   VOD window:   the current drag, vodFirst .. vodLast (open = 0xFFFFFFFF)
//
//   request table:  id -> {status, sentAt, assignedAt, answeredAt, tries, node}
//   Requested/Partial --(ret 2)--> NoChannel --> handed to the master at once
//                                                  (HandNoChannelToMaster)
//                     --(ret 1/3)--> NoCache --> after 4 s to the master (HandNoCacheToMaster)
//                     --(pieces stalled 4 s)--> missing pieces asked again, same node
//                                                  (ReAskStalledPieces)
//                     --(silent 4 s)--> re-asked, same node, until 13 s from assignment
//                                                  (ReAskSilentNode)
//                     --(13 s)--> handed to the master (HandTooOldToMaster)
//   Each hand-over or re-ask of an id outside the window drops the request instead.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>

#include "engine/channel/channel_manager.h"
#include "engine/log/engine_log.h"
#include "platform/net/zq_net.h"

namespace miravo {

namespace {
constexpr uint32_t kRetryAmount = 1000;
constexpr uint32_t kLoggedIdsBelow = 20;
constexpr uint32_t kMaxWindowPackets = 100;
constexpr uint32_t kTriesLogged = 10;
constexpr uint32_t kStatsEveryCycles = 20;
constexpr uint32_t kPickIntervalMs = 100;
}  // namespace

void ChannelManager::RequestPackets() {
  MutexLock lock(&mu_);
  RequestPacketsLocked();
}

void ChannelManager::RequestPacketsLocked() {
  if ((flags_ & kMasterRangeKnown) == 0) return;
  const NodeRange m = GetMasterRangeLocked();
  if (m.node.IsNull()) return;
  uint32_t low = 0, high = 0;
  if (!vod_) {
    const auto back = static_cast<uint32_t>(uint64_t{m.last - m.first} * ctx_->tuning().span_share_percent / 100);
    low = m.first > back ? m.first - back : 1;
    low = std::max(low, play_position_);
    high = m.last + 1;
  } else {
    low = vod_first_;
    high = (vod_last_ == 0 || vod_last_ == 0xFFFFFFFFu) ? 0xFFFFFFFFu : vod_last_;
  }
  uint32_t waiting = 0, re_requested = 0;
  ReRequestPacketsLocked(low, high, &waiting, &re_requested);
  uint32_t flow = traffic_.EstimateBandWidthPack();
  const uint32_t flow_pak = traffic_.ReceivePacketRate();
  const uint32_t cont = ContFlowLocked();
  const uint32_t window = traffic_.EstimateBandWindowPack();
  double t = static_cast<double>(ctx_->tuning().request_timeout_s);
  if (vod_ && ptl_ == "http" && ptlimpl_ == "std") t += 1.0;
  if (flow_pak < cont) {
    t += 1.0;
    flow = static_cast<uint32_t>(flow * 1.5);
  }
  uint32_t cap = std::min(window, kMaxWindowPackets);
  if (cap <= cont) cap = cont;
  if (static_cast<double>(cap) * t < static_cast<double>(waiting)) {
    ctx_->DebugPrintf("Too Much Data In Wait, Wait:%d,Flow:%d,Window:%d,ExistsReq:%d,RecentlyReq:%d",
                      static_cast<int>(waiting), static_cast<int>(flow), static_cast<int>(cap),
                      static_cast<int>(re_requested), static_cast<int>(recently_req_));
    return;
  }
  if (!vod_) {
    if (flow > cont * 3.5) flow = static_cast<uint32_t>(cont * 3.5);
    if (flow_pak > 2 * cont) flow = flow * 10 / 11;
  } else if (flow > 3 * cont) {
    flow = 3 * cont;
  }
  if (re_requested == 0) re_requested = static_cast<uint32_t>(waiting / (t + 1.0) * 0.25);
  const uint32_t tick = ctx_->TickMs();
  if (last_cycle_tick_ == 0) last_cycle_tick_ = tick;
  uint64_t q = uint64_t{flow} + 10;
  const uint32_t elapsed = tick - last_cycle_tick_;
  q = elapsed > 1000 ? q / 2 + 1 : q * elapsed / 1000 + 1;
  last_cycle_tick_ = tick;
  const uint32_t d = 4 * re_requested / 5;
  q = q > d ? q - d : 0;
  uint32_t start = recently_req_ != 0 ? recently_req_ + 1 : NextRequestStartLocked();
  if (recently_req_ == m.last) return;
  start = std::min(std::max(start, m.first), m.last);
  if (q == 0) return;
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start} + q - 1, m.last));
  ++cycle_count_;
  if (cycle_count_ % kStatsEveryCycles == 0) {
    Log("Max:%d,Flowpak:%d,Flowbyte:%d,ContFlow:%d,ExistsReq:%d,TotalsReq:%d,LastReq:%d,Range:%d-%d",
        static_cast<int>(q), static_cast<int>(traffic_.ReceivePacketRate()),
        static_cast<int>(traffic_.ReceiveByteRate()), static_cast<int>(ContFlowLocked()), static_cast<int>(re_requested),
        static_cast<int>(waiting), static_cast<int>(last_req_), static_cast<int>(m.first),
        static_cast<int>(m.last));
  }
  std::vector<Id16> candidates;
  (void)NodesCoveringLocked(start, end, &candidates);
  if (candidates.empty()) return;
  const uint32_t now = Now();
  for (uint64_t id64 = start; id64 <= end; ++id64) {
    const auto id = static_cast<uint32_t>(id64);
    const Id16 pick = candidates[(ctx_->TickMs() / kPickIntervalMs) % candidates.size()];
    if (IsPacketComplete(id)) {
      last_req_ = recently_req_ = id;
      continue;
    }
    PeerTransportApi* transport = Transport();
    NodeLinkManagerApi* links = NodeLinks();
    if (transport == nullptr || links == nullptr) continue;
    PacketRequest r;
    r.status = PacketRequestStatus::kRequested;
    r.sent_at = r.assigned_at = now;
    r.answered_at = 0;
    r.tries = 1;
    r.node = pick;
    requests_[id] = r;
    uint32_t ip = 0;
    uint16_t port = 0;
    links->GetNodeAddress(pick, &ip, &port);
    (void)transport->SendRequestPackets(ctx_->CurrentChannelId(), id, id, ip, port);
    last_req_ = recently_req_ = id;
    if (id < kLoggedIdsBelow) {
      ctx_->Printf("Req Pak,Id:%d,IP:%s,Port:%d", static_cast<int>(id), ZqUL2A(ip).c_str(), static_cast<int>(port));
    }
  }
}

// What one re-request walk shares: the window, the time, the interfaces, the count.
struct ChannelManager::ReRequestWalk {
  uint32_t low = 0, high = 0;  // the window: ids outside it are too old to ask again
  uint32_t now = 0;
  uint32_t timeout = 0;  // s: an answer or a piece is awaited this long
  uint32_t max_age = 0;  // s: a request stays with one node at most this long
  Id16 channel;
  PeerTransportApi* transport = nullptr;
  NodeLinkManagerApi* links = nullptr;
  uint32_t count = 0;  // requests sent again

  bool Interfaces() const { return transport != nullptr && links != nullptr; }
  bool Outside(uint32_t id) const { return id < low || id > high; }
};

void ChannelManager::ReRequestPackets(uint32_t low, uint32_t high, uint32_t* waiting, uint32_t* re_requested) {
  MutexLock lock(&mu_);
  ReRequestPacketsLocked(low, high, waiting, re_requested);
}

void ChannelManager::ReRequestPacketsLocked(uint32_t low, uint32_t high, uint32_t* waiting, uint32_t* re_requested) {
  if (GetMasterRangeLocked().node.IsNull()) return;
  ReRequestWalk w;
  w.low = low;
  w.high = high;
  w.now = Now();
  w.timeout = ctx_->tuning().request_timeout_s;
  w.max_age = ctx_->tuning().request_abandon_s;
  w.channel = ctx_->CurrentChannelId();
  w.transport = Transport();
  w.links = NodeLinks();
  for (auto it = requests_.begin(); it != requests_.end();) {
    const uint32_t id = it->first;
    PacketRequest& r = it->second;
    bool dropped = false;
    if (r.status == PacketRequestStatus::kNoChannel) {
      HandNoChannelToMaster(w, id, &r);
    } else if (r.status == PacketRequestStatus::kNoCache) {
      dropped = HandNoCacheToMaster(w, id, &r);
    } else if (r.answered_at != 0 && w.now - r.answered_at >= w.timeout && w.now - r.assigned_at <= w.max_age) {
      ReAskStalledPieces(w, id, &r);
    } else if (r.answered_at == 0 && w.now - r.sent_at >= w.timeout && w.now - r.assigned_at <= w.max_age) {
      dropped = ReAskSilentNode(w, id, &r);
    } else if (w.now - r.assigned_at > w.max_age) {
      dropped = HandTooOldToMaster(w, id, &r);
    }
    it = dropped ? requests_.erase(it) : std::next(it);
  }
  *waiting = static_cast<uint32_t>(requests_.size());
  *re_requested = w.count;
}

void ChannelManager::NodeAddress(const ReRequestWalk& w, const Id16& node, uint32_t* ip, uint16_t* port) {
  *ip = 0;
  *port = 0;
  if (w.links != nullptr) w.links->GetNodeAddress(node, ip, port);
}

void ChannelManager::CountTry(uint32_t id, PacketRequest* r) {
  ++r->tries;
  if (r->tries > kTriesLogged) Log("Re Req Pak Id:%d,More Than Times:%d", static_cast<int>(id), static_cast<int>(r->tries));
}

void ChannelManager::ReAsk(const ReRequestWalk& w, uint32_t id, uint32_t ip, uint16_t port) {
  std::set<uint32_t> pieces;
  const uint32_t missing = MissingPieces(id, &pieces);
  if (missing == 2) {
    (void)w.transport->SendRequestPacketList(w.channel, id, pieces, ip, port);
  } else if (missing == 1) {
    (void)w.transport->SendRequestPackets(w.channel, id, id, ip, port);
  }
}

void ChannelManager::DropTooOld(const ReRequestWalk& w, uint32_t id, const char* line, uint32_t ip, uint16_t port) {
  DropPacket(id);
  ctx_->Printf(line, static_cast<int>(id), static_cast<int>(w.low), ZqUL2A(ip).c_str(), static_cast<int>(port));
}

// NoChannel --> the master at once (the node serves another channel; its pieces go).
void ChannelManager::HandNoChannelToMaster(ReRequestWalk& w, uint32_t id, PacketRequest* r) {
  uint32_t ip = 0;
  uint16_t port = 0;
  QueryNodeRangeLocked(r->node);
  if (w.links != nullptr) {
    NodeAddress(w, r->node, &ip, &port);
    traffic_.CountFailure(ip, port, kRetryAmount);
  }
  if (r->node == master_) return;
  r->node = master_;
  r->sent_at = r->assigned_at = w.now;
  r->status = PacketRequestStatus::kRequested;
  last_req_ = id;
  DropPacket(id);
  if (!w.Interfaces()) return;
  CountTry(id, r);
  r->sent_at = w.now;
  r->answered_at = 0;
  NodeAddress(w, master_, &ip, &port);
  (void)w.transport->SendRequestPackets(w.channel, id, id, ip, port);
  ctx_->Printf("Re Req Pak,No Channel,Id:%d,IP:%s,Port:%d", static_cast<int>(id), ZqUL2A(ip).c_str(),
               static_cast<int>(port));
  ++w.count;
}

// NoCache --(4 s)--> the master (which is asked again when it was the one without it).
// True when the request is too old to ask again and was dropped.
bool ChannelManager::HandNoCacheToMaster(ReRequestWalk& w, uint32_t id, PacketRequest* r) {
  if (w.now - r->sent_at < w.timeout) return false;
  uint32_t ip = 0;
  uint16_t port = 0;
  if (w.links != nullptr) {
    NodeAddress(w, r->node, &ip, &port);
    traffic_.CountFailure(ip, port, kRetryAmount);
  }
  const bool was_master = r->node == master_;
  r->node = master_;
  r->assigned_at = r->sent_at = w.now;
  r->answered_at = 0;
  r->status = PacketRequestStatus::kRequested;
  if (!w.Interfaces()) return false;
  NodeAddress(w, master_, &ip, &port);
  if (w.Outside(id)) {
    DropTooOld(w, id,
               was_master ? "Re Req Pak,No Cache At Master Node(Data Too Old),Id:%d,Check:%d,IP:%s,Port:%d"
                          : "Re Req Pak,No Cache (Data Too Old),Id:%d,Check:%d,IP:%s,Port:%d",
               ip, port);
    return true;
  }
  CountTry(id, r);
  last_req_ = id;
  ReAsk(w, id, ip, port);
  ctx_->Printf(was_master ? "Re Req Pak,No Cache At Master Node,Id:%d,IP:%s,Port:%d"
                          : "Re Req Pak,No Cache,Id:%d,IP:%s,Port:%d",
               static_cast<int>(id), ZqUL2A(ip).c_str(), static_cast<int>(port));
  ++w.count;
  return false;
}

// Requested/Partial, pieces stalled for 4 s --> the same node is asked for what is missing.
void ChannelManager::ReAskStalledPieces(ReRequestWalk& w, uint32_t id, PacketRequest* r) {
  ++w.count;
  if (!w.Interfaces()) return;
  uint32_t ip = 0;
  uint16_t port = 0;
  NodeAddress(w, r->node, &ip, &port);
  r->sent_at = w.now;
  r->answered_at = 0;
  last_req_ = id;
  CountTry(id, r);
  traffic_.CountPieceRetry(ip, port, kRetryAmount);
  ReAsk(w, id, ip, port);
}

// Requested, silent for 4 s --> the same node is asked again, until 13 s from assignment.
// True when the request is too old to ask again and was dropped.
bool ChannelManager::ReAskSilentNode(ReRequestWalk& w, uint32_t id, PacketRequest* r) {
  if (!w.Interfaces()) return false;
  uint32_t ip = 0;
  uint16_t port = 0;
  NodeAddress(w, r->node, &ip, &port);
  r->sent_at = w.now;
  if (w.Outside(id)) {
    DropTooOld(w, id, "Re Req Pak,Time Out (Data Too Old),Id:%d,Check:%d,IP:%s,Port:%d", ip, port);
    return true;
  }
  CountTry(id, r);
  std::set<uint32_t> pieces;
  const uint32_t missing = MissingPieces(id, &pieces);
  if (missing == 2) {
    traffic_.CountPieceRetry(ip, port, kRetryAmount);
    (void)w.transport->SendRequestPacketList(w.channel, id, pieces, ip, port);
  } else if (missing == 1) {
    traffic_.CountWholeRetry(ip, port, kRetryAmount);
    (void)w.transport->SendRequestPackets(w.channel, id, id, ip, port);
  }
  last_req_ = id;
  if (id < kLoggedIdsBelow) {
    ctx_->Printf("Re Req Pak,ChanDataTimeOut,Id:%d,IP:%s,Port:%d", static_cast<int>(id), ZqUL2A(ip).c_str(),
                 static_cast<int>(port));
  }
  ++w.count;
  return false;
}

// Requested/Partial for more than 13 s --> the master (pieces from another node go).
// True when the request is too old to ask again and was dropped.
bool ChannelManager::HandTooOldToMaster(ReRequestWalk& w, uint32_t id, PacketRequest* r) {
  uint32_t ip = 0;
  uint16_t port = 0;
  if (w.links != nullptr) {
    NodeAddress(w, r->node, &ip, &port);
    traffic_.CountTimeout(ip, port, kRetryAmount);
  }
  if (r->node != master_) {
    r->node = master_;
    DropPacket(id);
  }
  r->assigned_at = r->sent_at = w.now;
  r->answered_at = 0;
  if (!w.Interfaces()) return false;
  NodeAddress(w, r->node, &ip, &port);
  if (w.Outside(id)) {
    DropTooOld(w, id, "Re Req Pak,Max Time Out (Data Too Old),Id:%d,Check:%d,IP:%s,Port:%d", ip, port);
    return true;
  }
  CountTry(id, r);
  ReAsk(w, id, ip, port);
  last_req_ = id;
  if (id < kLoggedIdsBelow) {
    ctx_->Printf("Re Req Pak,ChanDataMaxTimeOut,Id:%d,IP:%s,Port:%d", static_cast<int>(id), ZqUL2A(ip).c_str(),
                 static_cast<int>(port));
  }
  ++w.count;
  return false;
}

bool ChannelManager::CheckRequestWindow() {
  MutexLock lock(&mu_);
  return CheckRequestWindowLocked();
}

bool ChannelManager::CheckRequestWindowLocked() {
  for (const auto& [id, r] : requests_) {
    if (id == 0 || r.tries == 0 || r.node.IsNull()) return false;
    // A complete packet never waits in the table.
    if (IsPacketComplete(id)) return false;
  }
  return true;
}

}  // namespace miravo
