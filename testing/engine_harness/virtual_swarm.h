// VirtualSwarm: many engines' channel managers sharing one live channel in virtual time,
// for benchmarks and tests of how packets spread under loss. Nothing sleeps and no socket
// is opened: one FakeClock drives every engine, and a simulated network carries the
// engine's real messages (built and decoded by the engine's message functions) between
// them and an offline FakeTrackingServer, which publishes the channel and serves as data
// node.
//
//   engine i:  EngineContext + ChannelManager + SimTransport (PeerTransportApi) + SimLinks
//              (NodeLinkManagerApi: every listed node is linked at once), on its own bus
//   network:   each directed link (engine -> engine, engine <-> server) loses a datagram
//              with the chance `link_loss` (seeded) and delays it by `delay_ms` plus up to
//              `jitter_ms`; an engine's datagrams leave one by one with the send pacing of
//              the real transport (SendPauseMs), the server's at once
//   ticks:     each engine's OnTick every 100 ms, engines phase-shifted
//
// Messages are delivered to the channel manager as the real transport's handlers do
// (sender rules included: what only the server may send is dropped from anyone else).
// A node query is answered with the engines that carry the channel (that would answer a
// range query with a range), the latest joined first, as many as fit one reply (address
// records sized like real ones), as a tracker lists the nodes that carry the channel.
//
// Threading: one thread; nothing here is thread-safe.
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
#include "core/bus/component_bus.h"
#include "engine/channel/channel_manager.h"
#include "engine/net/engine_context.h"
#include "engine/net/engine_tuning.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"

namespace miravo {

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
  std::string temp_folder;  // the engines' packet stores (each in its own file)
};

class VirtualSwarm {
 public:
  // Null, with the reason in `error`, when the channel is unusable.
  static std::unique_ptr<VirtualSwarm> Create(VirtualSwarmOptions options, std::string* error);
  ~VirtualSwarm();  // defined where Engine is complete
  VirtualSwarm(const VirtualSwarm&) = delete;
  VirtualSwarm& operator=(const VirtualSwarm&) = delete;

  // Virtual ms since Create.
  uint32_t now_ms() const { return now_ms_; }
  // Publishes the packets up to `last_id` (the server's range grows).
  void PublishUpTo(uint32_t last_id);
  // A new engine joins: it learns of the engines before it, logs in and selects the
  // channel. Its index.
  size_t AddEngine();
  size_t engine_count() const { return engines_.size(); }
  ChannelManager& engine(size_t i);
  // Runs the network and the ticks until now_ms() + ms.
  void RunFor(uint32_t ms);
  // Called whenever a packet becomes complete at an engine (engine index, packet id).
  void SetOnPacket(std::function<void(size_t, uint32_t)> on_packet) { on_packet_ = std::move(on_packet); }

  // Packet payload bytes the server sent as data node, and all payload bytes delivered.
  uint64_t server_payload_bytes() const { return server_payload_; }
  uint64_t datagrams_sent() const { return datagrams_sent_; }
  uint64_t datagrams_lost() const { return datagrams_lost_; }
  // Hops from engine i to the server along the masters (1: the server is its master); 0
  // when it has no master or the masters form a loop.
  uint32_t ChainDepth(size_t i);

 private:
  struct Engine;
  class SimTransport;
  class SimLinks;
  struct Event {
    uint64_t at_ms = 0;
    uint64_t seq = 0;
    enum class Kind { kDeliver, kSendReady, kTick } kind = Kind::kDeliver;
    size_t engine = 0;        // destination (kDeliver to an engine), sender, or ticking engine
    bool to_server = false;   // kDeliver: to the server
    uint32_t from_ip = 0;     // kDeliver: the sender as the receiver sees it
    uint16_t from_port = 0;
    std::vector<uint8_t> bytes;
    bool operator>(const Event& o) const { return at_ms != o.at_ms ? at_ms > o.at_ms : seq > o.seq; }
  };
  // A datagram waiting in an engine's send queue.
  struct Outgoing {
    uint32_t ip = 0;
    uint16_t port = 0;
    std::vector<uint8_t> bytes;
  };

  explicit VirtualSwarm(VirtualSwarmOptions options);
  void Schedule(Event e);
  // An engine queues a datagram for ip:port (the send pacing applies).
  void Queue(size_t from, uint32_t ip, uint16_t port, std::vector<uint8_t> bytes);
  // A datagram leaves `from` (an engine, or the server when `from_server`) for ip:port.
  void Transmit(bool from_server, size_t from, uint32_t ip, uint16_t port, std::vector<uint8_t> bytes);
  bool Lost(int64_t from, int64_t to);  // -1 = the server
  void Deliver(const Event& e);
  void DeliverToEngine(size_t i, uint32_t ip, uint16_t port, std::vector<uint8_t>& bytes);
  void SendReady(size_t i);
  // The node list for a query from engine `asker`.
  void ListEngines(size_t asker);
  int64_t EngineAt(uint32_t ip, uint16_t port) const;

  VirtualSwarmOptions options_;
  FakeClock clock_;
  std::unique_ptr<FakeTrackingServer> server_;
  TrackerChannel channel_;  // as published, with the node list of the last join
  std::vector<std::unique_ptr<Engine>> engines_;
  std::map<Id16, size_t> engine_index_;  // node id -> engine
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
