/*
 * Plays one live channel over many loopback connections from a single background thread, noting
 * for each player when each data packet first arrived. Add queues players under a mutex; the
 * thread takes them over, connects them, polls their sockets and parses what it reads. A
 * connection that ends is tried again after a pause, and the arrivals noted so far are kept. Stop
 * joins the thread before closing the sockets, because the thread works on the player list without
 * the lock.
 */
#include "bench/stream/mmsh_players.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace miravo {
namespace {

// The play request of a player that opens a live channel from its start.
std::string PlayRequest(const std::string& path) {
  return "GET " + path +
         " HTTP/1.0\r\nAccept: */*\r\nUser-Agent: NSPlayer/7.10.0.3059\r\nHost: 127.0.0.1\r\n"
         "Pragma: no-cache,rate=1.000000,stream-time=0,stream-offset=4294967295:4294967295,request-context=2,"
         "max-duration=0\r\nPragma: xPlayStrm=1\r\nPragma: stream-switch-count=2\r\n"
         "Pragma: stream-switch-entry=ffff:1:0 ffff:2:0\r\n\r\n";
}

// The framing of the data stream: '$', the frame type, the length of the rest (u16,
// little-endian); a '$D' frame's rest begins with its sequence number (u32, little-endian).
constexpr size_t kFrameHead = 4;
constexpr size_t kSequenceBytes = 4;
constexpr uint32_t kPollMs = 10;

// The cast to uint8_t keeps bytes from 0x80 up from being sign-extended. Bytes 34 12 (hex) give
// 0x1234; the caller makes sure that both bytes exist.
uint32_t Le16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}

uint32_t Le32(const std::string& b, size_t at) { return Le16(b, at) | Le16(b, at + 2) << 16; }

}  // namespace

MmshPlayers::MmshPlayers(std::string path, std::chrono::steady_clock::time_point t0, uint32_t last_id)
    : path_(std::move(path)), t0_(t0), last_id_(last_id) {
  thread_ = std::thread([this] { Run(); });
}

MmshPlayers::~MmshPlayers() { Stop(); }

size_t MmshPlayers::Add(uint16_t port) {
  auto p = std::make_unique<Player>();
  p->port = port;
  // One slot for each id from 0 to last_id_ inclusive, which is what makes the range check in
  // Parse sufficient.
  p->arrivals.assign(last_id_ + 1, kNotReceived);
  MutexLock lock(&mu_);
  added_.push_back(std::move(p));
  return added_count_++;
}

void MmshPlayers::Stop() {
  run_ = false;
  // The check lets the destructor call Stop again after an explicit Stop.
  if (thread_.joinable()) thread_.join();
  for (auto& p : players_) Close(p.get());
}

uint32_t MmshPlayers::NowMs() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0_).count());
}

void MmshPlayers::Connect(Player* p) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(p->port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = PlayRequest(path_);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    p->retry_at = NowMs() + kRetryMs;
    return;
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  p->fd = fd;
  p->headers_done = false;
  p->buffer.clear();
  if (p->connects++ != 0) ++p->reconnects;
}

void MmshPlayers::Close(Player* p) {
  if (p->fd >= 0) ::close(p->fd);
  p->fd = -1;
  p->retry_at = NowMs() + kRetryMs;
}

// Consumes every complete frame in the buffer and keeps a partial one for the next read; false
// tells Run to close the connection.
bool MmshPlayers::Parse(Player* p, uint32_t now) {
  std::string& b = p->buffer;
  if (!p->headers_done) {
    const size_t end = b.find("\r\n\r\n");
    // Incomplete headers wait for more data, but only while under 64 KiB is buffered.
    if (end == std::string::npos) return b.size() < 65536;
    // Anything but the play reply (a 404 before the channel is selected) ends the try.
    if (b.compare(0, 12, "HTTP/1.1 200") != 0 && b.compare(0, 12, "HTTP/1.0 200") != 0) return false;
    p->headers_done = true;
    b.erase(0, end + 4);
  }
  size_t at = 0;
  while (b.size() - at >= kFrameHead) {
    if (b[at] != '$') return false;
    const size_t rest = Le16(b, at + 2);
    // With a rest of 1000, a frame needs 1004 bytes; if only 900 are here, it stays buffered.
    if (b.size() - at < kFrameHead + rest) break;
    if (b[at + 1] == 'D' && rest >= kSequenceBytes) {
      const uint32_t id = Le32(b, at + kFrameHead);
      // A packet sent again after a reconnect keeps its first arrival time, and ids past last_id_
      // are ignored.
      if (id <= last_id_ && p->arrivals[id] == kNotReceived) p->arrivals[id] = now;
    }
    at += kFrameHead + rest;
  }
  b.erase(0, at);
  return true;
}

void MmshPlayers::Run() {
  std::vector<pollfd> fds;
  std::vector<Player*> polled;
  char chunk[65536];
  while (run_) {
    {
      // Held only for the move, so Add never waits for network work.
      MutexLock lock(&mu_);
      for (auto& p : added_) players_.push_back(std::move(p));
      added_.clear();
    }
    const uint32_t now = NowMs();
    fds.clear();
    polled.clear();
    for (auto& p : players_) {
      if (p->fd < 0 && now >= p->retry_at) Connect(p.get());
      if (p->fd < 0) continue;
      fds.push_back(pollfd{p->fd, POLLIN, 0});
      polled.push_back(p.get());
    }
    if (fds.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    // The short timeout lets the loop notice Stop, new players and due retries even when no data
    // comes.
    if (::poll(fds.data(), fds.size(), static_cast<int>(kPollMs)) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Player* p = polled[i];
      const ssize_t n = ::recv(p->fd, chunk, sizeof(chunk), 0);
      // Zero is the server's orderly close, negative an error; both lead to a retry.
      if (n <= 0) {
        Close(p);
        continue;
      }
      p->buffer.append(chunk, static_cast<size_t>(n));
      if (!Parse(p, NowMs())) Close(p);
    }
  }
}

}  // namespace miravo
