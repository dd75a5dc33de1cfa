#include "platform/net/socks5_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>
#include <string_view>
#include <vector>

#include "platform/net/net_trace.h"
#include "platform/net/socks5_codec.h"

namespace miravo::net_internal {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// A reply longer than this is not SOCKS5 (the longest is 4 + 1 + 255 + 2 bytes).
constexpr size_t kMaxReplyBytes = 262;

int RemainingMs(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// 0 when ready, else a result code.
int32_t WaitFor(int fd, short events, SteadyTime deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n > 0) return kZqOk;
    if (n == 0) return kZqErrTimedOut;
    if (errno != EINTR) return kZqErrGeneric;
  }
}

int32_t SendAll(int fd, const std::vector<uint8_t>& bytes, SteadyTime deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int32_t waited = WaitFor(fd, POLLOUT, deadline);
      if (waited != kZqOk) return waited;
      continue;
    }
    return kZqErrGeneric;
  }
  return kZqOk;
}

// Reads until `parse` over the bytes so far says kDone or kBad.
template <class Parse>
int32_t ReadReply(int fd, SteadyTime deadline, Parse parse) {
  std::vector<uint8_t> bytes;
  while (true) {
    int32_t waited = WaitFor(fd, POLLIN, deadline);
    if (waited != kZqOk) return waited;
    uint8_t chunk[64];
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return kZqErrGeneric;  // the proxy closed or failed mid-reply
    bytes.insert(bytes.end(), chunk, chunk + n);
    SocksParse status = parse(std::span<const uint8_t>(bytes));
    if (status == SocksParse::kDone) return kZqOk;
    if (status == SocksParse::kBad || bytes.size() > kMaxReplyBytes) return kZqErrGeneric;
  }
}

int32_t ConnectTo(uint32_t addr, uint16_t port, SteadyTime deadline, std::shared_ptr<OsSocket>* out) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoToResult(errno);
  auto sock = std::make_shared<OsSocket>(fd);
  sockaddr_in sa = MakeSockaddr(addr, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    if (errno != EINPROGRESS) return ErrnoToResult(errno);
    int32_t waited = WaitFor(fd, POLLOUT, deadline);
    if (waited != kZqOk) return waited;
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return kZqErrGeneric;
    if (err != 0) return ErrnoToResult(err);
  }
  *out = std::move(sock);
  return kZqOk;
}

int32_t ReplyToResult(uint8_t reply) {
  switch (reply) {
    case kSocksReplyNotAllowed:
      return kZqErrAccess;
    case kSocksReplyConnRefused:
      return kZqErrConnRefused;
    default:
      return kZqErrGeneric;
  }
}

}  // namespace

int32_t Socks5Associate(uint32_t proxy_addr, uint16_t proxy_port, const char* user, const char* password,
                        uint32_t timeout_ms, Socks5Association* out) {
  const std::string_view user_text = user != nullptr ? user : "";
  const std::string_view password_text = password != nullptr ? password : "";
  const bool with_user = !user_text.empty();
  if (user_text.size() > kSocksMaxCredential || password_text.size() > kSocksMaxCredential) {
    return kZqErrInvalid;
  }
  const std::string proxy_text = ZqUL2A(proxy_addr);
  const SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

  std::shared_ptr<OsSocket> control;
  int32_t result = ConnectTo(proxy_addr, proxy_port, deadline, &control);
  if (result != kZqOk) {
    NetTrace("socks5 %s:%u: connect failed (%d)", proxy_text.c_str(), proxy_port, result);
    return result;
  }
  const int fd = control->fd();

  result = SendAll(fd, BuildSocksGreeting(with_user), deadline);
  uint8_t method = kSocksMethodRefused;
  if (result == kZqOk) {
    result = ReadReply(fd, deadline, [&](std::span<const uint8_t> b) { return ParseSocksMethodReply(b, &method); });
  }
  if (result != kZqOk) {
    NetTrace("socks5 %s:%u: no method reply (%d)", proxy_text.c_str(), proxy_port, result);
    return result;
  }
  if (method == kSocksMethodUserPass && with_user) {
    std::vector<uint8_t> request;
    if (!BuildSocksAuthRequest(user_text, password_text, &request)) return kZqErrInvalid;
    result = SendAll(fd, request, deadline);
    explicit_bzero(request.data(), request.size());  // the password leaves no copy behind
    uint8_t status = 0xFF;
    if (result == kZqOk) {
      result = ReadReply(fd, deadline, [&](std::span<const uint8_t> b) { return ParseSocksAuthReply(b, &status); });
    }
    if (result != kZqOk) {
      NetTrace("socks5 %s:%u: no authentication reply (%d)", proxy_text.c_str(), proxy_port, result);
      return result;
    }
    if (status != 0) {
      NetTrace("socks5 %s:%u: user '%.*s' refused", proxy_text.c_str(), proxy_port,
               static_cast<int>(user_text.size()), user_text.data());
      return kZqErrAccess;
    }
  } else if (method != kSocksMethodNone) {
    NetTrace("socks5 %s:%u: proxy chose method %u, which we did not offer", proxy_text.c_str(), proxy_port, method);
    return kZqErrAccess;
  }

  // We do not know the address the proxy will see our datagrams from (there may be an
  // address translator between us), so we send zeros as the protocol asks for that case.
  result = SendAll(fd, BuildSocksUdpAssociate(0, 0), deadline);
  SocksCommandReply reply;
  if (result == kZqOk) {
    result = ReadReply(fd, deadline, [&](std::span<const uint8_t> b) { return ParseSocksCommandReply(b, &reply); });
  }
  if (result != kZqOk) {
    NetTrace("socks5 %s:%u: no udp associate reply (%d)", proxy_text.c_str(), proxy_port, result);
    return result;
  }
  if (reply.reply != kSocksReplySucceeded) {
    NetTrace("socks5 %s:%u: udp associate refused with reply %u", proxy_text.c_str(), proxy_port, reply.reply);
    return ReplyToResult(reply.reply);
  }
  uint32_t relay = 0;
  if (reply.address_type == kSocksAtypIpv4) {
    relay = reply.addr;
  } else if (reply.address_type == kSocksAtypDomain) {
    relay = ZqDns2UL(reply.host.c_str());
    if (relay == 0) return kZqErrAddrNotAvail;
  } else {
    NetTrace("socks5 %s:%u: relay address is not IPv4", proxy_text.c_str(), proxy_port);
    return kZqErrGeneric;
  }
  // A proxy that answers "any address" means its own address.
  if (relay == htonl(INADDR_ANY)) relay = proxy_addr;
  if (reply.port == 0) return kZqErrGeneric;
  NetTrace("socks5 %s:%u: udp relay %s:%u%s", proxy_text.c_str(), proxy_port, ZqUL2A(relay).c_str(), reply.port,
           with_user ? " (authenticated)" : "");
  out->control = std::move(control);
  out->relay_addr = relay;
  out->relay_port = reply.port;
  return kZqOk;
}

}  // namespace miravo::net_internal
