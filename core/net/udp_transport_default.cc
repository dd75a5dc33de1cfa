// The transport over the real socket library.
#include <chrono>
#include <thread>

#include "core/net/udp_transport.h"
#include "platform/net/zq_net.h"

namespace miravo {

std::unique_ptr<UdpTransport> UdpTransport::Create(Clock* clock) {
  Deps deps;
  deps.clock = clock;
  deps.udp = ZqCreateClientUdp();
  deps.resolve = [](const std::string& host) { return ZqDns2UL(host.c_str()); };
  deps.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  return std::make_unique<UdpTransport>(std::move(deps));
}

}  // namespace miravo
