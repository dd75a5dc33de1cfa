// The one ticker of a process's animated image controls: a thread that runs a pass over
// the listed controls about every 10 ms and lets each advance its frame.
//
//   thread: loop { TickAll(); wait interval (or, with nothing listed, an Add) or stop }
//   Shutdown: stop, wake, join
//   TickAll holds the list lock for the whole pass ──▶ Remove waits for a running pass,
//   so a control that leaves the list is never ticked again once Remove returns.
//
// Lock order: the stop lock, then the list lock, then a control's own lock. A control's Tick must not call
// back into the ticker.
//
// Threading: Add, Remove, TickAll and Shutdown from any thread; Tick runs on the ticker's
// thread (or on the caller of TickAll in tests without the thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace miravo {

class Tickable {
 public:
  virtual void Tick() = 0;

 protected:
  ~Tickable() = default;
};

class AnimationTicker {
 public:
  struct Options {
    bool run_thread = true;     // false: only TickAll by hand (tests)
    uint32_t interval_ms = 10;  // pause between passes
  };

  explicit AnimationTicker(Options options);
  // Shuts down.
  ~AnimationTicker();
  AnimationTicker(const AnimationTicker&) = delete;
  AnimationTicker& operator=(const AnimationTicker&) = delete;

  // Lists a control (borrowed until Remove); a listed one is not listed twice.
  void Add(Tickable* control);
  // Unlists it; waits for a running pass to end.
  void Remove(Tickable* control);
  bool Contains(Tickable* control);
  // One pass: Tick on every listed control, under the list lock.
  void TickAll();
  // Stops the thread by flag and joins it; the list is emptied. Idempotent.
  void Shutdown();

 private:
  void Run();
  // The pause between passes; a stop wakes it. An idle ticker sleeps until an Add.
  void WaitInterval(bool idle) REQUIRES(stop_mu_) NO_THREAD_SAFETY_ANALYSIS {
    if (idle) {
      stop_cv_.Wait();
    } else {
      (void)stop_cv_.WaitFor(std::chrono::milliseconds(options_.interval_ms));
    }
  }

  const Options options_;
  Mutex mu_;
  std::vector<Tickable*> controls_ GUARDED_BY(mu_);
  Mutex stop_mu_;
  CondVar stop_cv_{&stop_mu_};
  bool stop_ GUARDED_BY(stop_mu_) = false;
  std::thread thread_;
};

}  // namespace miravo
