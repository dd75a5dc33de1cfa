#include "mediaserver/packet_pacing.h"

#include <algorithm>

#include "engine/api/channel_reader.h"
#include "engine/net/engine_tuning.h"
#include "mediaserver/connector.h"

namespace miravo {

PacketPacing::PacketPacing(const PushTick& tick, PacketCursor* cursor, const GapRule& rule)
    : tick_(tick), cursor_(*cursor), rule_(rule), first_(cursor->current_packet_id) {
  StartCatchUp();
}

void PacketPacing::StartCatchUp() {
  using namespace push_pacing;
  const uint32_t now = tick_.ctx->TickMs();
  // A stream without a tick for longer than a late push (it started, waited or stalled)
  // starts afresh: the pause is not made up in one tick.
  uint32_t interval = cursor_.ticked ? now - cursor_.last_tick_ms : kPushIntervalMinMs;
  if (interval > kPushIntervalMaxMs) interval = kPushIntervalMinMs;
  interval = std::max(interval, kPushIntervalMinMs);
  cursor_.last_tick_ms = now;
  cursor_.ticked = true;
  const StreamFacts& facts = *tick_.facts;
  const uint64_t byte_rate = facts.byte_rate;
  const EngineTuning& t = tick_.ctx->tuning();
  if (facts.vod || byte_rate == 0 || tick_.cm == nullptr || t.live_catch_up_percent == 0) {
    cursor_.catching_up = false;
  } else if (!cursor_.catching_up) {
    // What the engine holds past the player, in bytes of the packets sent so far.
    const uint64_t held = uint64_t{tick_.cm->PacketsAhead(cursor_.current_packet_id)} * facts.send_meter.AverageSize();
    cursor_.catching_up = held > byte_rate * t.live_catch_up_behind_ms / 1000;
  }
  catching_up_ = cursor_.catching_up;
  if (!catching_up_) {
    cursor_.catch_up_credit = 0;
    return;
  }
  // A share not used is not kept (the rate stays bounded after a tick that sent nothing);
  // what the last tick sent past its share is paid back.
  const auto share = static_cast<int64_t>(byte_rate * t.live_catch_up_percent / 100 * interval / 1000);
  cursor_.catch_up_credit = std::min<int64_t>(cursor_.catch_up_credit, 0) + share;
}

bool PacketPacing::MayStart(const PushTick& tick, PacketCursor* cursor, uint32_t in_pool_wait_s) {
  if (tick.facts->channel_id != tick.ctx->CurrentChannelId() || tick.cm == nullptr) return false;
  if (cursor->start_packet_id == 0) {
    const uint32_t begin = tick.cm->FindNoVodBegin(cursor->start_time);
    if (begin == 0) return false;
    cursor->start_packet_id = cursor->current_packet_id = begin;
    cursor->end_packet_id = 0xFFFFFFFF;
  }
  if (cursor->in_pool) {
    if (tick.now - tick.facts->last_push_time < in_pool_wait_s) return false;
    cursor->in_pool = false;
  }
  return true;
}

PushPolicy::ReadResult PacketPacing::Read(ByteBuffer* buffer) {
  if (tick_.cm->ReadPacket(cursor_.current_packet_id, buffer)) return ReadResult::kPiece;
  if (cursor_.catching_up) {
    // The player has all the engine holds: the catch-up is done, and the meter starts
    // afresh, as for a new player, so that what the catch-up sent does not hold the
    // player back behind the edge from now on.
    cursor_.catching_up = false;
    tick_.facts->send_meter.Reset();
  }
  return ReadResult::kMissing;
}

bool PacketPacing::OnEmpty(uint32_t tick_bytes) {
  const uint32_t id = cursor_.current_packet_id;
  tick_.ctx->PrintfBoth("Push %s Data(Lost Frame,0Len),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", rule_.name, tick_.socket,
                        id, id, tick_bytes, Rdt());
  return true;
}

void PacketPacing::Advance(uint32_t length) {
  ++cursor_.current_packet_id;
  if (catching_up_) cursor_.catch_up_credit -= length;
}

PacketPacing::Gap PacketPacing::HandleGap(uint32_t sent) {
  const StreamFacts& facts = *tick_.facts;
  if (facts.vod && !rule_.vod_marks_pool) return Gap::kWait;
  const uint32_t quiet = tick_.now - facts.last_push_time;
  const uint32_t current = cursor_.current_packet_id;
  if (!facts.vod && quiet > push_pacing::kLiveStallS) {
    const uint32_t next = tick_.cm->NextPacket(current);
    if (next == 0 || next == current) return Gap::kWait;
    const bool too_far = rule_.max_jump != 0 && next - current > rule_.max_jump;
    tick_.ctx->PrintfBoth(too_far ? "Push %s Data(Lost Frame,Reset),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d"
                                  : "Push %s Data(Lost Frame),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d",
                          rule_.name, tick_.socket, current, next - 1, sent, Rdt());
    if (too_far) return Gap::kTooFar;
    cursor_.current_packet_id = next;
    return Gap::kJumped;
  }
  if (quiet > push_pacing::kInPoolQuietS && tick_.cm->IsInPool(current)) {
    cursor_.in_pool = true;
    tick_.ctx->PrintfBoth("Push %s Data In Pool", rule_.pool_name);
  }
  return Gap::kWait;
}

void PacketPacing::EndTick(PushResult result) {
  if (result.missing) (void)HandleGap(result.sent);
  if (result.sent > 0) {
    tick_.ctx->DebugPrintf("Push %s Data,Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d,Flow:%u", rule_.name, tick_.socket, first_,
                           cursor_.current_packet_id - 1, result.sent, Rdt(), tick_.facts->send_meter.ByteRate());
  }
}

}  // namespace miravo
