#include "platform/net/socks5_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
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

// One talk with the proxy over its control connection, bounded by one deadline; says
// which proxy it is in the trace.
struct ProxyTalk {
  int fd;
  SteadyTime deadline;
  std::string proxy_text;  // the proxy's address, for the trace
  uint16_t proxy_port;
};

// Offers "no authentication", and username/password when `with_user`; the method the proxy
// chose in `*method`.
int32_t ChooseMethod(const ProxyTalk& talk, bool with_user, uint8_t* method) {
  int32_t result = SendAll(talk.fd, BuildSocksGreeting(with_user), talk.deadline);
  if (result == kZqOk) {
    result = ReadReply(talk.fd, talk.deadline,
                       [&](std::span<const uint8_t> b) { return ParseSocksMethodReply(b, method); });
  }
  if (result != kZqOk) {
    NetTrace("socks5 %s:%u: no method reply (%d)", talk.proxy_text.c_str(), talk.proxy_port, result);
  }
  return result;
}

// The username/password exchange.
int32_t Authenticate(const ProxyTalk& talk, std::string_view user, std::string_view password) {
  std::vector<uint8_t> request;
  if (!BuildSocksAuthRequest(user, password, &request)) return kZqErrInvalid;
  int32_t result = SendAll(talk.fd, request, talk.deadline);
  explicit_bzero(request.data(), request.size());  // the password leaves no copy behind
  uint8_t status = 0xFF;
  if (result == kZqOk) {
    result = ReadReply(talk.fd, talk.deadline,
                       [&](std::span<const uint8_t> b) { return ParseSocksAuthReply(b, &status); });
  }
  if (result != kZqOk) {
    NetTrace("socks5 %s:%u: no authentication reply (%d)", talk.proxy_text.c_str(), talk.proxy_port, result);
    return result;
  }
  if (status != 0) {
    NetTrace("socks5 %s:%u: user '%.*s' refused", talk.proxy_text.c_str(), talk.proxy_port,
             static_cast<int>(user.size()), user.data());
    return kZqErrAccess;
  }
  return kZqOk;
}

// Asks for UDP ASSOCIATE; the proxy's successful reply in `*reply`.
int32_t AskUdpAssociate(const ProxyTalk& talk, SocksCommandReply* reply) {
  // We do not know the address the proxy will see our datagrams from (there may be an
  // address translator between us), so we send zeros as the protocol asks for that case.
  int32_t result = SendAll(talk.fd, BuildSocksUdpAssociate(0, 0), talk.deadline);
  if (result == kZqOk) {
    result = ReadReply(talk.fd, talk.deadline,
                       [&](std::span<const uint8_t> b) { return ParseSocksCommandReply(b, reply); });
  }
  if (result != kZqOk) {
    NetTrace("socks5 %s:%u: no udp associate reply (%d)", talk.proxy_text.c_str(), talk.proxy_port, result);
    return result;
  }
  if (reply->reply != kSocksReplySucceeded) {
    NetTrace("socks5 %s:%u: udp associate refused with reply %u", talk.proxy_text.c_str(), talk.proxy_port,
             reply->reply);
    return ReplyToResult(reply->reply);
  }
  return kZqOk;
}

// The relay's IPv4 address (network order) from the reply: a name is looked up, "any
// address" means the proxy's own.
int32_t RelayAddress(const ProxyTalk& talk, const SocksCommandReply& reply, uint32_t proxy_addr, uint32_t* relay) {
  if (reply.address_type == kSocksAtypIpv4) {
    *relay = reply.addr;
  } else if (reply.address_type == kSocksAtypDomain) {
    *relay = ZqDns2UL(reply.host.c_str());
    if (*relay == 0) return kZqErrAddrNotAvail;
  } else {
    NetTrace("socks5 %s:%u: relay address is not IPv4", talk.proxy_text.c_str(), talk.proxy_port);
    return kZqErrGeneric;
  }
  // A proxy that answers "any address" means its own address.
  if (*relay == htonl(INADDR_ANY)) *relay = proxy_addr;
  return kZqOk;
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
  const ProxyTalk talk{control->fd(), deadline, proxy_text, proxy_port};

  uint8_t method = kSocksMethodRefused;
  result = ChooseMethod(talk, with_user, &method);
  if (result != kZqOk) return result;
  if (method == kSocksMethodUserPass && with_user) {
    result = Authenticate(talk, user_text, password_text);
    if (result != kZqOk) return result;
  } else if (method != kSocksMethodNone) {
    NetTrace("socks5 %s:%u: proxy chose method %u, which we did not offer", proxy_text.c_str(), proxy_port, method);
    return kZqErrAccess;
  }

  SocksCommandReply reply;
  result = AskUdpAssociate(talk, &reply);
  if (result != kZqOk) return result;
  uint32_t relay = 0;
  result = RelayAddress(talk, reply, proxy_addr, &relay);
  if (result != kZqOk) return result;
  if (reply.port == 0) return kZqErrGeneric;
  NetTrace("socks5 %s:%u: udp relay %s:%u%s", proxy_text.c_str(), proxy_port, ZqUL2A(relay).c_str(), reply.port,
           with_user ? " (authenticated)" : "");
  out->control = std::move(control);
  out->relay_addr = relay;
  out->relay_port = reply.port;
  return kZqOk;
}

}  // namespace miravo::net_internal
