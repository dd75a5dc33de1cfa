// fake_directory_server [--contacts N] [--tracker HOST] [--stream NAME]
//                       [--channel-id ID] [--version-answer N] [--anonymous-password P]
//
// Serves the demo directory (fake_directory_server.h) on a free port of 127.0.0.1 until
// SIGINT or SIGTERM. Prints "listening 127.0.0.1:<port>" once it answers, then a line per
// request it receives ("command <n>") and per login it answers ("login type=<t>
// net=<n> result=<r>"; names and passwords are never printed).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "testing/fake_directory_server/fake_directory_server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// The largest text one str16 field carries.
constexpr size_t kMaxStr16 = 65534;

bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--contacts N] [--tracker HOST] [--stream NAME] [--channel-id ID]\n"
               "          [--version-answer N] [--anonymous-password P]\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  miravo::DemoOptions options;
  unsigned long version_answer = 0;
  std::string anonymous_password;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Usage(argv[0]);
    const char* value = argv[++i];
    unsigned long number = 0;
    if (flag == "--contacts" && ParseNumber(value, 1000000, &number)) {
      options.contacts = static_cast<uint32_t>(number);
    } else if (flag == "--tracker") {
      options.tracker_host = value;
    } else if (flag == "--stream") {
      options.stream_name = value;
    } else if (flag == "--channel-id") {
      options.channel_id = value;
    } else if (flag == "--version-answer" && ParseNumber(value, 65535, &number)) {
      version_answer = number;
    } else if (flag == "--anonymous-password") {
      anonymous_password = value;
    } else {
      return Usage(argv[0]);
    }
  }
  miravo::Directory directory = miravo::MakeDemoDirectory(options);
  if (directory.friends_xml.size() > kMaxStr16 || directory.org_xml.size() > kMaxStr16) {
    std::fprintf(stderr, "%u contacts do not fit one message; at most about 2800 do\n", options.contacts);
    return 2;
  }
  directory.version_answer = static_cast<uint16_t>(version_answer);
  directory.anonymous_password = anonymous_password;
  auto server = miravo::FakeDirectoryServer::Start(std::move(directory));
  if (server == nullptr) {
    std::fprintf(stderr, "cannot bind a port on 127.0.0.1\n");
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("listening %s:%u\n", miravo::FakeDirectoryPeer::kHost, server->port());
  std::fflush(stdout);
  size_t commands_shown = 0;
  size_t logins_shown = 0;
  while (g_stop == 0) {
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    const std::vector<uint16_t> commands = server->Commands();
    for (; commands_shown < commands.size(); ++commands_shown) std::printf("command %u\n", commands[commands_shown]);
    const auto logins = server->Logins();
    for (; logins_shown < logins.size(); ++logins_shown) {
      const auto& l = logins[logins_shown];
      std::printf("login type=%u net=%u result=%u\n", l.login_type, l.network_type, l.result);
    }
    std::fflush(stdout);
  }
  return 0;
}
