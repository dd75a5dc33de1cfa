// What the programs of the directory fixture (fake_directory_server, and
// fake_conference_server, which adds conference servers) share: their command line, the
// directory it makes, and the lines they print while they serve.
//
//   [--port P] [--contacts N] [--tracker HOST] [--stream NAME] [--channel-id ID]
//   [--version-answer N] [--anonymous-password P]
//
// --port P      the UDP port on 127.0.0.1 to serve on (the conference fixture: the first of
//               its ports); absent or 0: a free port, a new one at every start
// --stream NAME the stream name of the channel "Demo channel" (its "iden"): the id under
//               which the tracking server serves it, hexadecimal ("demo" when absent)
// the others    see DemoOptions and Directory (fake_directory_server.h)
//
// Threading: any; RunUntilStopped takes SIGINT and SIGTERM for the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "testing/fake_directory_server/fake_directory_server.h"

namespace miravo {

struct FixtureOptions {
  DemoOptions demo;
  uint16_t version_answer = 0;
  std::string anonymous_password;
  uint16_t port = 0;  // 0: a free port
};

// False when an option is unknown, lacks its value, or a number is not a decimal in range;
// *out is then unchanged.
[[nodiscard]] bool ParseFixtureOptions(int argc, const char* const* argv, FixtureOptions* out);

// The usage lines, naming `program`.
std::string FixtureUsage(std::string_view program);

// The demo directory the options describe; false with the reason in *error when its trees
// do not fit one message.
[[nodiscard]] bool MakeFixtureDirectory(const FixtureOptions& options, Directory* out, std::string* error);

// A fixture program's start: its options from the command line and the directory they
// describe; false after the usage or the reason went to stderr (the program exits 2).
[[nodiscard]] bool SetUpFixture(int argc, const char* const* argv, FixtureOptions* options, Directory* directory);

// Prints, once each, the requests a server received since the last call: "command <n>"
// per request and "login type=<t> net=<n> result=<r>" per login answered (names and
// passwords are never printed), each line after `prefix`.
class RequestPrinter {
 public:
  RequestPrinter(FakeDirectoryServer* server, std::string prefix) : server_(server), prefix_(std::move(prefix)) {}
  void PrintNew();

 private:
  FakeDirectoryServer* server_;
  std::string prefix_;
  size_t commands_shown_ = 0;
  size_t logins_shown_ = 0;
};

// Calls `every_tick` about every 20 ms, then flushes stdout, until SIGINT or SIGTERM.
void RunUntilStopped(const std::function<void()>& every_tick);

}  // namespace miravo
