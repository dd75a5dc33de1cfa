// Play-side operations for the local media server: stream start checks, the buffered
// count and the on-demand drag by bytes, time or packet.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/api/engine_ids.h"
#include "engine/channel/channel_manager.h"
#include "engine/log/engine_log.h"
#include "engine/net/server_session_api.h"

namespace miravo {

namespace {
constexpr uint32_t kOpen = 0xFFFFFFFFu;
constexpr uint32_t kLastPacketBonus = 300;  // packets counted ahead once the file's end is cached
constexpr double kDragBackAfterS = 30.0;

double RealAttribute(const XmlElement* e, const char* name) {
  const XmlAttribute& a = e->Attribute(name);
  return a.present() ? std::strtod(a.Value().c_str(), nullptr) : 0.0;
}
}  // namespace

StreamCheck ChannelManager::CheckStreamRequest(const Id16& channel, const std::string& protocol,
                                            const std::string& /*untouched*/) {
  MutexLock lock(&mu_);
  if (channel.IsNull()) return StreamCheck::kRefused;
  ServerSessionApi* session = nullptr;
  if (Query(kServerSessionId, &session)) {
    Id16 pending;
    (void)session->GetPendingChannel(&pending);
    if (!pending.IsNull() && pending != channel) return StreamCheck::kRefused;
  }
  if (channel != ctx_->CurrentChannelId()) return StreamCheck::kRefused;
  if ((flags_ & kInfoPending) != 0 || channel_info_->InnerText(true).empty()) return StreamCheck::kNotReady;
  if ((flags_ & (kSdpPending | kTagHeadPending)) != 0) return StreamCheck::kNotReady;
  if (ptl_ == "rtsp" && ptlimpl_ == "real" && !vod_) {
    const uint32_t p = FindNoVodBeginLocked(-1.0);
    if (p == 0 || !IsPacketComplete(p)) return StreamCheck::kNotReady;
  }
  if (channel_info_->ChildByName("channel")->Attribute("ptl").ValueOrEmpty() != protocol) return StreamCheck::kOtherProtocol;
  return StreamCheck::kStart;
}

uint32_t ChannelManager::PacketsAhead(uint32_t id) {
  MutexLock lock(&mu_);
  // Only packets held without a gap from id count; a gap at id is nothing buffered.
  uint32_t last = 0;
  if (!HeldRunEnd(id, &last)) return 0;
  const uint32_t ahead = last - id;
  if (vod_ && channel_info_->ChildByName("channel")->Attribute("packnum").AsUnsigned() == last) {
    return ahead + kLastPacketBonus;
  }
  return ahead;
}

uint32_t ChannelManager::VodDragByBytes(uint32_t from, uint32_t to, uint8_t drag) {
  MutexLock lock(&mu_);
  if (!vod_) return 0;
  const uint32_t avg = channel_info_->ChildByName("channel")->Attribute("avgpacksize").AsUnsigned();
  if (avg == 0) return 0;
  const uint32_t first = from / avg + 1;
  if (drag == 0) return first;
  const uint32_t last = (to == 0 || to == kOpen) ? kOpen : to / avg + 1;
  ctx_->DebugPrintf("vodDrag:bytes:%d-%d", static_cast<int>(from), static_cast<int>(to));
  ctx_->Printf("VodDrag:bytes:%d-%d", static_cast<int>(from), static_cast<int>(to));
  return VodDragByPacketLocked(first, last);
}

uint32_t ChannelManager::VodDragByTime(double from, double to) {
  MutexLock lock(&mu_);
  if (!vod_) return 0;
  from *= 0.001;
  if (to > 0) to *= 0.001;
  from = from > kDragBackAfterS ? from - 1.0 : 0.0;
  const XmlElement* e = channel_info_->ChildByName("channel");
  const double fps = RealAttribute(e, "fps");
  const double span = RealAttribute(e, "timesize") * 0.001;
  uint32_t packnum = e->Attribute("packnum").AsUnsigned();
  if (packnum == 0) packnum = kOpen;
  const double rate = (packnum != kOpen && span > 1.0) ? packnum / span : fps;
  // Out-of-range products (a hostile or broken description) clamp instead of overflowing.
  auto to_id = [](double v) -> uint32_t {
    if (!(v > 0.0)) return 0;
    return v >= 4294967295.0 ? kOpen : static_cast<uint32_t>(v);
  };
  uint32_t first = to_id(rate * from);
  uint32_t last = to > 0 ? to_id(rate * to) : kOpen;
  first = std::max<uint32_t>(first, 1);
  if (last != kOpen && last > packnum) last = packnum;
  // Whole seconds, printed from the double: a player's time may lie beyond any int.
  ctx_->DebugPrintf("vodDrag:Time:%.0f-%.0f", std::trunc(from), std::trunc(to));
  ctx_->Printf("VodDrag:Time:%.0f-%.0f", std::trunc(from), std::trunc(to));
  return VodDragByPacketLocked(first, last);
}

uint32_t ChannelManager::VodDragByPacket(uint32_t first, uint32_t last) {
  MutexLock lock(&mu_);
  return VodDragByPacketLocked(first, last);
}

uint32_t ChannelManager::VodDragByPacketLocked(uint32_t first, uint32_t last) {
  if (!vod_) return 0;
  uint32_t packnum = channel_info_->ChildByName("channel")->Attribute("packnum").AsUnsigned();
  if (packnum == 0) packnum = kOpen;
  vod_first_ = first;
  vod_last_ = (last == 0 || last == kOpen) ? packnum : std::min(last, packnum);
  ctx_->DebugPrintf("vodDrag:Packet:%d-%d", static_cast<int>(first), static_cast<int>(last));
  ctx_->Printf("VodDrag:Packet:%d-%d", static_cast<int>(first), static_cast<int>(last));
  if (vod_last_ != kOpen && IsCachedThroughLocked(first, vod_last_)) {
    ctx_->Printf("VodDrag:Cache Hit");
    return first;
  }
  const uint32_t hi = (last == 0 || last == kOpen) ? kOpen : vod_last_;
  if (nodes_.CanFetchRange(first, hi)) {
    vod_start_ = first;
    window_.Restart();
    ctx_->Printf("VodDrag:Master Hit");
    return first;
  }
  std::vector<Id16> list;
  (void)nodes_.NodesForRange(first, hi, &list);
  vod_start_ = first;
  window_.Restart();
  NodeEvents events;
  if (!list.empty()) {
    ctx_->PrintfBoth("Select New Master Of Vod Drag");
    nodes_.SetMasterNode(list.front(), &events);
    ctx_->Printf("VodDrag:Other Node Hit");
  } else {
    nodes_.MakeServerMaster(ViewLocked(), &events);
    ctx_->PrintfBoth("Select New Master Of Vod Drag");
  }
  Apply(events);
  return first;
}

}  // namespace miravo
