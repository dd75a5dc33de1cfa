// What the local media server reads: the description, the stream start check, the packets
// by id or byte offset, the buffered count and the player's position, and the on-demand
// drag by bytes, time or packet.
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/api/engine_ids.h"
#include "engine/channel/channel_manager.h"
#include "engine/log/engine_log.h"
#include "engine/net/server_session_api.h"

namespace miravo {

namespace {
constexpr uint32_t kOpen = 0xFFFFFFFFu;
constexpr uint32_t kLastPacketBonus = 300;  // packets counted ahead once the file's end is cached
constexpr uint32_t kMasterAheadPackets = 100;
constexpr uint32_t kBytesScratchInitial = 1024;
constexpr double kDragBackAfterS = 30.0;

// Seconds (or ms) times packets per second as a packet id; out-of-range products (a
// hostile or broken description) clamp instead of overflowing.
uint32_t ToPacketId(double v) {
  if (!(v > 0.0)) return 0;
  return v >= 4294967295.0 ? kOpen : static_cast<uint32_t>(v);
}
}  // namespace

// ---- the description ----

std::string ChannelManager::GetChannelInfoXml(std::string* out) {
  std::string text = description_.InfoXml();
  if (out != nullptr) *out = text;
  return text;
}

std::string ChannelManager::GetSdp(std::string* out) {
  std::string sdp = description_.Sdp();
  if (out != nullptr) *out = sdp;
  return sdp;
}

ChannelModes ChannelManager::GetChannelModes() { return description_.Modes(); }

uint32_t ChannelManager::GetByteRate() { return description_.ByteRate(); }

bool ChannelManager::GetTagHead(uint8_t type, ByteBuffer* out) { return description_.CopyTagHead(type, out); }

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
  if ((flags_ & kInfoPending) != 0 || description_.InfoXml().empty()) return StreamCheck::kNotReady;
  if ((flags_ & (kSdpPending | kTagHeadPending)) != 0) return StreamCheck::kNotReady;
  const ChannelFacts f = description_.Facts();
  if (f.Is("rtsp", "real") && !f.vod) {
    const uint32_t p = FindNoVodBegin(-1.0);
    if (p == 0 || !packets_.IsComplete(p)) return StreamCheck::kNotReady;
  }
  if (description_.Text("ptl") != protocol) return StreamCheck::kOtherProtocol;
  return StreamCheck::kStart;
}

// ---- packets ----

bool ChannelManager::HasPacket(uint32_t id) { return packets_.IsComplete(id); }

bool ChannelManager::ReadPacket(uint32_t id, ByteBuffer* out) {
  if (!packets_.Has(id)) return false;  // out untouched
  return packets_.Read(id, out);
}

bool ChannelManager::HasByteOffset(uint32_t offset) {
  const ChannelFacts f = description_.Facts();
  if (!f.vod || f.avg_pack_size == 0) return false;
  return HasPacket(offset / f.avg_pack_size + 1);
}

bool ChannelManager::ReadBytesAt(uint32_t offset, ByteBuffer* out) {
  (void)out->Assign(nullptr, 0);
  const ChannelFacts f = description_.Facts();
  if (!f.vod || f.avg_pack_size == 0) return false;
  const uint32_t id = offset / f.avg_pack_size + 1;
  const uint32_t r = offset % f.avg_pack_size;
  if (r == 0) return ReadPacket(id, out);
  // From inside a packet: what the packet holds past r, as much as the caller's buffer
  // takes; the caller reads the rest from the advanced offset. A short last packet serves
  // what lies past r too. (A read that asked for the whole rest of the packet failed for
  // every buffer smaller than that rest and for every short packet, and the player that
  // retried it waited for ever.)
  const uint32_t total = packets_.Total(id);  // 0 while missing or incomplete
  if (total <= r) return false;
  const uint32_t rest = total - r;
  if (out->Capacity() == 0 && !out->Reserve(std::min(rest, kBytesScratchInitial))) return false;
  return packets_.ReadBytes(id, r, std::min(rest, out->Capacity()), out);
}

// ---- the player's position ----

// A live stream starts at the oldest packet the engine holds (inside the master's range,
// past the stream header) once at least a short run is held past it. A stream that starts
// while a player already plays (the play position is set) starts as far behind the end of
// what the engine holds as the last start found before anything played, never before what
// it holds: the player it joins keeps the play position at the live edge, so a start after
// the play position (as first built, live_start_after_play_position) would wait for
// packets held past that player, which never come while it keeps up.
uint32_t ChannelManager::FindNoVodBegin(double /*position*/) {
  const NodeRange m = nodes_.MasterRange();
  if (m.node.IsNull()) return 0;
  uint32_t first = 0, last = 0, start = 0, own = 0;
  if (GetOwnRange(&first, &last)) {
    start = std::max(first, m.first);
    own = last;
  } else {
    start = m.first;
  }
  const ChannelFacts f = description_.Facts();
  if (f.Is("http", "ms_wms") && start <= f.header_packet) start = f.header_packet + 1;
  const PlayCursor::Position at = cursor_.Get();
  if (ctx_->tuning().live_start_after_play_position) {
    if (start <= at.play) start = at.play + 1;
  } else if (at.play != 0 && at.live_start_behind != 0 && own > at.live_start_behind) {
    start = std::max(start, own - at.live_start_behind);
  }
  if (own >= start && own - start >= ctx_->tuning().purge_from_packet_id / 5) {
    if (at.play == 0) cursor_.SetLiveStartBehind(own - start);
    ctx_->PrintfBoth("FindNoVodBegin:%d", static_cast<int>(start));
    return start;
  }
  return 0;
}

uint32_t ChannelManager::NextPacket(uint32_t id) {
  const NodeRange m = nodes_.MasterRange();
  if (m.node.IsNull()) return 0;
  const uint32_t span = ctx_->tuning().pool_live_packets;
  if (id < m.first) {
    const PacketRange r = cache_ranges_.Find(m.first);  // an id outside every run reads as id..id
    return r.last - m.first >= span ? m.first : 0;
  }
  // A long held run that the master has well passed: the first such at or after id, else
  // the longest.
  auto worth = [&](uint32_t first, uint32_t last) {
    return last - first > span && uint64_t{m.last} > uint64_t{last} + 2 * span;
  };
  std::map<uint32_t, uint32_t> runs;
  (void)cache_ranges_.Collect(RangeState::kInOk, &runs);
  for (const auto& [first, last] : runs) {
    if (id <= first && first <= m.last && worth(first, last)) return first;
  }
  bool found = false;
  uint32_t best_first = 0, best_last = 0;
  for (const auto& [first, last] : runs) {
    if (!found || last - first > best_last - best_first) {
      found = true;
      best_first = first;
      best_last = last;
    }
  }
  return found && worth(best_first, best_last) ? best_first : 0;
}

void ChannelManager::SetPlayPosition(uint32_t id) { cursor_.SetPlayPosition(id); }

bool ChannelManager::IsInPool(uint32_t id) {
  const NodeRange m = nodes_.MasterRange();
  if (m.node.IsNull()) return false;
  const bool vod = description_.Modes().vod;
  const uint32_t at = vod ? id : m.first;
  const uint32_t limit = vod ? ctx_->tuning().pool_on_demand_packets : ctx_->tuning().pool_live_packets;
  // Only packets held without a gap from `at` count: a gap, or a run that ends before
  // `at`, is nothing buffered.
  uint32_t held_last = 0;
  return !HeldRunEnd(at, &held_last) || held_last - at < limit;
}

uint32_t ChannelManager::PacketsAhead(uint32_t id) {
  // Only packets held without a gap from id count; a gap at id is nothing buffered.
  uint32_t last = 0;
  if (!HeldRunEnd(id, &last)) return 0;
  const uint32_t ahead = last - id;
  const ChannelFacts f = description_.Facts();
  return f.vod && f.packnum == last ? ahead + kLastPacketBonus : ahead;
}

bool ChannelManager::IsMasterAhead(uint32_t id) {
  const NodeRange m = nodes_.MasterRange();
  return !m.node.IsNull() && uint64_t{id} + kMasterAheadPackets <= m.first;  // no wrap near the top ids
}

bool ChannelManager::HeldRunEnd(uint32_t id, uint32_t* last) {
  PacketRange r = cache_ranges_.Find(id);
  if (r.state != RangeState::kInOk) return false;
  // Neighbouring held runs may stay apart in the map; they still hold without a gap.
  while (r.last != kOpen) {
    const PacketRange next = cache_ranges_.Find(r.last + 1);
    if (next.state != RangeState::kInOk) break;
    r.last = next.last;
  }
  *last = r.last;
  return true;
}

// The first vod_next_packets_first missing packets past the run held from the play
// position (or the drag's first packet, when the player has not reached it), up to `last`.
std::vector<uint32_t> ChannelManager::NextNeeded(uint32_t last) {
  const PlayCursor::Position at = cursor_.Get();
  const uint32_t want = ctx_->tuning().vod_next_packets_first;
  std::vector<uint32_t> ids;
  uint64_t id = std::max({at.play, at.drag_first, 1u});
  while (ids.size() < want && id <= last) {
    const PacketRange r = cache_ranges_.Find(static_cast<uint32_t>(id));
    if (r.state == RangeState::kInOk) {
      id = uint64_t{r.last} + 1;  // held: on past the run
      continue;
    }
    if (!packets_.IsComplete(static_cast<uint32_t>(id))) ids.push_back(static_cast<uint32_t>(id));
    ++id;
  }
  return ids;
}

// ---- the on-demand drag ----

uint32_t ChannelManager::VodDragByBytes(uint32_t from, uint32_t to, uint8_t drag) {
  if (!description_.Modes().vod) return 0;
  const uint32_t avg = description_.Unsigned("avgpacksize");
  if (avg == 0) return 0;
  const uint32_t first = from / avg + 1;
  if (drag == 0) return first;
  const uint32_t last = (to == 0 || to == kOpen) ? kOpen : to / avg + 1;
  ctx_->DebugPrintf("vodDrag:bytes:%d-%d", static_cast<int>(from), static_cast<int>(to));
  ctx_->Printf("VodDrag:bytes:%d-%d", static_cast<int>(from), static_cast<int>(to));
  return VodDragByPacket(first, last);
}

uint32_t ChannelManager::VodDragByTime(double from, double to) {
  if (!description_.Modes().vod) return 0;
  from *= 0.001;
  if (to > 0) to *= 0.001;
  from = from > kDragBackAfterS ? from - 1.0 : 0.0;
  const double fps = description_.Real("fps");
  const double span = description_.Real("timesize") * 0.001;
  uint32_t packnum = description_.Unsigned("packnum");
  if (packnum == 0) packnum = kOpen;
  const double rate = (packnum != kOpen && span > 1.0) ? packnum / span : fps;
  uint32_t first = ToPacketId(rate * from);
  uint32_t last = to > 0 ? ToPacketId(rate * to) : kOpen;
  first = std::max<uint32_t>(first, 1);
  if (last != kOpen && last > packnum) last = packnum;
  // Whole seconds, printed from the double: a player's time may lie beyond any int.
  ctx_->DebugPrintf("vodDrag:Time:%.0f-%.0f", std::trunc(from), std::trunc(to));
  ctx_->Printf("VodDrag:Time:%.0f-%.0f", std::trunc(from), std::trunc(to));
  return VodDragByPacket(first, last);
}

// The window first..last (open: to the file's end). A window held whole in the cache is
// played from it; else the requests start again at `first`, from the master when it can
// serve the window, else from another node that can, else from the server node.
uint32_t ChannelManager::VodDragByPacket(uint32_t first, uint32_t last) {
  MutexLock lock(&mu_);
  if (!description_.Modes().vod) return 0;
  uint32_t packnum = description_.Unsigned("packnum");
  if (packnum == 0) packnum = kOpen;
  const bool open = last == 0 || last == kOpen;
  const uint32_t window_last = open ? packnum : std::min(last, packnum);
  cursor_.SetDragWindow(first, window_last);
  ctx_->DebugPrintf("vodDrag:Packet:%d-%d", static_cast<int>(first), static_cast<int>(last));
  ctx_->Printf("VodDrag:Packet:%d-%d", static_cast<int>(first), static_cast<int>(last));
  if (window_last != kOpen && IsCachedThrough(first, window_last)) {
    ctx_->Printf("VodDrag:Cache Hit");
    return first;
  }
  const uint32_t hi = open ? kOpen : window_last;
  const bool master_hit = nodes_.CanFetchRange(first, hi);
  cursor_.SetRequestStart(first);
  window_.Restart();
  if (master_hit) {
    ctx_->Printf("VodDrag:Master Hit");
  } else {
    MoveMasterForDrag(first, hi);
  }
  return first;
}

void ChannelManager::MoveMasterForDrag(uint32_t first, uint32_t hi) {
  std::vector<Id16> list;
  (void)nodes_.NodesForRange(first, hi, &list);
  NodeEvents events;
  if (!list.empty()) {
    ctx_->PrintfBoth("Select New Master Of Vod Drag");
    nodes_.SetMasterNode(list.front(), &events);
    ctx_->Printf("VodDrag:Other Node Hit");
  } else {
    // Nobody holds the window yet; a listed peer that is still being linked or asked may,
    // and then takes over from the server.
    nodes_.MakeServerMaster(View(), &events, /*until_peer_answers=*/true);
    ctx_->PrintfBoth("Select New Master Of Vod Drag");
  }
  Apply(events);
}

}  // namespace miravo
