/*
 * Holds one callback and its due time under a lock, and a worker thread calls it when that time
 * comes. Arm replaces both and wakes the worker; Disarm only clears the callback. After each
 * wake-up the worker reads the shared state afresh.
 */
#include "platform/script/deadline_timer.h"

#include <chrono>
#include <thread>
#include <utility>

#include "base/mutex.h"

namespace miravo {
namespace {

class ThreadDeadlineTimer final : public ScriptDeadlineTimer {
 public:
  ThreadDeadlineTimer() = default;
  ~ThreadDeadlineTimer() override {
    {
      MutexLock lock(&mu_);
      stopping_ = true;
      expired_ = nullptr;
    }
    wake_.SignalAll();
    // Joined with the lock released: the worker needs it to leave its wait and see stopping_.
    if (thread_.joinable()) thread_.join();
  }
  ThreadDeadlineTimer(const ThreadDeadlineTimer&) = delete;
  ThreadDeadlineTimer& operator=(const ThreadDeadlineTimer&) = delete;

  void Arm(uint32_t ms, std::function<void()> expired) override {
    MutexLock lock(&mu_);
    due_ = Now() + std::chrono::milliseconds(ms);
    expired_ = std::move(expired);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    // Ends an unbounded wait, or a sleep towards a later due_.
    wake_.Signal();
  }

  void Disarm() override {
    MutexLock lock(&mu_);
    // Needs no signal: armed for 50 ms and disarmed at 10, the worker wakes by itself at 50, finds
    // no callback and waits unbounded.
    expired_ = nullptr;
  }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  static TimePoint Now() { return std::chrono::steady_clock::now(); }

  void Run() {
    MutexLock lock(&mu_);
    while (!stopping_) {
      if (!expired_) {
        WaitWoken();
        continue;
      }
      const TimePoint now = Now();
      if (now < due_) {
        WaitWoken(due_ - now);
        continue;  // woken, re-armed, disarmed or due: look again
      }
      std::function<void()> expired = std::move(expired_);
      // A moved-from std::function may still test as set, and the loop would call it again.
      expired_ = nullptr;
      expired();  // under the lock: Disarm waits for it
    }
  }

  // The analysis does not see that wake_ waits on mu_.
  void WaitWoken() REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS { wake_.Wait(); }
  void WaitWoken(std::chrono::steady_clock::duration bound) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS {
    (void)wake_.WaitFor(bound);
  }

  Mutex mu_;
  CondVar wake_{&mu_};
  std::function<void()> expired_ GUARDED_BY(mu_);
  TimePoint due_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ScriptDeadlineTimer> MakeThreadDeadlineTimer() { return std::make_unique<ThreadDeadlineTimer>(); }

}  // namespace miravo
