/*
 * Turns a command line into a demo directory and keeps a serving program running until it is told
 * to stop. SetUpFixture parses the flags first and then builds the directory from them, and a
 * failure of either step is reported on stderr. While the program serves, RunUntilStopped calls
 * back at a steady pace, and a RequestPrinter called from there prints what has arrived since its
 * last call. The stop flag belongs to the whole process and is not reset here, so a second
 * RunUntilStopped after a signal returns without a tick.
 */
#include "testing/fake_directory_server/fixture_program.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace miravo {

namespace {

// The largest text one str16 field carries.
constexpr size_t kMaxStr16 = 65534;

bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
  if (*text < '0' || *text > '9') return false;  // strtoul would take a sign or spaces
  char* end = nullptr;
  // A number too large for unsigned long comes back as ULONG_MAX, which is above the limits passed
  // in this program, so the range test refuses overflow too. "65536" against 65535 fails there,
  // and "80x" fails because end stops at the x.
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*end != '\0' || value > max) return false;
  *out = value;
  return true;
}

// A signal handler can portably write a volatile sig_atomic_t, so it sets this flag and leaves the
// flushing and the return to the loop.
volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

}  // namespace

bool ParseFixtureOptions(int argc, const char* const* argv, FixtureOptions* out) {
  FixtureOptions options = *out;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Flags come in pairs with a value, so a flag in last place fails before its name is looked
    // at.
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    unsigned long number = 0;
    if (flag == "--port" && ParseNumber(value, 65535, &number)) {
      options.port = static_cast<uint16_t>(number);
    } else if (flag == "--contacts" && ParseNumber(value, 1000000, &number)) {
      options.demo.contacts = static_cast<uint32_t>(number);
    } else if (flag == "--tracker") {
      options.demo.tracker_host = value;
    } else if (flag == "--stream") {
      options.demo.stream_name = value;
    } else if (flag == "--channel-id") {
      options.demo.channel_id = value;
    } else if (flag == "--version-answer" && ParseNumber(value, 65535, &number)) {
      options.version_answer = static_cast<uint16_t>(number);
    } else if (flag == "--anonymous-password") {
      options.anonymous_password = value;
    } else {
      // A known flag with a bad number ends up here as well, because the number test is part of
      // its branch condition.
      return false;
    }
  }
  *out = std::move(options);
  return true;
}

std::string FixtureUsage(std::string_view program) {
  return "usage: " + std::string(program) +
         " [--port P] [--contacts N] [--tracker HOST] [--stream NAME]\n"
         "          [--channel-id ID] [--version-answer N] [--anonymous-password P]\n";
}

bool MakeFixtureDirectory(const FixtureOptions& options, Directory* out, std::string* error) {
  Directory directory = MakeDemoDirectory(options.demo);
  // Each tree has to fit one str16 field, so the limit applies to the bytes of the finished XML
  // and not to the contact count.
  if (directory.friends_xml.size() > kMaxStr16 || directory.org_xml.size() > kMaxStr16) {
    *error = std::to_string(options.demo.contacts) + " contacts do not fit one message; at most about 2800 do";
    return false;
  }
  directory.version_answer = options.version_answer;
  directory.anonymous_password = options.anonymous_password;
  *out = std::move(directory);
  return true;
}

bool SetUpFixture(int argc, const char* const* argv, FixtureOptions* options, Directory* directory) {
  if (!ParseFixtureOptions(argc, argv, options)) {
    std::fputs(FixtureUsage(argc > 0 ? argv[0] : "fixture").c_str(), stderr);
    return false;
  }
  std::string error;
  if (!MakeFixtureDirectory(*options, directory, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  return true;
}

void RequestPrinter::PrintNew() {
  // The vector is a snapshot and the index lives on between calls, so a request that arrives
  // during the printing waits for the next call.
  const std::vector<uint16_t> commands = server_->Commands();
  for (; commands_shown_ < commands.size(); ++commands_shown_) {
    std::printf("%scommand %u\n", prefix_.c_str(), commands[commands_shown_]);
  }
  const auto logins = server_->Logins();
  for (; logins_shown_ < logins.size(); ++logins_shown_) {
    const auto& l = logins[logins_shown_];
    std::printf("%slogin type=%u net=%u result=%u\n", prefix_.c_str(), l.login_type, l.network_type, l.result);
  }
}

void RunUntilStopped(const std::function<void()>& every_tick) {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::fflush(stdout);
  while (g_stop == 0) {
    // A signal can cut this sleep short; every_tick then still runs once more, so requests that
    // came in just before the stop are handled.
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    every_tick();
    std::fflush(stdout);
  }
}

}  // namespace miravo
