// ConnectorStream: one protocol's side of a player connection, made by the Connector
// once the protocol is decided: it takes the player's bytes, answers the requests and,
// on every push tick, sends the channel to the player. One class per protocol:
//
//   HttpStream     plain HTTP, the channel read by byte offset (http_stream.h)
//   MmsHttpStream  MMS over HTTP, stored frames unchanged (mms_http_stream.h)
//   RtspStream     RTSP with RDT frames interleaved (rtsp_stream.h)
//   MmstStream     MMS over TCP, stamped data packets (mmst_stream.h)
//
// Each stream keeps its own states (the connector only decides the protocol and closes);
// their numbers go on from the connector's (ConnectorState). Every stream pushes through
// the one shared loop of the Connector (PushPackets), which reads, paces and sends the
// pieces of a tick under a PushPolicy of the protocol and hands the tick's bytes to the
// player in one send; the packet streams share their pacing base (packet_pacing.h).
//
// Threading: none of its own; everything runs under the owning MediaServer's lock.
#pragma once

#include <cstdint>

#include "core/buffer/byte_buffer.h"

namespace miravo {

class ChannelReader;
class EngineContext;
struct StreamFacts;

// Pacing figures of the push loops, named once. Rates are percent (per mille where said)
// of the channel's byte rate; sample counts are additions to the connector's send meter.
namespace push_pacing {
// Bytes one tick may send per connection; the piece that crosses it still goes.
inline constexpr uint32_t kTickBytes = 102400;
// Size the read buffer of a tick starts with (one stored packet fits).
inline constexpr uint32_t kReadBufferBytes = 2048;
// Plain HTTP: no sending above 300 % once the meter has more than 20 samples; while the
// engine holds fewer than 150 packets ahead, a burst only every 2 s.
inline constexpr uint32_t kHttpRatePercent = 300;
inline constexpr uint32_t kHttpMinSamples = 20;
inline constexpr uint32_t kHttpLowPacketsAhead = 150;
inline constexpr uint32_t kLowBurstIntervalS = 2;
// MMS over HTTP: a tick is skipped above 120 %; a live frame goes at up to 105 % while
// the master node is ahead, else below 100 % or while the meter has at most 20 samples;
// an on-demand frame stops at 1002 per mille, and while fewer than 20 packets are ahead a
// burst only every 2 s.
inline constexpr uint32_t kWmsTickPercent = 120;
inline constexpr uint32_t kWmsMasterPercent = 105;
inline constexpr uint32_t kWmsVodPerMille = 1002;
inline constexpr uint32_t kWmsMinSamples = 20;
inline constexpr uint32_t kWmsLowPacketsAhead = 20;
// RTSP and MMS over TCP: after each packet, on up to 105 % with the master ahead (RTSP),
// else up to 101 %, else on only while the meter has at most 300 samples.
inline constexpr uint32_t kRtspMasterPercent = 105;
inline constexpr uint32_t kPacketPercent = 101;
inline constexpr uint32_t kPacketMinSamples = 300;
// Seconds an in-pool mark holds the RTSP and MMS-over-TCP pushes back (MMS over HTTP
// takes its wait from the engine's tuning).
inline constexpr uint32_t kInPoolWaitS = 10;
// A live stream whose next packet is missing waits this long (s) since its last push,
// then jumps to the next stored packet; MMS over HTTP jumps at most kWmsMaxJump packets
// and closes the connection on a larger gap.
inline constexpr uint32_t kLiveStallS = 7;
inline constexpr uint32_t kWmsMaxJump = 3;
// After this long (s) without a push a missing packet still in the pool is marked.
inline constexpr uint32_t kInPoolQuietS = 1;
// A live player that fell behind catches up. The rules above hold a live stream to the
// byte rate on its send meter, which remembers 20 s: after a stall the meter reads low for
// a moment, then holds the player back to pay that burst back, so a player that stalled
// stays about that far behind the live edge for the rest of the channel. So once the
// engine holds more than EngineTuning::live_catch_up_behind_ms of the channel (at its byte
// rate) without a gap past the player's position, and until the player has reached the
// end of what it holds, a tick sends up to EngineTuning::live_catch_up_percent of the byte
// rate over the time since the stream's previous tick, whatever the meter reads (at least
// kPushIntervalMinMs, and that after a pause longer than kPushIntervalMaxMs; what a tick
// sends past its share is taken from the next). Then the player's meter starts afresh, as
// for a new player, since what the catch-up sent would otherwise hold it back behind the
// edge. A player nearer the edge than that is paced by the rules above, as it always was.
// MMS over TCP keeps its rule that a player the master has passed goes unpaced. At 300 % a
// player gains 2 s on the edge per second: a 12 s stall is made good in about 5 s, and a
// player that starts at the oldest packet the engine holds (where a live stream starts,
// whatever time the player asks for) reaches the edge at that pace too, not in one burst
// of everything held.
//
// One push over every connection sends about what the connections are due since the last
// push (the channel's byte rate over that time; kTickBytes for a stream of unknown rate)
// and half as much again (a player that fell behind catches up, framing adds to the rate),
// never less than kPushBudgetFloorBytes. When every connection's kTickBytes would not fit,
// each one gets an equal share of it for that push (the piece that crosses the share still
// goes): hundreds of players that all want their first burst at once start together on a
// smaller one, instead of every player's next data waiting behind one long push. The
// interval counted is the time since the last push that had streams, within
// kPushIntervalMinMs .. kPushIntervalMaxMs (the engine clock pushes every 300 ms; a tick
// that waited for the push before it makes one interval of two).
inline constexpr uint64_t kPushBudgetFloorBytes = 1024 * 1024;
inline constexpr uint32_t kPushBudgetDuePercent = 150;
inline constexpr uint32_t kPushIntervalMinMs = 100;
inline constexpr uint32_t kPushIntervalMaxMs = 600;
// The send meter: 20 s window, 20 % of the old value kept.
inline constexpr uint32_t kSendMeterPeriodMs = 20000;
inline constexpr uint32_t kSendMeterWeight = 20;
}  // namespace push_pacing

// What one push tick of a stream works with, handed to its pacing: the engine (time and
// log lines), the channel manager, the stream's facts, the socket named in the log lines,
// and the tick's calendar second.
struct PushTick {
  EngineContext* ctx = nullptr;
  ChannelReader* cm = nullptr;  // null when the engine has none: nothing is pushed
  StreamFacts* facts = nullptr;
  uint32_t socket = 0;
  uint32_t now = 0;
};

// How a tick of the shared loop ended: the stream bytes it sent, and whether it stopped at
// a piece the engine does not hold.
struct PushResult {
  uint32_t sent = 0;
  bool missing = false;
};

// Where a stream's data goes (the connector's SendData): whole or not at all; false while
// the player's queue is full.
class DataOutput {
 public:
  [[nodiscard]] virtual bool SendData(const uint8_t* data, uint32_t length) = 0;

 protected:
  ~DataOutput() = default;
};

// How one protocol reads, paces and sends the pieces of a push tick; the loop is shared
// (Connector::PushPackets):
//
//   Read ──missing──> end (the protocol handles the gap)   ──end──> end
//     MayPush(tick bytes)? ──no──> end, the piece stays for the next tick
//     empty ──> OnEmpty? ──no──> end;  else Send (into the tick's batch)
//     Advance;  KeepPushing(tick bytes)? ──no──> end
class PushPolicy {
 public:
  enum class ReadResult { kPiece, kMissing, kEnd };
  // Reads the piece at the stream's position into `buffer`.
  virtual ReadResult Read(ByteBuffer* buffer) = 0;
  // Before the piece goes, with the bytes the tick has sent so far.
  virtual bool MayPush(uint32_t tick_bytes) = 0;
  // Sends one piece (the buffer may be rewritten in place); false when it could not go.
  virtual bool Send(uint8_t* data, uint32_t length) = 0;
  // A piece of length 0 (it is not sent); false ends the tick there.
  virtual bool OnEmpty(uint32_t tick_bytes) = 0;
  // The piece of `length` bytes is done: the position moves past it.
  virtual void Advance(uint32_t length) = 0;
  // After a piece went.
  virtual bool KeepPushing(uint32_t tick_bytes) = 0;
  // True: every piece is one addition to the send meter; false: the tick's total is one.
  virtual bool MeterEachPiece() const { return true; }

 protected:
  ~PushPolicy() = default;
};

class ConnectorStream {
 public:
  virtual ~ConnectorStream() = default;
  // Bytes the player sent, once the protocol is decided.
  virtual void Feed(const uint8_t* data, uint32_t length) = 0;
  // One push tick: answers what waits and streams.
  virtual void Push(uint32_t tick) = 0;
  // Whether a complete request has arrived (a connection without one is idle).
  virtual bool RequestSeen() const = 0;
  // Whether the stream has started (a streaming connection is not evicted for a newer one).
  virtual bool Streaming() const = 0;

  // Where the stream stands, for tests and diagnostics.
  virtual uint32_t byte_position() const { return 0; }
  virtual uint32_t current_packet_id() const { return 0; }
  virtual double start_time() const { return 0; }
};

}  // namespace miravo
