#include "mediaserver/packet_pacing.h"

#include "engine/api/channel_reader.h"
#include "mediaserver/connector.h"

namespace miravo {

PacketPacing::PacketPacing(const PushTick& tick, PacketCursor* cursor, const GapRule& rule)
    : tick_(tick), cursor_(*cursor), rule_(rule), first_(cursor->current_packet_id) {}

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
  return tick_.cm->ReadPacket(cursor_.current_packet_id, buffer) ? ReadResult::kPiece : ReadResult::kMissing;
}

bool PacketPacing::OnEmpty(uint32_t tick_bytes) {
  const uint32_t id = cursor_.current_packet_id;
  tick_.ctx->PrintfBoth("Push %s Data(Lost Frame,0Len),Sk:%u,Range:%u-%u,Bytes:%u,Rdt:%d", rule_.name, tick_.socket,
                        id, id, tick_bytes, Rdt());
  return true;
}

void PacketPacing::Advance(uint32_t) { ++cursor_.current_packet_id; }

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
