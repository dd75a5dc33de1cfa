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
};

// A new object, or null when the system refuses an epoll set, an event descriptor or the
// thread.
ZqUdpClient* CreateUdpClient(const UdpClientOptions& options);

// Test seam: while a hook is installed, ZqCreateClientUdp answers what the hook answers
// instead of a real object. Install and remove it while no other thread creates objects.
using UdpCreateHook = ZqUdpClient* (*)(void* ctx);
void SetUdpCreateHook(UdpCreateHook hook, void* ctx);

}  // namespace miravo::net_internal
