// The peer transport on loopback: datagrams offered at a steady rate go through the send
// queue and the paced send thread to a plain receiving socket. Reported per offered rate:
// the rate delivered, the send queue's mean and largest length (sampled at each offer),
// and the delay that queueing and pacing add (offer to arrival: mean, 99th percentile).
//
// The pacing leaves 10 ms after a datagram while few wait and less as the queue grows, so
// low rates pass with a short queue and higher rates build a queue until the pause fits
// the rate (no pause at all from 51 waiting on).
//
// Second part: the receive path (a plain socket sends packet data messages: 20,000 as fast
// as it can, and for one second at 100,000 per second; the transport's receive thread
// dispatches them to a counting channel manager), on the machine as it is and with twice
// as many busy loops as cores started beside it. Reported: what was sent, what was
// dispatched, the loss (count and percent, and how much of it the socket's full buffer
// and the transport's bounded receive queue dropped), the receive buffer the system granted
// the socket, and the load average of the moment. BM_ReceivePlain runs the same into a bare UDP object of the
// socket library whose sink only counts: what the transport's queue and thread cost.
//
// Third part: an idle engine's wake-ups, as voluntary context switches per second of its
// threads (a thread that sleeps and is woken; the switches the machine's load forces on a
// running thread are printed beside them, as preempted_per_s):
// the transport's two threads and the engine clock alone, with nothing to send or
// receive, over two seconds (BM_IdleWakeups); and the whole engine (BM_IdleEngine: every
// thread a StreamEngine with the real channel manager and media server starts) logged in
// to the fake tracking server and holding a live channel whose packets it has all, with
// no player, over five seconds (the goal: at most 20). The fixture's own threads, started
// before the engine, are not counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "engine/facade/stream_engine.h"
#include "engine/net/peer_transport.h"
#include "engine/net/server_session.h"
#include "mediaserver/tessaro/engine_assembly.h"
#include "platform/net/zq_net.h"
#include "testing/busy_loops/busy_loops.h"
#include "testing/busy_loops/loopback_sender.h"
#include "testing/engine_harness/engine_harness.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/fake_tracking_server/asf_channel.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"
#include "testing/media/media_files.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

using Steady = std::chrono::steady_clock;

class QuietOutput final : public EngineOutput {
 public:
  void Log(std::string_view) override {}
  void Debug(std::string_view) override {}
};

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count(); }

// A plain UDP socket on 127.0.0.1 that records when each stamped datagram arrived.
class Receiver {
 public:
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Receiver() {
    Stop();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Ends the receiving thread; the records below may be read from then on.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Delays in ns (arrival - stamp) and arrival times; read after Stop.
  std::vector<int64_t> delays;
  std::vector<int64_t> arrivals;
  std::atomic<size_t> count{0};

 private:
  void Run() {
    uint8_t buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n < 20) continue;
      const int64_t now = NowNs();
      int64_t stamp = 0;
      std::memcpy(&stamp, buf + 12, sizeof(stamp));
      delays.push_back(now - stamp);
      arrivals.push_back(now);
      ++count;
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_PacedSend(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  constexpr auto kDuration = std::chrono::seconds(3);
  for (auto _ : state) {
    QuietOutput output;
    EngineContext ctx(nullptr, &output);
    Receiver receiver;
    PeerTransport transport(&ctx);
    if (!transport.Open(ZqDns2UL("127.0.0.1"), receiver.port())) {
      state.SkipWithError("cannot open the transport");
      return;
    }
    uint8_t message[100] = {};
    message[10] = 26;
    const auto interval = std::chrono::nanoseconds(1000000000LL / rate);
    const auto start = Steady::now();
    auto next = start;
    size_t offered = 0;
    double queue_sum = 0;
    size_t queue_max = 0;
    while (Steady::now() - start < kDuration) {
      std::this_thread::sleep_until(next);
      next += interval;
      const int64_t stamp = NowNs();
      std::memcpy(message + 12, &stamp, sizeof(stamp));
      const size_t queued = transport.SendQueueLength();
      queue_sum += static_cast<double>(queued);
      queue_max = std::max(queue_max, queued);
      if (transport.SendToServer(message, sizeof(message))) ++offered;
    }
    const double offer_seconds = std::chrono::duration<double>(Steady::now() - start).count();
    // Let the queue drain (bounded), then stop everything before reading the results.
    const auto drain_until = Steady::now() + std::chrono::seconds(10);
    while (receiver.count < offered && Steady::now() < drain_until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    transport.Detach();
    receiver.Stop();
    std::vector<int64_t> delays = receiver.delays;
    std::vector<int64_t> arrivals = receiver.arrivals;
    std::sort(delays.begin(), delays.end());
    double mean_delay = 0;
    for (int64_t d : delays) mean_delay += static_cast<double>(d);
    mean_delay = delays.empty() ? 0 : mean_delay / static_cast<double>(delays.size()) / 1e6;
    const double p99 = delays.empty() ? 0 : static_cast<double>(delays[delays.size() * 99 / 100]) / 1e6;
    const double span = arrivals.size() < 2 ? 1 : static_cast<double>(arrivals.back() - arrivals.front()) / 1e9;
    state.counters["offered_per_s"] = static_cast<double>(offered) / offer_seconds;
    state.counters["delivered_per_s"] = arrivals.size() < 2 ? 0 : static_cast<double>(arrivals.size() - 1) / span;
    state.counters["lost"] = static_cast<double>(offered) - static_cast<double>(arrivals.size());
    state.counters["queue_mean"] = offered == 0 ? 0 : queue_sum / static_cast<double>(offered);
    state.counters["queue_max"] = static_cast<double>(queue_max);
    state.counters["delay_mean_ms"] = mean_delay;
    state.counters["delay_p99_ms"] = p99;
  }
}
BENCHMARK(BM_PacedSend)->Arg(100)->Arg(500)->Arg(2000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The latest the loaded runs' busy loops stop (a run that went wrong never leaves them).
constexpr auto kBusyLimit = std::chrono::seconds(30);

// Sends `count` packet data messages of 1064 bytes to 127.0.0.1:`port` (SendToLoopback: a
// burst for rate 0, else on the schedule of `rate` per second). Answers the seconds it took.
double SendDatagrams(uint16_t port, size_t count, int64_t rate) {
  std::vector<uint8_t> message(1064, 0);
  message[10] = 26;
  return SendToLoopback(port, message, count, rate).seconds;
}

// What the system says of the UDP socket bound to local `port` (/proc/net/udp):
// bytes waiting in its receive buffer, and datagrams it dropped because the buffer was
// full.
struct SocketQueue {
  uint64_t waiting_bytes = 0;
  uint64_t dropped = 0;
};
SocketQueue ReadSocketQueue(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the header
  char wanted[8];  // ":PPPP", after the address (any address or loopback)
  std::snprintf(wanted, sizeof(wanted), ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, refs, pointer;
    uint64_t drops = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode >> refs >>
        pointer >> drops;
    if (!local.ends_with(wanted)) continue;
    SocketQueue q;
    q.waiting_bytes = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    q.dropped = drops;
    return q;
  }
  return {};
}

// Waits until `handled()` reaches `count`, or the socket at `port` holds nothing more and
// nothing more came for 300 ms (the rest was lost), 20 s at most: a receiving side that the
// machine's load holds off the processor with datagrams still in the socket is waited
// for. Answers when the last one came.
template <class Handled>
Steady::time_point WaitHandled(Handled handled, size_t count, uint16_t port) {
  const auto until = Steady::now() + std::chrono::seconds(20);
  size_t last = 0;
  auto last_change = Steady::now();
  while (Steady::now() < until) {
    const size_t n = handled();
    if (n >= count) break;
    if (n != last) {
      last = n;
      last_change = Steady::now();
    } else if (Steady::now() - last_change > std::chrono::milliseconds(300) &&
               ReadSocketQueue(port).waiting_bytes == 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return last_change;
}

void ReportReceive(benchmark::State& state, size_t count, size_t handled, double send_seconds, double seconds,
                   uint16_t port) {
  const size_t lost = count - std::min(handled, count);
  state.counters["sent"] = static_cast<double>(count);
  state.counters["dispatched"] = static_cast<double>(handled);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["lost_percent"] = 100.0 * static_cast<double>(lost) / static_cast<double>(count);
  state.counters["dispatched_per_s"] = seconds > 0 ? static_cast<double>(handled) / seconds : 0;
  state.counters["sent_per_s"] = send_seconds > 0 ? static_cast<double>(count) / send_seconds : 0;
  double load = 0;
  (void)getloadavg(&load, 1);
  state.counters["load"] = load;
  // Of the loss, what the socket's full buffer dropped.
  state.counters["socket_dropped"] = static_cast<double>(ReadSocketQueue(port).dropped);
}

// Arguments of the receive runs: rate (0: a burst of 20,000), busy loops.
void ReceiveArgs(benchmark::internal::Benchmark* b) {
  for (const int busy : {0, BusyLoops::TwiceTheCores()}) {
    for (const int64_t rate : {int64_t{0}, int64_t{100000}}) b->Args({rate, busy});
  }
}

void BM_ReceiveDispatch(benchmark::State& state) {
  const int64_t rate = state.range(0);  // datagrams per second; 0: as fast as the sender goes
  // 20,000 in a burst, or one second's worth at the rate.
  const size_t count = rate == 0 ? 20000 : static_cast<size_t>(rate);
  for (auto _ : state) {
    QuietOutput output;
    EngineContext ctx(nullptr, &output);
    ComponentBus bus;
    RecordingChannelManager channels;
    channels.RecordPacketMessages(false);  // count only: the dispatch is what is measured
    channels.AttachTo(&bus);
    PeerTransport transport(&ctx);
    transport.AttachTo(&bus);
    Receiver server;  // only its port: the transport needs a server to open
    if (!transport.Open(ZqDns2UL("127.0.0.1"), server.port())) {
      state.SkipWithError("cannot open the transport");
      return;
    }
    uint16_t port = 0;
    (void)transport.GetLocalPort(&port);
    BusyLoops busy(static_cast<int>(state.range(1)), kBusyLimit);
    const auto start = Steady::now();
    const double send_seconds = SendDatagrams(port, count, rate);
    const auto last = WaitHandled([&] { return channels.PacketMessageCount(); }, count, port);
    busy.Stop();
    const size_t handled = channels.PacketMessageCount();
    ReportReceive(state, count, handled, send_seconds, std::chrono::duration<double>(last - start).count(), port);
    transport.Detach();
    state.counters["queue_dropped"] = static_cast<double>(transport.ReceiveDropped());
    state.counters["rcvbuf_granted"] = static_cast<double>(transport.ReceiveBufferBytes());
  }
}

// The plain alternative under the same load: the same datagrams into a UDP object of the
// socket library whose sink only counts them (no queue, no second thread).
class CountingSink final : public DatagramSink {
 public:
  void OnReceive(ZqSocket, uint32_t, uint16_t, const uint8_t*, uint32_t) override { ++count; }
  std::atomic<size_t> count{0};
};

void BM_ReceivePlain(benchmark::State& state) {
  const int64_t rate = state.range(0);
  const size_t count = rate == 0 ? 20000 : static_cast<size_t>(rate);
  for (auto _ : state) {
    ZqUdpClient* udp = ZqCreateClientUdp();
    CountingSink sink;
    ZqSocket handle = 0;
    if (udp == nullptr || udp->Open("127.0.0.1", 0, &handle) != kZqOk) {
      if (udp != nullptr) udp->Release();
      state.SkipWithError("cannot open a UDP object");
      return;
    }
    udp->SetSink(&sink);
    uint16_t port = 0;
    (void)ZqGetSkName(handle, nullptr, &port);
    BusyLoops busy(static_cast<int>(state.range(1)), kBusyLimit);
    const auto start = Steady::now();
    const double send_seconds = SendDatagrams(port, count, rate);
    const auto last = WaitHandled([&] { return sink.count.load(); }, count, port);
    busy.Stop();
    ReportReceive(state, count, sink.count.load(), send_seconds, std::chrono::duration<double>(last - start).count(),
                  port);
    udp->SetSink(nullptr);
    udp->Release();
  }
}

// The engine's receive goal is no loss at 100,000 datagrams per second (scripts/bench
// holds it against the paced run); the burst shows how fast the dispatch drains. Both on a
// quiet machine and with twice as many busy loops as cores beside them. Three rounds
// each, with their least and largest figures beside the median.
double Least(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double Largest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// Both receive rows: every case three times, with the least and largest beside the median.
void ReceiveRows(benchmark::internal::Benchmark* b) {
  ReceiveArgs(b);
  b->Iterations(1)
      ->Repetitions(3)
      ->ComputeStatistics("min", Least)
      ->ComputeStatistics("max", Largest)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ReceiveDispatch)->Apply(ReceiveRows);
BENCHMARK(BM_ReceivePlain)->Apply(ReceiveRows);

// The thread ids of this process.
std::set<int> Tasks() {
  std::set<int> tasks;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return tasks;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') tasks.insert(std::atoi(e->d_name));
  }
  ::closedir(dir);
  return tasks;
}

// Context switches of one thread so far (0 once it is gone). Voluntary ones are its
// wake-ups (it went to sleep and was woken); involuntary ones are the machine taking the
// processor from a thread that was running (they count the machine's load, not ours).
struct Switches {
  uint64_t voluntary = 0;
  uint64_t involuntary = 0;
};
Switches ThreadSwitches(int tid) {
  Switches s;
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.voluntary = std::stoull(line.substr(line.find(':') + 1));
    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      s.involuntary = std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return s;
}

// Context switches of every thread of this process so far.
Switches ProcessSwitches() {
  Switches total;
  for (int tid : Tasks()) {
    const Switches s = ThreadSwitches(tid);
    total.voluntary += s.voluntary;
    total.involuntary += s.involuntary;
  }
  return total;
}

void BM_IdleWakeups(benchmark::State& state) {
  constexpr auto kWindow = std::chrono::seconds(2);
  for (auto _ : state) {
    QuietOutput output;
    EngineContext ctx(nullptr, &output);
    ComponentBus bus;
    PeerTransport transport(&ctx);
    transport.AttachTo(&bus);
    ServerSession session(&ctx);  // starts the engine clock
    session.AttachTo(&bus);
    // A bound socket that never answers stands for the tracking server.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (!transport.Open(ZqDns2UL("127.0.0.1"), ntohs(sa.sin_port))) {
      state.SkipWithError("cannot open the transport");
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // settle
    const Switches before = ProcessSwitches();
    const auto start = Steady::now();
    std::this_thread::sleep_for(kWindow);
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    const Switches after = ProcessSwitches();
    // This thread's own wake-up at the end of the window is not the engine's.
    const uint64_t woken = after.voluntary - before.voluntary;
    state.counters["wakeups_per_s"] = static_cast<double>(woken > 0 ? woken - 1 : 0) / seconds;
    state.counters["preempted_per_s"] = static_cast<double>(after.involuntary - before.involuntary) / seconds;
    state.counters["ticks"] = static_cast<double>(session.clock().count());
    session.Detach();
    transport.Detach();
    ::close(fd);
  }
}
BENCHMARK(BM_IdleWakeups)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IdleEngine(benchmark::State& state) {
  constexpr auto kSettle = std::chrono::seconds(3);
  constexpr auto kWindow = std::chrono::seconds(5);
  const std::string channel_id = "1d1ec4a77e1";
  for (auto _ : state) {
    const TempDir temp("miravo-media");
    const std::string& dir = temp.path();
    std::string error;
    std::vector<uint8_t> media;
    TrackerChannel channel;
    if (!MakeChannelAsf(dir + "/channel.asf", 3, &error) ||
        !ReadBinaryFile(dir + "/channel.asf", &media) ||
        !MakeAsfChannel(media, AsfChannelKind::kLiveWms, channel_id, 0, &channel, &error)) {
      state.SkipWithError(("no channel: " + error).c_str());
      return;
    }
    auto server = FakeTrackingServer::Start("127.0.0.1");
    if (server == nullptr) {
      state.SkipWithError("the fake tracking server cannot bind");
      return;
    }
    server->SetChannel(std::move(channel));
    const std::set<int> before = Tasks();  // this thread, the fixture's, earlier runs' leftovers

    QuietOutput output;
    StreamEngineOptions o;
    o.output = &output;
    o.own_log = false;
    o.media_port = 0;
    o.search_port = 0;
    o.bind_address = "127.0.0.1";
    o.local_addresses = {ZqDns2UL("127.0.0.1")};
    o.temp_folder = dir;
    o.media_server_factory = LocalMediaServerFactory();
    auto engine = std::make_unique<StreamEngine>(std::move(o));
    engine->Init(dir);
    std::string r = engine->SetServer(server->address(), server->port());
    if (r == kResultSuccess) r = engine->Run();
    if (r == kResultSuccess) r = engine->SelectChannel(channel_id);
    const Id16 id = Id16::FromString(channel_id);
    if (r != kResultSuccess ||
        !testing::WaitUntil([&] { return engine->context().CurrentChannelId() == id; }, std::chrono::seconds(20))) {
      state.SkipWithError(("the engine did not take the channel: " + r).c_str());
      return;
    }
    std::this_thread::sleep_for(kSettle);  // the engine fetches the channel's packets
    std::vector<int> threads;
    for (int tid : Tasks()) {
      if (before.count(tid) == 0) threads.push_back(tid);
    }
    std::map<int, Switches> at_start;
    for (int tid : threads) at_start[tid] = ThreadSwitches(tid);
    const auto start = Steady::now();
    std::this_thread::sleep_for(kWindow);
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    uint64_t total = 0, busiest = 0, preempted = 0;
    for (int tid : threads) {
      const Switches now = ThreadSwitches(tid);
      const uint64_t n = now.voluntary > at_start[tid].voluntary ? now.voluntary - at_start[tid].voluntary : 0;
      total += n;
      busiest = std::max(busiest, n);
      if (now.involuntary > at_start[tid].involuntary) preempted += now.involuntary - at_start[tid].involuntary;
    }
    state.counters["wakeups_per_s"] = static_cast<double>(total) / seconds;
    state.counters["preempted_per_s"] = static_cast<double>(preempted) / seconds;
    state.counters["busiest_thread_per_s"] = static_cast<double>(busiest) / seconds;
    state.counters["threads"] = static_cast<double>(threads.size());
    (void)engine->Stop();
    engine.reset();
    server.reset();
  }
}
BENCHMARK(BM_IdleEngine)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", Least)
    ->ComputeStatistics("max", Largest)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace miravo

BENCHMARK_MAIN();
