// Connector: the local media server's state for one player connection. It decides the
// player's protocol from the first 16 bytes of the connection and then hands the player's
// bytes and the push ticks to that protocol's stream (connector_stream.h), which answers
// the requests and streams the selected channel through the connector's shared push loop.
// The connector keeps only where the connection stands before its stream takes over
// (deciding, decided) and whether it is closing; each stream keeps its protocol's states.
// The connector owns what every protocol shares: the sends (replies held in order while
// the player's queue is full, a tick's stream data sent in one piece), the limits, the
// send meter. The channel's description, bytes and pacing figures come from the engine's
// channel manager, found on the engine bus; bytes go out through the owning server.
//
// Threading: every operation runs under the owning MediaServer's lock (socket callbacks,
// the push, on the engine clock's thread or the server's push thread, the host's start
// and stop); the connector has no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "core/buffer/byte_buffer.h"
#include "core/bus/component_bus.h"
#include "core/xml/xml_element.h"
#include "engine/api/id16.h"
#include "engine/net/engine_context.h"
#include "engine/stats/rate_meter.h"
#include "mediaserver/connector_stream.h"

namespace miravo {

class ChannelReader;

// Where the connection stands before its stream takes over: the protocol is being
// decided, or it is decided and the stream (made then) keeps the states of its protocol,
// numbered on from these (HttpRequestStream::State, RtspStream::State,
// MmstStream::State). A refused connection is closing (closing()) whatever its state.
// wire format: do not renumber.
enum class ConnectorState : uint32_t {
  kDeciding = 1,
  kDecided = 2,
};

// The connector's bus identifier; nobody asks for it. wire format: do not renumber.
inline constexpr InterfaceId kConnectorId{48, 49};

// Bytes needed before the protocol is decided.
inline constexpr uint32_t kProtocolDecisionBytes = 16;
// Bytes held while a decision waits for the channel description; a player that sends
// more than this without being decided is not a player we can serve.
inline constexpr uint32_t kMaxFirstBytes = 65536;

// Limits that keep one player, or a flood of connections, from hurting the engine or the
// machine. Players are local programs, but anything on this machine can connect.
struct ConnectorLimits {
  // Seconds a connection may stay open without one complete request: a player sends its
  // request at once, so a silent or endless one is not a player.
  uint32_t idle_timeout_s = 15;
  // Received bytes of one connection written to the engine log; past it the bytes are
  // only counted, and one summary line says how many were left out (the log is for
  // diagnosing players, not a copy of whatever a peer sends).
  uint32_t max_logged_bytes = 16384;
  // Seconds a connection whose send queue stays full (the player does not read) may stay
  // before it is closed with a log line.
  uint32_t send_stall_timeout_s = 20;
  // Reply bytes held for a player whose send queue is full; replies are small, so a
  // player that makes us hold more is sending requests without reading the answers.
  uint32_t max_held_reply_bytes = 65536;
};

// Where a connector's replies go: the server's send and close on its socket object.
class ConnectorOutput {
 public:
  // False when the bytes could not be queued (nothing of them was).
  [[nodiscard]] virtual bool Send(uint32_t socket, const uint8_t* data, uint32_t length) = 0;
  // Closes the connection once the bytes already queued have gone out; nothing more is
  // read from it.
  virtual void Close(uint32_t socket) = 0;
  // Bytes sent on `socket` that the player has not taken yet (waiting in the queue or in
  // the system's send buffer); 0 when not known.
  virtual size_t PendingBytes(uint32_t socket) = 0;

 protected:
  ~ConnectorOutput() = default;
};

// A "Range" header of a plain HTTP request, read against the channel's size (0 = unknown).
enum class ByteRangeResult {
  kRange,          // *first and *last set (*last 0xFFFFFFFF = open end)
  kIgnored,        // not one byte range we read: the whole channel is served
  kUnsatisfiable,  // starts at or past the end, or a suffix without a known size
};
ByteRangeResult ParseByteRange(std::string_view value, uint32_t file_size, uint32_t* first, uint32_t* last);

// The channel that a player's URL names: the text before the first '?', after the last
// '/' (or '\'), cut at its last '.', read with Id16::FromString.
Id16 ParseStreamUrl(std::string_view url);

// What a stream knows of the channel it plays; the shared push loop and every protocol's
// pacing read it.
struct StreamFacts {
  explicit StreamFacts(Clock* clock) : send_meter(clock) {}
  Id16 channel_id;  // the channel the player's request names
  bool vod = false;  // on demand (else live)
  uint32_t byte_rate = 0;  // bytes per second; 0 = unknown
  uint32_t last_push_time = 0;  // calendar seconds; 0 = nothing sent yet
  RateMeter send_meter;  // bytes sent to the player
};

class Connector final : public BusClient, public DataOutput {
 public:
  // `bus`, `ctx`, `output` and `limits` are borrowed for the connector's life. Attaches to
  // `bus`.
  Connector(uint32_t socket, ComponentBus* bus, EngineContext* ctx, ConnectorOutput* output,
            const ConnectorLimits* limits);
  ~Connector() override;

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // Bytes the player sent.
  void OnData(const uint8_t* data, uint32_t length);
  // One push step (tick number of the engine clock). Also ends a connection that stayed
  // idle or stalled past its limit. `batch` (may be null) is scratch space for the tick's
  // bytes, lent by the caller so that connectors need not keep one each. `tick_limit`:
  // stream bytes this step may send (the piece that crosses it still goes), the server's
  // share for a connection when it pushes to many (push_pacing::kPushBudgetFloorBytes).
  void Push(uint32_t tick, std::string* batch = nullptr, uint32_t tick_limit = push_pacing::kTickBytes);

  // A reply: sent through the owning server on this connector's socket, or, while the
  // player's send queue is full, held and sent before anything else (in order). A player
  // that makes us hold more than the limit is closed with a log line.
  void Send(const uint8_t* data, uint32_t length);
  void Send(const std::string& text) {
    Send(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  }
  // Stream data: sent whole or not at all. During a push tick it joins the tick's batch,
  // which goes out in one send at the end of the tick. False while the player's queue is
  // full or held replies wait (back-pressure: the push stops and takes the same data again
  // next tick).
  [[nodiscard]] bool SendData(const uint8_t* data, uint32_t length) override;
  // Sends `text` (an error reply, may be empty) and closes the connection after it;
  // nothing more is read or pushed. Logs the reason.
  void Refuse(const std::string& text, const char* reason);

  // For the streams: the engine, the channel manager on the bus (null when missing), the
  // channel description read at the decision (the "channel" element, or the null element).
  EngineContext* ctx() const { return ctx_; }
  ChannelReader* ChannelManager() const;
  XmlElement* ChannelElement() const;
  StreamFacts& facts() { return facts_; }
  // The channel that a request's `url` names, once the engine serves it over `protocol`:
  // the channel manager, with the facts' channel and on-demand flag set. Null while the
  // engine does not serve it (yet): the stream asks again on a later tick.
  ChannelReader* AcceptedChannel(std::string_view url, const char* protocol);
  // What a push tick of the stream works with, now.
  PushTick NewPushTick();
  // The stream asks for the push ticks (its first request came).
  void set_push_on(bool on) { push_on_ = on; }

  // One tick's push loop, shared by every protocol (see PushPolicy): from the stream's
  // position on, each piece read into one buffer, paced, and gathered into the tick's
  // batch (up to the Push's tick limit), which goes to the player in one send. Nothing is
  // read while the player has not taken what the last tick sent (the rate limits then
  // count what the player took, and nothing piles up in memory).
  PushResult PushPackets(PushPolicy* policy, uint32_t now);

  // True once the connection carried a complete request (an idle connection has not).
  bool request_seen() const;
  // True once a stream has started (it is not evicted for a newer connection).
  bool streaming() const;
  uint32_t opened_at() const { return opened_at_; }
  bool closing() const { return closing_; }
  uint32_t socket() const { return socket_; }
  ConnectorState state() const { return state_; }
  const std::string& protocol() const { return protocol_; }
  bool rejected() const { return rejected_; }
  bool push_on() const { return push_on_; }
  const Id16& channel_id() const { return facts_.channel_id; }
  uint32_t byte_rate() const { return facts_.byte_rate; }
  // Stream bytes the push loop has sent since the connection opened.
  uint64_t pushed_bytes() const { return pushed_bytes_; }
  // The protocol's stream, made at the decision (null before).
  const ConnectorStream* stream() const { return stream_.get(); }
  uint32_t byte_position() const { return stream_ ? stream_->byte_position() : 0; }
  uint32_t current_packet_id() const { return stream_ ? stream_->current_packet_id() : 0; }
  double start_time() const { return stream_ ? stream_->start_time() : 0; }

 private:
  void DecideProtocol(const uint8_t* data, uint32_t length);

  void LogReceived(const uint8_t* data, uint32_t length);
  // Held bytes go out first; false while they still wait.
  bool FlushHeld();
  // Holds bytes the output refused, in order.
  void Hold(const uint8_t* data, uint32_t length);
  // Whether the player has taken what was sent before (nothing held, nothing queued).
  bool OutputDrained();
  // Closes a connection that stayed idle or stalled past its limit; true when closed.
  bool CheckLimits();

  const uint32_t socket_;
  EngineContext* const ctx_;
  ConnectorOutput* const output_;
  const ConnectorLimits* const limits_;
  const uint32_t opened_at_;  // calendar seconds
  bool closing_ = false;      // refused or closed: nothing more is read, pushed or sent
  uint64_t logged_bytes_ = 0;
  uint64_t unlogged_bytes_ = 0;
  uint64_t pushed_bytes_ = 0;
  std::string held_;  // replies and stream data waiting for room in the send queue
  uint32_t held_reply_bytes_ = 0;  // of them, reply bytes (the reply limit counts these)
  uint32_t blocked_since_ = 0;  // calendar seconds the send queue has been full; 0 = not
  std::string* batch_ = nullptr;  // the tick's stream bytes while a push loop runs
  std::string* scratch_ = nullptr;  // lent by the caller of Push while it runs
  uint32_t tick_limit_ = push_pacing::kTickBytes;  // of the Push that runs
  ByteBuffer first_bytes_;
  ConnectorState state_ = ConnectorState::kDeciding;
  std::string protocol_;
  bool push_on_ = false;
  bool rejected_ = false;
  std::unique_ptr<XmlElement> channel_info_;
  std::string ptlimpl_;
  StreamFacts facts_;
  std::unique_ptr<ConnectorStream> stream_;  // made at the decision
};

}  // namespace miravo
