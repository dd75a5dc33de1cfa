// Connector: the local media server's state for one player connection. It decides the
// player's protocol from the first 16 bytes of the connection, parses the player's HTTP
// requests and, on every push tick, streams the selected channel to the player. The
// channel's description, bytes and pacing figures come from the engine's channel manager,
// found on the engine bus; replies go out through the server that owns the connector.
//
// Threading: every operation runs under the owning MediaServer's lock (socket callbacks,
// the engine clock's push, the host's start and stop); the connector has no lock of its
// own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/buffer/byte_buffer.h"
#include "core/bus/component_bus.h"
#include "core/xml/xml_element.h"
#include "engine/net/engine_context.h"
#include "engine/net/id16.h"
#include "engine/stats/rate_meter.h"
#include "mediaserver/http_message.h"
#include "mediaserver/http_parser.h"
#include "mediaserver/mmst_session.h"
#include "mediaserver/rtsp_session.h"

namespace miravo {

class ChannelManagerApi;

// How one protocol paces and sends the stored packets of a push tick; the tick's loop is
// shared (Connector::PushPackets):
//
//   read packet id ──missing──> end (the protocol handles the gap)
//     MayPush(id, bytes)? ──no──> end, the packet stays for the next tick
//     empty ──> OnEmpty;  else Send ──queue full──> end, the packet stays
//     id + 1;  KeepPushing(id + 1, bytes)? ──no──> end
class PacketPacing {
 public:
  // Before the packet at `id` goes, with the bytes the tick has sent so far.
  virtual bool MayPush(uint32_t id, uint32_t tick_bytes) = 0;
  // Sends one stored packet (the buffer may be rewritten in place); false while the
  // player's queue is full.
  virtual bool Send(uint8_t* data, uint32_t length) = 0;
  // After a packet went; `next` is the id that comes next.
  virtual bool KeepPushing(uint32_t next, uint32_t tick_bytes) = 0;
  // A stored packet of length 0 (it is not sent).
  virtual void OnEmpty(uint32_t id, uint32_t tick_bytes) = 0;

 protected:
  ~PacketPacing() = default;
};

// wire format: do not renumber (logged).
enum class ConnectorState : uint32_t {
  kDeciding = 1,
  kDecided = 2,
  kHttpRequest = 3,
  kWmsHeaderSent = 4,
  kHttpStreaming = 5,
  kHttpDone = 6,
  kRtspDescribePending = 7,
  kRtspDescribed = 8,
  kRtspPaused = 9,
  kRtspPlaying = 10,
  kMmstOpened = 12,
  kMmstReady = 13,
  kMmstStreaming = 14,
  kMmstStopped = 15,
};

// The connector's bus identifier; nobody asks for it. wire format: do not renumber.
inline constexpr InterfaceId kConnectorId{48, 49};

// Bytes needed before the protocol is decided.
inline constexpr uint32_t kProtocolDecisionBytes = 16;
// Bytes held while a decision waits for the channel description; a player that sends
// more than this without being decided is not a player we can serve.
inline constexpr uint32_t kMaxFirstBytes = 65536;
// Per-tick send bound of the push loops (bytes), and the plain HTTP pacing figures.
inline constexpr uint32_t kPushTickBytes = 102400;
inline constexpr uint32_t kHttpLowPacketsAhead = 150;
inline constexpr uint32_t kHttpLowBurstIntervalS = 2;
inline constexpr uint32_t kHttpRateLimitPercent = 300;
inline constexpr uint32_t kHttpRateMinSamples = 20;
// MMS over HTTP pacing: rate limits in percent (per mille for on-demand channels) of the
// channel's byte rate, the low-water mark of packets ahead, and the live stall after which
// the stream jumps a gap of at most kWmsMaxJump packets or is closed.
inline constexpr uint32_t kWmsTickLimitPercent = 120;
inline constexpr uint32_t kWmsLiveMasterPercent = 105;
inline constexpr uint32_t kWmsVodPerMille = 1002;
inline constexpr uint32_t kWmsLowPacketsAhead = 20;
inline constexpr uint32_t kWmsLiveStallS = 7;
inline constexpr uint32_t kWmsMaxJump = 3;
// RTSP pacing: percent of the byte rate with the master ahead and without, the meter's
// sample count under which there is no limit, and the in-pool wait (s).
inline constexpr uint32_t kRtspMasterPercent = 105;
inline constexpr uint32_t kRtspPercent = 101;
inline constexpr uint32_t kRtspMinSamples = 300;
inline constexpr uint32_t kPacketInPoolWaitS = 10;
inline constexpr uint32_t kSendMeterPeriodMs = 20000;
inline constexpr uint32_t kSendMeterWeight = 20;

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

class Connector final : public BusClient, public HttpParserSink, private RtspSessionOwner,
                        private MmstSessionOwner {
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
  // idle or stalled past its limit.
  void Push(uint32_t tick);

  // HttpParserSink.
  int OnMessage(HttpMessage* message) override;
  int OnBodyPart(HttpMessage*, const uint8_t*, uint32_t) override { return 0; }
  int OnBodyEnd(HttpMessage*, const uint8_t*, uint32_t) override { return 0; }
  int OnInterleaved(const uint8_t*, uint32_t, uint32_t) override { return 0; }

  // A reply: sent through the owning server on this connector's socket, or, while the
  // player's send queue is full, held and sent before anything else (in order). A player
  // that makes us hold more than the limit is closed with a log line.
  void Send(const uint8_t* data, uint32_t length);
  void Send(const std::string& text) {
    Send(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  }
  // Stream data: sent whole or not at all. False while the player's queue is full or held
  // replies wait (back-pressure: the push stops and takes the same data again next tick).
  [[nodiscard]] bool SendData(const uint8_t* data, uint32_t length);
  // Sends `text` (an error reply, may be empty) and closes the connection after it;
  // nothing more is read or pushed. Logs the reason.
  void Refuse(const std::string& text, const char* reason);

  // True once the connection carried a complete request (an idle connection has not).
  bool request_seen() const { return request_seen_; }
  // True once a stream has started (it is not evicted for a newer connection).
  bool streaming() const;
  uint32_t opened_at() const { return opened_at_; }
  bool closing() const { return closing_; }
  uint32_t socket() const { return socket_; }
  ConnectorState state() const { return state_; }
  const std::string& protocol() const { return protocol_; }
  bool rejected() const { return rejected_; }
  bool push_on() const { return push_on_; }
  const Id16& channel_id() const { return channel_id_; }
  uint32_t byte_position() const { return byte_position_; }
  uint32_t current_packet_id() const { return current_packet_id_; }
  uint32_t byte_rate() const { return byte_rate_; }
  double start_time() const { return start_time_; }
  const std::string& rtsp_request_text() const { return rtsp_.request_text(); }
  uint32_t mmst_incarnation() const { return mmst_.incarnation(); }

 private:
  void DecideProtocol(const uint8_t* data, uint32_t length);
  void LogReceived(const uint8_t* data, uint32_t length);
  // Held replies go out first; false while they still wait.
  bool FlushHeldReplies();
  // Closes a connection that stayed idle or stalled past its limit; true when closed.
  bool CheckLimits();
  void PassToProtocol(const uint8_t* data, uint32_t length);
  ChannelManagerApi* ChannelManager() const;
  // A live stream starts at the packet the channel manager finds for the start time;
  // false while it has none yet.
  bool EnsureLiveStart(ChannelManagerApi* cm);
  // A live RTSP or MMS-over-TCP stream whose next packet is missing: after a stall it
  // skips to the next stored packet, else it waits while the packet is still in the pool.
  void SkipPastMissingPacket(ChannelManagerApi* cm, uint32_t now, uint32_t sent, int32_t rdt, const char* proto);
  // One tick's packet loop (see PacketPacing): from the current packet on, each one read
  // into one buffer, counted in the send meter when sent. Answers the bytes sent; sets
  // `*missing` when the loop ended at a packet the engine does not hold.
  uint32_t PushPackets(ChannelManagerApi* cm, PacketPacing* pacing, uint32_t now, bool* missing);
  class WmsPacing;
  class RtspPacing;
  class MmstPacing;
  // Plain HTTP (http_stream.cc).
  void PushHttp(uint32_t tick);
  void AnswerHttpRequest();
  void StreamHttp();
  void SendStatusOnly(uint32_t code);
  // MMS over HTTP (mms_http_stream.cc).
  void PushWms(uint32_t tick);
  void AnswerWmsRequest();
  void StreamWms();
  void SendWmsErrorReply(uint32_t code);
  // RTSP with RDT (rtsp_stream.cc).
  void RtspSend(const uint8_t* data, uint32_t length) override { Send(data, length); }
  bool RtspSendData(const uint8_t* data, uint32_t length) override { return SendData(data, length); }
  void RefuseRtsp(const std::string& reply, const char* reason) override { Refuse(reply, reason); }
  void DeferDescribe(const std::string& url) override;
  void StartRtspPlay(double start_seconds) override;
  void PauseRtsp() override { state_ = ConnectorState::kRtspPaused; }
  void RtspDebug(const std::string& line) override { ctx_->DebugPrintf("%s", line.c_str()); }
  uint32_t RtspTickMs() override { return ctx_->TickMs(); }
  void PushRtsp(uint32_t tick);
  void AnswerDeferredDescribe();
  void StreamRtsp();
  // MMS over TCP (mmst_stream.cc).
  void MmstSend(const uint8_t* data, uint32_t length) override { Send(data, length); }
  bool MmstSendData(const uint8_t* data, uint32_t length) override { return SendData(data, length); }
  void OpenMmstFile(const std::string& file_name) override;
  void StartMmstPlay(double position) override;
  void StopMmst() override { state_ = ConnectorState::kMmstStopped; }
  void PushMmst(uint32_t tick);
  void AcceptMmstChannel();
  void StreamMmst();

  const uint32_t socket_;
  EngineContext* const ctx_;
  ConnectorOutput* const output_;
  const ConnectorLimits* const limits_;
  const uint32_t opened_at_;  // calendar seconds
  bool request_seen_ = false;
  bool closing_ = false;      // refused or closed: nothing more is read, pushed or sent
  uint64_t logged_bytes_ = 0;
  uint64_t unlogged_bytes_ = 0;
  std::string held_replies_;  // replies waiting for room in the send queue
  uint32_t blocked_since_ = 0;  // calendar seconds the send queue has been full; 0 = not
  uint32_t last_wms_sequence_ = 0;  // MMS over HTTP: last frame sequence number sent
  ByteBuffer first_bytes_;
  ConnectorState state_ = ConnectorState::kDeciding;
  std::string protocol_;
  bool push_on_ = false;
  bool rejected_ = false;
  Id16 channel_id_;
  std::unique_ptr<XmlElement> channel_info_;
  std::string ptlimpl_;
  uint32_t byte_rate_ = 0;
  uint32_t avg_packet_size_ = 1024;
  uint32_t file_size_ = 0;  // bytes; 0 = unknown
  HttpMessageParser parser_;
  MessageRef current_request_;
  uint32_t range_start_ = 0;
  uint32_t range_end_ = 0xFFFFFFFF;
  uint32_t byte_position_ = 0;
  bool range_requested_ = false;
  uint32_t last_push_time_ = 0;  // calendar seconds; 0 = nothing sent yet
  bool vod_ = false;
  double start_time_ = 0;  // MMS over HTTP: stream time, ms
  double end_time_ = 0;
  uint32_t start_packet_id_ = 0;
  uint32_t end_packet_id_ = 0;
  uint32_t current_packet_id_ = 0;  // the next packet to send
  bool in_pool_ = false;
  RtspSession rtsp_{this};
  MmstSession mmst_{this};
  std::string describe_url_;
  RateMeter send_meter_;
};

}  // namespace miravo
