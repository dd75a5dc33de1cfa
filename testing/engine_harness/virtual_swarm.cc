#include "testing/engine_harness/virtual_swarm.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string_view>

#include "engine/api/engine_ids.h"
#include "engine/channel/packet_assembler.h"
#include "engine/net/engine_messages.h"
#include "engine/net/peer_transport.h"
#include "platform/net/zq_net.h"

namespace miravo {
namespace {

constexpr uint32_t kTickMs = 100;
constexpr uint32_t kServerIp = 0x0101A8C0;  // 192.168.1.1 in the engine form
constexpr uint16_t kServerPort = 7000;
constexpr uint16_t kFirstEnginePort = 20000;

// Engine lines go nowhere: the swarm measures, it does not read the logs.
class DropOutput final : public EngineOutput {
 public:
  void Log(std::string_view) override {}
  void Debug(std::string_view) override {}
};

// 10.x.y.z in the engine form (lowest byte = first octet), one per engine.
uint32_t EngineIp(size_t i) {
  const auto n = static_cast<uint32_t>(i + 2);
  return 10u | ((n >> 16) & 0xFF) << 8 | ((n >> 8) & 0xFF) << 16 | (n & 0xFF) << 24;
}

// An address record of the size a real node registers (one public and one private
// address), so that as many fit a node list reply as would.
std::string AddressRecord(const Id16& id, uint32_t ip, uint16_t port) {
  const std::string dotted = ZqUL2A(ip);
  const std::string p = std::to_string(port);
  return "<addrs id=\"" + id.ToString() + "\" n=\"p\"><a i=\"" + dotted + "\" p=\"" + p + "\" t=\"1\" /><a i=\"" +
         dotted + "\" p=\"" + p + "\" t=\"2\" /></addrs>";
}

}  // namespace

// What the channel manager sends goes into the swarm's network.
class VirtualSwarm::SimTransport final : public BusClient, public PeerTransportApi {
 public:
  SimTransport(VirtualSwarm* swarm, size_t index, EngineContext* ctx) : swarm_(swarm), index_(index), ctx_(ctx) {}
  ~SimTransport() override { Detach(); }
  bool QueryIf(const InterfaceId* id, void** out) override {
    if (*id != kPeerTransportId) return false;
    *out = static_cast<PeerTransportApi*>(this);
    return true;
  }
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override {
    ids[0] = kPeerTransportId;
    *count = 1;
    return true;
  }
  bool Open(uint32_t, uint16_t) override { return true; }
  void GetServer(uint32_t* addr, uint16_t* port) override {
    *addr = kServerIp;
    *port = kServerPort;
  }
  bool GetLocalPort(uint16_t* port) override {
    *port = static_cast<uint16_t>(kFirstEnginePort + index_);
    return true;
  }
  bool SendPing(uint32_t, const uint8_t*, uint32_t, uint32_t, uint16_t) override { return true; }
  bool SendMapIp() override { return true; }
  bool SendRegAddr(std::string_view) override { return true; }
  bool SendLogin() override { return true; }
  bool SendLogoff() override { return true; }
  bool SendRegisterChannelCache(const Id16& channel, uint16_t type, uint32_t first, uint32_t last) override {
    return ToServer(BuildRegisterChannelCache(ctx_->LocalNodeId(), channel, type, first, last));
  }
  bool SendQueryChannelNodes(const Id16& channel, uint16_t spread, uint16_t count, uint32_t position) override {
    return ToServer(BuildQueryChannelNodes(channel, spread, count, position));
  }
  bool SendReadChannelInfo(const Id16& channel) override { return ToServer(BuildReadChannelInfo(channel)); }
  bool SendReadChannelSdp(const Id16& channel) override { return ToServer(BuildReadChannelSdp(channel)); }
  bool SendQueryDataRange(const Id16& channel, uint32_t position, uint32_t addr, uint16_t port) override {
    return To(BuildQueryDataRange(channel, position), addr, port);
  }
  bool SendRequestPackets(const Id16& channel, uint32_t first, uint32_t last, uint32_t addr, uint16_t port) override {
    return To(BuildRequestPackets(channel, first, last), addr, port);
  }
  bool SendRequestPacketList(const Id16& channel, uint32_t packet_id, const std::set<uint32_t>& offsets,
                             uint32_t addr, uint16_t port) override {
    if (offsets.empty()) return false;
    return To(BuildRequestPacketList(channel, packet_id, offsets), addr, port);
  }
  bool SendConnectNodeByServer(const Id16&, uint32_t, uint16_t, const Id16&, uint32_t, uint16_t) override {
    return true;
  }
  bool SendPacketError(const Id16& channel, uint8_t ret, uint32_t packet_id, uint32_t addr, uint16_t port) override {
    return To(BuildPacketError(channel, ret, packet_id), addr, port);
  }
  bool SendPrepared(const uint8_t* message, uint32_t length, uint32_t addr, uint16_t port) override {
    if (message == nullptr || length == 0) return false;
    swarm_->Queue(index_, addr, port, std::vector<uint8_t>(message, message + length));
    return true;
  }
  bool SendDataRange(const Id16& channel, uint8_t ret, uint8_t count, std::vector<uint32_t> values, uint32_t addr,
                     uint16_t port) override {
    return To(BuildDataRange(channel, ret, count, values), addr, port);
  }
  bool SendReadTagHead(const Id16& channel, uint8_t head_type) override {
    return ToServer(BuildReadTagHead(channel, head_type));
  }

 private:
  bool ToServer(const EngineMessage& m) { return To(m, kServerIp, kServerPort); }
  bool To(const EngineMessage& m, uint32_t addr, uint16_t port) {
    if (addr == 0) {
      addr = kServerIp;
      port = kServerPort;
    }
    swarm_->Queue(index_, addr, port, m.ToVector());
    return true;
  }

  VirtualSwarm* const swarm_;
  const size_t index_;
  EngineContext* const ctx_;
};

// Every node a node list names is linked at once, at the address the swarm gave it.
class VirtualSwarm::SimLinks final : public BusClient, public NodeLinkManagerApi {
 public:
  SimLinks(VirtualSwarm* swarm, EngineContext* ctx) : swarm_(swarm), ctx_(ctx) {}
  ~SimLinks() override { Detach(); }
  bool QueryIf(const InterfaceId* id, void** out) override {
    if (*id != kNodeLinkManagerId) return false;
    *out = static_cast<NodeLinkManagerApi*>(this);
    return true;
  }
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override {
    ids[0] = kNodeLinkManagerId;
    *count = 1;
    return true;
  }
  void OnSecond(uint32_t) override {}
  void AddNode(const Id16&, const std::string&) override {}
  NodeInfo GetNode(const Id16& id) override { return NodeInfo{id, ""}; }
  void GetNodeAddress(const Id16& id, uint32_t* ip, uint16_t* port) override {
    *ip = 0;
    *port = 0;
    if (id == ctx_->TempServerId()) {
      *ip = kServerIp;
      *port = kServerPort;
      return;
    }
    auto it = swarm_->engine_index_.find(id);
    if (it == swarm_->engine_index_.end()) return;
    *ip = EngineIp(it->second);
    *port = static_cast<uint16_t>(kFirstEnginePort + it->second);
  }
  LinkKind GetLinkKind(const Id16&) override { return LinkKind::kNodePub; }
  bool OnPing(const Id16&, uint32_t, uint16_t) override { return true; }
  void OnPong(const Id16&, uint32_t, uint16_t) override {}
  bool ConnectNode(const Id16&) override { return true; }
  void MarkNodeFailed(const Id16&) override {}
  LinkState GetNodeState(const Id16& id) override {
    uint32_t ip = 0;
    uint16_t port = 0;
    GetNodeAddress(id, &ip, &port);
    return ip != 0 ? LinkState::kConnected : LinkState::kLost;
  }

 private:
  VirtualSwarm* const swarm_;
  EngineContext* const ctx_;
};

struct VirtualSwarm::Engine {
  DropOutput output;
  std::unique_ptr<EngineContext> ctx;
  ComponentBus bus;
  std::unique_ptr<SimTransport> transport;
  std::unique_ptr<SimLinks> links;
  std::unique_ptr<ChannelManager> cm;
  Id16 id;
  std::deque<Outgoing> queue;
  bool sending = false;  // a kSendReady event is pending
  uint32_t tick = 0;
  std::vector<bool> complete;  // by packet id: reported to on_packet_

  ~Engine() {
    // The manager leaves the bus before the components it calls.
    cm.reset();
    links.reset();
    transport.reset();
  }
};

VirtualSwarm::VirtualSwarm(VirtualSwarmOptions options)
    : options_(std::move(options)), clock_(1000), random_(options_.seed) {}

VirtualSwarm::~VirtualSwarm() = default;

std::unique_ptr<VirtualSwarm> VirtualSwarm::Create(VirtualSwarmOptions options, std::string* error) {
  if (options.channel.packets.empty()) {
    *error = "the channel has no packets";
    return nullptr;
  }
  std::unique_ptr<VirtualSwarm> s(new VirtualSwarm(std::move(options)));
  s->server_ = FakeTrackingServer::CreateOffline();
  s->channel_ = s->options_.channel;
  s->channel_.packets.clear();
  s->channel_.nodes.clear();
  s->channel_.nodes_flag = 1;
  s->PublishUpTo(s->options_.published);
  return s;
}

ChannelManager& VirtualSwarm::engine(size_t i) { return *engines_[i]->cm; }

void VirtualSwarm::PublishUpTo(uint32_t last_id) {
  const auto& all = options_.channel.packets;
  auto it = all.upper_bound(channel_.packets.empty() ? 0 : channel_.packets.rbegin()->first);
  bool added = false;
  for (; it != all.end() && it->first <= last_id; ++it) {
    channel_.packets.insert(*it);
    added = true;
  }
  if (added) server_->SetChannel(channel_);
}

void VirtualSwarm::ListEngines(size_t asker) {
  // A tracker answers a node query in one datagram: the most recently joined nodes that
  // registered a cache of the channel (message 17 with a range), whose records fit (the
  // body is the channel, two numbers, a count and the records).
  channel_.nodes.clear();
  size_t length = kTrackerHeaderSize + 16 + 4 + 2 + 2;
  for (size_t k = engines_.size(); k-- > 0;) {
    uint32_t first = 0, last = 0;
    if (k == asker || !engines_[k]->cm->GetOwnRange(&first, &last)) continue;
    const std::string record =
        AddressRecord(engines_[k]->id, EngineIp(k), static_cast<uint16_t>(kFirstEnginePort + k));
    length += 2 + record.size() + 1;
    if (length > kTrackerMaxDatagram) break;
    channel_.nodes.insert(channel_.nodes.begin(), record);
  }
  server_->SetChannel(channel_);
}

size_t VirtualSwarm::AddEngine() {
  const size_t i = engines_.size();
  auto e = std::make_unique<Engine>();
  e->ctx = std::make_unique<EngineContext>(&clock_, &e->output);
  e->ctx->SetTuning(options_.tuning);
  char hex[40];
  std::snprintf(hex, sizeof(hex), "e%07zx%024x", i, 1u);
  e->id = Id16::FromString(std::string_view(hex, 32));
  e->ctx->SetLocalNodeId(e->id);
  e->ctx->SelfStatus().store(kStatusOnline | kStatusAddressRegistered);
  e->transport = std::make_unique<SimTransport>(this, i, e->ctx.get());
  e->links = std::make_unique<SimLinks>(this, e->ctx.get());
  e->cm = std::make_unique<ChannelManager>(e->ctx.get(), nullptr, options_.temp_folder);
  e->complete.assign(options_.channel.packets.rbegin()->first + 1, false);
  for (BusClient* c : std::initializer_list<BusClient*>{e->transport.get(), e->links.get(), e->cm.get()}) {
    c->AttachTo(&e->bus);
  }
  engine_index_[e->id] = i;
  engines_.push_back(std::move(e));
  Id16 channel;
  std::copy(options_.channel.id.begin(), options_.channel.id.end(), channel.bytes.begin());
  engines_[i]->cm->SelectChannel(channel);
  // Engines tick out of step with each other, as separate machines do.
  Event tick;
  tick.kind = Event::Kind::kTick;
  tick.engine = i;
  tick.at_ms = now_ms_ + 1 + (i * 37) % kTickMs;
  Schedule(std::move(tick));
  return i;
}

void VirtualSwarm::Schedule(Event e) {
  e.seq = seq_++;
  events_.push(std::move(e));
}

void VirtualSwarm::Queue(size_t from, uint32_t ip, uint16_t port, std::vector<uint8_t> bytes) {
  Engine& e = *engines_[from];
  e.queue.push_back(Outgoing{ip, port, std::move(bytes)});
  if (!e.sending) {
    e.sending = true;
    Event ready;
    ready.kind = Event::Kind::kSendReady;
    ready.engine = from;
    ready.at_ms = now_ms_;
    Schedule(std::move(ready));
  }
}

// The transport's send thread: one datagram, then a pause that shrinks as the queue grows.
void VirtualSwarm::SendReady(size_t i) {
  Engine& e = *engines_[i];
  if (e.queue.empty()) {
    e.sending = false;
    return;
  }
  Outgoing out = std::move(e.queue.front());
  e.queue.pop_front();
  Transmit(false, i, out.ip, out.port, std::move(out.bytes));
  if (e.queue.empty()) {
    e.sending = false;
    return;
  }
  Event ready;
  ready.kind = Event::Kind::kSendReady;
  ready.engine = i;
  ready.at_ms = now_ms_ + SendPauseMs(e.queue.size());
  Schedule(std::move(ready));
}

int64_t VirtualSwarm::EngineAt(uint32_t ip, uint16_t port) const {
  if (port < kFirstEnginePort) return -1;
  const size_t i = port - kFirstEnginePort;
  return i < engines_.size() && EngineIp(i) == ip ? static_cast<int64_t>(i) : -1;
}

bool VirtualSwarm::Lost(int64_t, int64_t) {
  // Every directed link loses independently with the same chance.
  return options_.link_loss > 0 && unit_(random_) < options_.link_loss;
}

void VirtualSwarm::Transmit(bool from_server, size_t from, uint32_t ip, uint16_t port, std::vector<uint8_t> bytes) {
  ++datagrams_sent_;
  Event d;
  d.kind = Event::Kind::kDeliver;
  d.bytes = std::move(bytes);
  d.at_ms = now_ms_ + options_.delay_ms +
            (options_.jitter_ms == 0 ? 0 : static_cast<uint32_t>(unit_(random_) * options_.jitter_ms));
  if (from_server) {
    d.from_ip = kServerIp;
    d.from_port = kServerPort;
  } else {
    d.from_ip = EngineIp(from);
    d.from_port = static_cast<uint16_t>(kFirstEnginePort + from);
  }
  const int64_t source = from_server ? -1 : static_cast<int64_t>(from);
  if (ip == kServerIp && port == kServerPort) {
    if (from_server) return;
    d.to_server = true;
    if (Lost(source, -1)) {
      ++datagrams_lost_;
      return;
    }
  } else {
    const int64_t to = EngineAt(ip, port);
    if (to < 0) return;  // nobody there
    d.engine = static_cast<size_t>(to);
    if (Lost(source, to)) {
      ++datagrams_lost_;
      return;
    }
  }
  Schedule(std::move(d));
}

void VirtualSwarm::Deliver(const Event& e) {
  if (e.to_server) {
    const size_t from = e.from_port - kFirstEnginePort;
    const std::string dotted = ZqUL2A(e.from_ip);
    MessageHeader h;
    if (ReadHeader(e.bytes.data(), static_cast<uint32_t>(e.bytes.size()), &h) &&
        h.cmd == static_cast<uint16_t>(EngineCmd::kQueryChannelNodes)) {
      ListEngines(from);
    }
    for (FakeTrackingServer::Datagram& reply : server_->Handle(e.bytes.data(), e.bytes.size(), dotted, e.from_port)) {
      if (reply.bytes.size() > 40 && reply.bytes[9] == 0 && reply.bytes[10] == tracker_cmd::kServerPacketData &&
          reply.bytes[11] == 0) {
        server_payload_ += reply.bytes.size() - 40;
      }
      Transmit(true, 0, EngineIp(from), static_cast<uint16_t>(kFirstEnginePort + from), std::move(reply.bytes));
    }
    return;
  }
  std::vector<uint8_t> bytes = e.bytes;
  DeliverToEngine(e.engine, e.from_ip, e.from_port, bytes);
}

// As the real transport's handlers: decode, apply the sender rules, call the manager.
void VirtualSwarm::DeliverToEngine(size_t i, uint32_t ip, uint16_t port, std::vector<uint8_t>& bytes) {
  Engine& e = *engines_[i];
  ChannelManager& cm = *e.cm;
  MessageHeader h;
  auto* m = bytes.data();
  const auto length = static_cast<uint32_t>(bytes.size());
  if (!ReadHeader(m, length, &h)) return;
  const bool server = ip == kServerIp && port == kServerPort;
  switch (static_cast<EngineCmd>(h.cmd)) {
    case EngineCmd::kChannelNodes: {
      if (!server) return;
      ChannelNodesBody body = DecodeChannelNodes(m, length);
      if (body.channel == e.ctx->CurrentChannelId()) cm.OnChannelNodes(body.value, body.flag, std::move(body.records));
      return;
    }
    case EngineCmd::kChannelInfo:
    case EngineCmd::kChannelSdp: {
      if (!server || h.ret != 0) return;
      const ChannelTextBody body = DecodeChannelText(m, length);
      if (body.channel != e.ctx->CurrentChannelId() || body.text.empty()) return;
      if (h.cmd == static_cast<uint16_t>(EngineCmd::kChannelSdp)) {
        cm.OnChannelSdp(body.text);
      } else {
        cm.OnChannelInfo(body.text);
      }
      return;
    }
    case EngineCmd::kTagHead: {
      if (!server || h.ret != 0) return;
      const TagHeadBody body = DecodeTagHead(m, length);
      if (body.channel == e.ctx->CurrentChannelId()) {
        cm.OnChannelTagHead(body.type, body.head.data(), static_cast<uint32_t>(body.head.size()));
      }
      return;
    }
    case EngineCmd::kQueryDataRange:
      cm.OnQueryDataRange(DecodeQueryDataRange(m, length), ip, port, server ? 1 : 0);
      return;
    case EngineCmd::kDataRange: {
      DataRangeBody body = DecodeDataRange(m, length);
      if (body.hand_on) cm.OnDataRange(body.channel, body.ret, std::move(body.values), ip, port, server ? 1 : 0);
      return;
    }
    case EngineCmd::kRequestPackets: {
      if (server) return;
      const PacketRequestBody body = DecodeRequestPackets(m, length);
      cm.OnPacketRequest(body.channel, body.first, body.last, ip, port, 0);
      return;
    }
    case EngineCmd::kRequestPacketList: {
      if (server) return;
      const PacketListBody body = DecodeRequestPacketList(m, length);
      cm.OnPacketListRequest(body.channel, body.packet_id, body.offsets, ip, port, 0);
      return;
    }
    case EngineCmd::kPacketData:
    case EngineCmd::kServerPacketData: {
      if (length > kMaxReceiveLength) return;
      cm.OnPacketMessage(m, length, ip, port, server ? 1 : 0);
      PieceHeader piece;
      if (!DecodePiece(m, length, &piece) || piece.ret != 0 || piece.id >= e.complete.size()) return;
      if (!e.complete[piece.id] && cm.HasPacket(piece.id)) {
        e.complete[piece.id] = true;
        if (on_packet_) on_packet_(i, piece.id);
      }
      return;
    }
    default:
      return;
  }
}

void VirtualSwarm::RunFor(uint32_t ms) {
  const uint64_t end = uint64_t{now_ms_} + ms;
  while (!events_.empty() && events_.top().at_ms <= end) {
    Event e = events_.top();
    events_.pop();
    if (e.at_ms > now_ms_) {
      clock_.AdvanceMs(static_cast<uint32_t>(e.at_ms - now_ms_));
      now_ms_ = static_cast<uint32_t>(e.at_ms);
    }
    switch (e.kind) {
      case Event::Kind::kDeliver:
        Deliver(e);
        break;
      case Event::Kind::kSendReady:
        SendReady(e.engine);
        break;
      case Event::Kind::kTick: {
        Engine& en = *engines_[e.engine];
        en.cm->OnTick(++en.tick);
        e.at_ms += kTickMs;
        Schedule(std::move(e));
        break;
      }
    }
  }
  if (end > now_ms_) {
    clock_.AdvanceMs(static_cast<uint32_t>(end - now_ms_));
    now_ms_ = static_cast<uint32_t>(end);
  }
}

uint32_t VirtualSwarm::ChainDepth(size_t i) {
  uint32_t depth = 0;
  size_t at = i;
  for (size_t hops = 0; hops <= engines_.size(); ++hops) {
    const Id16 master = engines_[at]->cm->Master();
    if (master.IsNull()) return 0;
    ++depth;
    if (master == engines_[at]->ctx->TempServerId()) return depth;
    auto next = engine_index_.find(master);
    if (next == engine_index_.end()) return 0;
    at = next->second;
  }
  return 0;  // a loop of masters
}

}  // namespace miravo
