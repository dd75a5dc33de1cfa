// Throughput of the socket library on loopback, each beside the plain system calls in the
// same run:
//   udp: 1024-byte datagrams from one socket to another with at most kWindow in flight,
//        received through a UDP object's sink vs. a thread in a recvfrom loop;
//   tcp: 64 KiB sends through the TCP server object to a reader thread vs. a blocking
//        send loop on a plain socket.
//   udp paced: 100,000 datagrams per second for a second into a UDP object while every
//        core is kept busy; reports what was lost (goal: nothing, at the full rate).
// Prints one line per measurement and a summary line with the UDP ratio (goal >= 0.8).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/zq_net.h"
#include "testing/busy_loops/busy_loops.h"
#include "testing/busy_loops/loopback_sender.h"

namespace miravo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDatagramBytes = 1024;
constexpr uint64_t kWindow = 256;  // datagrams in flight
constexpr auto kRun = std::chrono::milliseconds(1000);
constexpr int kRounds = 3;
constexpr size_t kTcpChunk = 64 * 1024;
constexpr int kReceiveBuffer = 1 << 20;
constexpr uint64_t kPacedRate = 100000;  // datagrams per second of the paced loss run

int BoundUdp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int size = kReceiveBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  return fd;
}

uint16_t PortOfFd(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

struct UdpResult {
  double per_second = 0;
  uint64_t lost = 0;
};

// Sends for kRun with at most kWindow datagrams not yet counted by `received`; a window
// that makes no progress for 20 ms counts its datagrams as lost and moves on.
template <class SendFn>
UdpResult DriveUdp(SendFn send, const std::atomic<uint64_t>& received) {
  std::vector<uint8_t> payload(kDatagramBytes, 0x5A);
  uint64_t sent = 0;
  uint64_t lost = 0;
  const uint64_t start_count = received.load();
  const auto start = Clock::now();
  const auto end = start + kRun;
  auto last_progress = start;
  uint64_t last_seen = start_count;
  while (Clock::now() < end) {
    const uint64_t got = received.load() - start_count;
    if (sent - got - lost < kWindow) {
      send(payload.data(), kDatagramBytes);
      ++sent;
      continue;
    }
    const auto now = Clock::now();
    if (got != last_seen) {
      last_seen = got;
      last_progress = now;
    } else if (now - last_progress > std::chrono::milliseconds(20)) {
      lost = sent - got;
      last_progress = now;
    }
    std::this_thread::yield();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(received.load() - start_count) / seconds, lost};
}

UdpResult PlainUdp() {
  int rx = BoundUdp();
  int tx = BoundUdp();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(PortOfFd(rx));
  std::atomic<uint64_t> received{0};
  std::atomic<bool> run{true};
  std::thread reader([&] {
    uint8_t buffer[65536];
    timeval timeout{0, 100000};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    while (run.load()) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      if (::recvfrom(rx, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len) > 0) {
        received.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  UdpResult result = DriveUdp(
      [&](const uint8_t* data, uint32_t length) {
        ::sendto(tx, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      },
      received);
  run.store(false);
  reader.join();
  ::close(rx);
  ::close(tx);
  return result;
}

class CountingSink : public DatagramSink {
 public:
  void OnReceive(ZqSocket, uint32_t, uint16_t, const uint8_t*, uint32_t) override {
    received.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> received{0};
};

UdpResult LibraryUdp() {
  ZqUdpClient* rx = ZqCreateClientUdp();
  ZqUdpClient* tx = ZqCreateClientUdp();
  CountingSink sink;
  rx->SetSink(&sink);
  ZqSocket rx_handle = 0, tx_handle = 0;
  if (rx->Open("127.0.0.1", 0, &rx_handle) != kZqOk || tx->Open("127.0.0.1", 0, &tx_handle) != kZqOk) {
    std::fprintf(stderr, "udp open failed\n");
    return {};
  }
  uint16_t port = 0;
  ZqGetSkName(rx_handle, nullptr, &port);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  UdpResult result = DriveUdp(
      [&](const uint8_t* data, uint32_t length) { tx->SendTo(tx_handle, loopback, port, data, length); },
      sink.received);
  rx->SetSink(nullptr);
  rx->Release();
  tx->Release();
  return result;
}

// Paced loss: `rate` datagrams per second for kRun into a UDP object, while a spinning
// thread on every core the machine leaves free (but two) keeps it busy, so that the receiving thread
// competes for the processor. What is measured is the object's receive path; the sender is
// a plain socket that sends what is due in batches (SendToLoopback), so
// that a loaded machine does not keep it below the rate. Loss = sent - received once the
// receiver has gone quiet. A round whose sender still fell short of the rate counts as
// failed (the figure printed is then the rate reached), never as "not measured".
struct PacedResult {
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t lost() const { return sent > received ? sent - received : 0; }
  double seconds = 0;  // from the first datagram to the last
  double rate() const { return seconds > 0 ? static_cast<double>(sent) / seconds : 0; }
  unsigned spinners = 0;
};

PacedResult PacedLibraryUdp(uint64_t rate) {
  ZqUdpClient* rx = ZqCreateClientUdp();
  CountingSink sink;
  rx->SetSink(&sink);
  ZqSocket rx_handle = 0;
  PacedResult result;
  if (rx->Open("127.0.0.1", 0, &rx_handle) != kZqOk) {
    std::fprintf(stderr, "udp open failed\n");
    return result;
  }
  uint16_t port = 0;
  ZqGetSkName(rx_handle, nullptr, &port);
  // Spinners top the machine's load up to one runnable thread per core beside the sender
  // and the receiver: on a machine that others already keep busy, fewer are needed.
  const unsigned cores = std::max(3u, std::thread::hardware_concurrency());
  double load = 0;
  (void)getloadavg(&load, 1);
  const double free_cores = static_cast<double>(cores - 2) - load;
  result.spinners = free_cores > 0 ? static_cast<unsigned>(free_cores) : 0;
  BusyLoops busy(static_cast<int>(result.spinners), std::chrono::seconds(60));

  // Exactly rate x kRun datagrams on the schedule; the time it took gives the rate.
  const uint64_t total = static_cast<uint64_t>(static_cast<double>(rate) * std::chrono::duration<double>(kRun).count());
  const LoopbackSent sent = SendToLoopback(port, std::vector<uint8_t>(kDatagramBytes, 0x5A), total,
                                           static_cast<int64_t>(rate), /*send_buffer_bytes=*/4 << 20);
  result.sent = sent.sent;
  result.seconds = sent.seconds;
  // The receiver has gone quiet when nothing arrived for 200 ms.
  uint64_t seen = sink.received.load();
  for (auto quiet_since = Clock::now(); Clock::now() - quiet_since < std::chrono::milliseconds(200);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint64_t now_seen = sink.received.load();
    if (now_seen != seen) {
      seen = now_seen;
      quiet_since = Clock::now();
    }
  }
  busy.Stop();
  result.received = sink.received.load();
  rx->SetSink(nullptr);
  rx->Release();
  return result;
}

// Reads everything from `fd` until it closes; answers the bytes.
uint64_t Drain(int fd) {
  std::vector<uint8_t> buffer(256 * 1024);
  uint64_t total = 0;
  while (true) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return total;
    total += static_cast<uint64_t>(n);
  }
}

int ConnectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  return fd;
}

double PlainTcp() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  ::listen(listener, 1);
  int client = ConnectTo(PortOfFd(listener));
  int server = ::accept(listener, nullptr, nullptr);
  uint64_t drained = 0;
  std::thread reader([&] { drained = Drain(client); });
  std::vector<uint8_t> chunk(kTcpChunk, 0x33);
  const auto start = Clock::now();
  while (Clock::now() - start < kRun) ::send(server, chunk.data(), chunk.size(), MSG_NOSIGNAL);
  ::shutdown(server, SHUT_WR);
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(server);
  ::close(client);
  ::close(listener);
  return static_cast<double>(drained) / seconds;
}

class AcceptSink : public TcpServerSink {
 public:
  void OnAccept(ZqSocket socket, ZqSocket) override { conn.store(socket); }
  void OnClose(ZqSocket) override {}
  void OnReceive(ZqSocket, const uint8_t*, uint32_t) override {}
  std::atomic<ZqSocket> conn{0};
};

double LibraryTcp() {
  ZqClientTcp* server = ZqCreateClientTcp();
  AcceptSink sink;
  server->SetSink(&sink);
  ZqSocket listener = 0;
  if (server->Listen("127.0.0.1", 0, &listener) != kZqOk) return 0;
  uint16_t port = 0;
  ZqGetSkName(listener, nullptr, &port);
  int client = ConnectTo(port);
  while (sink.conn.load() == 0) std::this_thread::yield();
  const ZqSocket conn = sink.conn.load();
  uint64_t drained = 0;
  std::thread reader([&] { drained = Drain(client); });
  std::vector<uint8_t> chunk(kTcpChunk, 0x33);
  const auto start = Clock::now();
  while (Clock::now() - start < kRun) {
    if (server->Send(conn, chunk.data(), static_cast<uint32_t>(chunk.size())) < 0) std::this_thread::yield();
  }
  // Close flushes what is queued, then the reader sees the end.
  server->Close(conn);
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  server->SetSink(nullptr);
  server->Release();
  ::close(client);
  return static_cast<double>(drained) / seconds;
}

// A figure of the rounds as "min/median/max".
std::string Spread(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  const double median = v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  char text[96];
  std::snprintf(text, sizeof(text), "%.0f/%.0f/%.0f", v.front(), median, v.back());
  return text;
}

}  // namespace
}  // namespace miravo

int main() {
  using namespace miravo;
  ZqInitSocket();
  double best_plain = 0, best_lib = 0;
  for (int round = 0; round < kRounds; ++round) {
    UdpResult plain = PlainUdp();
    UdpResult lib = LibraryUdp();
    std::printf("udp round %d: plain %.0f dgrams/s (lost %llu), library %.0f dgrams/s (lost %llu)\n", round,
                plain.per_second, static_cast<unsigned long long>(plain.lost), lib.per_second,
                static_cast<unsigned long long>(lib.lost));
    best_plain = std::max(best_plain, plain.per_second);
    best_lib = std::max(best_lib, lib.per_second);
  }
  uint64_t worst_paced_loss = 0;
  double slowest_paced_rate = static_cast<double>(kPacedRate);
  std::vector<double> paced_losses, paced_rates;
  for (int round = 0; round < kRounds; ++round) {
    const PacedResult paced = PacedLibraryUdp(kPacedRate);
    std::printf("udp paced round %d: %llu dgrams/s on a busy machine (%u spinning threads): sent %llu at %.0f/s, "
                "received %llu, lost %llu (%.3f%%)\n",
                round, static_cast<unsigned long long>(kPacedRate), paced.spinners,
                static_cast<unsigned long long>(paced.sent),
                paced.rate(), static_cast<unsigned long long>(paced.received),
                static_cast<unsigned long long>(paced.lost()),
                paced.sent > 0 ? 100.0 * static_cast<double>(paced.lost()) / static_cast<double>(paced.sent) : 0.0);
    worst_paced_loss = std::max(worst_paced_loss, paced.lost());
    slowest_paced_rate = std::min(slowest_paced_rate, paced.rate());
    paced_losses.push_back(static_cast<double>(paced.lost()));
    paced_rates.push_back(paced.rate());
  }
  std::printf("udp paced min/median/max: lost %s, sender's rate %s dgrams/s\n", Spread(paced_losses).c_str(),
              Spread(paced_rates).c_str());
  // The sender must have kept 95% of the rate in every round for the goal to be met.
  const bool paced_rate_kept = slowest_paced_rate * 100 >= static_cast<double>(kPacedRate) * 95;
  double best_plain_tcp = 0, best_lib_tcp = 0;
  for (int round = 0; round < kRounds; ++round) {
    double plain = PlainTcp();
    double lib = LibraryTcp();
    std::printf("tcp round %d: plain %.1f MB/s, library %.1f MB/s\n", round, plain / 1e6, lib / 1e6);
    best_plain_tcp = std::max(best_plain_tcp, plain);
    best_lib_tcp = std::max(best_lib_tcp, lib);
  }
  const double ratio = best_plain > 0 ? best_lib / best_plain : 0;
  const std::string paced_result =
      !paced_rate_kept ? "NOT met, the sender reached only " + std::to_string(static_cast<uint64_t>(slowest_paced_rate)) + "/s"
      : worst_paced_loss == 0 ? "met" : "NOT met";
  std::printf(
      "summary: udp %.0f dgrams/s through the object vs %.0f plain, ratio %.2f (goal >= 0.80, %s); "
      "tcp %.1f MB/s through the object vs %.1f MB/s plain; "
      "paced udp lost at most %llu of %llu dgrams/s on a busy machine (goal 0, %s)\n",
      best_lib, best_plain, ratio, ratio >= 0.8 ? "met" : "NOT met", best_lib_tcp / 1e6, best_plain_tcp / 1e6,
      static_cast<unsigned long long>(worst_paced_loss), static_cast<unsigned long long>(kPacedRate),
      paced_result.c_str());
  ZqCleanSocket();
  return 0;
}
