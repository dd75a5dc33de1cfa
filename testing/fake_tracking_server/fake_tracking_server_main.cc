// fake_tracking_server <bind address> <port> <channel description file>
//
// Serves the channel of the description file (see tracker_channel_file.h) as a fake
// tracking server until it gets SIGINT or SIGTERM. Prints "listening <address>:<port>".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/fake_tracking_server/fake_tracking_server.h"
#include "testing/fake_tracking_server/tracker_channel_file.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <bind address> <port> <channel description file>\n", argv[0]);
    return 2;
  }
  const long port = std::strtol(argv[2], nullptr, 10);
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "bad port %s\n", argv[2]);
    return 2;
  }
  std::ifstream file(argv[3], std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", argv[3]);
    return 1;
  }
  std::stringstream text;
  text << file.rdbuf();
  miravo::TrackerChannel channel;
  std::string error;
  if (!miravo::ParseTrackerChannel(text.str(), &channel, &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[3], error.c_str());
    return 1;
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
