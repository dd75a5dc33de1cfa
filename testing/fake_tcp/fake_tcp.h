// A TCP server object for media server tests that listens nowhere: Listen answers per
// port as the test set it, every send is kept per socket (one entry per send, in order),
// a socket's send queue can be given a size so that a send that does not fit is refused
// whole, as the real object does, and closes are recorded. The test drives the sink
// itself (OnAccept, OnReceive, OnClose) with the sockets it chooses.
//
// Threading: the test's thread only; no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/net/zq_net.h"

namespace miravo {

class FakeTcp final : public ZqClientTcp {
 public:
  // The listening sockets handed out: IPv4 (any address but an IPv6 literal) and IPv6.
  static constexpr ZqSocket kListenSocket = 7;
  static constexpr ZqSocket kListenSocketV6 = 8;

  struct ListenCall {
    std::string address;
    uint16_t port;
  };

  void Release() override { released = true; }
  int32_t Listen(const char* addr, uint16_t port, ZqSocket* socket) override;
  void Close(ZqSocket socket) override { closed.push_back(socket); }
  int32_t Send(ZqSocket socket, const uint8_t* data, uint32_t length) override;
  void SetSink(TcpServerSink* s) override { sink = s; }

  // Everything sent on `socket`, in one text; Take also forgets it.
  std::string Sent(ZqSocket socket) const;
  std::string Take(ZqSocket socket);
  bool IsClosed(ZqSocket socket) const;
  // Lets the player "read" `bytes` of what waits in a bounded queue.
  void Drain(ZqSocket socket, size_t bytes);

  // Answers of Listen per port (absent: kZqOk); IPv6 listens answer `listen_v6_result`.
  std::map<uint16_t, int32_t> listen_results;
  int32_t listen_v6_result = kZqOk;
  std::vector<ListenCall> listens;
  std::vector<ZqSocket> closed;
  std::map<ZqSocket, std::vector<std::string>> sends;
  // Per socket: bytes its send queue holds at most, and bytes waiting in it. A socket
  // without an entry takes everything.
  std::map<ZqSocket, size_t> queue_size;
  std::map<ZqSocket, size_t> queued;
  // Refuses every send while set.
  bool refuse_sends = false;
  TcpServerSink* sink = nullptr;
  bool released = false;
};

}  // namespace miravo
