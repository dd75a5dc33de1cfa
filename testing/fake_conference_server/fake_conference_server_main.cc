// fake_conference_server [--port P] [--contacts N] [--tracker HOST] [--stream NAME]
//                        [--channel-id ID] [--version-answer N] [--anonymous-password P]
//
// The demo directory of fake_directory_server with conference servers (the hub of
// fake_conference_server.h), until SIGINT or SIGTERM: a directory line for each of the
// two users who can log in, wang's on 127.0.0.1:P and li's on P+1 (free ports when P is
// absent or 0). Each line serves one client: wang's client points its "cs" at the first
// port, li's at the second; an anonymous login on a line takes that line's place in the
// conferences. Messages in a channel's room and in a conversation are answered and relayed
// to the other members.
//
// Prints "listening 127.0.0.1:<port> <user>" per line once it answers, then what each line
// receives ("<user>: command <n>", "<user>: login type=<t> net=<n> result=<r>") and what
// the hub does ("create conv-1 by 77", "join ...", "relay conv-1 77", "leave ..."; the
// messages' texts, names and passwords are never printed).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_conference_server/fake_conference_server.h"
#include "testing/fake_directory_server/fixture_program.h"

int main(int argc, char** argv) {
  miravo::FixtureOptions options;
  miravo::Directory directory;
  if (!miravo::SetUpFixture(argc, argv, &options, &directory)) return 2;
  if (options.port == 65535) {
    std::fputs("--port: the second line takes the port after P, so P is at most 65534\n", stderr);
    return 2;
  }
  struct User {
    uint32_t uid;
    const char* name;
  };
  const std::vector<User> users = {{miravo::kDemoWang, "wang"}, {miravo::kDemoLi, "li"}};
  auto hub = miravo::FakeConferenceHub::Start(directory, {users[0].uid, users[1].uid}, options.port);
  if (hub == nullptr) {
    if (options.port != 0) {
      std::fprintf(stderr, "cannot bind UDP 127.0.0.1:%u and %u (is one taken?)\n", options.port, options.port + 1);
    } else {
      std::fprintf(stderr, "cannot bind ports on 127.0.0.1\n");
    }
    return 1;
  }
  std::vector<miravo::RequestPrinter> printers;
  for (const User& user : users) {
    std::printf("listening %s:%u %s\n", miravo::FakeDirectoryPeer::kHost, hub->directory_port(user.uid), user.name);
    printers.emplace_back(hub->directory(user.uid), std::string(user.name) + ": ");
  }
  size_t events_shown = 0;
  miravo::RunUntilStopped([&] {
    for (miravo::RequestPrinter& printer : printers) printer.PrintNew();
    const std::vector<std::string> events = hub->Events();
    for (; events_shown < events.size(); ++events_shown) {
      std::string event = events[events_shown];
      // "relay <conference> <uid> <xml>": the message itself stays private.
      if (event.rfind("relay ", 0) == 0) {
        const size_t uid_end = event.find(' ', event.find(' ', 6) + 1);
        if (uid_end != std::string::npos) event.resize(uid_end);
      }
      std::printf("%s\n", event.c_str());
    }
  });
  return 0;
}
