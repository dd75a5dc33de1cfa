/*
 * Finds the danted program, starts it on a free loopback port and hands back an object that owns
 * the running child. Start picks the port, writes the configuration, spawns the child with its
 * output going to a log file, and then polls until a connection succeeds, the child exits or time
 * runs out. The child's pid is the state that ties this together: Start sets it as soon as there
 * is a child, and Stop, called by the destructor, acts only while it is positive.
 */
#include "testing/socks5/danted_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/temp_dir/temp_dir.h"

extern char** environ;

namespace miravo::testing_socks5 {
namespace {

// How long danted may take to accept its first connection.
constexpr auto kStartBound = std::chrono::seconds(10);

// Leaves the port at 0 in bind so that the kernel picks a free one, then reads it back in host
// order. The socket is closed before the return, so another process can take the port before
// danted binds it; Start tries again with a new port when danted exits early. Returns 0 on
// failure.
uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

// A completed connect shows that something listens on the port. No SOCKS bytes are exchanged, so
// danted sees a client that connects and leaves at once.
bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Takes the first executable match, with the PATH folders ahead of the two fixed ones, since sbin
// is often not in an ordinary user's PATH. Empty PATH entries are skipped: "/usr/bin::/bin" yields
// /usr/bin/danted and /bin/danted, then the fixed places.
std::string FindDanted() {
  std::vector<std::string> places;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream parts(path);
    std::string dir;
    while (std::getline(parts, dir, ':')) {
      if (!dir.empty()) places.push_back(dir + "/danted");
    }
  }
  places.push_back("/usr/sbin/danted");
  places.push_back("/usr/local/sbin/danted");
  for (const std::string& p : places) {
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::string();
}

std::unique_ptr<DantedProcess> DantedProcess::Start(const std::string& socks_method, std::string* error) {
  const std::string program = FindDanted();
  if (program.empty()) {
    *error = "danted not found (install the dante-server package); this test needs a real SOCKS5 server";
    return nullptr;
  }
  std::unique_ptr<DantedProcess> process(new DantedProcess);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint16_t port = FreeLoopbackPort();
    if (port == 0) continue;
    const std::string conf = process->dir_ / "danted.conf";
    {
      // The inner block closes the stream, so the whole configuration is on disk before danted is
      // spawned. A further attempt truncates the file and writes the new port.
      std::ofstream out(conf);
      out << "logoutput: stderr\n"
          << "internal: 127.0.0.1 port = " << port << "\n"
          << "external: 127.0.0.1\n"
          << "clientmethod: none\n"
          << "socksmethod: " << socks_method << "\n";
      // As root danted drops to "nobody" for its work; any other user cannot switch users,
      // and danted, told to, refuses to start: it then runs as the user it was started as.
      if (::geteuid() == 0) out << "user.privileged: root\n" << "user.unprivileged: nobody\n";
      // The first rule admits the TCP control connection; the two socks rules let datagrams out to
      // targets and their replies back in.
      out << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
          << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: udpassociate\n  log: connect }\n"
          << "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
    }
    const std::string log = process->dir_ / "danted.log";
    const std::string pid_file = process->dir_ / "danted.pid";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Order matters: descriptor 1 is opened on the log first, then copied to 2, so both streams
    // share one file. With O_APPEND the log of a failed attempt is kept when the next one starts.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id equals the child's pid, which is what lets Stop signal
    // the group through the negated pid.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> args = {program, "-f", conf, "-p", pid_file, "-N", "1"};
    std::vector<char*> argv;
    // argv only points into the strings of args, so args must stay unchanged until posix_spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      *error = "cannot start " + program;
      return nullptr;
    }
    // Recorded before the wait, so that an early return destroys the object and with it stops the
    // child.
    process->pid_ = pid;
    process->port_ = port;
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts(port)) return process;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        // waitpid has reaped the child, so its pid may be reused; clearing it keeps Stop from
        // signalling a stranger.
        process->pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Only an early exit leads to another attempt. A child that still runs but accepts nothing
    // ends Start at once, as a new port would not help it.
    if (!exited) {
      *error = "danted did not accept connections within 10 s; its log:\n" + process->Log();
      return nullptr;  // the destructor stops it
    }
    // It exited (perhaps the port was taken meanwhile): try another port.
    *error = "danted exited at start; its log:\n" + process->Log();
  }
  return nullptr;
}

DantedProcess::~DantedProcess() { Stop(); }

// Asks with SIGTERM, polls for up to 5 seconds, then sends SIGKILL and blocks until the child is
// reaped, so no zombie stays behind. The guard matters because a pid of 0 would make kill signal
// the caller's own group.
void DantedProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);  // its own process group: the server and its helpers
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Reads the file afresh at each call, so it can be used while danted runs; a log that cannot be
// opened gives an empty text.
std::string DantedProcess::Log() const {
  std::ifstream in(dir_ / "danted.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace miravo::testing_socks5
