/*
 * Opens a blocking TCP connection over loopback and sends the whole request at once; the caller
 * owns the returned socket and must close it.
 */
#include "bench/stream/loopback_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace miravo::stream_bench {

int LoopbackRequest(uint16_t port, const std::string& request, uint32_t receive_timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. Zero means
  // no timeout at all.
  timeval tv{static_cast<time_t>(receive_timeout_ms / 1000), static_cast<suseconds_t>(receive_timeout_ms % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace miravo::stream_bench
