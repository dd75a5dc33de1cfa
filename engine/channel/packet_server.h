// PacketServer: answers the peers' requests for packets of the selected channel from what
// this node holds: a span of ids (message 25) or some pieces of one packet (message 37).
// Each stored piece goes out as it came, the whole packet data message; a packet not held
// whole gets an error answer (ret 3) in a span and nothing in a piece list.
//
//   request from ip --send load under 4 x byte rate?--> ids first..first+255
//                   --serving budget of ip pays?-----> SendPrepared each piece / SendPacketError
//
// A request costs what goes out against the budget of its address (ServingBudget): four
// times the channel's byte rate per second, at least 256 KiB/s. An address anyone can
// forge thus cannot turn one small datagram into a flood toward another.
//
// Threading: any; it holds no lock of its own: the assembler, the budget and TrafficStats
// hold theirs, and the transport is handed in for the call. Lock order: channel manager
// (when it holds its lock), then those.
#pragma once

#include <cstdint>
#include <set>

#include "engine/channel/packet_assembler.h"
#include "engine/channel/serving_budget.h"
#include "engine/net/engine_context.h"
#include "engine/api/id16.h"
#include "engine/net/peer_transport_api.h"
#include "engine/stats/traffic_stats.h"

namespace miravo {

class PacketServer {
 public:
  // `ctx`, `packets` and `traffic` are borrowed for the server's life.
  PacketServer(EngineContext* ctx, PacketAssembler* packets, TrafficStats* traffic);
  PacketServer(const PacketServer&) = delete;
  PacketServer& operator=(const PacketServer&) = delete;

  // A request for the ids first..last of `channel` (the selected one) from ip:port, for a
  // channel of `byte_rate` bytes per second (0: unknown). `transport` may be null: the
  // budget is paid, nothing is sent.
  void ServeSpan(PeerTransportApi* transport, const Id16& channel, uint32_t first, uint32_t last, uint32_t ip,
                 uint16_t port, uint32_t byte_rate);
  // A request for the pieces at `offsets` of packet `id`.
  void ServePieces(PeerTransportApi* transport, uint32_t id, const std::set<uint32_t>& offsets, uint32_t ip,
                   uint16_t port, uint32_t byte_rate);

 private:
  // Bytes per second that one requesting address may be served.
  static uint32_t BudgetRate(uint32_t byte_rate);
  // One id of a span; false when the budget of ip is spent.
  bool ServeOne(PeerTransportApi* transport, const Id16& channel, uint32_t id, uint32_t ip, uint16_t port,
                uint32_t rate, uint32_t now_ms);

  EngineContext* const ctx_;
  PacketAssembler* const packets_;
  TrafficStats* const traffic_;
  ServingBudget budget_;
};

}  // namespace miravo
