// VirtualSwarm: many whole streaming engines sharing one live channel in virtual time, for
// benchmarks and tests of how packets spread under loss. Nothing sleeps and no socket is
// opened: one FakeClock drives every engine, and a simulated network carries the datagrams
// between them and an offline FakeTrackingServer, which publishes the channel, lists the
// channel's nodes as the engine harness's fixture does (TrackerChannel::nodes_from_caches)
// and serves as data node.
//
//   engine i:  a StreamEngine (transport, session, node links, channel manager, address
//              store; no media server) at address 10.x.y.z, its transport's socket a
//              FakeUdpClient; it logs in, registers, selects the channel once a second
//              as the session does, links its nodes with pings: the engine's own code
//   clock:     each engine's EngineClock::Tick every `tick_ms`, engines out of phase
//   threads:   the send thread is played by the simulation: one datagram
//              (PeerTransport::SendNext), then the pause the thread would take
//              (SendPauseMs of what waits; after the last one the idle pause is left to
//              the next datagram, as the send thread leaves it); the receive thread
//              dispatches what arrives at once (ReceivePass)
//   network:   each directed link (engine -> engine, engine <-> server) loses a datagram
//              with the chance `link_loss` (seeded) and delays it by `delay_ms` plus up to
//              `jitter_ms`; the server answers at once
//
// Threading: one thread; nothing here is thread-safe. While a swarm lives it owns the
// process's UDP creation hook (one swarm at a time, and no real UDP objects meanwhile).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/channel/channel_manager.h"
#include "engine/net/engine_context.h"
#include "engine/net/engine_tuning.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"

namespace miravo {

class FakeUdpClient;
class StreamEngine;
class ZqUdpClient;

struct VirtualSwarmOptions {
  // The whole channel (every packet it will have); only `published` of them at start.
  TrackerChannel channel;
  uint32_t published = 0;  // packets up to this id are published at start
  // Chance that a datagram on one directed link is lost (0..1).
  double link_loss = 0.0;
  uint32_t delay_ms = 20;   // one way
  uint32_t jitter_ms = 10;  // added uniformly, 0..jitter_ms
  uint32_t seed = 1;
  EngineTuning tuning;      // every engine's settings
  // How the server's node lists name the engines that hold a cache of the channel.
  NodeListPolicy node_list_policy = NodeListPolicy::kCountAsked;
  std::string temp_folder;  // the engines' packet stores (each in its own file)
  // ms between two ticks of an engine's clock (the clock thread ticks every 99 ms at the
  // earliest, a little later as the machine lets it).
  uint32_t tick_ms = 100;
  // Where engine i's lines go (borrowed for the swarm's life); unset or null: nowhere.
  std::function<EngineOutput*(size_t)> output;
};

class VirtualSwarm {
 public:
  // Null, with the reason in `error`, when the channel is unusable.
  static std::unique_ptr<VirtualSwarm> Create(VirtualSwarmOptions options, std::string* error);
  ~VirtualSwarm();
  VirtualSwarm(const VirtualSwarm&) = delete;
  VirtualSwarm& operator=(const VirtualSwarm&) = delete;

  // Virtual ms since Create.
  uint32_t now_ms() const { return now_ms_; }
  // Publishes the packets up to `last_id` (the server's range grows).
  void PublishUpTo(uint32_t last_id);
  // A new engine joins now: it starts, logs in and is handed the channel (which it selects
  // once registered, as a user's click). Its index.
  size_t AddEngine();
  size_t engine_count() const { return engines_.size(); }
  ChannelManager& engine(size_t i);
  // Runs the network and the ticks until now_ms() + ms.
  void RunFor(uint32_t ms);
  // Called whenever a packet becomes complete at an engine (engine index, packet id).
  void SetOnPacket(std::function<void(size_t, uint32_t)> on_packet) { on_packet_ = std::move(on_packet); }

  // Packet payload bytes the server sent as data node.
  uint64_t server_payload_bytes() const { return server_payload_; }
  uint64_t datagrams_sent() const { return datagrams_sent_; }
  uint64_t datagrams_lost() const { return datagrams_lost_; }
  // Hops from engine i to the server along the masters (1: the server is its master); 0
  // when it has no master or the masters form a loop.
  uint32_t ChainDepth(size_t i);

 private:
  struct Engine;
  struct Event {
    uint64_t at_ms = 0;
    uint64_t seq = 0;
    enum class Kind { kDeliver, kSendReady, kTick } kind = Kind::kDeliver;
    size_t engine = 0;       // destination (kDeliver to an engine), sender, or ticking engine
    bool to_server = false;  // kDeliver: to the server
    uint32_t from_ip = 0;    // kDeliver: the sender as the receiver sees it (engine form)
    uint16_t from_port = 0;
    std::vector<uint8_t> bytes;
    bool operator>(const Event& o) const { return at_ms != o.at_ms ? at_ms > o.at_ms : seq > o.seq; }
  };

  explicit VirtualSwarm(VirtualSwarmOptions options);
  static ZqUdpClient* CreateSocket(void* swarm);
  void Schedule(Event e);
  // The send thread of engine i wakes for what its transport queued.
  void WakeSender(size_t i);
  void SendReady(size_t i);
  // A datagram leaves `from` (an engine, or the server when `from_server`) for ip:port.
  void Transmit(bool from_server, size_t from, uint32_t ip, uint16_t port, std::vector<uint8_t> bytes);
  bool Lost();
  void Deliver(const Event& e);
  void DeliverToEngine(size_t i, uint32_t ip, uint16_t port, const std::vector<uint8_t>& bytes);
  int64_t EngineAt(uint32_t ip, uint16_t port) const;

  VirtualSwarmOptions options_;
  FakeClock clock_;
  std::unique_ptr<FakeTrackingServer> server_;
  TrackerChannel channel_;  // as published
  std::vector<std::unique_ptr<FakeUdpClient>> sockets_;
  std::vector<std::unique_ptr<Engine>> engines_;
  size_t opening_ = 0;  // the engine whose transport asks for a socket now
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
  uint64_t seq_ = 0;
  uint32_t now_ms_ = 0;
  std::mt19937_64 random_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
  std::function<void(size_t, uint32_t)> on_packet_;
  uint64_t server_payload_ = 0;
  uint64_t datagrams_sent_ = 0;
  uint64_t datagrams_lost_ = 0;
};

}  // namespace miravo
