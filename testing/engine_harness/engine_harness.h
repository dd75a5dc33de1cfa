// A whole streaming engine fed by the fake tracking server, for tests with real players:
// the fixture serves a channel that ffmpeg makes at start (an ASF file, on demand over
// plain HTTP or live over MMS over HTTP), and a StreamEngine with the real channel manager
// and the real local media server logs in to it, selects the channel and serves it on a
// free loopback port. A test then points a player at the URLs it reports:
//
//   std::string error;
//   auto h = EngineHarness::Start({.kind = AsfChannelKind::kOnDemandHttp}, &error);
//   ASSERT_NE(h, nullptr) << error;
//   // curl / ffmpeg / ffprobe on h->HttpUrl(), h->MmshUrl() or h->MmstUrl();
//   // h->media_path() is the source file to compare with, h->server() the fixture
//   // (PacketBytesServed, Received), h->engine() the engine, h->output() its log lines.
//
// More engines join the same fixture and channel with AddEngine, peer to peer: the
// fixture lists the channel's nodes as a tracker does, the engines that registered a cache
// of it (TrackerChannel::nodes_from_caches; by default the latest ones, as many as asked),
// so a new engine fetches from those before it as well as from the fixture (whose
// PacketBytesServed counts what it served).
//
// Everything runs on real time: the engine clock thread ticks, the transport's threads
// move the datagrams. The destructor stops the engine (media server first), then the
// fixture, and removes the temporary folder. In a test build, a harness that ends while
// its GoogleTest test has failed first writes every engine's log lines to stderr, each
// stamped with the ms since the harness started (engines whose lines went to an output of
// the caller's are left out).
//
// Threading: create, use and destroy on one test thread; PublishUpTo may run on one other
// thread at the same time (a live source beside the engines that join).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "engine/facade/stream_engine.h"
#include "engine/net/peer_transport.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/fake_tracking_server/asf_channel.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {

struct EngineHarnessOptions {
  AsfChannelKind kind = AsfChannelKind::kOnDemandHttp;
  // The channel's id (hexadecimal, up to 32 digits).
  std::string channel_id = "7e57c4a77e1";
  // Length of the ffmpeg-made media (s).
  int media_seconds = 3;
  // ASF data packet size of the ffmpeg-made media (bytes; ffmpeg's -packet_size), which
  // is also the size of the channel's packets; 0 keeps ffmpeg's default (3200).
  uint32_t packet_size = 0;
  // "byterate" of the channel description (bytes per second); 0 leaves it out, so the
  // media server pushes as fast as the engine has the packets.
  uint32_t byte_rate = 0;
  // Local address of the engine's UDP socket (the engine advertises it to the fixture).
  std::string bind_address = "127.0.0.1";
  // A channel of the test's own (its id is `channel_id`'s); then no ASF file is made and
  // `kind`, `media_seconds`, `packet_size` and `byte_rate` are not used.
  std::optional<TrackerChannel> channel = std::nullopt;
  // Datagrams the first engine's transport loses on purpose; null: none. Borrowed for
  // the harness's life.
  DatagramLoss* datagram_loss = nullptr;
  // A live source: only the packets with ids up to this one are published at start, and
  // PublishUpTo releases more as time goes (0: every packet from the start).
  uint32_t published_packets = 0;
  // False: Start hands the channel to the first engine and returns without waiting for
  // the selection.
  bool wait_selected = true;
  // How the fixture's node lists name the engines that hold a cache of the channel.
  NodeListPolicy node_list_policy = NodeListPolicy::kCountAsked;
  // Where the first engine's lines go instead of output() (a benchmark's log files);
  // borrowed for the harness's life.
  EngineOutput* output = nullptr;
};

// One more engine of a harness (see EngineHarness::AddEngine).
struct HarnessEngineOptions {
  std::string bind_address = "127.0.0.1";
  // Borrowed for the harness's life; null: no loss.
  DatagramLoss* datagram_loss = nullptr;
  // False: the engine logs in but selects no channel yet (SelectChannel(i) does it).
  bool select = true;
  // False: the channel is handed to the engine, which selects it once it has registered,
  // and AddEngine returns at once (as a user who clicked does not wait).
  bool wait_selected = true;
  // Where the engine's lines go instead of output(i); borrowed for the harness's life.
  EngineOutput* output = nullptr;
};

// An engine's lines: into its RecordingOutput, and the log lines stamped with the ms since
// `t0` for the report of a failed test. Thread: any.
class HarnessOutput final : public EngineOutput {
 public:
  HarnessOutput(RecordingOutput* recording, std::chrono::steady_clock::time_point t0)
      : recording_(recording), t0_(t0) {}
  void Log(std::string_view line) override;
  void Debug(std::string_view line) override { recording_->Debug(line); }
  std::vector<std::string> StampedLines() const;

 private:
  RecordingOutput* const recording_;
  const std::chrono::steady_clock::time_point t0_;
  mutable Mutex mu_;
  std::vector<std::string> stamped_ GUARDED_BY(mu_);
};

class EngineHarness {
 public:
  // Null, with the reason in `error`, when ffmpeg, the fixture or the engine fails.
  static std::unique_ptr<EngineHarness> Start(const EngineHarnessOptions& options, std::string* error);
  ~EngineHarness();
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  // The port the engine's media server listens on (127.0.0.1).
  uint16_t media_port() const { return media_port_; }
  // "http://127.0.0.1:<port>/stream/<channel>.asf", "mmsh://127.0.0.1:<port>/<channel>.asf"
  // and "mmst://127.0.0.1:<port>/<channel>.asf".
  std::string HttpUrl() const;
  std::string MmshUrl() const;
  std::string MmstUrl() const;
  // The ffmpeg-made source file and its bytes.
  const std::string& media_path() const { return media_path_; }
  const std::vector<uint8_t>& media() const { return media_; }
  // A temporary folder of the harness, removed with it.
  const std::string& dir() const { return dir_.path(); }
  // The channel the fixture serves (its published packets), and every packet the channel
  // will have.
  const TrackerChannel& channel() const { return channel_; }
  const std::map<uint32_t, TrackerBytes>& all_packets() const { return all_packets_; }
  // Publishes the packets up to `last_id` at the fixture (as a live source would).
  void PublishUpTo(uint32_t last_id);

  FakeTrackingServer& server() { return *server_; }
  StreamEngine& engine() { return *engine_; }
  RecordingOutput& output() { return output_; }

  // Starts one more engine against the same fixture and channel; its node lists name the
  // engines that hold a cache of the channel. Its index (engine 0 is the first), or -1
  // with the reason in `error`.
  [[nodiscard]] int AddEngine(const HarnessEngineOptions& options, std::string* error);
  // Selects the harness's channel on engine `i` and, with `wait`, waits until it is
  // selected.
  [[nodiscard]] bool SelectChannel(size_t i, std::string* error, bool wait = true);
  size_t engine_count() const { return 1 + peers_.size(); }
  StreamEngine& engine(size_t i) { return i == 0 ? *engine_ : *peers_[i - 1].engine; }
  RecordingOutput& output(size_t i) { return i == 0 ? output_ : *peers_[i - 1].output; }
  uint16_t media_port(size_t i) const { return i == 0 ? media_port_ : peers_[i - 1].media_port; }
  std::string HttpUrl(size_t i) const;
  std::string MmshUrl(size_t i) const;

 private:
  struct Peer {
    std::unique_ptr<RecordingOutput> output;
    std::unique_ptr<HarnessOutput> stamped;
    std::unique_ptr<StreamEngine> engine;
    uint16_t media_port = 0;
  };

  EngineHarness() = default;
  // Every engine's stamped log lines to stderr.
  void ReportLines() const;
  // Makes, starts and logs in an engine whose files go under `dir`; null with the reason
  // in `error`.
  std::unique_ptr<StreamEngine> StartEngine(const std::string& bind_address, DatagramLoss* loss,
                                            const std::string& dir, EngineOutput* output, std::string* error);

  TempDir dir_{"miravo-media"};  // removed last, after the engines and the server
  std::string media_path_;
  std::vector<uint8_t> media_;
  std::string channel_id_;
  const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
  RecordingOutput output_;
  HarnessOutput stamped_{&output_, t0_};
  bool stamped_used_ = false;  // engine 0's lines go through stamped_
  std::unique_ptr<FakeTrackingServer> server_;
  std::unique_ptr<StreamEngine> engine_;
  uint16_t media_port_ = 0;
  // The channel as given to the fixture (its packets grow with PublishUpTo).
  TrackerChannel channel_;
  std::map<uint32_t, TrackerBytes> all_packets_;
  std::string channel_text_;
  std::vector<Peer> peers_;
};

// Makes an ASF file of `seconds` (160x120 wmv2 video at 10 frames per second, wmav2
// audio) at `path` with ffmpeg, its data packets `packet_size` bytes long (0: ffmpeg's
// default); false with the reason in `error`.
[[nodiscard]] bool MakeChannelAsf(const std::string& path, int seconds, std::string* error, uint32_t packet_size = 0);

// Per-frame checksums of every stream of a source as ffmpeg reports them ("-map 0 -c copy
// -f framemd5"), without the comment lines; `output_options` go before the format (for
// example "-frames:v 29 -frames:a 60" for a live stream that does not end by itself). A
// failed run answers a text that starts with "ffmpeg failed".
std::string FrameChecksums(const std::string& source, const std::string& output_options = "");

}  // namespace miravo
