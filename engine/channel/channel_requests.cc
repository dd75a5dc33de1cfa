// The request window: new packet requests every second tick and the re-request walk over
// the outstanding ones.
//
//   live window:  low = max(master.first - 10 % of the master's span, play position)
//                 high = master.last + 1
//   VOD window:   the current drag, vodFirst .. vodLast (open = 0xFFFFFFFF)
//
//   request table:  id -> {status, sentAt, assignedAt, answeredAt, tries, node}
//   Requested/Partial --(ret 2)--> NoChannel --> handed to the master at once
//                     --(ret 1/3)--> NoCache --> after 4 s to the master
//                     --(silent 4 s)--> re-asked, same node, until 13 s from assignment
//                     --(13 s)--> handed to the master
#include <algorithm>
#include <cmath>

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
  Lock lock(mu_);
  if ((flags_ & kMasterRangeKnown) == 0) return;
  const NodeRange m = GetMasterRange();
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
  ReRequestPackets(low, high, &waiting, &re_requested);
  uint32_t flow = traffic_.EstimateBandWidthPack();
  const uint32_t flow_pak = traffic_.ReceivePacketRate();
  const uint32_t cont = ContFlow();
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
  uint32_t start = recently_req_ != 0 ? recently_req_ + 1 : NextRequestStart();
  if (recently_req_ == m.last) return;
  start = std::min(std::max(start, m.first), m.last);
  if (q == 0) return;
  const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start} + q - 1, m.last));
  ++cycle_count_;
  if (cycle_count_ % kStatsEveryCycles == 0) {
    Log("Max:%d,Flowpak:%d,Flowbyte:%d,ContFlow:%d,ExistsReq:%d,TotalsReq:%d,LastReq:%d,Range:%d-%d",
        static_cast<int>(q), static_cast<int>(traffic_.ReceivePacketRate()),
        static_cast<int>(traffic_.ReceiveByteRate()), static_cast<int>(ContFlow()), static_cast<int>(re_requested),
        static_cast<int>(waiting), static_cast<int>(last_req_), static_cast<int>(m.first),
        static_cast<int>(m.last));
  }
  std::vector<Id16> candidates;
  (void)NodesCovering(start, end, &candidates);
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

void ChannelManager::ReRequestPackets(uint32_t low, uint32_t high, uint32_t* waiting, uint32_t* re_requested) {
  Lock lock(mu_);
  const NodeRange m = GetMasterRange();
  if (m.node.IsNull()) return;
  const uint32_t now = Now();
  const uint32_t timeout = ctx_->tuning().request_timeout_s;
  const uint32_t max_age = ctx_->tuning().request_abandon_s;
  const Id16 channel = ctx_->CurrentChannelId();
  uint32_t count = 0;
  PeerTransportApi* transport = Transport();
  NodeLinkManagerApi* links = NodeLinks();
  const bool interfaces = transport != nullptr && links != nullptr;
  auto address = [&](const Id16& node, uint32_t* ip, uint16_t* port) {
    *ip = 0;
    *port = 0;
    if (links != nullptr) links->GetNodeAddress(node, ip, port);
  };
  auto count_try = [&](uint32_t id, PacketRequest& r) {
    ++r.tries;
    if (r.tries > kTriesLogged) Log("Re Req Pak Id:%d,More Than Times:%d", static_cast<int>(id), static_cast<int>(r.tries));
  };
  auto re_ask = [&](uint32_t id, uint32_t ip, uint16_t port) {
    std::set<uint32_t> pieces;
    const uint32_t missing = MissingPieces(id, &pieces);
    if (missing == 2) {
      (void)transport->SendRequestPacketList(channel, id, pieces, ip, port);
    } else if (missing == 1) {
      (void)transport->SendRequestPackets(channel, id, id, ip, port);
    }
  };
  auto outside = [&](uint32_t id) { return id < low || id > high; };
  for (auto it = requests_.begin(); it != requests_.end();) {
    const uint32_t id = it->first;
    PacketRequest& r = it->second;
    uint32_t ip = 0;
    uint16_t port = 0;
    auto drop = [&](const char* line) {
      DropPacket(id);
      ctx_->Printf(line, static_cast<int>(id), static_cast<int>(low), ZqUL2A(ip).c_str(), static_cast<int>(port));
      it = requests_.erase(it);
    };
    if (r.status == PacketRequestStatus::kNoChannel) {
      QueryNodeRange(r.node);
      if (links != nullptr) {
        address(r.node, &ip, &port);
        traffic_.CountFailure(ip, port, kRetryAmount);
      }
      if (r.node == master_) {
        ++it;
        continue;
      }
      r.node = master_;
      r.sent_at = r.assigned_at = now;
      r.status = PacketRequestStatus::kRequested;
      last_req_ = id;
      DropPacket(id);
      if (!interfaces) {
        ++it;
        continue;
      }
      count_try(id, r);
      r.sent_at = now;
      r.answered_at = 0;
      address(master_, &ip, &port);
      (void)transport->SendRequestPackets(channel, id, id, ip, port);
      ctx_->Printf("Re Req Pak,No Channel,Id:%d,IP:%s,Port:%d", static_cast<int>(id), ZqUL2A(ip).c_str(),
                   static_cast<int>(port));
      ++count;
      ++it;
      continue;
    }
    if (r.status == PacketRequestStatus::kNoCache) {
      if (now - r.sent_at < timeout) {
        ++it;
        continue;
      }
      if (links != nullptr) {
        address(r.node, &ip, &port);
        traffic_.CountFailure(ip, port, kRetryAmount);
      }
      const bool was_master = r.node == master_;
      r.node = master_;
      r.assigned_at = r.sent_at = now;
      r.answered_at = 0;
      r.status = PacketRequestStatus::kRequested;
      if (!interfaces) {
        ++it;
        continue;
      }
      address(master_, &ip, &port);
      if (outside(id)) {
        drop(was_master ? "Re Req Pak,No Cache At Master Node(Data Too Old),Id:%d,Check:%d,IP:%s,Port:%d"
                        : "Re Req Pak,No Cache (Data Too Old),Id:%d,Check:%d,IP:%s,Port:%d");
        continue;
      }
      count_try(id, r);
      last_req_ = id;
      re_ask(id, ip, port);
      ctx_->Printf(was_master ? "Re Req Pak,No Cache At Master Node,Id:%d,IP:%s,Port:%d"
                              : "Re Req Pak,No Cache,Id:%d,IP:%s,Port:%d",
                   static_cast<int>(id), ZqUL2A(ip).c_str(), static_cast<int>(port));
      ++count;
      ++it;
      continue;
    }
    // Requested or Partial.
    if (r.answered_at != 0 && now - r.answered_at >= timeout && now - r.assigned_at <= max_age) {
      ++count;
      if (interfaces) {
        address(r.node, &ip, &port);
        r.sent_at = now;
        r.answered_at = 0;
        last_req_ = id;
        count_try(id, r);
        traffic_.CountPieceRetry(ip, port, kRetryAmount);
        re_ask(id, ip, port);
      }
    } else if (now - r.sent_at >= timeout && r.answered_at == 0 && now - r.assigned_at <= max_age) {
      if (interfaces) {
        address(r.node, &ip, &port);
        r.sent_at = now;
        if (outside(id)) {
          drop("Re Req Pak,Time Out (Data Too Old),Id:%d,Check:%d,IP:%s,Port:%d");
          continue;
        }
        count_try(id, r);
        std::set<uint32_t> pieces;
        const uint32_t missing = MissingPieces(id, &pieces);
        if (missing == 2) {
          traffic_.CountPieceRetry(ip, port, kRetryAmount);
          (void)transport->SendRequestPacketList(channel, id, pieces, ip, port);
        } else if (missing == 1) {
          traffic_.CountWholeRetry(ip, port, kRetryAmount);
          (void)transport->SendRequestPackets(channel, id, id, ip, port);
        }
        last_req_ = id;
        if (id < kLoggedIdsBelow) {
          ctx_->Printf("Re Req Pak,ChanDataTimeOut,Id:%d,IP:%s,Port:%d", static_cast<int>(id), ZqUL2A(ip).c_str(),
                       static_cast<int>(port));
        }
        ++count;
      }
    } else if (now - r.assigned_at > max_age) {
      if (links != nullptr) {
        address(r.node, &ip, &port);
        traffic_.CountTimeout(ip, port, kRetryAmount);
      }
      if (r.node != master_) {
        r.node = master_;
        DropPacket(id);
      }
      r.assigned_at = r.sent_at = now;
      r.answered_at = 0;
      if (interfaces) {
        address(r.node, &ip, &port);
        if (outside(id)) {
          drop("Re Req Pak,Max Time Out (Data Too Old),Id:%d,Check:%d,IP:%s,Port:%d");
          continue;
        }
        count_try(id, r);
        re_ask(id, ip, port);
        last_req_ = id;
        if (id < kLoggedIdsBelow) {
          ctx_->Printf("Re Req Pak,ChanDataMaxTimeOut,Id:%d,IP:%s,Port:%d", static_cast<int>(id),
                       ZqUL2A(ip).c_str(), static_cast<int>(port));
        }
        ++count;
      }
    }
    ++it;
  }
  *waiting = static_cast<uint32_t>(requests_.size());
  *re_requested = count;
}

bool ChannelManager::CheckRequestWindow() {
  Lock lock(mu_);
  for (const auto& [id, r] : requests_) {
    if (id == 0 || r.tries == 0 || r.node.IsNull()) return false;
    // A complete packet never waits in the table.
    if (IsPacketComplete(id)) return false;
  }
  return true;
}

}  // namespace miravo
