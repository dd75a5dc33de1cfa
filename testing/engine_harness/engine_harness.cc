/*
 * Runs one or more stream engines against a fake tracking server on loopback, with a channel that
 * is either given or made by ffmpeg. Start prepares the channel, gives it to the server, starts
 * engine 0 and selects the channel; AddEngine brings further engines to the same server through
 * the same StartEngine and SelectChannel. The harness keeps the full packet list beside the
 * published part, so PublishUpTo can release more later. Log lines are stamped with their time and
 * printed if the test fails, before the engines and then the server are taken down.
 */
#include "testing/engine_harness/engine_harness.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#if MIRAVO_HARNESS_REPORTS_FAILURES
#include <gtest/gtest.h>
#endif

#include "mediaserver/tessaro/engine_assembly.h"
#include "platform/net/zq_net.h"
#include "testing/media/media_files.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

// Generous bound of the engine's log-in and selection on loopback (a safety net).
constexpr std::chrono::milliseconds kReadyBound{20000};

}  // namespace

// Passes the line on to the recording, then keeps a copy with the milliseconds since t0_ in front:
// a line logged 1.5 seconds in is kept as "1500 " and its text. Only the stamped list is guarded
// by mu_.
void HarnessOutput::Log(std::string_view line) {
  recording_->Log(line);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0_);
  MutexLock lock(&mu_);
  stamped_.push_back(std::to_string(ms.count()) + " " + std::string(line));
}

std::vector<std::string> HarnessOutput::StampedLines() const {
  MutexLock lock(&mu_);
  return stamped_;
}

bool MakeChannelAsf(const std::string& path, int seconds, std::string* error, uint32_t packet_size) {
  const std::string d = std::to_string(seconds);
  // With 0 the option is left out and ffmpeg chooses the packet size; 1400 gives "-packet_size
  // 1400 ".
  const std::string packets = packet_size != 0 ? "-packet_size " + std::to_string(packet_size) + " " : "";
  const std::string command =
      "timeout 120 ffmpeg -nostdin -hide_banner -loglevel error -y "
      "-f lavfi -i testsrc=duration=" + d + ":size=160x120:rate=10 -f lavfi -i sine=duration=" + d +
      " -c:v wmv2 -c:a wmav2 " + packets + "-f asf '" + path + "' 2>&1";
  std::string out;
  // The command sends standard error into the same output, which is how ffmpeg's own message
  // reaches the error text.
  const int status = RunCommand(command, &out);
  if (status != 0) {
    if (error != nullptr) *error = "ffmpeg failed (status " + std::to_string(status) + "): " + out;
    return false;
  }
  return true;
}

// The streams are copied and not decoded, so the checksums cover the stored packets. On failure
// the returned text is the message instead of a list.
std::string FrameChecksums(const std::string& source, const std::string& output_options) {
  std::string out;
  const int status = RunCommand("timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -i '" + source +
                                    "' -map 0 -c copy " + output_options + " -f framemd5 - 2>/dev/null",
                                &out);
  if (status != 0) return "ffmpeg failed (status " + std::to_string(status) + "): " + out;
  std::istringstream in(out);
  std::string line;
  std::string kept;
  while (std::getline(in, line)) {
    // Lines starting with '#' are framemd5's header; without them two results can be compared by
    // their packets alone.
    if (line.empty() || line[0] == '#') continue;
    kept += line + "\n";
  }
  return kept;
}

// `error` must not be null, as several failures write to it directly. The harness owns each part
// from the moment it is made, so an early return takes down whatever was already started.
std::unique_ptr<EngineHarness> EngineHarness::Start(const EngineHarnessOptions& options, std::string* error) {
  std::unique_ptr<EngineHarness> h(new EngineHarness());
  TrackerChannel channel;
  if (options.channel.has_value()) {
    channel = *options.channel;
  } else {
    h->media_path_ = h->dir_ / "channel.asf";
    if (!MakeChannelAsf(h->media_path_, options.media_seconds, error, options.packet_size)) return nullptr;
    if (!ReadBinaryFile(h->media_path_, &h->media_)) {
      *error = "cannot read " + h->media_path_;
      return nullptr;
    }
    if (!MakeAsfChannel(h->media_, options.kind, options.channel_id, options.byte_rate, &channel, error)) {
      return nullptr;
    }
  }
  h->server_ = FakeTrackingServer::Start("127.0.0.1");
  if (h->server_ == nullptr) {
    *error = "the fake tracking server cannot bind";
    return nullptr;
  }
  // Taken before the cut below, because PublishUpTo draws the held-back packets from this full
  // list.
  h->all_packets_ = channel.packets;
  if (options.published_packets != 0) {
    // Keeps the ids up to and including the limit: with ids 1 to 5 and a limit of 3, packets 4 and
    // 5 are held back. A limit of 0 publishes everything.
    channel.packets.erase(channel.packets.upper_bound(options.published_packets), channel.packets.end());
  }
  channel.nodes_from_caches = true;
  channel.node_list_policy = options.node_list_policy;
  // The harness's record of what the server holds; it must be copied before the channel is moved
  // away on the next line.
  h->channel_ = channel;
  h->server_->SetChannel(std::move(channel));
  // The URLs use the id as Id16 writes it, while the engines are asked to select the text exactly
  // as the options gave it.
  h->channel_id_ = Id16::FromString(options.channel_id).ToString();
  h->channel_text_ = options.channel_id;

  // With an output of the caller's own, stamped_ receives nothing and ReportLines leaves engine 0
  // out.
  h->stamped_used_ = options.output == nullptr;
  EngineOutput* output = options.output != nullptr ? options.output : &h->stamped_;
  h->engine_ = h->StartEngine(options.bind_address, options.datagram_loss, h->dir_.path(), output, error);
  if (h->engine_ == nullptr) return nullptr;
  h->media_port_ = h->engine_->MediaPort();
  if (!h->SelectChannel(0, error, options.wait_selected)) return nullptr;
  return h;
}

std::unique_ptr<StreamEngine> EngineHarness::StartEngine(const std::string& bind_address, DatagramLoss* loss,
                                                         const std::string& dir, EngineOutput* output,
                                                         std::string* error) {
  StreamEngineOptions o;
  o.output = output;
  o.own_log = false;
  o.media_port = 0;  // any free port: tests run side by side
  o.search_port = 0;
  o.bind_address = bind_address;
  o.datagram_loss = loss;
  o.local_addresses = {ZqDns2UL(bind_address.c_str())};
  o.temp_folder = dir;
  o.media_server_factory = LocalMediaServerFactory();
  auto engine = std::make_unique<StreamEngine>(std::move(o));
  StreamEngine& e = *engine;
  e.Init(dir);
  // The port was left to the system, so 0 after Init means that no listening port was obtained.
  if (e.MediaPort() == 0) {
    *error = "the media server does not listen";
    return nullptr;
  }
  // The server's address must be set before the engine runs; if it is refused, Run is not called
  // and that answer becomes the error.
  std::string r = e.SetServer(server_->address(), server_->port());
  if (r == kResultSuccess) r = e.Run();
  if (r != kResultSuccess) {
    *error = "the engine answered " + r;
    return nullptr;
  }
  return engine;
}

bool EngineHarness::SelectChannel(size_t i, std::string* error, bool wait) {
  StreamEngine& e = engine(i);
  // Success here only means that the request was accepted. The selection itself completes later,
  // which is why the wait below watches the engine's current channel id.
  const std::string r = e.SelectChannel(channel_text_);
  if (r != kResultSuccess) {
    *error = "the engine answered " + r;
    return false;
  }
  if (!wait) return true;
  const Id16 id = Id16::FromString(channel_text_);
  if (!testing::WaitUntil([&] { return e.context().CurrentChannelId() == id; }, kReadyBound)) {
    *error = "the engine did not select the channel";
    return false;
  }
  return true;
}

// Continues after the highest id already published: with 1 to 3 out, a call with 5 adds 4 and 5. A
// last_id at or below that mark adds nothing, and the server is not called.
void EngineHarness::PublishUpTo(uint32_t last_id) {
  std::map<uint32_t, TrackerBytes> added;
  for (auto it = all_packets_.upper_bound(channel_.packets.empty() ? 0 : channel_.packets.rbegin()->first);
       it != all_packets_.end() && it->first <= last_id; ++it) {
    channel_.packets.insert(*it);
    added.insert(*it);
  }
  if (!added.empty()) server_->AddPackets(added);
}

int EngineHarness::AddEngine(const HarnessEngineOptions& options, std::string* error) {
  Peer peer;
  peer.output = std::make_unique<RecordingOutput>();
  // The stamped output shares t0_ with engine 0, so the times of all engines can be compared. It
  // points at the peer's recording, which lives on the heap and stays put when the peer is moved
  // into the list.
  if (options.output == nullptr) peer.stamped = std::make_unique<HarnessOutput>(peer.output.get(), t0_);
  const std::string dir = dir_ / ("engine" + std::to_string(engine_count()));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  EngineOutput* output = options.output != nullptr ? options.output : peer.stamped.get();
  peer.engine = StartEngine(options.bind_address, options.datagram_loss, dir, output, error);
  if (peer.engine == nullptr) return -1;
  peer.media_port = peer.engine->MediaPort();
  peers_.push_back(std::move(peer));
  // Engine 0 is the harness's own, so the first added engine has index 1 while standing at
  // position 0 of peers_.
  const size_t index = engine_count() - 1;
  if (options.select && !SelectChannel(index, error, options.wait_selected)) return -1;
  return static_cast<int>(index);
}

// Each engine's lines are printed as one block under its index; engines that log to an output of
// the caller's are skipped.
void EngineHarness::ReportLines() const {
  const auto report = [](size_t i, const HarnessOutput& out) {
    const std::vector<std::string> lines = out.StampedLines();
    std::fprintf(stderr, "---- engine %zu: %zu log lines (ms since the harness started)\n", i, lines.size());
    for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
  };
  if (stamped_used_) report(0, stamped_);
  for (size_t i = 0; i < peers_.size(); ++i) {
    if (peers_[i].stamped != nullptr) report(i + 1, *peers_[i].stamped);
  }
  std::fflush(stderr);
}

EngineHarness::~EngineHarness() {
#if MIRAVO_HARNESS_REPORTS_FAILURES
  // The test has failed: what the engines did goes with the failure.
  if (::testing::Test::HasFailure()) ReportLines();
#endif
  // Each engine stops its media server first, then the rest of it.
  while (!peers_.empty()) peers_.pop_back();
  // Engine 0 goes after the added ones, which were removed newest first. The server goes last, so
  // no engine loses it while still running.
  engine_.reset();
  server_.reset();
}

// Plain HTTP has "/stream/" in its path, and the two mms forms below do not. All three lead to
// engine 0's media port.
std::string EngineHarness::HttpUrl() const {
  return "http://127.0.0.1:" + std::to_string(media_port_) + "/stream/" + channel_id_ + ".asf";
}

std::string EngineHarness::MmshUrl() const {
  return "mmsh://127.0.0.1:" + std::to_string(media_port_) + "/" + channel_id_ + ".asf";
}

std::string EngineHarness::MmstUrl() const {
  return "mmst://127.0.0.1:" + std::to_string(media_port_) + "/" + channel_id_ + ".asf";
}

// The indexed forms differ only in the port: 0 is the first engine, and higher numbers are those
// AddEngine returned.
std::string EngineHarness::HttpUrl(size_t i) const {
  return "http://127.0.0.1:" + std::to_string(media_port(i)) + "/stream/" + channel_id_ + ".asf";
}

std::string EngineHarness::MmshUrl(size_t i) const {
  return "mmsh://127.0.0.1:" + std::to_string(media_port(i)) + "/" + channel_id_ + ".asf";
}

}  // namespace miravo
