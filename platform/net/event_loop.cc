/*
 * Waits on one epoll set that holds both the handler's descriptors and an eventfd used to
 * interrupt the wait. Tags travel through epoll's user data and come back with each event, which
 * is how Run tells a wake-up from the handler's own events. Stopping is a flag plus a wake-up, and
 * `delete_on_exit_` decides whether Release or the loop's thread deletes the handler.
 */
#include "platform/net/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace miravo::net_internal {
namespace {

// The wake-up event's tag: above every handler tag.
constexpr uint64_t kWakeTag = EventLoop::kMaxTag + 1;
// Events taken with one epoll_wait.
constexpr int kEventsPerWait = 64;

}  // namespace

EventLoop::~EventLoop() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool EventLoop::Start() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) return false;
  try {
    // Started last, so the wake-up event is already in the set when the thread first waits.
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    return false;
  }
  return true;
}

bool EventLoop::Add(int fd, uint32_t events, uint64_t tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EventLoop::Modify(int fd, uint32_t events, uint64_t tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::Remove(int fd) { ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

// The eventfd adds up its writes, so several wakes before the next read merge into one round.
void EventLoop::Wake() {
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_, &one, sizeof(one));
  (void)ignored;
}

void EventLoop::Release(bool callback_running_elsewhere) {
  if (OnLoopThread() || callback_running_elsewhere) {
    // The thread deletes the handler once it sees the stop, after taking `release_mu_`
    // once more: everything here, the wake-up write included, happens under it.
    MutexLock lock(&release_mu_);
    delete_on_exit_ = true;
    stop_.store(true);
    Wake();
    return;
  }
  // The flag goes before the wake-up. In the other order the thread could consume the wake-up,
  // find the flag clear and wait again, leaving the join stuck.
  stop_.store(true);
  Wake();
  if (thread_.joinable()) thread_.join();
  delete handler_;  // destroys this loop too when the handler holds it
}

void EventLoop::Run() {
  // Stored before any callback, so OnLoopThread is already right inside OnLoopStart.
  thread_id_.store(std::this_thread::get_id());
  handler_->OnLoopStart();
  epoll_event events[kEventsPerWait];
  while (!stop_.load()) {
    // On failure, such as a signal, n is -1: no event is handed out, but AfterRound still runs.
    const int n = ::epoll_wait(epoll_fd_, events, kEventsPerWait, handler_->WaitTimeoutMs());
    for (int i = 0; i < n && !stop_.load(); ++i) {
      if (events[i].data.u64 == kWakeTag) {
        // The read resets the counter; otherwise the eventfd would stay readable and each wait
        // would return at once.
        uint64_t count = 0;
        ssize_t ignored = ::read(wake_fd_, &count, sizeof(count));
        (void)ignored;
        continue;
      }
      handler_->OnReady(events[i].data.u64, events[i].events);
    }
    if (stop_.load()) break;
    handler_->AfterRound();
  }
  bool delete_handler = false;
  {
    MutexLock lock(&release_mu_);
    delete_handler = delete_on_exit_;
  }
  if (delete_handler) {
    // A thread cannot join itself, and destroying a joinable std::thread ends the program.
    // Detaching must therefore precede the delete, which may destroy this loop; no member is
    // touched afterwards.
    thread_.detach();
    delete handler_;
  }
}

}  // namespace miravo::net_internal
