#include "platform/script/run_alarm.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <lua.hpp>

namespace miravo {
namespace {

// The run of this thread that rings reach. Written on the thread only, read by the signal
// handler on the same thread: `state` is cleared first and set last, so the handler sees
// the other fields of the run whose `state` it sees. Constant-initialised, and of the
// initial-exec model, so that the handler's reading neither allocates nor locks.
struct ThreadRun {
  std::atomic<lua_State*> state{nullptr};
  std::atomic<RunAlarmHook> hook{nullptr};
  std::atomic<std::atomic<bool>*> rung{nullptr};
  std::atomic<uint64_t> ticket{0};
};
constinit thread_local ThreadRun t_run __attribute__((tls_model("initial-exec")));
static_assert(std::atomic<lua_State*>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "the signal handler reads these");

// Tickets of all runs of the process; 0 is no run.
std::atomic<uint64_t> g_next_ticket{1};
// The signal of the rings (set once by the first BeginRunAlarm): a real-time one, which the
// system never sends by itself and which queues a value (the ticket); a few above the
// first, away from the likeliest pick of other code.
std::atomic<int> g_signal{0};

void OnRing(int, siginfo_t* info, void*) {
  const int saved_errno = errno;
  // Only the rings of this process: a signal sent from outside does nothing.
  if (info->si_code == SI_QUEUE && info->si_pid == ::getpid()) {
    lua_State* L = t_run.state.load();
    const auto ticket = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info->si_value.sival_ptr));
    if (L != nullptr && t_run.ticket.load() == ticket) {
      if (std::atomic<bool>* rung = t_run.rung.load(); rung != nullptr) rung->store(true);
      lua_sethook(L, t_run.hook.load(), LUA_MASKCOUNT, 1);
    }
  }
  errno = saved_errno;
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int signal = SIGRTMIN + 5;
    struct sigaction action = {};
    action.sa_sigaction = &OnRing;
    sigemptyset(&action.sa_mask);
    // Restarting: a host function the ring interrupts in a system call goes on with it.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    if (::sigaction(signal, &action, nullptr) != 0) std::abort();  // only for a bad signal number
    g_signal.store(signal);
  });
}

}  // namespace

RunAlarmTarget BeginRunAlarm(lua_State* L, RunAlarmHook hook, std::atomic<bool>* rung, RunAlarmSaved* saved) {
  InstallHandler();
  saved->state = t_run.state.exchange(nullptr);
  saved->hook = t_run.hook.load();
  saved->rung = t_run.rung.load();
  saved->ticket = t_run.ticket.load();
  RunAlarmTarget target{::pthread_self(), g_next_ticket.fetch_add(1)};
  t_run.hook.store(hook);
  t_run.rung.store(rung);
  t_run.ticket.store(target.ticket);
  t_run.state.store(L);
  return target;
}

void EndRunAlarm(const RunAlarmSaved& saved) {
  t_run.state.store(nullptr);
  t_run.hook.store(saved.hook);
  t_run.rung.store(saved.rung);
  t_run.ticket.store(saved.ticket);
  t_run.state.store(saved.state);
}

void RingRunAlarm(const RunAlarmTarget& target) {
  union sigval value;
  value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(target.ticket));
  // A full queue (EAGAIN) leaves the run to the flag the timer sets beside the ring.
  (void)::pthread_sigqueue(target.thread, g_signal.load(), value);
}

}  // namespace miravo
