// PeerTransportApi: the operations of the engine's peer transport (bus identifier
// {10,6}): open the one UDP socket towards a tracking server, and one builder per message
// the engine sends. A builder only queues its datagram; it answers true when the
// datagram was queued and false when it was refused (transport not open, address or port
// 0, a message too long). An address of 0 where the operation says "0: the server" sends
// to the tracking server. Addresses are in the engine form (network byte order u32),
// ports plain numbers.
//
// Threading: any thread; builders build in a local buffer and only take the queue lock.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "engine/api/id16.h"

namespace miravo {

class PeerTransportApi {
 public:
  // Slot 0: forgets everything queued, replaces the socket (a new local port) and remembers
  // the server. False when no socket could be opened.
  virtual bool Open(uint32_t server_addr, uint16_t server_port) = 0;
  // Slot 1: the server given to Open.
  virtual void GetServer(uint32_t* addr, uint16_t* port) = 0;
  // Slot 2: the bound local port (0 while no socket is open); true.
  virtual bool GetLocalPort(uint16_t* port) = 0;
  // Slot 3: reserved; answers false.
  virtual bool Reserved3(uint32_t, uint32_t, uint32_t) { return false; }
  // Slot 4: message 3 to addr:port (addr 0: the server).
  virtual bool SendPing(uint32_t time, const uint8_t* extra, uint32_t extra_length, uint32_t addr,
                        uint16_t port) = 0;
  // Slot 5: message 5 to the server.
  virtual bool SendMapIp() = 0;
  // Slot 6: message 13 to the server with the node's address record.
  virtual bool SendRegAddr(std::string_view record) = 0;
  // Slot 7: reserved; answers false.
  virtual bool Reserved7(uint32_t) { return false; }
  // Slot 8: message 7 to the server.
  virtual bool SendLogin() = 0;
  // Slot 9: message 11 to the server.
  virtual bool SendLogoff() = 0;
  // Slot 10: message 17 to the server.
  virtual bool SendRegisterChannelCache(const Id16& channel, uint16_t type, uint32_t first, uint32_t last) = 0;
  // Slot 11: message 19 to the server.
  virtual bool SendQueryChannelNodes(const Id16& channel, uint16_t spread, uint16_t count, uint32_t position) = 0;
  // Slot 12: message 21 to the server.
  virtual bool SendReadChannelInfo(const Id16& channel) = 0;
  // Slot 13: message 33 to the server.
  virtual bool SendReadChannelSdp(const Id16& channel) = 0;
  // Slot 14: message 23 to addr:port (addr 0: the server).
  virtual bool SendQueryDataRange(const Id16& channel, uint32_t position, uint32_t addr, uint16_t port) = 0;
  // Slot 15: message 25 to addr:port (addr 0: the server).
  virtual bool SendRequestPackets(const Id16& channel, uint32_t first, uint32_t last, uint32_t addr,
                                  uint16_t port) = 0;
  // Slot 16: message 37 to addr:port (addr 0: the server). An empty set sends nothing and
  // answers false; more than 55 offsets send the first 55.
  virtual bool SendRequestPacketList(const Id16& channel, uint32_t packet_id, const std::set<uint32_t>& offsets,
                                     uint32_t addr, uint16_t port) = 0;
  // Slot 17: message 27 to the server; addresses already in node layout (SwapU32).
  virtual bool SendConnectNodeByServer(const Id16& target, uint32_t target_addr, uint16_t target_port,
                                       const Id16& requester, uint32_t requester_addr,
                                       uint16_t requester_port) = 0;
  // Slot 18: message 26 carrying an error `ret` to addr:port.
  virtual bool SendPacketError(const Id16& channel, uint8_t ret, uint32_t packet_id, uint32_t addr,
                               uint16_t port) = 0;
  // Slot 19: a message the caller built or stored, sent unchanged to addr:port.
  virtual bool SendPrepared(const uint8_t* message, uint32_t length, uint32_t addr, uint16_t port) = 0;
  // Slot 20: message 24 to addr:port; the values are the builder's.
  virtual bool SendDataRange(const Id16& channel, uint8_t ret, uint8_t count, std::vector<uint32_t> values,
                             uint32_t addr, uint16_t port) = 0;
  // Slot 21: message 35 to the server.
  virtual bool SendReadTagHead(const Id16& channel, uint8_t head_type) = 0;

 protected:
  ~PeerTransportApi() = default;
};

}  // namespace miravo
