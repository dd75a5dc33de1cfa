#include "bench/stream/vod_switch.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/stream/loopback_request.h"
#include "bench/stream/swarm_figures.h"
#include "engine/channel/channel_manager.h"
#include "engine/facade/stream_engine.h"
#include "testing/engine_harness/engine_harness.h"
#include "testing/wait/wait_until.h"

namespace miravo::stream_bench {
namespace {

constexpr int kMediaSeconds = 120;
constexpr uint32_t kPacketBytes = 4096;
constexpr uint32_t kByteRate = 29000;
// The player starts playing this long after its first byte; what it waits for bytes after
// that is the stall.
constexpr double kPlayerStartS = 2.0;
// How long the player is followed from P's start.
constexpr auto kPlayerSpan = std::chrono::seconds(60);
constexpr auto kFetchBound = std::chrono::seconds(120);
// The requests to the silent server count from this long after its silence began: before
// a request has waited its re-request timer (0.5 s on loopback) nothing tells P yet.
constexpr double kSilentAfterMs = 1000;

// P's datagrams to one port (G's) are lost until a time.
class LostToPortUntil final : public DatagramLoss {
 public:
  void Set(uint16_t port, SteadyClock::time_point until) {
    until_ns_ = until.time_since_epoch().count();
    port_ = port;
  }
  bool Drop(Direction direction, uint32_t /*addr*/, uint16_t port) override {
    return direction == Direction::kOutgoing && port == port_ && SteadyClock::now().time_since_epoch().count() < until_ns_;
  }

 private:
  std::atomic<uint16_t> port_{0};
  std::atomic<int64_t> until_ns_{0};
};

double Load() {
  double avg[1] = {0};
  return getloadavg(avg, 1) == 1 ? avg[0] : -1;
}

// The body of GET `path` from 127.0.0.1:`port` as it arrives: (ms since t0, body bytes so
// far). Connects again (as a player retries) until the engine serves the stream.
std::vector<std::pair<double, uint64_t>> Play(uint16_t port, const std::string& path, SteadyClock::time_point t0,
                                              SteadyClock::time_point deadline) {
  std::vector<std::pair<double, uint64_t>> arrivals;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  while (arrivals.empty() && SteadyClock::now() < deadline) {
    const int fd = LoopbackRequest(port, request, 200);
    if (fd >= 0) {
      std::string head;
      uint64_t body = 0;
      char buffer[16384];
      while (SteadyClock::now() < deadline) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        if (n < 0) continue;
        size_t got = static_cast<size_t>(n);
        if (head.find("\r\n\r\n") == std::string::npos) {
          head.append(buffer, got);
          const size_t end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          got = head.size() - (end + 4);
        }
        if (got == 0) continue;
        body += got;
        arrivals.emplace_back(Ms(SteadyClock::now() - t0), body);
      }
      ::close(fd);
    }
    if (arrivals.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return arrivals;
}

// A player that starts playing kPlayerStartS after its first byte, at the byte rate: the
// time it stood still waiting for bytes, up to `end_ms`.
double StallS(const std::vector<std::pair<double, uint64_t>>& arrivals, double end_ms) {
  if (arrivals.empty()) return end_ms / 1000.0;
  const double per_ms = kByteRate / 1000.0;
  const double start = arrivals.front().first + kPlayerStartS * 1000;
  double stall = 0;
  for (size_t i = 1; i < arrivals.size(); ++i) {
    // The chunk's first byte is played after the bytes before it.
    const double due = start + stall + arrivals[i - 1].second / per_ms;
    if (arrivals[i].first > due) stall += arrivals[i].first - due;  // (before `due`: buffered)
  }
  const double due = start + stall + arrivals.back().second / per_ms;
  if (end_ms > due) stall += end_ms - due;
  return stall / 1000.0;
}

}  // namespace

VodSwitchRun RunVodSwitch(const VodSwitchCase& c, uint32_t seed) {
  VodSwitchRun out;
  out.load_before = Load();
  SteadyClock::time_point t0 = SteadyClock::now();
  const RoundLogs logs("vod", seed, 2, [&] { return Ms(SteadyClock::now() - t0); });
  LostToPortUntil loss;  // outlives the harness, whose engine borrows it
  std::string error;
  EngineHarnessOptions o;
  o.kind = AsfChannelKind::kOnDemandHttp;
  o.channel_id = "0d5" + std::to_string(seed);
  o.media_seconds = kMediaSeconds;
  o.packet_size = kPacketBytes;
  o.byte_rate = kByteRate;
  o.output = logs(0);
  auto h = EngineHarness::Start(o, &error);
  if (h == nullptr) {
    std::fprintf(stderr, "stream_bench: %s\n", error.c_str());
    return out;
  }
  ChannelManager& g = h->engine(0).Channels();
  const bool whole = testing::WaitUntil(
      [&] {
        for (const auto& [id, bytes] : h->channel().packets) {
          if (!g.HasPacket(id)) return false;
        }
        return true;
      },
      kFetchBound);
  if (!whole) {
    std::fprintf(stderr, "stream_bench: engine G never held the channel\n");
    return out;
  }
  uint16_t g_port = 0;
  (void)h->engine(0).Transport().GetLocalPort(&g_port);
  const Id16 g_id = h->engine(0).context().LocalNodeId();

  t0 = SteadyClock::now();
  loss.Set(g_port, t0 + std::chrono::milliseconds(c.peer_lost_ms));
  const int p = h->AddEngine({.datagram_loss = &loss, .wait_selected = false, .output = logs(1)}, &error);
  if (p != 1) {
    std::fprintf(stderr, "stream_bench: %s\n", error.c_str());
    return out;
  }
  uint16_t p_port = 0;
  (void)h->engine(1).Transport().GetLocalPort(&p_port);
  const std::string path = "/stream/" + Id16::FromString(o.channel_id).ToString() + ".asf";
  std::vector<std::pair<double, uint64_t>> arrivals;
  std::thread player([&] { arrivals = Play(h->media_port(1), path, t0, t0 + kPlayerSpan); });

  // P's packet requests the fixture saw.
  const auto requests_from_p = [&] {
    size_t n = 0;
    for (const uint16_t cmd : {tracker_cmd::kRequestPackets, tracker_cmd::kRequestPacketList}) {
      for (const TrackerSeen& s : h->server().Received(cmd)) n += s.from_port == p_port ? 1 : 0;
    }
    return n;
  };
  ChannelManager& pc = h->engine(1).Channels();
  bool quiet = false;
  constexpr size_t kNotYet = ~size_t{0};
  size_t asked_at_quiet = kNotYet;  // P's requests a second into the silence
  double quiet_ms = 0;
  while (SteadyClock::now() < t0 + kPlayerSpan) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double now_ms = Ms(SteadyClock::now() - t0);
    if (!quiet && c.server_quiet_ms != 0 && now_ms >= c.server_quiet_ms) {
      for (const uint16_t cmd : {tracker_cmd::kQueryRange, tracker_cmd::kRequestPackets,
                                 tracker_cmd::kRequestPacketList}) {
        h->server().SetSilentFor(cmd, true);
      }
      quiet = true;
      quiet_ms = now_ms;
    }
    if (quiet && asked_at_quiet == kNotYet && now_ms >= quiet_ms + kSilentAfterMs) asked_at_quiet = requests_from_p();
    if (quiet && out.peer_leads_s < 0 && pc.Master() == g_id) {
      out.peer_leads_s = now_ms / 1000.0;
      // The silent server led from its silence to here (P took it at its start).
      const double span_s = (now_ms - quiet_ms - kSilentAfterMs) / 1000.0;
      if (span_s > 0 && asked_at_quiet != kNotYet) {
        out.silent_requests_per_s = static_cast<double>(requests_from_p() - asked_at_quiet) / span_s;
      }
    }
  }
  player.join();
  const double end_ms = Ms(kPlayerSpan);
  if (out.peer_leads_s < 0 && asked_at_quiet != kNotYet) {
    out.silent_requests_per_s =
        static_cast<double>(requests_from_p() - asked_at_quiet) / ((end_ms - quiet_ms - kSilentAfterMs) / 1000.0);
  }
  out.stall_s = StallS(arrivals, end_ms);
  out.ok = !arrivals.empty();
  out.load_after = Load();
  return out;
}

}  // namespace miravo::stream_bench
