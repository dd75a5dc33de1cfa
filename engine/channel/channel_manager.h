// ChannelManager: owns everything about the one selected channel of a streaming engine:
// its description, the nodes that serve it and the packet ranges they hold, the master
// node that the engine follows, the outstanding packet requests, the packets already
// received (packet index, file store, cached ranges), the player's position and the
// traffic statistics. Other components reach it through the bus: the engine feeds it
// (ChannelFeed), the local media server reads it (ChannelReader).
//
//   ChannelManager (fetch of the description and node lists, tick, cache registration,
//    |              bus identity, wiring)
//     |-- ChannelDescription  information, media description, tag head  (own lock)
//     |-- PlayCursor          play position, on-demand drag window     (own lock)
//     |-- NodeTable           nodes, ranges, master rules              (own lock)
//     |-- RequestWindow       requests, request cycles, re-requests    (own lock)
//     |-- PacketAssembler     packet index and store                   (own lock)
//     |-- PacketServer        answers to the peers' packet requests    (the others' locks)
//     |-- FollowerAdmission   the nodes this one feeds                 (own lock)
//     '-- CacheRangeMap, TrafficStats                                 (own locks)
// The manager hands each part what it reads of the others (a ChannelView for the node
// table, the window bounds and services for the request window) and passes what the node
// table did to the requests (NodeEvents) on to the request window after the call.
//
// The manager's operations live in channel_manager.cc (selection, the tick, node ranges,
// requests, wiring), channel_fetch.cc (fetching the description and the node lists, the
// resend timers, the cache registration), channel_reception.cc (received packets, purge,
// the peers' requests) and channel_play.cc (what the media server reads, the drags).
//
// Times are calendar seconds (u32) from the EngineContext's clock unless a name says ms.
//
// Threading: any thread. The manager's own lock (not re-entrant) guards its own fields,
// the fetch flags and timers and the cache registration, and keeps the operations that
// change several parts at once (selection, the steps of the tick, reception, purge, a
// drag) from interleaving: each of those takes it once. Reads that need only the parts
// (the media server's reads, the positions worked out from the parts) take the parts'
// own locks alone. While holding its lock the manager calls its parts, the peer
// transport, the node link manager, the server session and the log, none of which calls
// back. Lock order: media server, then this manager, then the description or the cursor,
// then the node table or the request window (never both at once), then the assembler,
// CacheRangeMap, TrafficStats, the transport's queues and the log.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/buffer/byte_buffer.h"
#include "core/bus/component_bus.h"
#include "engine/api/channel_manager_api.h"
#include "engine/api/id16.h"
#include "engine/api/node_link_manager_api.h"
#include "engine/channel/channel_description.h"
#include "engine/channel/follower_admission.h"
#include "engine/channel/node_table.h"
#include "engine/channel/packet_assembler.h"
#include "engine/channel/packet_server.h"
#include "engine/channel/play_cursor.h"
#include "engine/channel/request_window.h"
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

  // The operations are grouped by what they work on; "feed" and "reader" name the
  // interface that brings them (ChannelFeed from the engine, ChannelReader from the media
  // server), the rest serve tests and the parts' rules.

  // ======== selection and the description (channel_fetch.cc) ========
  // feed: the server session selects; the tracking server answers.
  void SelectChannel(const Id16& channel) override;
  void OnChannelInfo(const std::string& text) override;
  void OnChannelSdp(const std::string& text) override;
  void OnChannelTagHead(uint8_t type, const uint8_t* bytes, uint32_t length) override;
  void OnChannelNodes(uint32_t value, uint16_t flag, std::vector<std::string> records) override;
  // reader (channel_play.cc).
  std::string GetChannelInfoXml(std::string* out) override;
  ChannelModes GetChannelModes() override;
  std::string GetSdp(std::string* out) override;
  uint32_t GetByteRate() override;
  bool GetTagHead(uint8_t type, ByteBuffer* out) override;
  // reader: whether a player's stream of the channel may start (the description is here).
  StreamCheck CheckStreamRequest(const Id16& channel, const std::string& protocol, const std::string& untouched) override;

  // ======== the tick and its steps (the clock; tests call the steps one by one) ========
  // feed.
  void OnTick(uint32_t tick) override;
  // The resend timers of the description and the node lists, the master rules that follow
  // node lists, and the cache registration.
  void Timers();
  // The node table's per-tick master rules.
  void SelectMaster();
  // A request cycle: the re-request walk, then new requests.
  void RequestPackets();
  // The re-request walk with the window low..high (the first part of a request cycle).
  void ReRequestPackets(uint32_t low, uint32_t high, uint32_t* waiting, uint32_t* re_requested);
  // 0: every packet goes; 1 (live): packets far below the master go.
  void PurgeDirty(int mode);

  // ======== node ranges ========
  // feed: the peers' and the server node's range replies and queries.
  void OnDataRange(const Id16& channel, uint8_t ret, std::vector<uint32_t> values, uint32_t ip, uint16_t port,
                   uint8_t from_server) override;
  void OnQueryDataRange(const Id16& channel, uint32_t ip, uint16_t port, uint8_t from_server) override;
  // Worked out from the parts (no lock of the manager's): the packet position put into
  // range and node queries, the range this node offers (false: none), the first packet
  // worth requesting, the packets per second the channel needs.
  uint32_t QueryPosition();
  bool GetOwnRange(uint32_t* first, uint32_t* last);
  uint32_t NextRequestStart();
  uint32_t ContFlow();
  NodeRange GetMasterRange();
  bool NodesCovering(uint32_t first, uint32_t last, std::vector<Id16>* out);

  // ======== packets (channel_reception.cc) ========
  // feed: packet data, and the peers' requests for packets.
  void OnPacketMessage(const uint8_t* message, uint32_t length, uint32_t ip, uint16_t port, uint8_t from_server) override;
  void OnPacketRequest(const Id16& channel, uint32_t first, uint32_t last, uint32_t ip, uint16_t port,
                       uint32_t flag) override;
  void OnPacketListRequest(const Id16& channel, uint32_t packet_id, const std::set<uint32_t>& offsets, uint32_t ip,
                           uint16_t port, uint32_t flag) override;
  // reader (channel_play.cc).
  bool HasPacket(uint32_t id) override;
  bool ReadPacket(uint32_t id, ByteBuffer* out) override;
  bool HasByteOffset(uint32_t offset) override;
  bool ReadBytesAt(uint32_t offset, ByteBuffer* out) override;

  // ======== the player (channel_play.cc) ========
  // reader: where a live stream starts, where the player is, where it goes on after a
  // loss, and whether enough is buffered ahead of it.
  uint32_t FindNoVodBegin(double position) override;
  void SetPlayPosition(uint32_t id) override;
  uint32_t NextPacket(uint32_t id) override;
  bool IsMasterAhead(uint32_t id) override;
  // reader: the on-demand drag.
  uint32_t VodDragByBytes(uint32_t from_byte, uint32_t to_byte, uint8_t drag) override;
  uint32_t VodDragByTime(double from_ms, double to_ms) override;
  uint32_t VodDragByPacket(uint32_t first, uint32_t last) override;
  // reader: what is buffered.
  uint32_t PacketsAhead(uint32_t id) override;
  bool IsInPool(uint32_t id) override;

  // ======== nodes and masters (tests, and the parts' rules) ========
  // Links and lists the nodes named by address records.
  void AddNodes(const std::vector<std::string>& list);
  void QueryNodeRange(const Id16& id);
  Id16 ChooseMaster();
  void SetMasterNode(const Id16& id);
  void AddServerBackupNode();
  uint32_t CountUsableNodes();
  void DropPacket(uint32_t id);
  uint32_t MissingPieces(uint32_t id, std::set<uint32_t>* out);

  // ======== inspection (tests, reports) ========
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
  // Every outstanding request names a node, has been sent at least once and waits for a
  // packet that is not complete yet.
  bool CheckRequestWindow();
  // The parts agree with themselves (ranges ordered, entries' pieces inside their total,
  // requests waiting for incomplete packets). Thread: any.
  bool CheckInvariant();
  // The parts themselves, for tests that set up their state directly. Borrowed for the
  // manager's life.
  CacheRangeMap& cache_ranges() { return cache_ranges_; }
  TrafficStats& traffic() { return traffic_; }
  NodeTable& node_table() { return nodes_; }
  RequestWindow& request_window() { return window_; }

 private:
  // When a read of the channel's description or nodes was last sent.
  struct SentAt {
    uint32_t s = 0;   // calendar seconds (0: never)
    uint32_t ms = 0;  // tick
  };
  // What the node table reads of the rest of the channel, and the services found on the
  // bus, taken now.
  ChannelView View();
  RequestServices Services(const Id16& master);
  // Hands what the node table did to the requests on to the request window.
  void Apply(const NodeEvents& events);
  PeerTransportApi* Transport() const;
  NodeLinkManagerApi* NodeLinks() const;
  uint32_t Now() const { return ctx_->NowSeconds(); }
  void ResetChannelState() REQUIRES(mu_);
  // The requests of one cycle, once its ids are planned (the master's range `m`; a stuck
  // master serves up to `master_ahead`).
  void IssueCycle(const NodeRange& m, uint32_t master_ahead, uint32_t start, uint32_t end) REQUIRES(mu_);
  // A node list's records (this node's own left out) are linked, or, when there are none,
  // the server node may be listed.
  void TakeNodeList(uint16_t flag, const std::vector<std::string>& list);
  // Steps of the description fetch (channel_fetch.cc).
  void RegisterAfterInfo(PeerTransportApi* transport) REQUIRES(mu_);
  void QueryNodes() REQUIRES(mu_);
  void ResendPendingReads(PeerTransportApi* transport, uint32_t now) REQUIRES(mu_);
  // Marks a read as sent now; whether a read awaited since `sent` is due again (after
  // fetch_resend_ms, else `interval_s` as first built).
  SentAt SentNow() const;
  bool ResendDue(const SentAt& sent, uint32_t interval_s) const;
  void ResendNodeQuery(PeerTransportApi* transport, uint32_t now) REQUIRES(mu_);
  void RegisterCache() REQUIRES(mu_);
  // Steps of OnPacketMessage (channel_reception.cc).
  void OnErrorAnswer(const PieceHeader& h, const Id16& node, uint32_t ip, uint16_t port) REQUIRES(mu_);
  void OnDataPiece(const PieceHeader& h, const uint8_t* message, uint32_t length, uint32_t ip, uint16_t port) REQUIRES(mu_);
  void OnPacketComplete(uint32_t id, uint32_t ip, uint16_t port) REQUIRES(mu_);
  void DropBehindMaster() REQUIRES(mu_);
  // The purge's log: its line and the cached ranges.
  void LogCacheRanges();
  // The packets held without a gap from `id` end at *last; false when `id` is not held.
  bool HeldRunEnd(uint32_t id, uint32_t* last);
  bool IsCachedThrough(uint32_t id, uint32_t up_to);
  // On demand: the packets the player needs next, up to `last` (channel_play.cc).
  std::vector<uint32_t> NextNeeded(uint32_t last);
  // Moves the master for a drag to first..hi that the master cannot serve.
  void MoveMasterForDrag(uint32_t first, uint32_t hi) REQUIRES(mu_);

  EngineContext* const ctx_;
  Mutex mu_;
  uint32_t flags_ GUARDED_BY(mu_) = 0;
  SentAt info_requested_ GUARDED_BY(mu_), sdp_requested_ GUARDED_BY(mu_), tag_head_requested_ GUARDED_BY(mu_);
  uint32_t registered_first_ GUARDED_BY(mu_) = 0, registered_last_ GUARDED_BY(mu_) = 0;
  uint32_t registered_changed_at_ GUARDED_BY(mu_) = 0, cache_registered_at_ GUARDED_BY(mu_) = 0;
  uint16_t cache_type_ GUARDED_BY(mu_) = 0;
  SentAt node_query_ GUARDED_BY(mu_);
  uint32_t node_spread_ GUARDED_BY(mu_) = 0;
  uint32_t last_data_at_ GUARDED_BY(mu_) = 0;
  // The parts, each with its own lock; the later ones borrow the earlier ones.
  ChannelDescription description_;
  PlayCursor cursor_;
  CacheRangeMap cache_ranges_;
  TrafficStats traffic_;
  PacketAssembler packets_;
  PacketServer server_;
  FollowerAdmission followers_;
  NodeTable nodes_;
  RequestWindow window_;
};

}  // namespace miravo
