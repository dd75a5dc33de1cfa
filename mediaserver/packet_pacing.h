// PacketPacing: the push side that the packet streams share (MMS over HTTP, RTSP, MMS over
// TCP). Their pieces are the channel's stored packets, read one by one from the stream's
// cursor; a tick starts only for the engine's current channel at a known start packet,
// and a tick that ended at a packet the engine does not hold goes through the one gap
// rule (GapRule says how a protocol names it and how far it may jump). A protocol derives
// its pacing from it and adds its own rate rules and its send.
//
// Everything a pacing object uses is handed in at construction (the PushTick, the
// stream's cursor and what the protocol sends through); it lives for one tick. At
// construction a live tick learns whether it catches up: a player that the engine holds
// more than EngineTuning::live_catch_up_behind_ms ahead of goes at live_catch_up_percent
// of the byte rate until it has all the engine holds (its protocol asks CatchUpLeft instead of its
// byte-rate rules).
//
// Threading: none of its own; used under the media server's lock.
#pragma once

#include <cstdint>

#include "mediaserver/connector_stream.h"

namespace miravo {

// Where a packet stream (MMS over HTTP, RTSP, MMS over TCP) stands.
struct PacketCursor {
  double start_time = 0;  // in the unit of the protocol that sets it
  double end_time = 0;
  uint32_t start_packet_id = 0;
  uint32_t end_packet_id = 0;
  uint32_t current_packet_id = 0;  // the next packet to send
  bool in_pool = false;  // the wanted packet was still in the engine's pool
  // The live catch-up (EngineTuning::live_catch_up_percent): whether one runs (from a tick
  // that finds the engine more than live_catch_up_behind_ms ahead to the read that finds
  // the end of what it holds), bytes the stream may still send at the catch-up rate (below
  // 0: what the last tick sent past it), and the engine tick count (ms) of the stream's
  // previous push tick.
  bool catching_up = false;
  int64_t catch_up_credit = 0;
  uint32_t last_tick_ms = 0;
  bool ticked = false;
};

// How a packet stream names itself in the log lines and how it treats a gap in a live
// channel.
struct GapRule {
  const char* name;       // "Push <name> Data..." lines
  const char* pool_name;  // "Push <pool_name> Data In Pool"
  // Packets a live stream may jump over at once; a larger gap ends the connection (the
  // player cannot follow it). 0: any gap is jumped.
  uint32_t max_jump;
  // Whether an on-demand stream marks a missing packet that is still in the engine's pool
  // (then it waits before it asks again); else it asks again on the next tick.
  bool vod_marks_pool;
};

// The gap rules of the three packet streams, side by side: MMS over HTTP jumps at most
// kWmsMaxJump packets and waits for an on-demand packet still in the pool; RTSP and MMS
// over TCP jump any gap and ask again on the next tick for an on-demand packet.
inline constexpr GapRule kWmsGapRule{"HttpPacket", "HttpPack", push_pacing::kWmsMaxJump, true};
inline constexpr GapRule kRtspGapRule{"Rtsp", "Rtsp", 0, false};
inline constexpr GapRule kMmstGapRule{"Mmst", "Mmst", 0, false};

class PacketPacing : public PushPolicy {
 public:
  // `cursor` (borrowed for the tick) is past MayStart: its start packet is known.
  PacketPacing(const PushTick& tick, PacketCursor* cursor, const GapRule& rule);

  // Whether a tick of this stream may push: the player's channel is still the engine's,
  // the start packet is known (a live stream starts at the packet the channel manager
  // finds for its start time) and an in-pool mark is older than `in_pool_wait_s` (then it
  // is cleared).
  static bool MayStart(const PushTick& tick, PacketCursor* cursor, uint32_t in_pool_wait_s);

  // Whether this tick goes at the catch-up rate (a live stream that fell more than
  // live_catch_up_behind_ms behind what the engine holds and has not got all of it yet),
  // and whether that rate still lets a packet go in this tick.
  bool catching_up() const { return catching_up_; }
  bool CatchUpLeft() const { return cursor_.catch_up_credit > 0; }

  // PushPolicy: the packet at the cursor (a missing one ends a catch-up: the player has
  // all the engine holds); an empty one is logged and passed; the cursor moves one packet
  // on (and the catch-up counts its bytes). A protocol adds its rate rules in MayPush and
  // KeepPushing.
  ReadResult Read(ByteBuffer* buffer) override;
  bool MayPush(uint32_t) override { return true; }
  bool OnEmpty(uint32_t tick_bytes) override;
  void Advance(uint32_t) override;
  bool KeepPushing(uint32_t) override { return true; }

  // The gap rule, after a tick that ended at a missing packet having sent `sent` bytes.
  // A live stream silent for kLiveStallS jumps to the next stored packet (kTooFar when
  // that is more than the rule's max_jump); a stream silent for kInPoolQuietS whose packet
  // is still in the engine's pool marks it and waits.
  enum class Gap { kWait, kJumped, kTooFar };
  Gap HandleGap(uint32_t sent);
  // The end of a tick of RTSP or MMS over TCP: a missing packet through the gap rule, and
  // the tick's debug line.
  void EndTick(PushResult result);

 protected:
  // The "Rdt" figure of the log lines (RTSP: seconds the stream runs ahead).
  virtual int32_t Rdt() const { return 0; }

  const PushTick tick_;
  PacketCursor& cursor_;
  const GapRule& rule_;
  const uint32_t first_;  // the packet the tick started at

 private:
  // Decides the tick's catch-up and gives the stream its share for the time since its
  // previous tick.
  void StartCatchUp();

  bool catching_up_ = false;
};

}  // namespace miravo
