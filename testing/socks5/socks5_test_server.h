// A small SOCKS5 server for loopback tests of a UDP-associate client, written byte by byte
// from the message layouts (it shares no code with the client). It accepts on 127.0.0.1,
// negotiates method none or username/password, answers UDP ASSOCIATE with a relay socket
// of its own, and relays datagrams both ways, wrapping replies in the UDP request header.
// Scripts make it misbehave in one chosen way; it records what it saw.
//
// Threading: one server thread; the accessors and controls are safe from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace miravo::testing_socks5 {

enum class ServerScript {
  kNormal,
  kRefuseMethods,        // answers method 0xFF
  kChooseUnofferedAuth,  // chooses username/password even when only "none" was offered
  kReplyNotAllowed,      // UDP ASSOCIATE answered with REP 2
  kCloseAfterGreeting,   // closes the connection instead of a method reply
  kGarbageReply,         // answers the greeting with version 4 bytes
  kRelayAsZeroAddress,   // reports the relay as 0.0.0.0 (the client must use our address)
  kRelayAsIpv6,          // reports an IPv6 relay address
};

struct ServerOptions {
  // When `user` is not empty the server insists on username/password with these values.
  std::string user;
  std::string password;
  ServerScript script = ServerScript::kNormal;
};

class Socks5TestServer {
 public:
  static std::unique_ptr<Socks5TestServer> Start(const ServerOptions& options);
  ~Socks5TestServer();
  Socks5TestServer(const Socks5TestServer&) = delete;
  Socks5TestServer& operator=(const Socks5TestServer&) = delete;

  uint16_t port() const { return port_; }

  // What the server saw.
  std::vector<uint8_t> offered_methods() const;
  std::string seen_user() const;
  std::string seen_password() const;
  int associations() const;
  int fragments_from_client() const;  // datagrams with FRAG != 0, dropped
  int relayed_to_targets() const;
  uint16_t relay_port() const;        // of the latest association, host order

  // Sends raw bytes from the relay socket to the client's UDP address (known once the
  // client sent its first datagram). False when no client address is known yet.
  bool SendRawToClient(const std::vector<uint8_t>& bytes);
  // Closes every control connection (the associations end).
  void DropControlConnections();

 private:
  Socks5TestServer() = default;
  void Run();
  void HandleControl(int fd);
  void RelayFromClientOrTarget(int relay_fd);

  ServerOptions options_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::vector<uint8_t> offered_;
  std::string user_;
  std::string password_;
  int associations_ = 0;
  int fragments_ = 0;
  int relayed_ = 0;
  uint16_t relay_port_ = 0;
  std::vector<int> control_fds_;
  std::vector<int> relay_fds_;
  int client_relay_fd_ = -1;     // relay socket that last heard from the client
  uint32_t client_addr_ = 0;     // network order
  uint16_t client_port_ = 0;     // network order
};

}  // namespace miravo::testing_socks5
