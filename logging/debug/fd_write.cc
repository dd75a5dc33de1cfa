/*
 * Sends iovec pieces through writev until they are used up or a write fails. For a descriptor that
 * may be a pipe, the loop runs with SIGPIPE blocked, and a signal it raised is consumed before the
 * old mask returns.
 */
#include "logging/debug/fd_write.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace miravo {
namespace {

size_t WriteLoop(int fd, struct iovec* iov, int count, int* error) {
  size_t done = 0;
  *error = 0;
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    size_t left = static_cast<size_t>(n);
    // With pieces of 10 and 5 bytes and 12 written, the first is dropped and the second is left
    // with 3 bytes, starting 2 in.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return done;
}

bool SigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

size_t WriteFully(int fd, struct iovec* iov, int count, bool may_be_pipe) {
  int error = 0;
  if (!may_be_pipe) return WriteLoop(fd, iov, count, &error);

  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t old_mask;
  if (::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask) != 0) return 0;
  // A SIGPIPE that was already waiting belongs to someone else: leave it alone.
  const bool pending_before = SigpipePending();
  const size_t done = WriteLoop(fd, iov, count, &error);
  if (error == EPIPE && !pending_before && SigpipePending()) {
    // The signal must be taken while it is still blocked; restoring the mask first would deliver
    // it.
    const struct timespec no_wait = {0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return done;
}

}  // namespace miravo
