/*
 * Sends copies of one datagram to a loopback port, several per system call. The main loop works
 * out the total due by now, from the elapsed time or as a fixed step, and a helper sends until
 * that total is reached or a call takes none. The thread's priority is raised before the clock
 * starts and restored after it stops.
 */
#include "testing/busy_loops/loopback_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace miravo {
namespace {

constexpr int kSenderNice = -10;
constexpr size_t kBatch = 64;

}  // namespace

LoopbackSent SendToLoopback(uint16_t port, const std::vector<uint8_t>& payload, size_t count, int64_t rate,
                            int send_buffer_bytes) {
  using Steady = std::chrono::steady_clock;
  LoopbackSent out;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  if (send_buffer_bytes > 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer_bytes, sizeof(send_buffer_bytes));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  iovec iov{const_cast<uint8_t*>(payload.data()), payload.size()};
  std::vector<mmsghdr> batch(kBatch);
  // Every header points at the same address and payload, so the batch is filled once and reused.
  for (mmsghdr& m : batch) {
    m.msg_hdr = msghdr{};
    m.msg_hdr.msg_name = &to;
    m.msg_hdr.msg_namelen = sizeof(to);
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  // Only the sending thread is raised; the receiving one keeps its normal priority.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  // getpriority can return -1 as a valid nice value, so only errno tells a failure.
  errno = 0;
  const int old_nice = ::getpriority(PRIO_PROCESS, tid);
  const bool boosted = errno == 0 && ::setpriority(PRIO_PROCESS, tid, kSenderNice) == 0;
  auto send_up_to = [&](size_t due) {
    while (out.sent < due) {
      const int r = ::sendmmsg(fd, batch.data(), static_cast<unsigned>(std::min(kBatch, due - out.sent)), 0);
      if (r <= 0) break;  // the sender's own buffer is full: try again on the next pass
      out.sent += static_cast<size_t>(r);
    }
  };
  const auto start = Steady::now();
  while (out.sent < count) {
    if (rate == 0) {
      send_up_to(std::min(count, out.sent + 256));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else {
      const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
      // The total due counts from the start, so lost time is made up: at rate 1000, 0.25 s in, 250
      // are due, sent from zero as 64, 64, 64 and 58.
      const size_t due = std::min(count, static_cast<size_t>(elapsed * static_cast<double>(rate)));
      send_up_to(due);
      if (out.sent >= due) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  out.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  if (boosted) (void)::setpriority(PRIO_PROCESS, tid, old_nice);
  ::close(fd);
  return out;
}

}  // namespace miravo
