// ChannelManager: owns everything about the one selected channel of a streaming engine:
// its description (channel information, media description, tag head), the nodes that
// serve it and the packet ranges they hold, the master node that the engine follows, the
// outstanding packet requests, the packets already received (packet index, file store,
// cached ranges) and the traffic statistics. Other components reach it through the bus.
//
//   ChannelManager (tick, bus identity, channel description, wiring)
//     |-- NodeTable       nodes, ranges, master rules           (own lock)
//     |-- RequestWindow   requests, request cycles, re-requests (own lock)
//     |-- PacketAssembler packet index and store                 (own lock)
//     '-- CacheRangeMap, TrafficStats, ServingBudget             (own locks)
// The manager hands each part what it reads of the others (a ChannelView for the node
// table, the window bounds and services for the request window) and passes what the node
// table did to the requests (NodeEvents) on to the request window after the call.
//
// The manager's own operations are split by concern: channel_manager.cc (selection, node
// lists, tick, wiring of the parts), channel_info.cc (information, media description, tag
// head, resend timers), channel_serving.cc (accessors, serving, cache registration),
// channel_reception.cc (received packets, purge, media probing) and channel_play.cc
// (stream checks, on-demand drag).
//
// Times are calendar seconds (u32) from the EngineContext's clock unless a name says ms.
//
// Threading: any thread. One lock (not re-entrant) guards the manager's own fields: each
// public operation takes it once, and what operations share runs in the *Locked bodies
// with it held. While holding it the manager calls its parts, the peer transport, the node
// link manager and the log, none of which calls back. Lock order: media server, then this
// manager, then the node table or the request window (never both at once), then the
// assembler, CacheRangeMap, TrafficStats, the transport's queues and the log.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/buffer/byte_buffer.h"
#include "core/bus/component_bus.h"
#include "core/xml/xml_element.h"
#include "engine/api/channel_manager_api.h"
#include "engine/api/id16.h"
#include "engine/api/node_link_manager_api.h"
#include "engine/channel/node_table.h"
#include "engine/channel/packet_assembler.h"
#include "engine/channel/request_window.h"
#include "engine/channel/serving_budget.h"
#include "engine/net/engine_context.h"
#include "engine/net/peer_transport_api.h"
#include "engine/stats/traffic_stats.h"
#include "engine/store/cache_range_map.h"

namespace miravo {

// Bits of the flag word. Logged; do not renumber.
inline constexpr uint32_t kInfoPending = 0x1;
inline constexpr uint32_t kNodesPending = 0x2;
inline constexpr uint32_t kMasterRangeKnown = 0x8;
inline constexpr uint32_t kDataFlowing = 0x10;
inline constexpr uint32_t kSdpPending = 0x20;
inline constexpr uint32_t kTagHeadPending = 0x80;

// Reached through the bus under {10,2} as ChannelManagerApi.
class ChannelManager final : public BusClient, public ChannelManagerApi {
 public:
  // `ctx` is borrowed for the manager's life. `io` and `temp_folder` go to the packet
  // store (null and empty: the machine's files and temporary folder).
  explicit ChannelManager(EngineContext* ctx, PacketFileIo* io = nullptr, std::string temp_folder = "");
  ~ChannelManager() override;
  ChannelManager(const ChannelManager&) = delete;
  ChannelManager& operator=(const ChannelManager&) = delete;

  // Bus identity: {10,2} gives the ChannelManagerApi.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // ---- core (tick, selection, node lists) ----
  void OnTick(uint32_t tick) override;
  void SelectChannel(const Id16& channel) override;
  void OnChannelNodes(uint32_t value, uint16_t flag, std::vector<std::string> records) override;
  void TakeNodeList(uint16_t flag, const std::vector<std::string>& list);
  void AddNodes(const std::vector<std::string>& list);

  // ---- information, media description, tag head, resend timers ----
  void OnChannelInfo(const std::string& text) override;
  void OnChannelSdp(const std::string& text) override;
  void OnChannelTagHead(uint8_t type, const uint8_t* bytes, uint32_t length) override;
  void Timers();

  // ---- packet requests (the request window) ----
  void RequestPackets();
  void ReRequestPackets(uint32_t low, uint32_t high, uint32_t* waiting, uint32_t* re_requested);
  // Every outstanding request names a node, has been sent at least once and waits for a
  // packet that is not complete yet.
  bool CheckRequestWindow();

  // ---- node ranges (the node table) ----
  uint32_t QueryPosition();
  void QueryNodeRange(const Id16& id);
  void OnDataRange(const Id16& channel, uint8_t ret, std::vector<uint32_t> values, uint32_t ip, uint16_t port,
                   uint8_t from_server) override;
  void OnQueryDataRange(const Id16& channel, uint32_t ip, uint16_t port, uint8_t from_server) override;
  bool GetOwnRange(uint32_t* first, uint32_t* last);
  NodeRange GetMasterRange();
  bool NodesCovering(uint32_t first, uint32_t last, std::vector<Id16>* out);
  uint32_t NextRequestStart();

  // ---- master selection (the node table) ----
  void SelectMaster();
  Id16 ChooseMaster();
  void SetMasterNode(const Id16& id);
  void AddServerBackupNode();
  uint32_t CountUsableNodes();
  uint32_t ContFlow();

  // ---- accessors and serving ----
  void OnPacketRequest(const Id16& channel, uint32_t first, uint32_t last, uint32_t ip, uint16_t port,
                       uint32_t flag) override;
  void OnPacketListRequest(const Id16& channel, uint32_t packet_id, const std::set<uint32_t>& offsets, uint32_t ip,
                           uint16_t port, uint32_t flag) override;
  std::string GetChannelInfoXml(std::string* out) override;
  std::string GetSdp(std::string* out) override;
  ChannelModes GetChannelModes() override;
  uint32_t GetByteRate() override;
  bool GetTagHead(uint8_t type, ByteBuffer* out) override;
  uint32_t FindNoVodBegin(double position) override;
  uint32_t NextPacket(uint32_t id) override;
  void SetPlayPosition(uint32_t id) override;
  bool IsInPool(uint32_t id) override;
  bool IsMasterAhead(uint32_t id) override;
  bool HasPacket(uint32_t id) override;
  bool ReadPacket(uint32_t id, ByteBuffer* out) override;
  bool HasByteOffset(uint32_t offset) override;
  bool ReadBytesAt(uint32_t offset, ByteBuffer* out) override;
  bool IsPacketComplete(uint32_t id);
  uint32_t MissingPieces(uint32_t id, std::set<uint32_t>* out);
  void RegisterCache();

  // ---- play side and on-demand drag ----
  StreamCheck CheckStreamRequest(const Id16& channel, const std::string& protocol, const std::string& untouched) override;
  uint32_t PacketsAhead(uint32_t id) override;
  uint32_t VodDragByBytes(uint32_t from_byte, uint32_t to_byte, uint8_t drag) override;
  uint32_t VodDragByTime(double from_ms, double to_ms) override;
  uint32_t VodDragByPacket(uint32_t first, uint32_t last) override;

  // ---- reception and purge ----
  void OnPacketMessage(const uint8_t* message, uint32_t length, uint32_t ip, uint16_t port, uint8_t from_server) override;
  void DropPacket(uint32_t id);
  void PurgeDirty(int mode);
  void ProbeMediaFormat(uint32_t id);

  // ---- inspection (tests, reports) ----
  uint32_t Flags();
  Id16 Master();
  uint32_t MasterSetAt();
  uint32_t HeaderPacket();
  double Fps();
  uint32_t AvgPackSize();
  uint32_t NodeSpread();
  uint32_t CacheType();
  bool ServerBackupAdded();
  std::vector<ChannelNode> Nodes();
  std::vector<NodeRange> Ranges();
  std::map<uint32_t, PacketRequest> Requests();
  // The re-request timer of `node` (ms) and the round trip measured to it.
  uint32_t ReRequestTimeoutMs(const Id16& node);
  NodeRoundTrip RoundTrip(const Id16& node);
  size_t PacketCount();
  CacheRangeMap& cache_ranges() { return cache_ranges_; }
  TrafficStats& traffic() { return traffic_; }
  // Test hooks for state that other concerns of the manager write.
  void SetRequestForTest(uint32_t id, const PacketRequest& request);
  void SetRecentlyReqForTest(uint32_t id);
  void SetVodStartForTest(uint32_t id);
  // Removes a node's record and leaves its range record (as the master rules do).
  void EraseNodeForTest(const Id16& id);
  // The parts agree with themselves (ranges ordered, entries' pieces inside their total,
  // requests waiting for incomplete packets). Thread: any.
  bool CheckInvariant();

 private:
  // What the node table reads of the rest of the channel, and the services found on the
  // bus, taken now.
  ChannelView ViewLocked() REQUIRES(mu_);
  RequestServices ServicesLocked(const Id16& master) REQUIRES(mu_);
  // Hands what the node table did to the requests on to the request window.
  void Apply(const NodeEvents& events);
  // The bodies behind the public operations that other operations also call; they run with
  // the lock held (the lock is not re-entrant).
  bool GetOwnRangeLocked(uint32_t* first, uint32_t* last) REQUIRES(mu_);
  bool IsCachedThroughLocked(uint32_t id, uint32_t up_to) REQUIRES(mu_);
  bool ReadPacketLocked(uint32_t id, ByteBuffer* out) REQUIRES(mu_);
  uint32_t ContFlowLocked() REQUIRES(mu_);
  uint32_t FindNoVodBeginLocked(double /*position*/) REQUIRES(mu_);
  uint32_t NextRequestStartLocked() REQUIRES(mu_);
  uint32_t QueryPositionLocked() REQUIRES(mu_);
  uint32_t VodDragByPacketLocked(uint32_t first, uint32_t last) REQUIRES(mu_);
  void AddNodesLocked(const std::vector<std::string>& list) REQUIRES(mu_);
  void ProbeMediaFormatLocked(uint32_t id) REQUIRES(mu_);
  void PurgeDirtyLocked(int mode) REQUIRES(mu_);
  void ReRequestPacketsLocked(uint32_t low, uint32_t high, uint32_t* waiting, uint32_t* re_requested) REQUIRES(mu_);
  void RegisterCacheLocked() REQUIRES(mu_);
  void RequestPacketsLocked() REQUIRES(mu_);
  void SelectMasterLocked() REQUIRES(mu_);
  void TakeNodeListLocked(uint16_t flag, const std::vector<std::string>& list) REQUIRES(mu_);
  void TimersLocked() REQUIRES(mu_);

  PeerTransportApi* Transport() const;
  NodeLinkManagerApi* NodeLinks() const;
  uint32_t Now() const { return ctx_->NowSeconds(); }
  void QueryNodes() REQUIRES(mu_);
  void ResetChannelState() REQUIRES(mu_);
  // Steps of OnPacketMessage.
  void OnErrorAnswer(const PieceHeader& h, const Id16& node, uint32_t ip, uint16_t port) REQUIRES(mu_);
  void OnDataPiece(const PieceHeader& h, const uint8_t* message, uint32_t length, uint32_t ip, uint16_t port) REQUIRES(mu_);
  void OnPacketComplete(uint32_t id, uint32_t ip, uint16_t port) REQUIRES(mu_);
  // The last id of the packets held without a gap from `id`; false when `id` is not held.
  bool HeldRunEnd(uint32_t id, uint32_t* last) REQUIRES(mu_);
  // Bytes per second that one requesting address may be served.
  uint32_t ServeBudgetRate() const REQUIRES(mu_);

  EngineContext* const ctx_;
  Mutex mu_;
  uint32_t flags_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<XmlElement> channel_info_ GUARDED_BY(mu_);
  uint32_t info_requested_at_ GUARDED_BY(mu_) = 0;
  bool vod_ GUARDED_BY(mu_) = false, not_http_vod_ GUARDED_BY(mu_) = false, vod_copy_ GUARDED_BY(mu_) = false;
  std::string ptl_ GUARDED_BY(mu_), ptlimpl_ GUARDED_BY(mu_);
  uint32_t avg_pack_size_ GUARDED_BY(mu_) = 0;
  double fps_ GUARDED_BY(mu_) = 0.0;
  uint32_t byte_rate_ GUARDED_BY(mu_) = 0;
  std::string sdp_ GUARDED_BY(mu_);
  uint32_t sdp_requested_at_ GUARDED_BY(mu_) = 0, tag_head_requested_at_ GUARDED_BY(mu_) = 0;
  ByteBuffer tag_head_ GUARDED_BY(mu_);
  uint32_t vod_first_ GUARDED_BY(mu_) = 0, vod_last_ GUARDED_BY(mu_) = 0, vod_start_ GUARDED_BY(mu_) = 0;
  uint32_t header_packet_ GUARDED_BY(mu_) = 0;
  uint32_t play_position_ GUARDED_BY(mu_) = 0;
  uint32_t registered_first_ GUARDED_BY(mu_) = 0, registered_last_ GUARDED_BY(mu_) = 0, registered_changed_at_ GUARDED_BY(mu_) = 0, cache_registered_at_ GUARDED_BY(mu_) = 0;
  uint16_t cache_type_ GUARDED_BY(mu_) = 0;
  uint32_t node_query_at_ GUARDED_BY(mu_) = 0;
  uint32_t node_spread_ GUARDED_BY(mu_) = 0;
  uint32_t last_data_at_ GUARDED_BY(mu_) = 0;
  // The parts, each with its own lock; the later ones borrow the earlier ones.
  CacheRangeMap cache_ranges_;
  TrafficStats traffic_;
  ServingBudget serve_budget_;
  PacketAssembler packets_;
  NodeTable nodes_;
  RequestWindow window_;
};

}  // namespace miravo
