// fake_tracking_server <bind address> <port> <channel description file>
// fake_tracking_server <bind address> <port> --asf <file> <kind> <channel id> [<byte rate> [<packet bytes>]]
//
// Serves the channel of the description file (see tracker_channel_file.h), or a channel
// made from an ASF file (see asf_channel.h; kind vod, vod-wms, live, live-mmst or
// vod-mmst), as a fake tracking server until it gets SIGINT or SIGTERM. A byte rate of 0
// leaves it out of the description; <packet bytes> cuts an on-demand HTTP channel into
// packets of that size instead of the file's own. Prints "listening <address>:<port>".
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_tracking_server/asf_channel.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"
#include "testing/fake_tracking_server/tracker_channel_file.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// A plain unsigned decimal that fits 32 bits.
bool Number(const char* text, uint32_t* out) {
  const std::string_view t(text);
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return false;
  *out = v;
  return true;
}

}  // namespace

// The channel of the ASF form of the command line (arguments after "--asf").
bool AsfChannel(int argc, char** argv, miravo::TrackerChannel* channel) {
  if (argc < 7 || argc > 9) return false;
  miravo::AsfChannelKind kind;
  if (!miravo::ParseAsfChannelKind(argv[5], &kind)) {
    std::fprintf(stderr, "bad channel kind %s (vod, vod-wms, live, live-mmst or vod-mmst)\n", argv[5]);
    return false;
  }
  uint32_t rate = 0;
  uint32_t packet_bytes = 0;
  for (int i = 7; i < argc; ++i) {
    if (!Number(argv[i], i == 7 ? &rate : &packet_bytes)) {
      std::fprintf(stderr, "bad number %s\n", argv[i]);
      return false;
    }
  }
  std::ifstream file(argv[4], std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", argv[4]);
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string error;
  if (!miravo::MakeAsfChannel(bytes, kind, argv[6], rate, channel, &error, packet_bytes)) {
    std::fprintf(stderr, "%s: %s\n", argv[4], error.c_str());
    return false;
  }
  return true;
}

int main(int argc, char** argv) {
  const bool asf = argc >= 4 && std::string(argv[3]) == "--asf";
  if (!(argc == 4 && !asf) && !(asf && argc >= 7 && argc <= 9)) {
    std::fprintf(stderr,
                 "usage: %s <bind address> <port> <channel description file>\n"
                 "       %s <bind address> <port> --asf <file> <kind> <channel id> [<byte rate> [<packet bytes>]]\n"
                 "       kind: vod, vod-wms, live, live-mmst or vod-mmst\n",
                 argv[0], argv[0]);
    return 2;
  }
  const long port = std::strtol(argv[2], nullptr, 10);
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "bad port %s\n", argv[2]);
    return 2;
  }
  miravo::TrackerChannel channel;
  if (asf) {
    if (!AsfChannel(argc, argv, &channel)) return 1;
  } else {
    std::ifstream file(argv[3], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", argv[3]);
      return 1;
    }
    std::stringstream text;
    text << file.rdbuf();
    std::string error;
    if (!miravo::ParseTrackerChannel(text.str(), &channel, &error)) {
      std::fprintf(stderr, "%s: %s\n", argv[3], error.c_str());
      return 1;
    }
  }
  auto server = miravo::FakeTrackingServer::Start(argv[1], static_cast<uint16_t>(port));
  if (server == nullptr) {
    std::fprintf(stderr, "cannot bind %s:%ld\n", argv[1], port);
    return 1;
  }
  server->SetChannel(std::move(channel));
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("listening %s:%u\n", server->address().c_str(), server->port());
  std::fflush(stdout);
  while (g_stop == 0) {
    struct timespec ts = {0, 50 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return 0;
}
