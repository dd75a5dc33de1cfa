// Arming a script run's count hook from another thread, the one way Lua allows: a signal
// to the run's own thread, whose handler calls lua_sethook. The deadline timer's thread
// must not call it itself (lua_sethook walks the call records that the running
// interpreter may be extending or freeing at that moment); a handler that interrupts the
// run's thread runs between two of its machine instructions, which Lua's hook setter is
// written to bear, and the interpreter looks at the hook again at its next jump, call or
// slow instruction. So a run stops at the first VM instruction after the ring, however
// long the one that was executing took.
//
//   engine thread                          timer thread
//   ticket = BeginRunAlarm(L, hook, &self)
//   ... run ...                            RingRunAlarm(target)  (pthread_sigqueue)
//   <handler: ticket still current?
//    lua_sethook(L, hook, count, 1)>
//   ... next instruction: hook fires ...
//   EndRunAlarm(saved)
//
// A ring carries its run's ticket; one that arrives late (after EndRunAlarm, or during a
// later run) finds another ticket, or none, and does nothing. A thread that blocks the
// signal gets it when it unblocks it, which then does nothing either.
//
// Threading: BeginRunAlarm and EndRunAlarm on the run's thread, paired, nested last in
// first out; RingRunAlarm from any thread, only between the two (the run's thread must
// still exist).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct lua_State;
struct lua_Debug;

namespace miravo {

using RunAlarmHook = void (*)(lua_State* L, lua_Debug* ar);

// Where a ring goes: the run's thread and the run's ticket.
struct RunAlarmTarget {
  pthread_t thread;
  uint64_t ticket = 0;
};

// What BeginRunAlarm replaced (the run of another engine on the same thread, if any);
// EndRunAlarm puts it back.
struct RunAlarmSaved {
  lua_State* state = nullptr;
  RunAlarmHook hook = nullptr;
  std::atomic<bool>* rung = nullptr;
  uint64_t ticket = 0;
};

// Makes `L` the calling thread's run: a ring with the answered target sets `*rung` and
// arms `hook` as a count hook for every instruction. Installs the signal handler at the
// first call in the process.
RunAlarmTarget BeginRunAlarm(lua_State* L, RunAlarmHook hook, std::atomic<bool>* rung, RunAlarmSaved* saved);
// Ends the run of the last BeginRunAlarm: rings for it do nothing from now on.
void EndRunAlarm(const RunAlarmSaved& saved);
// Asks the run's thread to arm its hook. Async-signal-safe, allocation-free.
void RingRunAlarm(const RunAlarmTarget& target);

}  // namespace miravo
