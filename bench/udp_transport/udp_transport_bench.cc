// Throughput of the reliable datagram channel:
//   - BM_ReliableRoundTrip: a reliable request to a fake server over loopback, its
//     acknowledgement and the server's reply (acknowledged and delivered), one at a time;
//     reports round trips per second.
//   - BM_ResendScan: one resend scan (a 5th tick) over N outstanding datagrams, none due
//     and all due (the due ones go to a UDP object that drops them).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "core/net/server_packet.h"
#include "core/net/udp_transport.h"
#include "platform/net/zq_net.h"
#include "testing/fake_directory_peer/fake_directory_peer.h"

namespace miravo {
namespace {

std::vector<uint8_t> Request(uint16_t command, size_t body) {
  std::vector<uint8_t> m(kServerHeaderSize + body, 0);
  ServerPacket v;
  v.Attach(m.data(), static_cast<int32_t>(body), false);
  v.SetCommand(command);
  v.SetFragment(0, 1);
  return m;
}

class Counter final : public PacketSink {
 public:
  void OnPacket(const uint8_t*, uint32_t) override {
    MutexLock lock(&mu_);
    ++count_;
    cv_.SignalAll();
  }
  // Waits until `count` messages arrived (up to 10 s); false on time-out.
  bool WaitFor(uint64_t count) {
    MutexLock lock(&mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count_ < count) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      WaitSignal(deadline - now);
    }
    return true;
  }

 private:
  // The condition variable is bound to mu_, which the analysis cannot see through.
  void WaitSignal(std::chrono::steady_clock::duration d) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS {
    (void)cv_.WaitFor(d);
  }
  Mutex mu_;
  CondVar cv_{&mu_};
  uint64_t count_ GUARDED_BY(mu_) = 0;
};

void BM_ReliableRoundTrip(benchmark::State& state) {
  ZqInitSocket();
  auto peer = FakeDirectoryPeer::Start();
  if (!peer) {
    state.SkipWithError("no fake peer");
    return;
  }
  peer->SetHandler([](const SeenMessage& m) {
    return std::vector<PeerBytes>{PeerMessage(m.header.command + 1, 0, 0, PeerBytes(64, 'r'))};
  });
  Counter replies;
  auto transport = UdpTransport::Create(SystemClock::Default());
  transport->SetSink(&replies);
  if (transport->OpenDirect("", 0) != kZqOk || transport->SetServer("127.0.0.1", peer->port()) != 0) {
    state.SkipWithError("cannot open the transport");
    return;
  }
  const std::vector<uint8_t> request = Request(11, static_cast<size_t>(state.range(0)));
  uint64_t done = 0;
  for (auto _ : state) {
    (void)transport->SendRequest(request.data(), static_cast<uint32_t>(request.size()), true);
    if (!replies.WaitFor(++done)) {
      state.SkipWithError("reply lost");
      break;
    }
  }
  state.counters["round_trips/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  transport->SetSink(nullptr);
  transport.reset();
  peer.reset();
  ZqCleanSocket();
}
BENCHMARK(BM_ReliableRoundTrip)->Arg(16)->Arg(1400)->UseRealTime();

// A UDP object that accepts everything and sends nothing.
class NullUdp final : public ZqUdpClient {
 public:
  void Release() override { delete this; }
  int32_t Open(const char*, uint16_t, ZqSocket* handle) override {
    *handle = 1;
    return kZqOk;
  }
  void Close(ZqSocket) override {}
  int32_t SendTo(ZqSocket, uint32_t, uint16_t, const uint8_t*, uint32_t length) override {
    return static_cast<int32_t>(length);
  }
  void SetSink(DatagramSink*) override {}
  int32_t OpenViaProxy(const char*, uint16_t, ZqSocket* h, int, const char*, uint16_t, const char*,
                       const char*) override {
    return Open(nullptr, 0, h);
  }
};

// range(0): outstanding datagrams; range(1): 1 when all are due for a resend.
void BM_ResendScan(benchmark::State& state) {
  FakeClock clock(1000000);
  UdpTransport::Deps deps;
  deps.clock = &clock;
  deps.udp = new NullUdp();
  deps.resolve = [](const std::string&) { return 0x0100007Fu; };
  UdpTransport transport(std::move(deps));
  (void)transport.OpenDirect("", 0);
  (void)transport.SetServer("x", 9);
  const size_t outstanding = static_cast<size_t>(state.range(0));
  const bool due = state.range(1) != 0;
  const std::vector<uint8_t> request = Request(11, 200);
  uint32_t tick = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (transport.PendingCount() != outstanding) {
      for (size_t i = transport.PendingCount(); i < outstanding; ++i) {
        (void)transport.SendRequest(request.data(), static_cast<uint32_t>(request.size()), true);
      }
    }
    // Due: more than 1000 ms since the last transmission. Not due: none is.
    clock.AdvanceMs(due ? 1001 : 0);
    tick += kResendTickPeriod;
    state.ResumeTiming();
    transport.Tick(tick);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(outstanding));
}
BENCHMARK(BM_ResendScan)->Args({1000, 0})->Args({1000, 1});

}  // namespace
}  // namespace miravo

BENCHMARK_MAIN();
