#include "bench/stream/real_swarm.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench/stream/mmsh_players.h"
#include "engine/channel/channel_manager.h"
#include "engine/facade/stream_engine.h"
#include "platform/net/zq_net.h"
#include "testing/engine_harness/engine_harness.h"
#include "testing/engine_harness/random_datagram_loss.h"

namespace miravo::stream_bench {
namespace {

// Arrivals are polled this often (they read up to that much late).
constexpr auto kRealPoll = std::chrono::milliseconds(20);

// Hops from engine i to the server along the masters, as ChainDepth counts them.
uint32_t RealDepth(const std::vector<StreamEngine*>& engines, size_t i) {
  uint32_t depth = 0;
  size_t at = i;
  for (size_t hops = 0; hops <= engines.size(); ++hops) {
    const Id16 master = engines[at]->Channels().Master();
    if (master.IsNull()) return 0;
    ++depth;
    if (master == engines[at]->context().TempServerId()) return depth;
    size_t next = engines.size();
    for (size_t j = 0; j < engines.size(); ++j) {
      if (engines[j]->context().LocalNodeId() == master) next = j;
    }
    if (next == engines.size()) return 0;
    at = next;
  }
  return 0;
}

// The 1-minute load average of the machine (other builds and benchmarks share it).
double LoadAverage() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// Stamps, on a thread of its own every kRealPoll, when each engine first holds each packet
// (the engines join from the owner's thread meanwhile, so stamps do not wait for a join),
// and publishes the channel at its pace: the live source.
class RealArrivals {
 public:
  RealArrivals(EngineHarness* h, uint32_t first_id, uint32_t last_id, double packets_per_ms,
               SteadyClock::time_point t0, size_t engines)
      : h_(h), first_id_(first_id), last_id_(last_id), packets_per_ms_(packets_per_ms), t0_(t0),
        at_(engines, std::vector<uint32_t>(last_id + 1, kUnset)), next_(engines, first_id), channels_(engines) {
    thread_ = std::thread([this] { Run(); });
  }
  ~RealArrivals() { Stop(); }
  // Engine `i` (added in order) is watched from now on. Thread: the owner.
  void Watch(size_t i, ChannelManager* c) {
    channels_[i] = c;
    watched_.store(i + 1);
  }
  void Stop() {
    run_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::vector<uint32_t>>& at() { return at_; }

 private:
  uint32_t NowMs() const { return static_cast<uint32_t>(Ms(SteadyClock::now() - t0_)); }
  void Run() {
    while (run_) {
      const uint32_t t = NowMs();
      const auto due = static_cast<uint32_t>(first_id_ + t * packets_per_ms_);
      const uint32_t published = std::min(last_id_, due);
      h_->PublishUpTo(published);
      const size_t n = watched_.load();
      for (size_t e = 0; e < n; ++e) {
        // Only packets not held yet, from the first missing one up to what is published.
        const uint32_t stamp = NowMs();
        while (next_[e] <= last_id_ && at_[e][next_[e]] != kUnset) ++next_[e];
        for (uint32_t id = next_[e]; id <= published; ++id) {
          if (at_[e][id] == kUnset && channels_[e]->HasPacket(id)) at_[e][id] = stamp;
        }
      }
      std::this_thread::sleep_for(kRealPoll);
    }
  }

  EngineHarness* const h_;
  const uint32_t first_id_, last_id_;
  const double packets_per_ms_;
  const SteadyClock::time_point t0_;
  std::vector<std::vector<uint32_t>> at_;
  std::vector<uint32_t> next_;
  std::vector<ChannelManager*> channels_;  // written before `watched_` grows past them
  std::atomic<size_t> watched_{0};
  std::atomic<bool> run_{true};
  std::thread thread_;
};

}  // namespace

// Engine e binds 127.0.0.(e + 2): each engine has an address of its own, as the machines of
// a swarm have (a node's serving budget is per requesting address).
std::string EngineAddress(int e) { return "127.0.0." + std::to_string(e + 2); }

RealRound RunReal(const TrackerChannel& channel, const std::string& channel_id, int engines, double loss,
                  int media_seconds, uint32_t seed, NodeListPolicy policy) {
  RealRound out;
  out.load_before = LoadAverage();
  const uint32_t first_id = channel.packets.begin()->first;
  const uint32_t last_id = channel.packets.rbegin()->first;
  const SteadyClock::time_point t0 = SteadyClock::now();
  // Declared before the harness, whose engines borrow them.
  std::vector<std::unique_ptr<LinkDatagramLoss>> losses;
  for (int e = 0; e < engines; ++e) losses.push_back(std::make_unique<LinkDatagramLoss>(loss, seed + e));
  const RoundLogs log_of("engine", seed, engines, [t0] { return Ms(SteadyClock::now() - t0); });
  const char* log_dir = std::getenv("STREAM_BENCH_LOGS");
  EngineHarnessOptions o;
  o.channel = channel;
  o.channel_id = channel_id;
  o.datagram_loss = losses[0].get();
  o.published_packets = first_id;
  o.wait_selected = false;
  o.node_list_policy = policy;
  o.output = log_of(0);
  o.bind_address = EngineAddress(0);
  std::string error;
  auto h = EngineHarness::Start(o, &error);
  if (h == nullptr) {
    std::fprintf(stderr, "stream_bench: %s\n", error.c_str());
    return out;
  }
  for (auto& l : losses) l->SetServer(ZqDns2UL(h->server().address().c_str()), h->server().port());
  const double packets_per_ms = static_cast<double>(last_id - first_id + 1) / (media_seconds * 1000.0);
  const auto now_ms = [&] { return static_cast<uint32_t>(Ms(SteadyClock::now() - t0)); };
  Arrivals engine_arrivals, player_arrivals;
  engine_arrivals.joined.assign(engines, 0);
  std::vector<StreamEngine*> joined;
  {
    RealArrivals stamps(h.get(), first_id, last_id, packets_per_ms, t0, engines);
    std::string path = "/";
    path += Id16::FromString(channel_id).ToString() + ".asf";
    MmshPlayers players(path, t0, last_id);
    const auto join = [&](size_t e) {
      joined.push_back(&h->engine(e));
      stamps.Watch(e, &h->engine(e).Channels());
      (void)players.Add(h->media_port(e));
    };
    join(0);
    uint32_t next_depths = JoinAtMs(engines - 1, engines, 0) + 5000;
    const uint32_t end_ms = static_cast<uint32_t>(media_seconds * 1000 + kBuffersMs[1] + 2000);
    for (int e = 1; e < engines;) {
      const uint32_t at = JoinAtMs(e, engines, 0);
      if (now_ms() < at) {
        std::this_thread::sleep_for(std::chrono::milliseconds(at - now_ms()));
        continue;
      }
      engine_arrivals.joined[e] = now_ms();
      if (h->AddEngine({.bind_address = EngineAddress(e),
                        .datagram_loss = losses[e].get(),
                        .wait_selected = false,
                        .output = log_of(e)},
                       &error) != e) {
        std::fprintf(stderr, "stream_bench: %s\n", error.c_str());
        return out;
      }
      join(static_cast<size_t>(e));
      ++e;
    }
    while (now_ms() < end_ms) {
      if (now_ms() >= next_depths) {
        for (size_t e = 0; e < joined.size(); ++e) engine_arrivals.depths.push_back(RealDepth(joined, e));
        next_depths += 5000;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stamps.Stop();
    players.Stop();
    engine_arrivals.at = std::move(stamps.at());
    player_arrivals.joined = engine_arrivals.joined;
    for (size_t p = 0; p < players.count(); ++p) {
      player_arrivals.at.push_back(players.arrivals(p));
      out.reconnects += players.reconnects(p);
    }
  }
  out.engines = Analyse(channel, engines, media_seconds, engine_arrivals);
  out.players = Analyse(channel, engines, media_seconds, player_arrivals);
  out.players_behind_engines = PlayersBehindEnginesAtEnd(channel, media_seconds, engine_arrivals, player_arrivals);
  if (log_dir != nullptr) {
    // The arrivals too: one line per packet, its publication, then each engine's and each
    // player's arrival (ms since t0; - for never); the joins first.
    const std::string path = std::string(log_dir) + "/round" + std::to_string(seed / 1000 + 1) + "-arrivals.txt";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      std::fprintf(f, "join");
      for (int e = 0; e < engines; ++e) std::fprintf(f, " %u", engine_arrivals.joined[e]);
      std::fprintf(f, "\n");
      for (uint32_t id = first_id; id <= last_id; ++id) {
        std::fprintf(f, "%u %.0f", id, (id - first_id) / packets_per_ms);
        for (const Arrivals* a : {&engine_arrivals, &player_arrivals}) {
          for (int e = 0; e < engines; ++e) {
            const uint32_t v = e < static_cast<int>(a->at.size()) ? a->at[e][id] : kUnset;
            if (v == kUnset) {
              std::fprintf(f, " -");
            } else {
              std::fprintf(f, " %u", v);
            }
          }
        }
        std::fprintf(f, "\n");
      }
      std::fclose(f);
    }
  }
  uint64_t channel_bytes = 0;
  for (const auto& [id, bytes] : channel.packets) channel_bytes += bytes.size();
  out.engines.server_share = 100.0 * static_cast<double>(h->server().PacketBytesServed()) /
                             (static_cast<double>(channel_bytes) * engines);
  out.load_after = LoadAverage();
  return out;
}

}  // namespace miravo::stream_bench
