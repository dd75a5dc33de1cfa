// Recording stand-ins for the engine components that the network layer calls but that
// live elsewhere: the channel manager, the node link manager and the local media server,
// a peer transport for components that send through it, node links a test scripts,
// plus an engine output that keeps every log and debug line. Each attaches to an engine
// bus under the real component's identifier, records every call with its arguments
// (copies), and answers with plain defaults the test may change.
//
// Threading: any; every recorder has its own lock and never calls out while holding it.
// `WaitFor` polls a predicate over the records with a generous bound, for calls that
// arrive on another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "core/bus/component_bus.h"
#include "engine/api/channel_manager_api.h"
#include "engine/api/media_server_api.h"
#include "engine/api/node_link_manager_api.h"
#include "engine/net/engine_context.h"
#include "engine/net/peer_transport_api.h"
#include "engine/net/server_session_api.h"

namespace miravo {

// One recorded call: the operation's name and whatever of its arguments it has.
struct EngineCall {
  std::string op;
  Id16 id;                       // channel or node id
  uint32_t a = 0, b = 0, c = 0;  // numbers in argument order (tick, first, last, ...)
  uint32_t ip = 0;
  uint16_t port = 0;
  uint32_t flag = 0;             // from-server flag or the last flag argument
  std::vector<std::string> texts;
  std::vector<uint32_t> values;  // lists and sets
  std::vector<uint8_t> bytes;
};

// Shared recording part.
class CallRecorder {
 public:
  void Record(EngineCall call);
  std::vector<EngineCall> Calls() const;
  // Calls with that operation name.
  std::vector<EngineCall> Calls(std::string_view op) const;
  size_t Count(std::string_view op) const;
  void Clear();
  bool WaitForCount(std::string_view op, size_t count,
                    std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) const;
  // Off: calls are answered but not kept (benchmarks make millions of them).
  void SetRecording(bool on) { recording_.store(on); }

 private:
  mutable Mutex mu_;
  std::vector<EngineCall> calls_ GUARDED_BY(mu_);
  std::atomic<bool> recording_{true};
};

// What the channel manager answers to the media server's reads (slots 11 to 29). The
// defaults answer as a manager without a channel.
struct ChannelMediaAnswers {
  std::string channel_info_xml;  // GetChannelInfoXml
  std::string sdp;               // GetSdp
  bool vod = false;              // GetChannelModes: on demand (also its copy)
  bool not_http_vod = false;
  uint32_t byte_rate = 0;
  std::vector<uint8_t> tag_head;  // GetTagHead('H'); empty answers false
  uint32_t check_stream_result = 1;  // a StreamCheck number
  uint32_t packets_ahead = 0;
  // True: PacketsAhead counts the stored packets past id without a gap, as the engine
  // does (0 when id itself is not stored), instead of answering packets_ahead.
  bool count_packets_ahead = false;
  bool in_pool = false;
  bool master_ahead = false;      // IsMasterAhead
  uint32_t drag_first_packet = 0;  // VodDragByTime
  uint32_t no_vod_begin = 0;       // FindNoVodBegin
  uint32_t next_packet = 0;        // NextPacket
  // Stored packets by id (from 1). ReadBytesAt reads them by byte offset when the
  // channel is on demand and `packet_size` is not 0 (packet id = offset / size + 1).
  uint32_t packet_size = 0;
  std::map<uint32_t, std::vector<uint8_t>> packets;
};

class RecordingChannelManager final : public BusClient, public ChannelManagerApi, public CallRecorder {
 public:
  // `ctx` (may be null) gets the selected channel as its current channel, the way the
  // real channel manager keeps it.
  explicit RecordingChannelManager(EngineContext* ctx = nullptr) : ctx_(ctx) {}
  ~RecordingChannelManager() override { Detach(); }

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  void OnTick(uint32_t tick) override;
  void SelectChannel(const Id16& channel) override;
  void OnChannelInfo(const std::string& text) override;
  void OnChannelSdp(const std::string& text) override;
  void OnChannelTagHead(uint8_t type, const uint8_t* bytes, uint32_t length) override;
  void OnChannelNodes(uint32_t value, uint16_t flag, std::vector<std::string> records) override;
  void OnDataRange(const Id16& channel, uint8_t ret, std::vector<uint32_t> values, uint32_t ip, uint16_t port,
                   uint8_t from_server) override;
  void OnQueryDataRange(const Id16& channel, uint32_t ip, uint16_t port, uint8_t from_server) override;
  void OnPacketMessage(const uint8_t* message, uint32_t length, uint32_t ip, uint16_t port,
                       uint8_t from_server) override;
  void OnPacketRequest(const Id16& channel, uint32_t first, uint32_t last, uint32_t ip, uint16_t port,
                       uint32_t flag) override;
  void OnPacketListRequest(const Id16& channel, uint32_t packet_id, const std::set<uint32_t>& offsets, uint32_t ip,
                           uint16_t port, uint32_t flag) override;
  std::string GetChannelInfoXml(std::string* out) override;
  std::string GetSdp(std::string* out) override;
  ChannelModes GetChannelModes() override;
  uint32_t GetByteRate() override;
  bool GetTagHead(uint8_t type, ByteBuffer* out) override;
  StreamCheck CheckStreamRequest(const Id16& channel, const std::string& protocol, const std::string& untouched) override;
  uint32_t FindNoVodBegin(double position) override;
  uint32_t NextPacket(uint32_t id) override;
  void SetPlayPosition(uint32_t id) override;
  bool IsInPool(uint32_t id) override;
  uint32_t PacketsAhead(uint32_t id) override;
  bool IsMasterAhead(uint32_t id) override;
  bool HasPacket(uint32_t id) override;
  bool ReadPacket(uint32_t id, ByteBuffer* out) override;
  uint32_t VodDragByBytes(uint32_t from_byte, uint32_t to_byte, uint8_t drag) override;
  bool HasByteOffset(uint32_t offset) override;
  bool ReadBytesAt(uint32_t offset, ByteBuffer* out) override;
  uint32_t VodDragByTime(double from_ms, double to_ms) override;
  uint32_t VodDragByPacket(uint32_t first, uint32_t last) override;

  void SetMediaAnswers(ChannelMediaAnswers answers);
  void ChangeMediaAnswers(const std::function<void(ChannelMediaAnswers*)>& change);

  // Packet messages (slot 8) so far, counted whether or not they are recorded.
  size_t PacketMessageCount() const { return packet_messages_.load(); }
  // False: packet messages are only counted, not recorded with their bytes (for
  // benchmarks, where copying and scanning the records would be what is measured).
  void RecordPacketMessages(bool record) { record_packets_ = record; }

 private:
  EngineContext* const ctx_;
  mutable Mutex media_mu_;
  ChannelMediaAnswers media_ GUARDED_BY(media_mu_);
  std::atomic<size_t> packet_messages_{0};
  std::atomic<bool> record_packets_{true};
};

class RecordingNodeLinkManager final : public BusClient, public NodeLinkManagerApi, public CallRecorder {
 public:
  ~RecordingNodeLinkManager() override { Detach(); }

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  void OnSecond(uint32_t seconds) override;
  void AddNode(const Id16& id, const std::string& addresses) override;
  NodeInfo GetNode(const Id16& id) override;
  void GetNodeAddress(const Id16& id, uint32_t* ip, uint16_t* port) override;
  LinkKind GetLinkKind(const Id16& id) override;
  bool OnPing(const Id16& sender, uint32_t ip, uint16_t port) override;
  void OnPong(const Id16& id, uint32_t ip, uint16_t port) override;
  bool ConnectNode(const Id16& id) override;
  void MarkNodeFailed(const Id16& id) override;
  LinkState GetNodeState(const Id16& id) override;
};

// A node link manager on the bus under the real one's identifier that answers every
// operation with a plain default (no address, a public link, connecting); tests derive
// from it and override what they script.
class StubNodeLinks : public BusClient, public NodeLinkManagerApi {
 public:
  ~StubNodeLinks() override { Detach(); }

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  void OnSecond(uint32_t) override {}
  void AddNode(const Id16&, const std::string&) override {}
  NodeInfo GetNode(const Id16&) override { return NodeInfo{}; }
  void GetNodeAddress(const Id16&, uint32_t* ip, uint16_t* port) override {
    *ip = 0;
    *port = 0;
  }
  LinkKind GetLinkKind(const Id16&) override { return LinkKind::kNodePub; }
  bool OnPing(const Id16&, uint32_t, uint16_t) override { return true; }
  void OnPong(const Id16&, uint32_t, uint16_t) override {}
  bool ConnectNode(const Id16&) override { return true; }
  void MarkNodeFailed(const Id16&) override {}
  LinkState GetNodeState(const Id16&) override { return LinkState::kConnectingDirect; }
};

// Node links whose states and addresses the test sets (single-threaded tests: no lock).
// ConnectNode records the id and calls `on_connect` when one is set.
class ScriptedNodeLinks final : public StubNodeLinks {
 public:
  ~ScriptedNodeLinks() override { Detach(); }
  void AddNode(const Id16& id, const std::string& addresses) override { added.emplace_back(id, addresses); }
  void GetNodeAddress(const Id16& id, uint32_t* ip, uint16_t* port) override {
    auto it = address.find(id);
    *ip = it == address.end() ? 0 : it->second.first;
    *port = it == address.end() ? 0 : it->second.second;
  }
  bool ConnectNode(const Id16& id) override {
    connected.push_back(id);
    if (on_connect) on_connect(id);
    return true;
  }
  LinkState GetNodeState(const Id16& id) override {
    auto it = state.find(id);
    return it == state.end() ? LinkState::kConnectingDirect : it->second;
  }

  std::map<Id16, LinkState> state;
  std::map<Id16, std::pair<uint32_t, uint16_t>> address;
  std::vector<std::pair<Id16, std::string>> added;
  std::vector<Id16> connected;
  std::function<void(const Id16&)> on_connect;
};

class RecordingMediaServer final : public BusClient, public MediaServerApi, public CallRecorder {
 public:
  ~RecordingMediaServer() override { Detach(); }

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // Start answers true and reports `port` from then on (0 after Stop).
  bool Start(uint16_t port, uint8_t search_port) override;
  void GetPort(uint16_t* port) override;
  void Stop() override;
  void Push(uint32_t tick) override;

 private:
  Mutex port_mu_;
  uint16_t port_ GUARDED_BY(port_mu_) = 0;
};

// Records the transport's hand-overs to the server session.
class RecordingServerSession final : public BusClient, public ServerSessionApi, public CallRecorder {
 public:
  ~RecordingServerSession() override { Detach(); }

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  void Login() override;
  void Logoff(bool send) override;
  void WaitSelectChannel(const Id16& channel) override;
  Id16 GetPendingChannel(Id16* out) override;
  void LogoffStarting(bool) override {}
  void LogoffDone(bool) override {}
  void OnlineStarting() override {}
  void OnlineDone() override {}
  void OnLoginReply(uint8_t result, uint32_t addr, uint16_t port) override;
  void RegisterAddress(uint32_t addr, uint16_t port) override;
  void OnRegAddrReply(uint8_t result) override;
};

// Records the messages components send through the transport, sending nothing. SendPing
// records "SendPing" (a = time, ip, port, bytes = the extra bytes);
// SendConnectNodeByServer records "SendConnectNodeByServer" (id = target, ip and port =
// target, texts = {requester id as hex}, values = {requester address, requester port});
// SendRegisterChannelCache (a = type, b = first, c = last), SendQueryChannelNodes (a =
// spread, b = count, c = position), SendQueryDataRange (a = position, ip, port),
// SendPacketError (a = ret, b = packet id, ip, port), SendPrepared (bytes, ip, port),
// SendDataRange (a = ret, b = count, values, ip, port) and SendReadTagHead (a = type) also
// record the channel in `id` and their arguments; every other builder records its name
// alone. Builders answer `send_result` (true).
class RecordingPeerTransport final : public BusClient, public PeerTransportApi, public CallRecorder {
 public:
  ~RecordingPeerTransport() override { Detach(); }

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // The server that Open remembers and GetServer reports.
  void SetServer(uint32_t addr, uint16_t port);
  void SetSendResult(bool result) { send_result_ = result; }

  bool Open(uint32_t server_addr, uint16_t server_port) override;
  void GetServer(uint32_t* addr, uint16_t* port) override;
  bool GetLocalPort(uint16_t* port) override;
  bool SendPing(uint32_t time, const uint8_t* extra, uint32_t extra_length, uint32_t addr, uint16_t port) override;
  bool SendMapIp() override;
  bool SendRegAddr(std::string_view record) override;
  bool SendLogin() override;
  bool SendLogoff() override;
  bool SendRegisterChannelCache(const Id16& channel, uint16_t type, uint32_t first, uint32_t last) override;
  bool SendQueryChannelNodes(const Id16& channel, uint16_t spread, uint16_t count, uint32_t position) override;
  bool SendReadChannelInfo(const Id16& channel) override;
  bool SendReadChannelSdp(const Id16& channel) override;
  bool SendQueryDataRange(const Id16& channel, uint32_t position, uint32_t addr, uint16_t port) override;
  bool SendRequestPackets(const Id16& channel, uint32_t first, uint32_t last, uint32_t addr, uint16_t port) override;
  bool SendRequestPacketList(const Id16& channel, uint32_t packet_id, const std::set<uint32_t>& offsets,
                             uint32_t addr, uint16_t port) override;
  bool SendConnectNodeByServer(const Id16& target, uint32_t target_addr, uint16_t target_port, const Id16& requester,
                               uint32_t requester_addr, uint16_t requester_port) override;
  bool SendPacketError(const Id16& channel, uint8_t ret, uint32_t packet_id, uint32_t addr, uint16_t port) override;
  bool SendPrepared(const uint8_t* message, uint32_t length, uint32_t addr, uint16_t port) override;
  bool SendDataRange(const Id16& channel, uint8_t ret, uint8_t count, std::vector<uint32_t> values, uint32_t addr,
                     uint16_t port) override;
  bool SendReadTagHead(const Id16& channel, uint8_t head_type) override;

 private:
  bool Named(const char* op);

  Mutex server_mu_;
  uint32_t server_addr_ GUARDED_BY(server_mu_) = 0;
  uint16_t server_port_ GUARDED_BY(server_mu_) = 0;
  std::atomic<bool> send_result_{true};
};

// Keeps every line; optionally passes them on to another output as well.
class RecordingOutput final : public EngineOutput {
 public:
  void Log(std::string_view line) override;
  void Debug(std::string_view line) override;

  std::vector<std::string> LogLines() const;
  std::vector<std::string> DebugLines() const;
  // Lines (of either kind) that contain `part`.
  size_t CountLog(std::string_view part) const;
  size_t CountDebug(std::string_view part) const;
  void Clear();

 private:
  mutable Mutex mu_;
  std::vector<std::string> log_ GUARDED_BY(mu_);
  std::vector<std::string> debug_ GUARDED_BY(mu_);
};

}  // namespace miravo
