// fake_directory_server [--port P] [--contacts N] [--tracker HOST] [--stream NAME]
//                       [--channel-id ID] [--version-answer N] [--anonymous-password P]
//
// Serves the demo directory (fake_directory_server.h) on 127.0.0.1:P (a free port when P
// is absent or 0) until SIGINT or SIGTERM; the options are those of fixture_program.h.
// Prints "listening 127.0.0.1:<port>" once it answers, then a line per request it
// receives ("command <n>") and per login it answers ("login type=<t> net=<n> result=<r>";
// names and passwords are never printed). It answers no conference commands: a client's
// conversations and channel rooms need fake_conference_server.
#include <cstdio>
#include <string>

#include "testing/fake_directory_server/fake_directory_server.h"
#include "testing/fake_directory_server/fixture_program.h"

int main(int argc, char** argv) {
  miravo::FixtureOptions options;
  miravo::Directory directory;
  if (!miravo::SetUpFixture(argc, argv, &options, &directory)) return 2;
  auto server = miravo::FakeDirectoryServer::Start(std::move(directory), options.port);
  if (server == nullptr) {
    if (options.port != 0) {
      std::fprintf(stderr, "cannot bind UDP 127.0.0.1:%u (is the port taken?)\n", options.port);
    } else {
      std::fprintf(stderr, "cannot bind a port on 127.0.0.1\n");
    }
    return 1;
  }
  std::printf("listening %s:%u\n", miravo::FakeDirectoryPeer::kHost, server->port());
  miravo::RequestPrinter printer(server.get(), "");
  miravo::RunUntilStopped([&printer] { printer.PrintNew(); });
  return 0;
}
