// The streaming road end to end on loopback, against the fake tracking server with an
// ffmpeg-made channel (160x120 wmv2 at 10 frames per second with wmav2 sound):
//
// 1. Start-up: the time from the streaming control's SimpleSelectByURL (log-in, selection,
//    first packets, media server) to the first byte of the stream at a player, and to the
//    first decoded picture (libavformat/libavcodec reading the local stream port as a
//    player does), for an on-demand channel (plain HTTP) and a live one (MMS over HTTP).
//    Every run starts a fresh engine and a fresh fixture; the table shows the median and
//    the worst of the runs.
// 2. Continuity as peer-to-peer streaming systems report it: a live source publishes the
//    channel's packets at its byte rate (the fixture's range grows), 1, 4 and 16 engines
//    share it, each losing 0, 1, 5 or 20 % of its datagrams (both directions, seeded); a
//    packet counts as on time at an engine when it is there before its play deadline (its
//    publication time plus the playout delay, 4 s and 10 s). The table shows the mean and
//    the worst engine's continuity for each delay, the share of all packet bytes the fixture served itself (against
//    engines x channel bytes), and the least and most any one engine asked of the server
//    (distinct packets it requested from the server / packets of the channel). Engine k
//    learns of engines 0..k-1 (the latest that fit one reply) from the fixture's node
//    list, as a tracker lists the nodes that joined before. Loss is per engine socket, so
//    a datagram between two engines crosses two lossy sockets (20 % each: 36 % on the
//    link), while the fixture's own socket loses nothing.
//
// Run: build/release/bench/stream/stream_bench [media seconds, default 12] [start-up runs,
// default 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/channel/channel_manager.h"
#include "engine/control/streaming_control.h"
#include "engine/net/peer_transport.h"
#include "mediaserver/tessaro/engine_assembly.h"
#include "platform/net/zq_net.h"
#include "testing/engine_harness/engine_harness.h"
#include "testing/engine_harness/random_datagram_loss.h"
#include "testing/fake_tracking_server/asf_channel.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"
#include "testing/media/media_files.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

using SteadyClock = std::chrono::steady_clock;

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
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
    }
    ::close(fd);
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

// Playout delays of the continuity table (s): a short buffer and a comfortable one.
constexpr double kPlayoutDelays[] = {4.0, 10.0};

struct ContinuityResult {
  bool ok = false;
  double mean_continuity[2] = {0, 0};    // percent, per playout delay
  double worst_continuity[2] = {0, 0};  // percent
  double server_share = 0;      // percent of engines x channel bytes
  double least_asked = 0;       // percent of the channel's packets, one engine
  double most_asked = 0;
};

ContinuityResult RunContinuity(int engines, double loss, int media_seconds, uint32_t byte_rate) {
  ContinuityResult out;
  // The live source starts with two seconds published, the rest follows at the byte rate.
  EngineHarnessOptions options{.kind = AsfChannelKind::kLiveWms,
                               .channel_id = "c0a7" + std::to_string(engines) +
                                             std::to_string(static_cast<int>(loss * 100)),
                               .media_seconds = media_seconds,
                               .byte_rate = byte_rate};
  // Seeded per engine, so a run repeats its losses as far as the threads' timing lets it.
  std::vector<std::unique_ptr<RandomDatagramLoss>> losses;
  for (int i = 0; i < engines; ++i) {
    losses.push_back(std::make_unique<RandomDatagramLoss>(loss, 1000u + static_cast<uint32_t>(i)));
  }
  // The first engine starts with one packet published; two seconds' worth follow before
  // the others join.
  options.published_packets = 1;
  options.datagram_loss = loss > 0 ? losses[0].get() : nullptr;
  std::string error;
  auto h = EngineHarness::Start(options, &error);
  if (h == nullptr) {
    std::fprintf(stderr, "stream_bench: %s\n", error.c_str());
    return out;
  }
  const auto& all = h->all_packets();
  const uint32_t first_id = all.begin()->first;
  const uint32_t last_id = all.rbegin()->first;
  const double packets_per_s = static_cast<double>(all.size()) / media_seconds;
  const uint32_t backlog = first_id + static_cast<uint32_t>(2 * packets_per_s);
  h->PublishUpTo(backlog);
  // Engines join one by one, each once the one before holds a packet of the channel (or
  // a bound passed): a tracker lists nodes that carry the channel, and a node that carries
  // nothing yet would only delay the next one's choice of a master.
  const auto holds_some = [&](size_t e) {
    ChannelManager& c = h->engine(e).Channels();
    return testing::WaitUntil([&] {
      for (uint32_t id = first_id; id <= backlog; ++id) {
        if (c.HasPacket(id)) return true;
      }
      return false;
    }, std::chrono::milliseconds(15000));
  };
  for (int i = 0; i < engines; ++i) {
    if (i > 0 && h->AddEngine({.datagram_loss = loss > 0 ? losses[i].get() : nullptr}, &error) < 0) {
      std::fprintf(stderr, "stream_bench: %s\n", error.c_str());
      return out;
    }
    if (!holds_some(static_cast<size_t>(i))) std::fprintf(stderr, "stream_bench: engine %d holds nothing yet\n", i);
  }

  // Publication times: packets up to the backlog count from now, the rest as published.
  const SteadyClock::time_point t0 = SteadyClock::now();
  std::map<uint32_t, SteadyClock::time_point> published;
  for (uint32_t id = first_id; id <= backlog; ++id) published[id] = t0;
  std::vector<std::vector<SteadyClock::time_point>> arrived(
      engines, std::vector<SteadyClock::time_point>(last_id + 1, SteadyClock::time_point::max()));
  std::vector<uint32_t> low(engines, first_id);  // every packet below it has arrived

  const auto end = t0 + std::chrono::duration<double>(media_seconds + kPlayoutDelays[1] + 1);
  uint32_t next = backlog + 1;
  while (SteadyClock::now() < end) {
    const SteadyClock::time_point now = SteadyClock::now();
    const double elapsed = std::chrono::duration<double>(now - t0).count();
    const uint32_t due = std::min<uint32_t>(last_id, backlog + static_cast<uint32_t>(elapsed * packets_per_s));
    if (due >= next) {
      h->PublishUpTo(due);
      for (; next <= due; ++next) published[next] = now;
    }
    for (int e = 0; e < engines; ++e) {
      ChannelManager& c = h->engine(static_cast<size_t>(e)).Channels();
      // Packets arrive roughly in order: look a little beyond the oldest one missing.
      const uint32_t top = std::min<uint32_t>(last_id, low[e] + 400);
      for (uint32_t id = low[e]; id <= top; ++id) {
        if (arrived[e][id] == SteadyClock::time_point::max() && c.HasPacket(id)) arrived[e][id] = now;
      }
      while (low[e] <= last_id && arrived[e][low[e]] != SteadyClock::time_point::max()) ++low[e];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  for (int d = 0; d < 2; ++d) {
    const auto delay =
        std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(kPlayoutDelays[d]));
    out.worst_continuity[d] = 100;
    for (int e = 0; e < engines; ++e) {
      size_t on_time = 0;
      for (uint32_t id = first_id; id <= last_id; ++id) {
        const auto p = published.find(id);
        if (p != published.end() && arrived[e][id] <= p->second + delay) ++on_time;
      }
      const double c = 100.0 * static_cast<double>(on_time) / static_cast<double>(all.size());
      out.mean_continuity[d] += c / engines;
      out.worst_continuity[d] = std::min(out.worst_continuity[d], c);
    }
  }

  uint64_t channel_bytes = 0;
  for (const auto& [id, bytes] : all) channel_bytes += bytes.size();
  out.server_share = 100.0 * static_cast<double>(h->server().PacketBytesServed()) /
                     (static_cast<double>(channel_bytes) * engines);
  // Distinct packets each engine asked of the server (whole requests and piece lists).
  std::map<uint16_t, std::set<uint32_t>> asked;
  for (const uint16_t cmd : {tracker_cmd::kRequestPackets, tracker_cmd::kRequestPacketList}) {
    for (const TrackerSeen& seen : h->server().Received(cmd)) {
      TrackerReader r(seen.bytes.data() + kTrackerHeaderSize, seen.bytes.size() - kTrackerHeaderSize);
      (void)r.Id();
      asked[seen.from_port].insert(r.U32());
    }
  }
  out.least_asked = 100;
  for (int e = 0; e < engines; ++e) {
    uint16_t port = 0;
    (void)h->engine(static_cast<size_t>(e)).Transport().GetLocalPort(&port);
    const double share = 100.0 * static_cast<double>(asked[port].size()) / static_cast<double>(all.size());
    out.least_asked = std::min(out.least_asked, share);
    out.most_asked = std::max(out.most_asked, share);
  }
  out.ok = true;
  return out;
}

void ContinuityTable(int media_seconds, uint32_t byte_rate) {
  std::printf("\nContinuity: one live channel (%d s, %u bytes/s), packets there before their play deadline\n",
              media_seconds, byte_rate);
  std::printf("%7s %6s %11s %11s %11s %11s %13s %11s %11s\n", "engines", "loss", "mean 4s", "worst 4s", "mean 10s",
              "worst 10s", "server bytes", "least asked", "most asked");
  std::map<int, std::map<double, ContinuityResult>> all;
  for (const int engines : {1, 4, 16}) {
    for (const double loss : {0.0, 0.01, 0.05, 0.20}) {
      const ContinuityResult r = RunContinuity(engines, loss, media_seconds, byte_rate);
      all[engines][loss] = r;
      if (!r.ok) {
        std::printf("%7d %5.0f%% %11s\n", engines, loss * 100, "failed");
      } else {
        std::printf("%7d %5.0f%% %10.1f%% %10.1f%% %10.1f%% %10.1f%% %12.1f%% %10.1f%% %10.1f%%\n", engines,
                    loss * 100, r.mean_continuity[0], r.worst_continuity[0], r.mean_continuity[1],
                    r.worst_continuity[1], r.server_share, r.least_asked, r.most_asked);
      }
      std::fflush(stdout);
    }
  }
  std::printf("\nAs engines are added (percentage points against 1 engine at the same loss):\n");
  std::printf("%7s %6s %11s %11s %13s\n", "engines", "loss", "mean 4s", "mean 10s", "server bytes");
  for (const int engines : {4, 16}) {
    for (const double loss : {0.0, 0.01, 0.05, 0.20}) {
      const ContinuityResult& r = all[engines][loss];
      const ContinuityResult& one = all[1][loss];
      if (!r.ok || !one.ok) continue;
      std::printf("%7d %5.0f%% %+11.1f %+11.1f %+13.1f\n", engines, loss * 100,
                  r.mean_continuity[0] - one.mean_continuity[0], r.mean_continuity[1] - one.mean_continuity[1],
                  r.server_share - one.server_share);
    }
  }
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
  const int media_seconds = args.size() > 0 ? std::max(4, std::atoi(args[0].c_str())) : 12;
  const int runs = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 5;
  av_log_set_level(AV_LOG_QUIET);
  (void)ZqInitSocket();

  const std::string dir = MakeMediaTempDir();
  if (dir.empty()) {
    std::fprintf(stderr, "stream_bench: no temporary folder\n");
    return 1;
  }
  const std::string path = dir + "/channel.asf";
  std::string error;
  std::vector<uint8_t> media;
  if (!MakeChannelAsf(path, media_seconds, &error) || !ReadBinaryFile(path, &media)) {
    std::fprintf(stderr, "stream_bench: %s\n", error.c_str());
    return 1;
  }
  const uint32_t byte_rate = static_cast<uint32_t>(media.size() / static_cast<size_t>(media_seconds));
  std::printf("Channel: %zu bytes, %d s, %u bytes/s\n", media.size(), media_seconds, byte_rate);

  StartupTable(media, byte_rate, dir, runs);
  ContinuityTable(media_seconds, byte_rate);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
