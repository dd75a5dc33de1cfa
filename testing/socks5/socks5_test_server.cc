/*
 * Runs a SOCKS5 server on one thread that polls a stop pipe, the listening socket, the relay
 * sockets and the control connections. An accepted connection goes through its whole handshake on
 * that thread before polling resumes; on success its control socket and a new UDP relay socket
 * join the polled set. Datagrams on a relay are then unwrapped towards their target or wrapped
 * towards the client, whose address is learned from its first datagram. What tests read or control
 * from other threads is guarded by one mutex.
 */
#include "testing/socks5/socks5_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace miravo::testing_socks5 {
namespace {

// The port stays 0, so the kernel picks a free one; PortOf reads it back. Serves both the TCP
// listener and the UDP relays.
int BindLoopback(int type) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Reads exactly n bytes (the socket has a receive time-out); false on close or time-out.
bool ReadExact(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    // recv returns 0 when the peer closed and -1 on an error or when the receive time-out ran out.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE that
// would end the test program. A partial send also counts as failure.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

// On an early null return the destructor cleans up the half-built server: descriptors not yet
// opened are still -1 and the thread is not joinable. The thread starts last, once the fields it
// reads are set, and the captured pointer stays valid when the unique_ptr is moved out.
std::unique_ptr<Socks5TestServer> Socks5TestServer::Start(const ServerOptions& options) {
  std::unique_ptr<Socks5TestServer> server(new Socks5TestServer);
  server->options_ = options;
  server->listen_fd_ = BindLoopback(SOCK_STREAM);
  if (server->listen_fd_ < 0 || ::listen(server->listen_fd_, 16) != 0) return nullptr;
  if (::pipe(server->stop_pipe_) != 0) return nullptr;
  server->port_ = PortOf(server->listen_fd_);
  server->thread_ = std::thread([s = server.get()] { s->Run(); });
  return server;
}

// The byte in the pipe wakes the poll in Run, which has no time-out. Joining comes before the
// closing, so the thread never works on a descriptor that is already closed.
Socks5TestServer::~Socks5TestServer() {
  if (thread_.joinable()) {
    char byte = 1;
    ssize_t ignored = ::write(stop_pipe_[1], &byte, 1);
    (void)ignored;
    thread_.join();
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : control_fds_) ::close(fd);
  for (int fd : relay_fds_) ::close(fd);
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void Socks5TestServer::Run() {
  while (true) {
    // The poll set is rebuilt on each pass in a fixed order: stop pipe, listener, relays,
    // controls. With two relays and one control connection, entries 2 and 3 are relays and entry 4
    // is the control.
    std::vector<pollfd> fds = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    std::vector<int> relays;
    std::vector<int> controls;
    {
      // Copies the lists and lets the lock go before poll, so accessors are not blocked while the
      // server waits. The copies also keep the index ranges below valid when HandleControl adds
      // sockets during this pass.
      std::lock_guard<std::mutex> lock(mu_);
      relays = relay_fds_;
      controls = control_fds_;
    }
    for (int fd : relays) fds.push_back({fd, POLLIN, 0});
    for (int fd : controls) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd >= 0) HandleControl(fd);
    }
    for (size_t i = 2; i < 2 + relays.size(); ++i) {
      if (fds[i].revents != 0) RelayFromClientOrTarget(fds[i].fd);
    }
    for (size_t i = 2 + relays.size(); i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      uint8_t scratch[64];
      // Nothing is expected on a control connection after the handshake, so bytes that arrive are
      // thrown away. End of stream or an error closes the socket and takes it out of the list;
      // this is also how a connection shut down by DropControlConnections gets closed.
      if (::recv(fds[i].fd, scratch, sizeof(scratch), MSG_DONTWAIT) <= 0) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = std::find(control_fds_.begin(), control_fds_.end(), fds[i].fd);
        if (it != control_fds_.end()) {
          ::close(*it);
          control_fds_.erase(it);
        }
      }
    }
  }
}

// Greeting, optional username/password, UDP ASSOCIATE, all on the server thread.
void Socks5TestServer::HandleControl(int fd) {
  // The handshake blocks the server thread, so each recv is limited to 5 seconds; otherwise a
  // silent client would hold up relaying and the destructor's join.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  // Until the last lines of this method the socket is in no list, so each failing path has to
  // close it here.
  auto fail = [fd] { ::close(fd); };
  uint8_t head[2];
  // The greeting is version 5, a count, and that many method bytes.
  if (!ReadExact(fd, head, 2) || head[0] != 5) return fail();
  std::vector<uint8_t> methods(head[1]);
  if (!methods.empty() && !ReadExact(fd, methods.data(), methods.size())) return fail();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored before a script can cut the exchange short, so tests can check the offer even when
    // the server refuses it.
    offered_ = methods;
  }
  const ServerScript script = options_.script;
  if (script == ServerScript::kCloseAfterGreeting) return fail();
  if (script == ServerScript::kGarbageReply) {
    WriteAll(fd, {4, 0x5A, 0, 0, 0, 0, 0, 0});
    return fail();
  }
  // With no user set and an offer of {0}, the normal script answers {5, 0}, while
  // kChooseUnofferedAuth answers {5, 2} although 2 was not offered. With a user set, the same
  // offer gets {5, 0xFF} from the normal script.
  const bool want_auth = !options_.user.empty() || script == ServerScript::kChooseUnofferedAuth;
  const uint8_t wanted = want_auth ? 2 : 0;
  const bool offered = std::find(methods.begin(), methods.end(), wanted) != methods.end();
  if (script == ServerScript::kRefuseMethods || (!offered && script != ServerScript::kChooseUnofferedAuth)) {
    WriteAll(fd, {5, 0xFF});
    return fail();
  }
  if (!WriteAll(fd, {5, wanted})) return fail();
  if (want_auth) {
    // The username/password exchange has its own version, 1, followed by two fields that each
    // carry a one-byte length; either may be empty.
    uint8_t version_and_length[2];
    if (!ReadExact(fd, version_and_length, 2) || version_and_length[0] != 1) return fail();
    std::string user(version_and_length[1], '\0');
    if (!user.empty() && !ReadExact(fd, reinterpret_cast<uint8_t*>(user.data()), user.size())) return fail();
    uint8_t password_length = 0;
    if (!ReadExact(fd, &password_length, 1)) return fail();
    std::string password(password_length, '\0');
    if (!password.empty() && !ReadExact(fd, reinterpret_cast<uint8_t*>(password.data()), password.size())) {
      return fail();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the comparison, so rejected credentials can be read by the test too.
      user_ = user;
      password_ = password;
    }
    const bool ok = user == options_.user && password == options_.password;
    WriteAll(fd, {1, static_cast<uint8_t>(ok ? 0 : 1)});
    if (!ok) return fail();
  }
  // VER CMD RSV ATYP(1) ADDR(4) PORT(2)
  uint8_t request[10];
  // Accepts only command 3, UDP ASSOCIATE, with an IPv4 address. The address and port the client
  // states are not used; its real address comes from its first datagram.
  if (!ReadExact(fd, request, sizeof(request)) || request[0] != 5 || request[1] != 3 || request[3] != 1) {
    return fail();
  }
  if (script == ServerScript::kReplyNotAllowed) {
    WriteAll(fd, {5, 2, 0, 1, 0, 0, 0, 0, 0, 0});
    return fail();
  }
  // Each association gets a relay socket of its own, opened before the reply because the reply has
  // to name its port.
  int relay = BindLoopback(SOCK_DGRAM);
  if (relay < 0) return fail();
  const uint16_t relay_port = PortOf(relay);
  std::vector<uint8_t> reply;
  if (script == ServerScript::kRelayAsIpv6) {
    // The address takes 16 bytes here, so the reply is 22 bytes long instead of 10. The relay
    // socket itself is still bound to 127.0.0.1.
    reply = {5, 0, 0, 4};
    reply.insert(reply.end(), 15, 0);
    reply.push_back(1);  // ::1
  } else if (script == ServerScript::kRelayAsZeroAddress) {
    reply = {5, 0, 0, 1, 0, 0, 0, 0};
  } else {
    reply = {5, 0, 0, 1, 127, 0, 0, 1};
  }
  // The port goes out high byte first: 40000 is 0x9C40, sent as 0x9C then 0x40.
  reply.push_back(static_cast<uint8_t>(relay_port >> 8));
  reply.push_back(static_cast<uint8_t>(relay_port & 0xFF));
  if (!WriteAll(fd, reply)) {
    ::close(relay);
    return fail();
  }
  // From here on the sockets belong to the lists, and Run or the destructor closes them. A
  // datagram that arrives between the reply and this point waits in the relay's socket buffer
  // until the next pass of Run.
  std::lock_guard<std::mutex> lock(mu_);
  ++associations_;
  relay_port_ = relay_port;
  relay_fds_.push_back(relay);
  control_fds_.push_back(fd);
}

// A datagram on a relay socket: from the client (loopback, wrapped) it goes to its target;
// from anyone else it is wrapped and goes to the client.
void Socks5TestServer::RelayFromClientOrTarget(int relay_fd) {
  // Larger than any UDP payload over IPv4, so no datagram is cut off.
  uint8_t buffer[65536];
  sockaddr_in from{};
  socklen_t from_len = sizeof(from);
  ssize_t n = ::recvfrom(relay_fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  // While no client is known, a datagram that starts with two zero bytes and has at least 4 bytes
  // is taken as the client's. After that, only the source address and port decide, as targets may
  // send any bytes.
  const bool from_client = client_port_ == 0 ? n >= 4 && buffer[0] == 0 && buffer[1] == 0
                                             : from.sin_addr.s_addr == client_addr_ && from.sin_port == client_port_;
  if (from_client) {
    // Learned before the checks below, so even a datagram that is then dropped makes
    // SendRawToClient usable.
    client_addr_ = from.sin_addr.s_addr;
    client_port_ = from.sin_port;
    client_relay_fd_ = relay_fd;
    // The header is 10 bytes for IPv4: two reserved, the fragment number, the address type, 4 of
    // address and 2 of port. Shorter datagrams and other address types are dropped uncounted.
    if (n < 10 || buffer[3] != 1) return;
    if (buffer[2] != 0) {
      ++fragments_;
      return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Address and port are in network order both in the header and in sockaddr_in, so they are
    // copied without conversion.
    std::memcpy(&to.sin_addr.s_addr, buffer + 4, 4);
    std::memcpy(&to.sin_port, buffer + 8, 2);
    ::sendto(relay_fd, buffer + 10, static_cast<size_t>(n - 10), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ++relayed_;
    return;
  }
  if (client_port_ == 0) return;
  std::vector<uint8_t> wrapped = {0, 0, 0, 1};
  const auto* a = reinterpret_cast<const uint8_t*>(&from.sin_addr.s_addr);
  wrapped.insert(wrapped.end(), a, a + 4);
  const auto* p = reinterpret_cast<const uint8_t*>(&from.sin_port);
  wrapped.insert(wrapped.end(), p, p + 2);
  wrapped.insert(wrapped.end(), buffer, buffer + n);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = client_addr_;
  to.sin_port = client_port_;
  ::sendto(relay_fd, wrapped.data(), wrapped.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// This and the following accessors return copies taken under the lock, as the server thread may
// change the fields at any moment.
std::vector<uint8_t> Socks5TestServer::offered_methods() const {
  std::lock_guard<std::mutex> lock(mu_);
  return offered_;
}
std::string Socks5TestServer::seen_user() const {
  std::lock_guard<std::mutex> lock(mu_);
  return user_;
}
std::string Socks5TestServer::seen_password() const {
  std::lock_guard<std::mutex> lock(mu_);
  return password_;
}
int Socks5TestServer::associations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return associations_;
}
int Socks5TestServer::fragments_from_client() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fragments_;
}
int Socks5TestServer::relayed_to_targets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return relayed_;
}
uint16_t Socks5TestServer::relay_port() const {
  std::lock_guard<std::mutex> lock(mu_);
  return relay_port_;
}

// Adds no header, so a test can send malformed datagrams. They leave from the relay socket that
// last heard from the client, so the client sees the relay as their source.
bool Socks5TestServer::SendRawToClient(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (client_port_ == 0 || client_relay_fd_ < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = client_addr_;
  to.sin_port = client_port_;
  return ::sendto(client_relay_fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(bytes.size());
}

// Shuts down rather than closes, because Run may be polling these descriptors and a closed number
// could be reused under it. The shutdown wakes the poll, and Run then closes each socket and
// removes it.
void Socks5TestServer::DropControlConnections() {
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : control_fds_) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace miravo::testing_socks5
