#include "platform/win/copy_data.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

namespace miravo {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

Deadline After(uint32_t ms) { return SteadyClock::now() + std::chrono::milliseconds(ms); }

int RemainingMs(Deadline deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// How a bounded read or write ended.
enum class Io { kDone, kClosed, kTimedOut };

// Waits until `fd` is ready for `events` (or hung up: the next call tells).
Io WaitFd(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, RemainingMs(deadline));
    if (r > 0) return Io::kDone;
    if (r == 0) return Io::kTimedOut;
    if (errno != EINTR) return Io::kClosed;
  }
}

Io ReadExact(int fd, void* buffer, size_t size, Deadline deadline) {
  size_t got = 0;
  while (got < size) {
    const ssize_t r = recv(fd, static_cast<char*>(buffer) + got, size - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      return Io::kClosed;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const Io waited = WaitFd(fd, POLLIN, deadline);
      if (waited != Io::kDone) return waited;
    } else {
      return Io::kClosed;  // ECONNRESET among them: the receiver ended before accepting us
    }
  }
  return Io::kDone;
}

Io WriteAll(int fd, const void* data, size_t size, Deadline deadline) {
  size_t sent = 0;
  while (sent < size) {
    const ssize_t r =
        send(fd, static_cast<const char*>(data) + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const Io waited = WaitFd(fd, POLLOUT, deadline);
      if (waited != Io::kDone) return waited;
    } else {
      return Io::kClosed;
    }
  }
  return Io::kDone;
}

bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) {
    return false;
  }
  return cred.uid == geteuid();
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// A connected socket to `path`, or -1 (no socket, nobody listening, listener too busy).
int ConnectTo(const std::string& path, Deadline deadline) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) return -1;
  ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return -1;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return -1;
    if (WaitFd(fd.get(), POLLOUT, deadline) != Io::kDone) return -1;
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return -1;
  }
  return fd.release();
}

void PutLe32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLe32(const uint8_t* in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(in[i]) << (8 * i);
  return value;
}

}  // namespace

std::string CopyDataSocketPath(const std::string& folder, std::string_view caption) {
  if (caption.empty() || caption.size() > kMaxCaptionBytes) return std::string();
  std::string path = folder + "/cd-" + EscapeFileName(caption) + ".sock";
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return std::string();
  return path;
}

CopyDataReceiver::CopyDataReceiver(WindowSystem* system, Hwnd hwnd, std::string path,
                                   uint32_t timeout_ms, uint32_t hand_over_ms)
    : system_(system),
      hwnd_(hwnd),
      path_(std::move(path)),
      timeout_ms_(timeout_ms),
      hand_over_ms_(hand_over_ms) {}

std::unique_ptr<CopyDataReceiver> CopyDataReceiver::Create(WindowSystem* system, Hwnd hwnd,
                                                           std::string_view caption,
                                                           const std::string& folder,
                                                           uint32_t timeout_ms,
                                                           uint32_t hand_over_ms) {
  if (system == nullptr || hwnd == kNoWindow) return nullptr;
  if (!CheckPrivateFolder(folder, true)) return nullptr;
  std::string path = CopyDataSocketPath(folder, caption);
  sockaddr_un address;
  if (!FillAddress(path, &address)) return nullptr;

  // Two processes publishing the same caption at once take turns here.
  const std::string lock_path = path.substr(0, path.size() - 5) + ".lock";
  ScopedFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return nullptr;
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return nullptr;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    ScopedFd probe(ConnectTo(path, After(timeout_ms)));
    if (probe.get() >= 0) return nullptr;  // a live receiver holds the caption
    if (unlink(path.c_str()) != 0) return nullptr;
  }
  ScopedFd listen_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listen_fd.get() < 0) return nullptr;
  if (bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return nullptr;
  }
  if (listen(listen_fd.get(), 16) != 0 || lstat(path.c_str(), &st) != 0) {
    unlink(path.c_str());
    return nullptr;
  }
  ScopedFd stop_fd(eventfd(0, EFD_CLOEXEC));
  if (stop_fd.get() < 0) {
    unlink(path.c_str());
    return nullptr;
  }
  std::unique_ptr<CopyDataReceiver> receiver(
      new CopyDataReceiver(system, hwnd, std::move(path), timeout_ms, hand_over_ms));
  receiver->socket_dev_ = st.st_dev;
  receiver->socket_ino_ = st.st_ino;
  receiver->listen_fd_ = listen_fd.release();
  receiver->stop_fd_ = stop_fd.release();
  receiver->listener_ = std::thread([r = receiver.get()] { r->Listen(); });
  return receiver;
}

CopyDataReceiver::~CopyDataReceiver() {
  const uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof(one)) < 0) {
    // The eventfd cannot be full after one write; nothing else can fail here.
  }
  // The listener may be handing a message to a window of this very thread: serve it while
  // waiting. Every step of the listener is bounded, so this wait is too.
  static_cast<void>(system_->WaitServingSends([this] { return listener_done_.load(); },
                                              timeout_ms_ * 3 + hand_over_ms_ + 1000));
  listener_.join();
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == socket_dev_ &&
      static_cast<uint64_t>(st.st_ino) == socket_ino_) {
    unlink(path_.c_str());
  }
  close(listen_fd_);
  close(stop_fd_);
}

void CopyDataReceiver::Listen() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) != 0) {
      ScopedFd fd(accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (fd.get() >= 0) Serve(fd.get());
    } else if (fds[0].revents != 0) {
      break;
    }
  }
  listener_done_ = true;
  system_->WakeAll();
}

void CopyDataReceiver::Serve(int fd) {
  if (!PeerIsSameUser(fd)) return;  // another user's process gets nothing, not even an answer
  uint8_t header[kCopyDataHeaderBytes];
  if (ReadExact(fd, header, sizeof(header), After(timeout_ms_)) != Io::kDone) return;
  // The window may still be handling the message after we gave up waiting for it, so
  // what lParam points to lives with the message, not with this call.
  struct Payload {
    CopyDataStruct copy;
    std::vector<uint8_t> data;
  };
  auto payload = std::make_shared<Payload>();
  payload->copy.tag = GetLe32(header);
  payload->copy.size = GetLe32(header + 4);
  if (payload->copy.size > kMaxCopyDataBytes) return;
  payload->data.resize(payload->copy.size);
  if (payload->copy.size > 0 &&
      ReadExact(fd, payload->data.data(), payload->data.size(), After(timeout_ms_)) != Io::kDone) {
    return;
  }
  payload->copy.data = payload->data.data();
  const LParam lparam = reinterpret_cast<LParam>(&payload->copy);
  LResult result = 0;
  if (!system_->SendMessageTimeout(hwnd_, kWmCopyData, kNoWindow, lparam, hand_over_ms_, &result,
                                   std::move(payload))) {
    return;
  }
  uint8_t answer[kCopyDataAnswerBytes];
  PutLe32(answer, static_cast<uint32_t>(result));
  static_cast<void>(WriteAll(fd, answer, sizeof(answer), After(timeout_ms_)));
}

CopyDataOutcome DeliverCopyData(std::string_view caption, uint32_t tag, const void* data,
                                uint32_t size, uint32_t* result, const std::string& folder,
                                uint32_t bound_ms) {
  if (size > kMaxCopyDataBytes || (size > 0 && data == nullptr)) return CopyDataOutcome::kNotSent;
  if (!CheckPrivateFolder(folder, false)) return CopyDataOutcome::kNotSent;
  const std::string path = CopyDataSocketPath(folder, caption);
  const Deadline deadline = After(bound_ms);
  ScopedFd fd(ConnectTo(path, deadline));
  if (fd.get() < 0 || !PeerIsSameUser(fd.get())) return CopyDataOutcome::kNoReceiver;
  uint8_t header[kCopyDataHeaderBytes];
  PutLe32(header, tag);
  PutLe32(header + 4, size);
  Io io = WriteAll(fd.get(), header, sizeof(header), deadline);
  if (io == Io::kDone && size > 0) io = WriteAll(fd.get(), data, size, deadline);
  uint8_t answer[kCopyDataAnswerBytes];
  if (io == Io::kDone) io = ReadExact(fd.get(), answer, sizeof(answer), deadline);
  if (io == Io::kClosed) return CopyDataOutcome::kHungUp;
  if (io == Io::kTimedOut) return CopyDataOutcome::kNoAnswer;
  if (result != nullptr) *result = GetLe32(answer);
  return CopyDataOutcome::kAnswered;
}

bool SendCopyData(std::string_view caption, uint32_t tag, const void* data, uint32_t size,
                  uint32_t* result, const std::string& folder, uint32_t timeout_ms) {
  return DeliverCopyData(caption, tag, data, size, result, folder, timeout_ms) ==
         CopyDataOutcome::kAnswered;
}

bool FindCopyDataWindow(std::string_view caption, const std::string& folder, uint32_t timeout_ms) {
  if (!CheckPrivateFolder(folder, false)) return false;
  ScopedFd fd(ConnectTo(CopyDataSocketPath(folder, caption), After(timeout_ms)));
  return fd.get() >= 0 && PeerIsSameUser(fd.get());
}

}  // namespace miravo
