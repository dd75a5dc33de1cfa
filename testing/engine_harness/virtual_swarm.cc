/*
 * Runs engines and their tracking server as an event simulation on one thread: a queue ordered by
 * due time holds deliveries, sends and ticks, and RunFor pops them and moves the shared clock. A
 * datagram taken from an engine's socket goes through Transmit, which draws delay and loss, and
 * comes back as a delivery that may wake the receiver's sender. Delay, loss and the clock's start
 * draw from one seeded generator, so the order of calls affects later draws.
 */
#include "testing/engine_harness/virtual_swarm.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "engine/channel/packet_assembler.h"
#include "engine/facade/stream_engine.h"
#include "engine/net/engine_messages.h"
#include "engine/net/peer_transport.h"
#include "engine/net/server_session.h"
#include "platform/net/udp_client.h"
#include "platform/net/zq_net.h"
#include "testing/fake_udp/fake_udp_client.h"

namespace miravo {
namespace {

constexpr char kServerAddress[] = "192.168.1.1";
constexpr uint16_t kServerPort = 7000;
constexpr uint16_t kFirstEnginePort = 20000;

// Engine lines go nowhere unless asked for: the swarm measures, it does not read the logs.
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

uint16_t EnginePort(size_t i) { return static_cast<uint16_t>(kFirstEnginePort + i); }

}  // namespace

struct VirtualSwarm::Engine {
  DropOutput drop;
  std::unique_ptr<StreamEngine> engine;
  FakeUdpClient* udp = nullptr;  // the transport's socket (owned by the swarm)
  ZqSocket handle = 0;
  Id16 id;
  bool sending = false;        // a kSendReady event is pending
  uint32_t idle_until_ms = 0;  // the pause the send thread left after its last datagram
  uint32_t tick = 0;
  std::vector<bool> complete;  // by packet id: reported to on_packet_
};

VirtualSwarm::VirtualSwarm(VirtualSwarmOptions options)
    : options_(std::move(options)), clock_(1000), random_(options_.seed) {}

VirtualSwarm::~VirtualSwarm() {
  // The engines (and their transports) go before the sockets they use and the hook.
  engines_.clear();
  net_internal::SetUdpCreateHook(nullptr, nullptr);
}

std::unique_ptr<VirtualSwarm> VirtualSwarm::Create(VirtualSwarmOptions options, std::string* error) {
  if (options.channel.packets.empty()) {
    *error = "the channel has no packets";
    return nullptr;
  }
  std::unique_ptr<VirtualSwarm> s(new VirtualSwarm(std::move(options)));
  // The calendar second begins anywhere within the run's first second, as on a machine.
  s->clock_.SetNowMicros(1700000000LL * 1000000 + static_cast<int64_t>(s->unit_(s->random_) * 1e6));
  s->server_ = FakeTrackingServer::CreateOffline();
  s->channel_ = s->options_.channel;
  s->channel_.packets.clear();
  s->channel_.nodes.clear();
  s->channel_.nodes_flag = 1;
  s->channel_.nodes_from_caches = true;
  s->channel_.node_list_policy = s->options_.node_list_policy;
  s->server_->SetChannel(s->channel_);
  s->PublishUpTo(s->options_.published);
  net_internal::SetUdpCreateHook(&VirtualSwarm::CreateSocket, s.get());
  return s;
}

// Runs through the hook while an engine opens its socket; the address comes from opening_, since
// the hook's argument names only the swarm.
ZqUdpClient* VirtualSwarm::CreateSocket(void* swarm) {
  auto* s = static_cast<VirtualSwarm*>(swarm);
  auto socket = std::make_unique<FakeUdpClient>();
  socket->SetLocalName(EngineIp(s->opening_), EnginePort(s->opening_));
  s->sockets_.push_back(std::move(socket));
  return s->sockets_.back().get();
}

ChannelManager& VirtualSwarm::engine(size_t i) { return engines_[i]->engine->Channels(); }

void VirtualSwarm::PublishUpTo(uint32_t last_id) {
  const auto& all = options_.channel.packets;
  std::map<uint32_t, TrackerBytes> added;
  // Resumes after the highest published id: with 1 to 3 out, a last_id of 5 adds 4 and 5, and
  // repeating it adds nothing.
  for (auto it = all.upper_bound(channel_.packets.empty() ? 0 : channel_.packets.rbegin()->first);
       it != all.end() && it->first <= last_id; ++it) {
    channel_.packets.insert(*it);
    added.insert(*it);
  }
  if (!added.empty()) server_->AddPackets(added);
}

size_t VirtualSwarm::AddEngine() {
  const size_t i = engines_.size();
  auto e = std::make_unique<Engine>();
  EngineOutput* output = options_.output ? options_.output(i) : nullptr;
  StreamEngineOptions o;
  o.clock = &clock_;
  o.output = output != nullptr ? output : &e->drop;
  // With its own clock and transport threads off, the engine does its work inside calls from the
  // swarm's thread, at virtual times.
  o.start_clock = false;
  o.start_transport_threads = false;
  o.own_log = false;
  o.bind_address = ZqUL2A(EngineIp(i));
  o.local_addresses = {EngineIp(i)};
  o.temp_folder = options_.temp_folder;
  e->engine = std::make_unique<StreamEngine>(std::move(o));
  StreamEngine& engine = *e->engine;
  engine.context().SetTuning(options_.tuning);
  engine.Init(options_.temp_folder);
  // Must be set before the engine opens its socket, as CreateSocket reads it; sockets_.back()
  // below is then this engine's socket.
  opening_ = i;
  (void)engine.SetServer(kServerAddress, kServerPort);
  (void)engine.Run();
  e->udp = sockets_.back().get();
  const std::vector<ZqSocket> handles = e->udp->open_handles();
  if (!handles.empty()) e->handle = handles.front();
  e->id = engine.context().LocalNodeId();
  // Indexed directly by packet id, so a last id of 50 needs 51 entries. Create refused an empty
  // channel, so rbegin() is valid here.
  e->complete.assign(options_.channel.packets.rbegin()->first + 1, false);
  Id16 channel;
  std::copy(options_.channel.id.begin(), options_.channel.id.end(), channel.bytes.begin());
  (void)engine.SelectChannel(channel.ToString());
  engines_.push_back(std::move(e));
  // Engines tick out of step with each other, as separate machines do.
  Event tick;
  tick.kind = Event::Kind::kTick;
  tick.engine = i;
  // With tick_ms at 100, engines 0 to 3 first tick 1, 38, 75 and 12 ms after they join; tick_ms
  // must not be 0.
  tick.at_ms = now_ms_ + 1 + (i * 37) % options_.tick_ms;
  Schedule(std::move(tick));
  WakeSender(i);
  return i;
}

void VirtualSwarm::Schedule(Event e) {
  // Numbers the events so that those due in the same ms run in the order they were scheduled,
  // which the heap alone would not ensure.
  e.seq = seq_++;
  events_.push(std::move(e));
}

void VirtualSwarm::WakeSender(size_t i) {
  Engine& e = *engines_[i];
  // At most one send event per engine may be pending; a second would send faster than the single
  // thread being played.
  if (e.sending || e.engine->Transport().SendQueueLength() == 0) return;
  e.sending = true;
  Event ready;
  ready.kind = Event::Kind::kSendReady;
  ready.engine = i;
  ready.at_ms = std::max(now_ms_, e.idle_until_ms);
  Schedule(std::move(ready));
}

// The transport's send thread: one datagram, then a pause that shrinks as the queue grows.
void VirtualSwarm::SendReady(size_t i) {
  Engine& e = *engines_[i];
  size_t waiting = 0;
  const bool sent = e.engine->Transport().SendNext(&waiting);
  for (FakeUdpClient::Datagram& d : e.udp->TakeSent()) Transmit(false, i, d.addr, d.port, std::move(d.data));
  // When the queue runs dry no event stays pending; the idle pause is only noted, and WakeSender
  // holds the next datagram until it has passed.
  if (!sent || waiting == 0) {
    e.sending = false;
    e.idle_until_ms = now_ms_ + SendPauseMs(0);
    return;
  }
  const uint32_t pause = SendPauseMs(waiting);
  Event ready;
  ready.kind = Event::Kind::kSendReady;
  ready.engine = i;
  // A pause of 1 ms becomes none, so one virtual ms can carry several datagrams; events already
  // due in that ms still run first.
  ready.at_ms = now_ms_ + (pause > 1 ? pause : 0);
  Schedule(std::move(ready));
}

int64_t VirtualSwarm::EngineAt(uint32_t ip, uint16_t port) const {
  if (port < kFirstEnginePort) return -1;
  const size_t i = port - kFirstEnginePort;
  return i < engines_.size() && EngineIp(i) == ip ? static_cast<int64_t>(i) : -1;
}

bool VirtualSwarm::Lost() {
  // Every directed link loses independently with the same chance.
  return options_.link_loss > 0 && unit_(random_) < options_.link_loss;
}

void VirtualSwarm::Transmit(bool from_server, size_t from, uint32_t ip, uint16_t port, std::vector<uint8_t> bytes) {
  // Counted before the destination is looked up, so a datagram to an unknown address counts as
  // sent but not as lost.
  ++datagrams_sent_;
  Event d;
  d.kind = Event::Kind::kDeliver;
  d.bytes = std::move(bytes);
  // Delay 20 and jitter 10 give 20 to 29 ms after truncation, so a later datagram can overtake an
  // earlier one.
  d.at_ms = now_ms_ + options_.delay_ms +
            (options_.jitter_ms == 0 ? 0 : static_cast<uint32_t>(unit_(random_) * options_.jitter_ms));
  if (from_server) {
    d.from_ip = ZqDns2UL(kServerAddress);
    d.from_port = kServerPort;
  } else {
    d.from_ip = EngineIp(from);
    d.from_port = EnginePort(from);
  }
  if (ip == ZqDns2UL(kServerAddress) && port == kServerPort) {
    if (from_server) return;
    d.to_server = true;
  } else {
    const int64_t to = EngineAt(ip, port);
    if (to < 0) return;  // nobody there
    d.engine = static_cast<size_t>(to);
  }
  if (Lost()) {
    ++datagrams_lost_;
    return;
  }
  Schedule(std::move(d));
}

void VirtualSwarm::Deliver(const Event& e) {
  if (!e.to_server) {
    DeliverToEngine(e.engine, e.from_ip, e.from_port, e.bytes);
    return;
  }
  for (FakeTrackingServer::Datagram& reply :
       server_->Handle(e.bytes.data(), e.bytes.size(), ZqUL2A(e.from_ip), e.from_port)) {
    // Counts payload before Transmit may lose it, so lost pieces are included; other replies and
    // bare headers add nothing.
    if (reply.bytes.size() > kPieceHeaderSize && reply.bytes[9] == 0 &&
        reply.bytes[10] == tracker_cmd::kServerPacketData && reply.bytes[11] == 0) {
      server_payload_ += reply.bytes.size() - kPieceHeaderSize;
    }
    Transmit(true, 0, ZqDns2UL(reply.addr.c_str()), reply.port, std::move(reply.bytes));
  }
}

// The socket hands the datagram to the transport, whose receive thread dispatches it.
void VirtualSwarm::DeliverToEngine(size_t i, uint32_t ip, uint16_t port, const std::vector<uint8_t>& bytes) {
  Engine& e = *engines_[i];
  MessageHeader h;
  PieceHeader piece;
  const auto length = static_cast<uint32_t>(bytes.size());
  // Only a decodable data piece with ret 0 can finish a packet, and the id check keeps the
  // indexing of complete below in range.
  const bool data = ReadHeader(bytes.data(), length, &h) &&
                    (h.cmd == static_cast<uint16_t>(EngineCmd::kPacketData) ||
                     h.cmd == static_cast<uint16_t>(EngineCmd::kServerPacketData)) &&
                    DecodePiece(bytes.data(), length, &piece) && piece.ret == 0 && piece.id < e.complete.size();
  (void)e.udp->Deliver(e.handle, ip, port, bytes);
  e.engine->Transport().ReceivePass();
  // Asked after ReceivePass, so it sees this piece; complete silences later duplicates, so
  // on_packet_ fires at most once per engine and packet.
  if (data && !e.complete[piece.id] && e.engine->Channels().HasPacket(piece.id)) {
    e.complete[piece.id] = true;
    if (on_packet_) on_packet_(i, piece.id);
  }
  WakeSender(i);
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
        en.engine->Session().clock().Tick(++en.tick);
        WakeSender(e.engine);
        e.at_ms += options_.tick_ms;
        Schedule(std::move(e));
        break;
      }
    }
  }
  // Time reaches the end even when the last event was earlier or the queue is empty; later events
  // stay queued for the next call.
  if (end > now_ms_) {
    clock_.AdvanceMs(static_cast<uint32_t>(end - now_ms_));
    now_ms_ = static_cast<uint32_t>(end);
  }
}

// If engine 2 has engine 0 as master and engine 0 has the server, engine 2 gets 2. A master
// outside the swarm gives 0.
uint32_t VirtualSwarm::ChainDepth(size_t i) {
  uint32_t depth = 0;
  size_t at = i;
  // A chain without repeats has at most one hop per engine, so this bound ends a loop: two engines
  // naming each other stop after three rounds.
  for (size_t hops = 0; hops <= engines_.size(); ++hops) {
    const Id16 master = engine(at).Master();
    if (master.IsNull()) return 0;
    ++depth;
    if (master == engines_[at]->engine->context().TempServerId()) return depth;
    size_t next = engines_.size();
    for (size_t j = 0; j < engines_.size(); ++j) {
      if (engines_[j]->id == master) next = j;
    }
    if (next == engines_.size()) return 0;
    at = next;
  }
  return 0;  // a loop of masters
}

}  // namespace miravo
