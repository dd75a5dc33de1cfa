#include "testing/engine_harness/engine_harness.h"

#include <chrono>
#include <filesystem>
#include <sstream>

#include "mediaserver/tessaro/engine_assembly.h"
#include "platform/net/zq_net.h"
#include "testing/media/media_files.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

// Generous bound of the engine's log-in and selection on loopback (a safety net).
constexpr std::chrono::milliseconds kReadyBound{20000};

}  // namespace

bool MakeChannelAsf(const std::string& path, int seconds, std::string* error, uint32_t packet_size) {
  const std::string d = std::to_string(seconds);
  const std::string packets = packet_size != 0 ? "-packet_size " + std::to_string(packet_size) + " " : "";
  const std::string command =
      "timeout 120 ffmpeg -nostdin -hide_banner -loglevel error -y "
      "-f lavfi -i testsrc=duration=" + d + ":size=160x120:rate=10 -f lavfi -i sine=duration=" + d +
      " -c:v wmv2 -c:a wmav2 " + packets + "-f asf '" + path + "' 2>&1";
  std::string out;
  const int status = RunCommand(command, &out);
  if (status != 0) {
    if (error != nullptr) *error = "ffmpeg failed (status " + std::to_string(status) + "): " + out;
    return false;
  }
  return true;
}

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
    if (line.empty() || line[0] == '#') continue;
    kept += line + "\n";
  }
  return kept;
}

std::unique_ptr<EngineHarness> EngineHarness::Start(const EngineHarnessOptions& options, std::string* error) {
  std::unique_ptr<EngineHarness> h(new EngineHarness());
  h->dir_ = MakeMediaTempDir();
  if (h->dir_.empty()) {
    *error = "no temporary folder";
    return nullptr;
  }
  TrackerChannel channel;
  if (options.channel.has_value()) {
    channel = *options.channel;
  } else {
    h->media_path_ = h->dir_ + "/channel.asf";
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
  h->server_->SetChannel(std::move(channel));
  h->channel_id_ = Id16::FromString(options.channel_id).ToString();

  StreamEngineOptions o;
  o.output = &h->output_;
  o.own_log = false;
  o.media_port = 0;  // any free port: tests run side by side
  o.search_port = 0;
  o.bind_address = options.bind_address;
  o.local_addresses = {ZqDns2UL(options.bind_address.c_str())};
  o.temp_folder = h->dir_;
  o.media_server_factory = LocalMediaServerFactory();
  h->engine_ = std::make_unique<StreamEngine>(std::move(o));
  StreamEngine& e = *h->engine_;
  e.Init(h->dir_);
  h->media_port_ = e.MediaPort();
  if (h->media_port_ == 0) {
    *error = "the media server does not listen";
    return nullptr;
  }
  std::string r = e.SetServer(h->server_->address(), h->server_->port());
  if (r == kResultSuccess) r = e.Run();
  if (r == kResultSuccess) r = e.SelectChannel(options.channel_id);
  if (r != kResultSuccess) {
    *error = "the engine answered " + r;
    return nullptr;
  }
  const Id16 id = Id16::FromString(options.channel_id);
  if (!testing::WaitUntil([&] { return e.context().CurrentChannelId() == id; }, kReadyBound)) {
    *error = "the engine did not select the channel";
    return nullptr;
  }
  return h;
}

EngineHarness::~EngineHarness() {
  engine_.reset();  // media server first, then the rest of the engine
  server_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string EngineHarness::HttpUrl() const {
  return "http://127.0.0.1:" + std::to_string(media_port_) + "/stream/" + channel_id_ + ".asf";
}

std::string EngineHarness::MmshUrl() const {
  return "mmsh://127.0.0.1:" + std::to_string(media_port_) + "/" + channel_id_ + ".asf";
}

std::string EngineHarness::MmstUrl() const {
  return "mmst://127.0.0.1:" + std::to_string(media_port_) + "/" + channel_id_ + ".asf";
}

}  // namespace miravo
