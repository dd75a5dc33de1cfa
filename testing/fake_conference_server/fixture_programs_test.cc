// The fixture programs a person starts by hand beside the client (fake_directory_server
// and fake_conference_server): their command line, the port they are told to take, and
// that the conference fixture's lines answer the conference commands, which the plain
// directory fixture leaves unanswered. The programs run as real processes, driven over
// a bare UDP socket with the fixture's own byte writer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/fake_directory_peer/fake_directory_peer.h"
#include "testing/fake_directory_server/fixture_program.h"

extern char** environ;

namespace miravo {
namespace {

// ---- The command line ----

struct OptionsCase {
  std::vector<const char*> args;
  bool ok;
  uint16_t port;
  std::string stream;
  std::string anonymous_password;
};

TEST(FixtureOptionsTest, ReadsEachOptionAndRefusesWhatItCannotRead) {
  const OptionsCase cases[] = {
      {{}, true, 0, "demo", ""},
      {{"--port", "8000", "--stream", "de30c4a77e1", "--anonymous-password", "1234"}, true, 8000, "de30c4a77e1", "1234"},
      {{"--port", "0"}, true, 0, "demo", ""},
      {{"--port", "65535"}, true, 65535, "demo", ""},
      {{"--port", "65536"}, false, 0, "", ""},
      {{"--port", "-1"}, false, 0, "", ""},
      {{"--port", "+80"}, false, 0, "", ""},
      {{"--port", " 80"}, false, 0, "", ""},
      {{"--port", "80x"}, false, 0, "", ""},
      {{"--port", ""}, false, 0, "", ""},
      {{"--port"}, false, 0, "", ""},
      {{"--colour", "red"}, false, 0, "", ""},
      {{"8000"}, false, 0, "", ""},
  };
  for (const OptionsCase& c : cases) {
    std::vector<const char*> argv = {"fixture"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const char* a : c.args) shown += std::string(" '") + a + "'";
    FixtureOptions options;
    if (!c.ok) options.port = 7;  // stays as it was
    const bool ok = ParseFixtureOptions(static_cast<int>(argv.size()), argv.data(), &options);
    EXPECT_EQ(ok, c.ok) << shown;
    if (!c.ok) {
      EXPECT_EQ(options.port, 7) << shown;
      continue;
    }
    EXPECT_EQ(options.port, c.port) << shown;
    EXPECT_EQ(options.demo.stream_name, c.stream) << shown;
    EXPECT_EQ(options.anonymous_password, c.anonymous_password) << shown;
  }
}

// ---- The programs ----

// A bare UDP socket on 127.0.0.1 (a free port, or `port`); -1 when it cannot be bound.
int BoundSocket(uint16_t port = 0) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Two free ports in a row, found by binding them and letting them go.
uint16_t FreePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int first = BoundSocket();
    const uint16_t port = PortOf(first);
    const int second = port < 65535 ? BoundSocket(port + 1) : -1;
    close(first);
    if (second >= 0) {
      close(second);
      return port;
    }
  }
  return 0;
}

// A fixture program with its stdout and stderr on a pipe; ended with SIGTERM.
class Program {
 public:
  Program(const char* path, std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path, &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      (void)Wait();
    }
    if (out_ >= 0) close(out_);
  }

  bool started() const { return pid_ > 0; }

  // The next line the program prints, waiting up to 20 s; nullopt at its end.
  std::optional<std::string> Line() {
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) return std::nullopt;
      char chunk[512];
      const ssize_t n = read(out_, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The exit status once the program ended; -1 when it was killed by a signal.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  std::string buffer_;
};

// A client's socket: the fixture answers a request where it came from, and sends what it
// sends on its own (a conference's answer among them) to the first client it heard from.
class RawClient {
 public:
  RawClient() : fd_(BoundSocket()) {}
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }

  // Sends one message to `port` and answers the first message that comes back with the
  // command `answer` (acknowledgements and others skipped); nullopt after 10 s.
  std::optional<SeenMessage> Ask(uint16_t port, uint16_t command, const PeerWriter& body, uint16_t answer) {
    PeerHeader h;
    h.command = command;
    h.request_seq = ++seq_;
    h.seq = seq_;
    PeerWriter w;
    h.WriteTo(&w);
    w.Raw(body.bytes());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (sendto(fd_, w.bytes().data(), w.bytes().size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) !=
        static_cast<ssize_t>(w.bytes().size())) {
      return std::nullopt;
    }
    PeerBytes buffer(65536);
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, 10000) == 1) {
      const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      PeerHeader got;
      if (n > 0 && PeerHeader::Parse(buffer.data(), static_cast<size_t>(n), &got) && got.command == answer) {
        return SeenMessage(got, PeerBytes(buffer.begin(), buffer.begin() + n));
      }
    }
    return std::nullopt;
  }

 private:
  int fd_;
  uint16_t seq_ = 0;
};

constexpr uint16_t kVersionCheck = 53;
constexpr uint16_t kVersionAnswer = 54;
constexpr uint16_t kCreateConference = 65;
constexpr uint16_t kConferenceCreated = 66;

// A channel's room as the client asks for it: no members, the stream name as the key.
PeerWriter RoomRequest() { return PeerWriter().Str16("{guid}").Str16("topic").U16(0).Str16("de30c4a77e1"); }

TEST(FixtureProgramsTest, TheDirectoryFixtureServesOnTheGivenPortAndSaysWhenItIsTaken) {
  const uint16_t port = FreePortPair();
  ASSERT_NE(port, 0);
  Program directory(MIRAVO_FAKE_DIRECTORY_SERVER, {"--port", std::to_string(port), "--version-answer", "3"});
  ASSERT_TRUE(directory.started());
  EXPECT_EQ(directory.Line(), "listening 127.0.0.1:" + std::to_string(port));
  RawClient client;
  const auto answer = client.Ask(port, kVersionCheck, PeerWriter().U32(1), kVersionAnswer);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(PeerReader(answer->body).U16(), 3);

  Program second(MIRAVO_FAKE_DIRECTORY_SERVER, {"--port", std::to_string(port)});
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Line(), "cannot bind UDP 127.0.0.1:" + std::to_string(port) + " (is the port taken?)");
  EXPECT_EQ(second.Wait(), 1);

  Program wrong(MIRAVO_FAKE_DIRECTORY_SERVER, {"--port", "70000"});
  ASSERT_TRUE(wrong.started());
  EXPECT_EQ(wrong.Line().value_or("").rfind("usage: ", 0), 0u);
  EXPECT_EQ(wrong.Wait(), 2);
}

TEST(FixtureProgramsTest, TheConferenceFixtureGivesEachUserALineThatAnswersRooms) {
  const uint16_t port = FreePortPair();
  ASSERT_NE(port, 0);
  Program hub(MIRAVO_FAKE_CONFERENCE_SERVER, {"--port", std::to_string(port), "--stream", "de30c4a77e1"});
  ASSERT_TRUE(hub.started());
  EXPECT_EQ(hub.Line(), "listening 127.0.0.1:" + std::to_string(port) + " wang");
  EXPECT_EQ(hub.Line(), "listening 127.0.0.1:" + std::to_string(port + 1) + " li");
  for (uint16_t line : {port, static_cast<uint16_t>(port + 1)}) {
    RawClient client;
    // Each line is a whole directory...
    EXPECT_TRUE(client.Ask(line, kVersionCheck, PeerWriter().U32(1), kVersionAnswer).has_value()) << line;
    // ...whose channel rooms are served: {u16 result, str guid, str name, u32 address, u16 port}.
    const auto created = client.Ask(line, kCreateConference, RoomRequest(), kConferenceCreated);
    ASSERT_TRUE(created.has_value()) << line;
    PeerReader in(created->body);
    EXPECT_EQ(in.U16(), 0);
    EXPECT_EQ(in.Str16(), "{guid}");
    EXPECT_EQ(in.Str16(), "room-1");  // the same room for both users
    EXPECT_EQ(in.U32(), 0x7F000001u);
    EXPECT_NE(in.U16(), 0);
    EXPECT_FALSE(in.failed());
  }

  // Both of its ports are needed: the second one taken stops it, saying so.
  const uint16_t other = FreePortPair();
  ASSERT_NE(other, 0);
  const int taken = BoundSocket(other + 1);
  ASSERT_GE(taken, 0);
  Program blocked(MIRAVO_FAKE_CONFERENCE_SERVER, {"--port", std::to_string(other)});
  ASSERT_TRUE(blocked.started());
  EXPECT_EQ(blocked.Line(), "cannot bind UDP 127.0.0.1:" + std::to_string(other) + " and " +
                                std::to_string(other + 1) + " (is one taken?)");
  EXPECT_EQ(blocked.Wait(), 1);
  close(taken);

  Program last(MIRAVO_FAKE_CONFERENCE_SERVER, {"--port", "65535"});
  ASSERT_TRUE(last.started());
  EXPECT_EQ(last.Line(), "--port: the second line takes the port after P, so P is at most 65534");
  EXPECT_EQ(last.Wait(), 2);
}

}  // namespace
}  // namespace miravo
