// The timer that ends a script run at its deadline. The engine arms it when a run starts
// and disarms it when the run ends; when it expires first, its callback (on the timer's
// own thread) marks the run's time as up, in an atomic flag, and rings the run's thread
// (run_alarm.h), whose signal handler arms the count hook for the next instruction, so a
// run stops right after the one that was executing, however long that one took. Nothing
// of the Lua state is touched from the timer's thread: Lua allows a hook to be set from
// elsewhere only by a signal handler of the running thread.
//
// Threading: Arm and Disarm from the engine's thread; the callback runs on another thread
// while the timer holds its lock, so once Disarm returned it neither runs nor will run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace miravo {

class ScriptDeadlineTimer {
 public:
  virtual ~ScriptDeadlineTimer() = default;
  // Calls `expired` once when `ms` milliseconds have passed, unless Disarm (or another
  // Arm, which replaces this one) comes first.
  virtual void Arm(uint32_t ms, std::function<void()> expired) = 0;
  // After it returns, the callback of the last Arm is not running and will not run.
  virtual void Disarm() = 0;
};

// A timer on a thread of its own (started at the first Arm; stopped and joined by the
// destructor), measuring real (monotonic) time.
std::unique_ptr<ScriptDeadlineTimer> MakeThreadDeadlineTimer();

}  // namespace miravo
