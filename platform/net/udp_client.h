// The UDP object behind ZqCreateClientUdp: one epoll thread per object reads every socket
// of the object and hands each datagram to the sink. Sockets opened through a SOCKS5 proxy
// keep their TCP control connection beside them; their datagrams are wrapped on the way out
// and unwrapped on the way in, and only datagrams from the relay are accepted.
//
// Threading: see zq_net.h. The object's lock guards its socket table only; sends run
// outside it on a shared reference to the socket, and no sink runs under it.
#pragma once

#include <cstdint>

#include "platform/net/zq_net.h"

namespace miravo::net_internal {

struct UdpClientOptions {
  // How long OpenViaProxy waits for the proxy in all (connect and every answer), ms.
  uint32_t proxy_timeout_ms = 10000;
  // Receive buffer asked of the system per socket, bytes. 4 MiB holds about 4,000
  // datagrams of 1 KB: at 100,000 datagrams per second that rides out a 40 ms stall of the
  // object's thread on a busy machine. The system caps it at net.core.rmem_max unless the
  // process may force it (CAP_NET_ADMIN); the size granted is traced when it is smaller.
  int receive_buffer_bytes = 4 << 20;
};

// A new object, or null when the system refuses an epoll set, an event descriptor or the
// thread.
ZqUdpClient* CreateUdpClient(const UdpClientOptions& options);

// Test seam: while a hook is installed, ZqCreateClientUdp answers what the hook answers
// instead of a real object. Install and remove it while no other thread creates objects.
using UdpCreateHook = ZqUdpClient* (*)(void* ctx);
void SetUdpCreateHook(UdpCreateHook hook, void* ctx);

}  // namespace miravo::net_internal
