// The streaming road end to end on loopback, against the fake tracking server with an
// ffmpeg-made channel (160x120 wmv2 at 10 frames per second with wmav2 sound):
//
// 1. Start-up: the time from the streaming control's SimpleSelectByURL (log-in, selection,
//    first packets, media server) to the first byte of the stream at a player, and to the
//    first decoded picture (libavformat/libavcodec reading the local stream port as a
//    player does), for an on-demand channel (plain HTTP) and a live one (MMS over HTTP).
//    Every run starts a fresh engine and a fresh fixture; the table shows the median and
//    the worst of the runs.
// 2. Continuity as peer-to-peer streaming systems report it, in virtual time (VirtualSwarm:
//    the engines' real channel managers over a simulated network, so 64 engines and 60 s
//    channels cost seconds): a live source publishes the channel at its pace from the
//    start while 1, 4, 16 and 64 engines join one by one, each learning of those before;
//    every directed link loses 0, 1, 5 or 20 % of its datagrams (seeded per round). Each
//    viewer's playback starts at its first packet + B (4 s, 10 s) and follows the source's
//    pace; a packet counts when it is there by its own playback time. Printed beside it:
//    the fixed-deadline share (publication + B), lag percentiles, chain depth (hops to the
//    server along the masters), the server's share of the bytes (against engines x
//    channel bytes) and the packets still missing at the end; each as median (min-max)
//    over the rounds, once with the rules as first built and once with the continuity
//    mends, and the goal lines that scripts/bench collects.
// 3. The swarm on real sockets, the truth the virtual figures answer to: 16 whole engines
//    (real transport, threads and clocks) on loopback against the fake tracking server, 5 %
//    loss on every directed link (LinkDatagramLoss), the whole live channel, one engine
//    joining every 0.5 s, and one MMS-over-HTTP player per engine reading its local media
//    server (each '$D' frame's sequence number as the packet id): the engines' and the
//    players' figures round by round, with the same case in virtual time beside each
//    round, and the goal lines for every round and for the agreement of the two; once with
//    the fixture answering node queries as a tracker does (the 4 nodes asked for, the
//    latest to register first) and once naming as many as fit one datagram.
// 4. On demand when the server's data role falls silent (VodSwitch): two whole engines, G
//    holding the channel and P with a player, P's datagrams to G lost at first; the
//    player's stall, when G led P, and P's requests a second to the silent server, run by
//    run, with their goal lines.
//
// Run: build/release/bench/stream/stream_bench [media seconds, default 60] [start-up runs,
// default 5] [continuity rounds, default 3] [part: "continuity" (the continuity tables
// only), "virtual" (the virtual grids only), "sockets" (the real case only), "vod" (the
// on-demand switch only)] [real rounds, default 5]
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/stream/loopback_request.h"
#include "bench/stream/real_swarm.h"
#include "bench/stream/swarm_figures.h"
#include "bench/stream/vod_switch.h"
#include "engine/channel/channel_manager.h"
#include "engine/control/streaming_control.h"
#include "mediaserver/tessaro/engine_assembly.h"
#include "platform/net/zq_net.h"
#include "testing/engine_harness/engine_harness.h"
#include "testing/engine_harness/virtual_swarm.h"
#include "testing/fake_tracking_server/asf_channel.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"
#include "testing/media/media_files.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

using namespace stream_bench;

// Engine lines go nowhere: the benchmark measures, it does not read the log.
class NullOutput final : public EngineOutput {
 public:
  void Log(std::string_view) override {}
  void Debug(std::string_view) override {}
};

// Bound of every wait of a start-up run (a safety net, reported as a failed run).
constexpr auto kStartupBound = std::chrono::seconds(30);

// ---- 1. Start-up ----

// Connects to 127.0.0.1:`port`, sends `request` and answers when the first byte of the
// response body arrives; a connection that ends before any body is tried again, as a
// player retries. False after kStartupBound.
bool WaitFirstBodyByte(uint16_t port, const std::string& request, SteadyClock::time_point deadline) {
  while (SteadyClock::now() < deadline) {
    const int fd = LoopbackRequest(port, request, 1000);
    std::string got;
    if (fd >= 0) {
      char buffer[4096];
      while (SteadyClock::now() < deadline) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
        const size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos && got.size() > end + 4) {
          ::close(fd);
          return true;
        }
      }
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int Interrupt(void* opaque) { return SteadyClock::now() > *static_cast<SteadyClock::time_point*>(opaque) ? 1 : 0; }

// Opens `url` with libavformat and decodes its video until the first picture comes out.
bool WaitFirstPicture(const std::string& url, SteadyClock::time_point deadline) {
  AVFormatContext* format = avformat_alloc_context();
  format->interrupt_callback.callback = Interrupt;
  format->interrupt_callback.opaque = &deadline;
  if (avformat_open_input(&format, url.c_str(), nullptr, nullptr) != 0) return false;
  bool shown = false;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video >= 0) {
    const AVCodecParameters* par = format->streams[video]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    codec = avcodec_alloc_context3(decoder);
    if (decoder != nullptr && avcodec_parameters_to_context(codec, par) >= 0 &&
        avcodec_open2(codec, decoder, nullptr) >= 0) {
      while (!shown && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == video && avcodec_send_packet(codec, packet) >= 0) {
          shown = avcodec_receive_frame(codec, frame) >= 0;
        }
        av_packet_unref(packet);
      }
    }
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&codec);
  avformat_close_input(&format);
  return shown;
}

struct StartupRun {
  double first_byte_ms = -1;
  double first_picture_ms = -1;
};

// One fresh fixture and engine; the player measures one of the two times.
StartupRun RunStartup(const std::vector<uint8_t>& media, AsfChannelKind kind, uint32_t byte_rate,
                      const std::string& dir, int run, bool picture) {
  StartupRun result;
  const std::string id = "5747" + std::to_string(run) + (kind == AsfChannelKind::kLiveWms ? "1" : "0");
  TrackerChannel channel;
  std::string error;
  if (!MakeAsfChannel(media, kind, id, byte_rate, &channel, &error)) {
    std::fprintf(stderr, "stream_bench: %s\n", error.c_str());
    return result;
  }
  auto server = FakeTrackingServer::Start("127.0.0.1");
  if (server == nullptr) return result;
  server->SetChannel(std::move(channel));

  NullOutput output;
  StreamingControlOptions o;
  o.engine.output = &output;
  o.engine.own_log = false;
  o.engine.media_port = 0;
  o.engine.search_port = 0;
  o.engine.bind_address = "127.0.0.1";
  o.engine.local_addresses = {ZqDns2UL("127.0.0.1")};
  o.engine.temp_folder = dir;
  o.engine.media_server_factory = LocalMediaServerFactory();
  o.install_dir = dir;
  StreamingControl control(std::move(o));
  if (!control.FinalConstruct()) return result;
  const uint16_t port = control.engine().MediaPort();
  const std::string name = Id16::FromString(id).ToString() + ".asf";

  const SteadyClock::time_point t0 = SteadyClock::now();
  const std::string answer =
      control.SimpleSelectByURL("velto://stream/" + id + ".asf?tip=127.0.0.1:" + std::to_string(server->port()));
  if (answer != kResultSuccess) return result;
  const SteadyClock::time_point deadline = t0 + kStartupBound;
  if (picture) {
    const std::string url = kind == AsfChannelKind::kLiveWms
                                ? "mmsh://127.0.0.1:" + std::to_string(port) + "/" + name
                                : "http://127.0.0.1:" + std::to_string(port) + "/stream/" + name;
    if (WaitFirstPicture(url, deadline)) result.first_picture_ms = Ms(SteadyClock::now() - t0);
  } else {
    const std::string request =
        kind == AsfChannelKind::kLiveWms
            ? "GET /" + name + " HTTP/1.0\r\nUser-Agent: NSPlayer/7.10.0.3059\r\nPragma: no-cache,rate=1.000000,"
                               "stream-time=0\r\n\r\n"
            : "GET /stream/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (WaitFirstBodyByte(port, request, deadline)) result.first_byte_ms = Ms(SteadyClock::now() - t0);
  }
  control.FinalRelease();
  return result;
}

std::string Median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
  if (v.empty()) return "   failed";
  std::sort(v.begin(), v.end());
  char text[32];
  std::snprintf(text, sizeof(text), "%9.0f", v[v.size() / 2]);
  return text;
}

std::string Worst(const std::vector<double>& v) {
  if (std::any_of(v.begin(), v.end(), [](double x) { return x < 0; })) return "   failed";
  char text[32];
  std::snprintf(text, sizeof(text), "%9.0f", *std::max_element(v.begin(), v.end()));
  return text;
}

void StartupTable(const std::vector<uint8_t>& media, uint32_t byte_rate, const std::string& dir, int runs) {
  std::printf("\nStart-up: SimpleSelectByURL to the player's first byte and first decoded picture (ms, %d runs)\n",
              runs);
  std::printf("%-22s %9s %9s %9s %9s\n", "channel", "byte med", "byte max", "pic med", "pic max");
  for (const AsfChannelKind kind : {AsfChannelKind::kOnDemandHttp, AsfChannelKind::kLiveWms}) {
    std::vector<double> bytes, pictures;
    for (int run = 0; run < runs; ++run) {
      bytes.push_back(RunStartup(media, kind, byte_rate, dir, run, false).first_byte_ms);
      pictures.push_back(RunStartup(media, kind, byte_rate, dir, run, true).first_picture_ms);
    }
    std::printf("%-22s %s %s %s %s\n",
                kind == AsfChannelKind::kLiveWms ? "live, MMS over HTTP" : "on demand, HTTP",
                Median(bytes).c_str(), Worst(bytes).c_str(), Median(pictures).c_str(), Worst(pictures).c_str());
    std::fflush(stdout);
  }
}

// ---- 2. Continuity ----

// The first join of the tables' runs (ms into the channel).
constexpr uint32_t kFirstJoinMs = 2000;
constexpr int kEngineCounts[] = {1, 4, 16, 64};
constexpr double kLosses[] = {0.0, 0.01, 0.05, 0.20};

// The engine's rules before the continuity mends: the master's range at the other nodes'
// cadence, a fixed 4 s re-request timer, re-requests off the quota, nothing past the
// master's last, a silent node asked until 13 s, the server node a weighted candidate;
// and for joining: reads resent after 2-4 s, a node without a range dropped, a node whose
// link failed dropped, the server after 10 s of nobody reachable (even when every listed
// peer has refused) and for good, any number of followers, the first master
// kept however far down a chain it stands; a silent server kept as master and asked
// without bound, a silent node handed requests, on demand the master asked apart from
// what it serves and the player's next packets in no order of their own.
// (Requests above the master's last are kept in both: that mend has no setting.)
EngineTuning PartRules() {
  EngineTuning t;
  t.master_range_query_interval_ms = 0;
  t.rerequest_rtt_factor = 0;
  t.rerequests_take_quota = true;
  t.hole_bypass_after_ms = 0;
  t.server_last_resort = false;
  t.handover_after_silent_sends = 0;
  t.rerequest_unmeasured_like_others = false;
  t.rerequest_when_overtaken = false;
  t.stuck_master_asked_ahead = false;
  t.hole_bypass_server_after_ms = 0;
  t.fetch_resend_ms = 0;
  t.rangeless_node_retry_ms = 0;
  t.nobody_reachable_after_s = 10;
  t.server_master_yields_to_peer_ahead = false;
  t.max_followers = 0;
  t.nearer_source_master_ms = 0;
  t.follower_lag_limit_ms = 0;
  t.silent_server_master_gives_way = false;
  t.silent_server_yields_to_covering_peer_ms = 0;
  t.drag_server_master_until_peer_answers = false;
  t.failed_link_retry_ms = 0;
  t.server_when_every_listed_node_refuses = false;
  t.vod_next_packets_first = 0;
  t.vod_requests_follow_master_served = false;
  t.silent_node_takes_no_handovers = false;
  t.silent_master_requests_per_s = 0;
  return t;
}

// The simulated links of a virtual run (ms one way, plus up to the jitter): the tables'
// wide-area links, and loopback for the real case's twin.
struct VirtualLinks {
  uint32_t delay_ms = 20;
  uint32_t jitter_ms = 10;
};
constexpr VirtualLinks kLoopbackLinks{1, 0};

// One run of a live channel in virtual time: the source publishes at the channel's pace
// from the start; engines join one by one during the first seconds (each learns of those
// before through the fixture's node lists); every directed link loses `loss` of its
// datagrams. The figures as Analyse makes them.
SwarmRun RunSwarm(const TrackerChannel& channel, int engines, double loss, int media_seconds, uint32_t seed,
                  const EngineTuning& tuning, const std::string& dir, uint32_t first_join_ms = kFirstJoinMs,
                  VirtualLinks links = {}, NodeListPolicy policy = NodeListPolicy::kCountAsked) {
  VirtualSwarmOptions o;
  o.node_list_policy = policy;
  o.delay_ms = links.delay_ms;
  o.jitter_ms = links.jitter_ms;
  o.channel = channel;
  const uint32_t first_id = channel.packets.begin()->first;
  const uint32_t last_id = channel.packets.rbegin()->first;
  o.published = first_id;
  o.link_loss = loss;
  o.seed = seed;
  o.tuning = tuning;
  o.temp_folder = dir;
  VirtualSwarm* running = nullptr;
  const RoundLogs logs("virtual", seed, engines, [&] { return running == nullptr ? 0.0 : running->now_ms(); });
  o.output = [&](size_t e) { return logs(e); };
  std::string error;
  auto swarm = VirtualSwarm::Create(o, &error);
  running = swarm.get();
  if (swarm == nullptr) {
    std::fprintf(stderr, "stream_bench: %s\n", error.c_str());
    return SwarmRun{};
  }
  const std::clock_t cpu0 = std::clock();
  const double packets_per_ms = static_cast<double>(last_id - first_id + 1) / (media_seconds * 1000.0);
  Arrivals arrivals;
  arrivals.at.assign(engines, std::vector<uint32_t>(last_id + 1, kUnset));
  arrivals.joined.assign(engines, 0);
  swarm->SetOnPacket([&](size_t e, uint32_t id) { arrivals.at[e][id] = swarm->now_ms(); });
  int next_engine = 0;
  const uint32_t end_ms = static_cast<uint32_t>(media_seconds * 1000 + kBuffersMs[1] + 2000);
  for (uint32_t t = 0; t < end_ms; t += 100) {
    const double due = first_id + static_cast<double>(t) * packets_per_ms;
    swarm->PublishUpTo(std::min<uint32_t>(last_id, static_cast<uint32_t>(due)));
    while (next_engine < engines && t >= JoinAtMs(next_engine, engines, first_join_ms)) {
      arrivals.joined[next_engine] = swarm->now_ms();
      (void)swarm->AddEngine();
      ++next_engine;
    }
    swarm->RunFor(100);
    if (t % 5000 == 0 && next_engine == engines && t > 10000) {
      for (int e = 0; e < engines; ++e) arrivals.depths.push_back(swarm->ChainDepth(static_cast<size_t>(e)));
    }
  }
  SwarmRun out = Analyse(channel, engines, media_seconds, arrivals);
  uint64_t channel_bytes = 0;
  for (const auto& [id, bytes] : channel.packets) channel_bytes += bytes.size();
  out.server_share = 100.0 * static_cast<double>(swarm->server_payload_bytes()) /
                     (static_cast<double>(channel_bytes) * engines);
  out.cpu_s = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  return out;
}

struct SwarmCell {
  std::vector<SwarmRun> runs;
  template <class F>
  Spread Of(F f) const {
    std::vector<double> v;
    for (const SwarmRun& r : runs) v.push_back(f(r));
    return SpreadOf(v);
  }
  bool ok() const {
    return !runs.empty() && std::all_of(runs.begin(), runs.end(), [](const SwarmRun& r) { return r.ok; });
  }
};

using SwarmGrid = std::map<std::pair<int, double>, SwarmCell>;

// STREAM_BENCH_CELL="engines,loss" (for example "16,0.05") runs that one cell only: a
// development run of one case.
bool OnlyCell(const char* only, int engines, double loss) {
  const char* comma = std::strchr(only, ',');
  return comma != nullptr && std::atoi(only) == engines && std::fabs(std::atof(comma + 1) - loss) < 1e-9;
}

// The figures of one row of a table (after its label columns).
std::string RowFigures(const SwarmCell& cell) {
  uint32_t depth_max = 0;
  uint64_t missing = 0;
  for (const SwarmRun& r : cell.runs) {
    depth_max = std::max(depth_max, r.depth_max);
    missing = std::max(missing, r.missing_at_end);
  }
  char row[512];
  std::snprintf(row, sizeof(row), "%-22s %-22s %-22s %-22s %-19s %-19s %2u/%-2u %-19s %llu",
                Fmt(cell.Of([](const SwarmRun& r) { return r.continuity[0]; }), "%.3f").c_str(),
                Fmt(cell.Of([](const SwarmRun& r) { return r.continuity[1]; }), "%.3f").c_str(),
                Fmt(cell.Of([](const SwarmRun& r) { return r.fixed[0]; }), "%.3f").c_str(),
                Fmt(cell.Of([](const SwarmRun& r) { return r.fixed[1]; }), "%.3f").c_str(),
                Fmt(cell.Of([](const SwarmRun& r) { return r.lag_p50; }), "%.1f").c_str(),
                Fmt(cell.Of([](const SwarmRun& r) { return r.lag_p95; }), "%.1f").c_str(),
                static_cast<unsigned>(cell.Of([](const SwarmRun& r) { return r.depth_median; }).median), depth_max,
                Fmt(cell.Of([](const SwarmRun& r) { return r.server_share; }), "%.1f").c_str(),
                static_cast<unsigned long long>(missing));
  return row;
}

void TableHeader(const char* first, const char* second) {
  std::printf("%7s %5s  %-22s %-22s %-22s %-22s %-19s %-19s %-5s %-19s %s\n", first, second, "continuity B=4s",
              "continuity B=10s", "fixed pub+4s", "fixed pub+10s", "lag p50 s", "lag p95 s", "depth",
              "server bytes %", "missing");
}

// How the grids' server names the nodes: as a tracker does; STREAM_BENCH_TRACKER=fit
// (development runs) names as many as fit one datagram.
NodeListPolicy GridPolicy() {
  const char* only = std::getenv("STREAM_BENCH_TRACKER");
  return only != nullptr && std::strcmp(only, "fit") == 0 ? NodeListPolicy::kAsManyAsFit : NodeListPolicy::kCountAsked;
}

SwarmGrid RunGrid(const char* title, const TrackerChannel& channel, int media_seconds, int rounds,
                  const EngineTuning& tuning, const std::string& dir) {
  std::printf("\n%s\n", title);
  TableHeader("engines", "loss");
  SwarmGrid grid;
  const char* only = std::getenv("STREAM_BENCH_CELL");
  for (const int engines : kEngineCounts) {
    for (const double loss : kLosses) {
      if (only != nullptr && !OnlyCell(only, engines, loss)) continue;
      SwarmCell& cell = grid[{engines, loss}];
      for (int round = 0; round < rounds; ++round) {
        cell.runs.push_back(RunSwarm(channel, engines, loss, media_seconds, 1000u * static_cast<uint32_t>(round) + 7,
                                     tuning, dir, kFirstJoinMs, {}, GridPolicy()));
      }
      if (!cell.ok()) {
        std::printf("%7d %4.0f%%  failed\n", engines, loss * 100);
        continue;
      }
      std::printf("%7d %4.0f%%  %s\n", engines, loss * 100, RowFigures(cell).c_str());
      std::fflush(stdout);
    }
  }
  return grid;
}

// ---- 3. The swarm on real sockets ----

// The real case: 16 whole engines on loopback (real transport, threads and clocks) against
// the fake tracking server, 5 % loss on every directed link (LinkDatagramLoss), the whole
// live channel; one more engine every 0.5 s from the start; one player per engine.
constexpr int kRealEngines = 16;
constexpr double kRealLoss = 0.05;
// Rounds of the real case (each takes the channel's length plus 12 s).
constexpr int kRealRounds = 5;

// STREAM_BENCH_TUNE="field=value,..." (development runs of the virtual rows): the shipped
// tuning with some numeric fields changed.
EngineTuning DevelopmentTuning() {
  EngineTuning t;
  const char* text = std::getenv("STREAM_BENCH_TUNE");
  if (text == nullptr) return t;
  const std::map<std::string, uint32_t*> fields = {
      {"master_range_query_interval_ms", &t.master_range_query_interval_ms},
      {"hole_bypass_after_ms", &t.hole_bypass_after_ms},
      {"hole_bypass_server_after_ms", &t.hole_bypass_server_after_ms},
      {"rerequest_floor_ms", &t.rerequest_floor_ms},
      {"max_followers", &t.max_followers},
      {"nobody_reachable_after_s", &t.nobody_reachable_after_s},
      {"nearer_source_master_ms", &t.nearer_source_master_ms},
      {"follower_lag_limit_ms", &t.follower_lag_limit_ms},
  };
  std::string all = text;
  for (size_t at = 0; at < all.size();) {
    const size_t end = std::min(all.find(',', at), all.size());
    const std::string item = all.substr(at, end - at);
    const size_t eq = item.find('=');
    auto f = fields.find(item.substr(0, eq));
    if (eq != std::string::npos && f != fields.end()) *f->second = static_cast<uint32_t>(std::atoi(item.c_str() + eq + 1));
    at = end + 1;
  }
  return t;
}

// The figures of one row of the per-round table.
std::string RoundFigures(const SwarmRun& r, bool with_server) {
  char row[256];
  std::snprintf(row, sizeof(row), "%8.3f %8.3f %8.3f %8.1f %8.1f %5u/%-3u %8s %8llu %8.1f %8.1f", r.continuity[0],
                r.continuity[1], r.fixed[0], r.lag_p50, r.lag_p95, r.depth_median, r.depth_max,
                with_server ? Fmt1(r.server_share).c_str() : "-",
                static_cast<unsigned long long>(r.missing_at_end), r.startup_median, r.end_lag);
  return row;
}

struct RealCase {
  std::vector<RealRound> real;
  std::vector<SwarmRun> virtual_runs;
};

// How the fixture's node lists name the engines, for the real case's two row groups: as a
// tracker answers (the count the engine asks for, the latest first), and the fixture's
// first answer (as many as fit one datagram), which lets engines find masters nearer the
// source than a tracker does.
struct TrackerPolicy {
  NodeListPolicy policy;
  const char* title;  // the row group's title
  const char* goal;   // in its goal lines
};
constexpr TrackerPolicy kTrackerPolicies[] = {
    {NodeListPolicy::kCountAsked, "the tracker names the 4 nodes asked for, the latest first", "4 asked"},
    {NodeListPolicy::kAsManyAsFit, "the tracker names as many nodes as fit one datagram", "all that fit"},
};

// The real case, round by round, with the same case in virtual time (same seeds) beside it.
RealCase RealSockets(const TrackerChannel& channel, const std::string& channel_id, int media_seconds, int rounds,
                     const TrackerPolicy& tracker, const std::string& dir) {
  std::printf("\nThe swarm on real sockets, %s: %d whole engines on loopback (real transport, threads and clocks), "
              "%.0f %% loss on every directed link, %d s live channel, one engine joining every 0.5 s from the "
              "start, one MMS-over-HTTP player per engine (each $D frame's sequence number as the packet id); "
              "arrivals stamped every 20 ms on a thread of their own. Beside each round the same case in virtual "
              "time (links of 1 ms). Continuity and fixed-deadline shares are the worst viewer's. lag p50/p95: "
              "arrival - publication over the packets published after the viewer joined (the players' row: what "
              "the players got; the goal the players' lag p95 is read from this column). start-up: the median of "
              "first packet - join. last10s: the worst viewer's median of arrival - publication over the channel's "
              "last 10 s only, where a player stands against the live edge at the end (not the lag p95); behind "
              "engine: a player's arrival - its engine's over those 10 s. load: the machine's 1-minute load average "
              "before/after the round.\n",
              tracker.title, kRealEngines, kRealLoss * 100, media_seconds);
  std::printf("%5s %-9s %-8s %8s %8s %8s %8s %8s %9s %8s %8s %8s %8s\n", "round", "load", "run", "cont 4s",
              "cont 10s", "fixed 4s", "lag p50", "lag p95", "depth", "server%", "missing", "start-up", "last10s");
  RealCase out;
  for (int round = 0; round < rounds; ++round) {
    const uint32_t seed = 1000u * static_cast<uint32_t>(round) + 7;
    // STREAM_BENCH_VIRTUAL_ONLY set (development runs): the virtual rows alone.
    const RealRound r = std::getenv("STREAM_BENCH_VIRTUAL_ONLY") != nullptr
                            ? RealRound{}
                            : RunReal(channel, channel_id, kRealEngines, kRealLoss, media_seconds, seed,
                                      tracker.policy);
    SwarmRun v = RunSwarm(channel, kRealEngines, kRealLoss, media_seconds, seed, DevelopmentTuning(), dir,
                          /*first_join_ms=*/0, kLoopbackLinks, tracker.policy);
    char load[32];
    std::snprintf(load, sizeof(load), "%.1f/%.1f", r.load_before, r.load_after);
    if (r.engines.ok) {
      std::printf("%5d %-9s %-8s %s\n", round + 1, load, "engines", RoundFigures(r.engines, true).c_str());
      std::printf("%5s %-9s %-8s %s  behind engine %.1f s, reconnects %u\n", "", "", "players",
                  RoundFigures(r.players, false).c_str(), r.players_behind_engines, r.reconnects);
    } else {
      std::printf("%5d %-9s %-8s failed\n", round + 1, load, "engines");
    }
    std::printf("%5s %-9s %-8s %s\n", "", "", "virtual", v.ok ? RoundFigures(v, true).c_str() : "failed");
    std::fflush(stdout);
    out.real.push_back(r);
    out.virtual_runs.push_back(v);
  }
  return out;
}

// A goal line for scripts/bench: goal, measured, target, met or NOT met.
void Goal(const std::string& goal, const std::string& measured, const std::string& target, bool met) {
  std::printf("GOAL\t%s\t%s\t%s\t%s\n", goal.c_str(), measured.c_str(), target.c_str(), met ? "met" : "NOT met");
}

void ContinuityGoals(const SwarmGrid& grid) {
  std::printf("\nContinuity goals (worst viewer of the worst round):\n");
  const auto worst = [&](int engines, double loss, auto f, bool lowest) -> std::optional<double> {
    auto it = grid.find({engines, loss});
    if (it == grid.end() || !it->second.ok()) return std::nullopt;
    const Spread s = it->second.Of(f);
    return lowest ? s.min : s.max;
  };
  char text[64];
  const auto figure = [&](std::optional<double> v, const char* format) {
    if (!v) return std::string("no figure");
    std::snprintf(text, sizeof(text), format, *v);
    return std::string(text);
  };
  auto c4 = worst(16, 0.05, [](const SwarmRun& r) { return r.continuity[0]; }, true);
  Goal("stream: 16 engines, 5% link loss: continuity B=4s", figure(c4, "%.4f"), ">= 0.99", c4 && *c4 >= 0.99);
  auto c10 = worst(16, 0.05, [](const SwarmRun& r) { return r.continuity[1]; }, true);
  Goal("stream: 16 engines, 5% link loss: continuity B=10s", figure(c10, "%.4f"), "1.0", c10 && *c10 >= 1.0);
  auto missing = worst(16, 0.05, [](const SwarmRun& r) { return static_cast<double>(r.missing_at_end); }, false);
  Goal("stream: 16 engines, 5% link loss: packets missing at the end", figure(missing, "%.0f"), "0",
       missing && *missing == 0);
  auto lag = worst(16, 0.05, [](const SwarmRun& r) { return r.lag_p95; }, false);
  Goal("stream: 16 engines, 5% link loss: lag p95 (s)", figure(lag, "%.2f"), "< 6", lag && *lag < 6.0);
  auto share = worst(16, 0.05, [](const SwarmRun& r) { return r.server_share; }, false);
  Goal("stream: 16 engines, 5% link loss: server's share of bytes (%)", figure(share, "%.1f"), "<= 25",
       share && *share <= 25.0);
  for (const int engines : kEngineCounts) {
    auto c = worst(engines, 0.0, [](const SwarmRun& r) { return r.continuity[0]; }, true);
    Goal("stream: " + std::to_string(engines) + " engines, no loss: continuity B=4s", figure(c, "%.4f"), "1.0",
         c && *c >= 1.0);
  }
}

// The goals of the real case: each holds in every round (the figures list every round),
// and the virtual harness agrees with the real rounds (worst continuity of all rounds,
// median of the rounds' lag p95).
void RealGoals(const RealCase& c, int rounds, const TrackerPolicy& tracker) {
  std::printf("\nGoals on real sockets, %s (every round):\n", tracker.title);
  const std::string sockets = std::string("stream (sockets, tracker lists ") + tracker.goal + "): ";
  const std::string versus = std::string("stream: virtual vs sockets (tracker lists ") + tracker.goal + "), ";
  const bool complete = static_cast<int>(c.real.size()) == rounds &&
                        std::all_of(c.real.begin(), c.real.end(), [](const RealRound& r) { return r.engines.ok; });
  const auto each = [&](const std::string& goal, auto figure, const char* format, const std::string& target,
                        auto holds) {
    std::string measured;
    bool met = complete;
    char text[32];
    for (const RealRound& r : c.real) {
      const double v = figure(r);
      std::snprintf(text, sizeof(text), format, v);
      measured += (measured.empty() ? "" : " ") + std::string(text);
      met = met && r.engines.ok && holds(v);
    }
    if (measured.empty()) measured = "no figure";
    Goal(sockets + "16 engines, 5% loss: " + goal, measured, target + " in each round", met);
  };
  each("server's share of bytes (%)", [](const RealRound& r) { return r.engines.server_share; }, "%.1f", "<= 25",
       [](double v) { return v <= 25.0; });
  each("continuity B=4s, worst engine", [](const RealRound& r) { return r.engines.continuity[0]; }, "%.3f",
       ">= 0.99", [](double v) { return v >= 0.99; });
  each("continuity B=4s, worst player", [](const RealRound& r) { return r.players.continuity[0]; }, "%.3f",
       ">= 0.99", [](double v) { return v >= 0.99; });
  each("lag p95 (s), engines", [](const RealRound& r) { return r.engines.lag_p95; }, "%.1f", "< 6",
       [](double v) { return v < 6.0; });
  each("lag p95 (s), players", [](const RealRound& r) { return r.players.lag_p95; }, "%.1f", "< 6",
       [](double v) { return v < 6.0; });
  each("start-up median (s), first packet - join", [](const RealRound& r) { return r.engines.startup_median; },
       "%.1f", "<= 4", [](double v) { return v <= 4.0; });
  // A newcomer that every listed peer refuses takes the server at once: no engine waits
  // out "nobody reachable", and no player waits for such an engine.
  each("engines' start-up max (s), first packet - join", [](const RealRound& r) { return r.engines.startup_max; },
       "%.1f", "<= 4", [](double v) { return v <= 4.0; });
  each("players' start-up median (s), first packet - join",
       [](const RealRound& r) { return r.players.startup_median; }, "%.1f", "<= 3.5",
       [](double v) { return v <= 3.5; });
  each("packets missing at the end, engines",
       [](const RealRound& r) { return static_cast<double>(r.engines.missing_at_end); }, "%.0f", "0",
       [](double v) { return v == 0; });
  each("packets missing at the end, players",
       [](const RealRound& r) { return static_cast<double>(r.players.missing_at_end); }, "%.0f", "0",
       [](double v) { return v == 0; });
  each("worst player's lag behind its engine's live edge at the end (s)",
       [](const RealRound& r) { return r.players_behind_engines; }, "%.1f", "<= 4 (the playout delay)",
       [](double v) { return v <= 4.0; });
  // The virtual harness on the same case.
  std::vector<double> real_cont, virt_cont, real_lag, virt_lag;
  for (const RealRound& r : c.real) {
    if (!r.engines.ok) continue;
    real_cont.push_back(r.engines.continuity[0]);
    real_lag.push_back(r.engines.lag_p95);
  }
  for (const SwarmRun& v : c.virtual_runs) {
    if (!v.ok) continue;
    virt_cont.push_back(v.continuity[0]);
    virt_lag.push_back(v.lag_p95);
  }
  const bool both = complete && !virt_cont.empty() && virt_cont.size() == c.virtual_runs.size();
  char text[96];
  if (both) {
    const double rc = *std::min_element(real_cont.begin(), real_cont.end());
    const double vc = *std::min_element(virt_cont.begin(), virt_cont.end());
    std::snprintf(text, sizeof(text), "%.3f (virtual %.3f, sockets %.3f)", std::fabs(vc - rc), vc, rc);
    Goal(versus + "16 engines, 5% loss: continuity B=4s (worst round)", text, "<= 0.02",
         std::fabs(vc - rc) <= 0.02);
    const double rl = SpreadOf(real_lag).median;
    const double vl = SpreadOf(virt_lag).median;
    std::snprintf(text, sizeof(text), "%.2f (virtual %.2f, sockets %.2f)", std::fabs(vl - rl), vl, rl);
    // The rounds are runs of their own: each is printed beside the medians the line is judged by.
    std::string measured = std::string(text) + "; rounds: virtual";
    auto add_rounds = [&](const std::vector<double>& lags) {
      for (double lag : lags) {
        std::snprintf(text, sizeof(text), " %.1f", lag);
        measured += text;
      }
    };
    add_rounds(virt_lag);
    measured += ", sockets";
    add_rounds(real_lag);
    Goal(versus + "16 engines, 5% loss: lag p95 (s, median of rounds)", measured, "<= 1",
         std::fabs(vl - rl) <= 1.0);
  } else {
    Goal(versus + "16 engines, 5% loss: continuity B=4s (worst round)", "no figure", "<= 0.02", false);
    Goal(versus + "16 engines, 5% loss: lag p95 (s, median of rounds)", "no figure", "<= 1", false);
  }
}

// What the continuity part runs: the virtual grids, the real case, or both.
enum class ContinuityParts { kAll, kVirtualOnly, kSocketsOnly };

void ContinuityTables(const std::vector<uint8_t>& media, uint32_t byte_rate, int media_seconds, int rounds,
                      int real_rounds, ContinuityParts parts, const std::string& dir) {
  TrackerChannel channel;
  std::string error;
  const std::string channel_id = "c0a71e";
  if (!MakeAsfChannel(media, AsfChannelKind::kLiveWms, channel_id, byte_rate, &channel, &error)) {
    std::fprintf(stderr, "stream_bench: %s\n", error.c_str());
    return;
  }
  if (parts != ContinuityParts::kSocketsOnly) {
    std::printf("\nContinuity: one live channel (%d s, %zu packets, %u bytes/s) in virtual time; every directed "
                "link (engine to engine, engine to server and back) loses the given share of datagrams; one way "
                "20-30 ms. Figures: median (min-max) over %d rounds; continuity and fixed-deadline shares are the "
                "worst viewer's; depth is hops to the server along the masters (median/max); missing: packets a "
                "viewer lacks at the end (worst round, all engines).\n",
                media_seconds, channel.packets.size(), byte_rate, rounds);
    // STREAM_BENCH_AFTER_ONLY set: the table with the mends only (development runs).
    if (std::getenv("STREAM_BENCH_AFTER_ONLY") == nullptr) {
      (void)RunGrid("Before: the rules as first built (master's range at the 2-3 s cadence, fixed 4 s re-requests "
                    "off the quota, nothing past the master's last, silent nodes asked until 13 s, the server a "
                    "weighted candidate)",
                    channel, media_seconds, rounds, PartRules(), dir);
    }
    const SwarmGrid after =
        RunGrid("After: master's range every 0.5 s, re-requests on max(4 x RTT, 0.5 s) (unmeasured nodes: the "
                "others' RTT; at once when a later answer overtook them) apart from the quota, a master stuck 0.25 s "
                "asked past its hole, then other peers, the server only after 1 s, silent requests to another "
                "holder, the server for what peers lack; joins: reads resent after 0.5 s, nodes without a range "
                "asked again, the server after 2 s of nobody reachable until a peer is ahead, at most 4 followers",
                channel, media_seconds, rounds, DevelopmentTuning(), dir);
    ContinuityGoals(after);
  }
  if (parts != ContinuityParts::kVirtualOnly) {
    // STREAM_BENCH_TRACKER=fit or =asked (development runs): one of the two row groups.
    const char* only = std::getenv("STREAM_BENCH_TRACKER");
    for (const TrackerPolicy& tracker : kTrackerPolicies) {
      if (only != nullptr && std::strcmp(only, tracker.policy == NodeListPolicy::kCountAsked ? "asked" : "fit") != 0) {
        continue;
      }
      RealGoals(RealSockets(channel, channel_id, media_seconds, real_rounds, tracker, dir), real_rounds, tracker);
    }
  }
}

// ---- 4. On demand, the server's data role silent ----

constexpr int kVodSwitchRuns = 3;

void VodSwitchTable() {
  // P pings G on its engine's once-a-second tick, at +0.9 s + k x 0.99 s: a loss to +7.5 s
  // lets the ping at +7.83 s link it, so G leads at +8 s, 4 s into the server's silence. A
  // loss of exactly 8 s ends just after that ping and G leads only at +8.9 s.
  const VodSwitchCase cases[] = {
      {"on demand, switch to a peer under its send limit", /*peer_lost_ms=*/7500, /*server_quiet_ms=*/4000},
      {"on demand, server silent, peer linked late", /*peer_lost_ms=*/14000, /*server_quiet_ms=*/10000},
      // The stall that comes without any silence: the media server's 150-packet pool at the
      // start, filled at the request quota's pace from the server.
      {"on demand, the server answers (control)", /*peer_lost_ms=*/7500, /*server_quiet_ms=*/0},
  };
  std::printf("\nOn demand, the server's data role silent: engines G (holding the whole 120 s plain-HTTP channel, "
              "4,096-byte packets, 29,000 bytes/s) and P with a player on loopback; P's datagrams to G lost from its "
              "start (to +7.5 s; to +14 s when linked late), the server silent from +4 s (+10 s when "
              "linked late; never in the control). stall: what a player that starts 2 s "
              "after its first byte and plays at the byte rate stood still, over P's first 60 s; G leads: s after P's start; to silent: P's "
              "packet requests a second to the silent server while it was P's master, from 1 s into its silence; load: 1-minute load average "
              "before/after.\n");
  std::printf("%-50s %3s %9s %8s %8s %10s\n", "case", "run", "load", "stall", "G leads", "to silent");
  std::vector<std::vector<VodSwitchRun>> runs(std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    const VodSwitchCase& c = cases[k];
    for (int run = 0; run < kVodSwitchRuns; ++run) {
      const VodSwitchRun r = RunVodSwitch(c, static_cast<uint32_t>(1000 * run + 10 * k + 1));
      runs[k].push_back(r);
      char load[32];
      std::snprintf(load, sizeof(load), "%.1f/%.1f", r.load_before, r.load_after);
      if (r.ok) {
        char leads[16] = "never", to_silent[16] = "-";
        if (r.peer_leads_s >= 0) std::snprintf(leads, sizeof(leads), "%.1fs", r.peer_leads_s);
        if (c.server_quiet_ms != 0) std::snprintf(to_silent, sizeof(to_silent), "%.1f", r.silent_requests_per_s);
        std::printf("%-50s %3d %9s %7.1fs %8s %10s\n", c.title, run + 1, load, r.stall_s, leads, to_silent);
      } else {
        std::printf("%-50s %3d %9s failed\n", c.title, run + 1, load);
      }
      std::fflush(stdout);
    }
  }
  std::printf("\nGoals on demand, the server's data role silent (every run):\n");
  const auto each = [&](size_t k, const std::string& goal, auto figure, const char* target, auto holds) {
    std::string measured;
    bool met = true;
    char text[32];
    for (const VodSwitchRun& r : runs[k]) {
      std::snprintf(text, sizeof(text), "%.1f", figure(r));
      if (!measured.empty()) measured += ' ';
      measured += text;
      met = met && r.ok && holds(figure(r));
    }
    Goal(std::string("stream: ") + cases[k].title + ": " + goal, measured, std::string(target) + " in each run", met);
  };
  each(0, "playback stall (s)", [](const VodSwitchRun& r) { return r.stall_s; }, "<= 6",
       [](double v) { return v <= 6.0; });
  each(1, "playback stall (s)", [](const VodSwitchRun& r) { return r.stall_s; }, "<= 10",
       [](double v) { return v <= 10.0; });
  each(1, "requests per second to a silent master", [](const VodSwitchRun& r) { return r.silent_requests_per_s; },
       "<= 20", [](double v) { return v <= 20.0; });
}

}  // namespace
}  // namespace miravo

int main(int argc, char** argv) {
  using namespace miravo;
  // Numbers only; options such as --benchmark_color that scripts pass to every benchmark
  // are ignored.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) != 0) args.emplace_back(argv[i]);
  }
  const int media_seconds = args.size() > 0 ? std::max(4, std::atoi(args[0].c_str())) : 60;
  const int runs = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 5;
  const int rounds = args.size() > 2 ? std::max(1, std::atoi(args[2].c_str())) : 3;
  // The fourth word (development runs): "continuity" runs only the continuity tables,
  // "virtual" only the virtual grids, "sockets" only the real case.
  const std::string part = args.size() > 3 ? args[3] : "";
  if (part == "vod") {
    av_log_set_level(AV_LOG_QUIET);
    (void)ZqInitSocket();
    VodSwitchTable();
    return 0;
  }
  const bool only_continuity = part == "continuity" || part == "virtual" || part == "sockets";
  const ContinuityParts parts = part == "virtual"   ? ContinuityParts::kVirtualOnly
                                : part == "sockets" ? ContinuityParts::kSocketsOnly
                                                    : ContinuityParts::kAll;
  const int real_rounds = args.size() > 4 ? std::max(1, std::atoi(args[4].c_str())) : kRealRounds;
  av_log_set_level(AV_LOG_QUIET);
  (void)ZqInitSocket();

  const miravo::TempDir temp("miravo-media");
  const std::string& dir = temp.path();
  const std::string path = dir + "/channel.asf";
  std::string error;
  std::vector<uint8_t> media;
  if (!MakeChannelAsf(path, media_seconds, &error) || !ReadBinaryFile(path, &media)) {
    std::fprintf(stderr, "stream_bench: %s\n", error.c_str());
    return 1;
  }
  const uint32_t byte_rate = static_cast<uint32_t>(media.size() / static_cast<size_t>(media_seconds));
  std::printf("Channel: %zu bytes, %d s, %u bytes/s\n", media.size(), media_seconds, byte_rate);

  if (!only_continuity) StartupTable(media, byte_rate, dir, runs);
  ContinuityTables(media, byte_rate, media_seconds, rounds, real_rounds, parts, dir);
  if (!only_continuity) VodSwitchTable();
  return 0;
}
