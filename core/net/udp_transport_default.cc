// The transport over the real socket library, tracing to the process's debug channel.
#include <chrono>
#include <thread>

#include "core/net/udp_transport.h"
#include "logging/debug/debug_channel.h"
#include "platform/net/zq_net.h"

namespace miravo {

std::unique_ptr<UdpTransport> UdpTransport::Create(Clock* clock) {
  Deps deps;
  deps.clock = clock;
  deps.udp = ZqCreateClientUdp();
  deps.resolve = [](const std::string& host) { return ZqDns2UL(host.c_str()); };
  deps.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  // The trace lines go where debugger output goes (dropped unless the channel is on).
  deps.trace = [](const std::string& line) { DebugChannelWrite(line); };
  return std::make_unique<UdpTransport>(std::move(deps));
}

}  // namespace miravo
