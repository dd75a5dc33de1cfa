// ClockService: the core component {10,3} with its own thread that ticks about every
// 100 ms. Each tick drives the periodic work of the other core components (conference
// keepalives, queued data reads, the transport's resends), sends three keepalives every 30
// ticks while a session is open and ends a session whose server has been silent for more
// than 120000 ms. It also carries out the steps of completing a login and of going offline.
//
//   offline (state 3, uid 0) --login reply--> online, silence clock stopped
//        ^                                        | OnLoginComplete: last reply := now
//        |                                        v
//        +--- GoOffline / KickedOffline <--- online: every 30 ticks 3 x request 17;
//                                             now - last reply > 120000 ms -> GoOffline(true)
//
// Time: tick counts come from the injected Clock. The thread calls Tick() in a loop and
// waits 5 ms between calls; a test builds the service without the thread and calls Tick()
// (or OnTick) itself after moving a FakeClock.
//
// Secrets: a remembered password is stored only in the secret store's protected form.
//
// Threading: the tick runs on the clock thread; the other operations are called on the
// socket thread (login and status handlers), the UI thread (logout, exit) and the clock
// thread (silence). The service has no lock: it changes the atomics of ClientContext and
// calls components that guard themselves. The thread is stopped by flag and joined.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/bus/component_bus.h"
#include "core/api/client_state.h"
#include "core/api/clock_service_api.h"
#include "core/services/session_files.h"

namespace miravo {

// Timing of the clock service. wire format: do not renumber
inline constexpr uint32_t kClockTickMs = 95;                // a tick when at least this much passed
inline constexpr uint32_t kClockIdleWaitMs = 5;             // wait between checks
inline constexpr uint32_t kKeepaliveTickPeriod = 30;        // ticks between keepalive rounds
inline constexpr uint32_t kKeepalivesPerRound = 3;
inline constexpr uint32_t kSilenceLimitMs = 120000;         // more than this ends the session
inline constexpr uint32_t kChannelRefreshTickPeriod = 600;  // ticks between channel refreshes
inline constexpr uint32_t kExitPauseMs = 100;

class ClockService final : public BusClient, public ClockServiceApi {
 public:
  struct Deps {
    Clock* clock = nullptr;            // null: the system clock
    ClientContext* context = nullptr;  // null: ClientContext::Process()
    // Remembered accounts and the protection of their passwords; borrowed, outlives the
    // service; null: nothing is remembered.
    SessionFiles* files = nullptr;
    bool start_thread = true;  // false: the owner calls Tick()
    // Pause() waits through this; null: a real sleep.
    std::function<void(uint32_t ms)> sleep;
  };

  explicit ClockService(Deps deps);
  // Stops the thread (flag and join), then leaves the bus.
  ~ClockService() override;

  // BusClient.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // Clears the run flag, wakes the thread and joins it; idempotent. Thread: any but clock.
  void Stop();
  // One step of the thread: when at least 95 ms passed since the last tick (unsigned
  // difference of tick counts), counts the next tick number (the first is 1) and runs
  // OnTick. Answers whether it ticked. Thread: clock (or the test, without a thread).
  bool Tick();
  // The work of tick number `t`. Thread: clock.
  void OnTick(uint32_t t);
  uint32_t tick_number() const { return tick_number_.load(); }

  // ClockServiceApi. Thread: any.
  void OnLoginComplete() override;
  void SetOnline() override;
  void ResetAll(bool unused) override;
  void ReturnToLogin(bool switch_window) override;
  void GoOffline(bool connection_lost) override;
  void KickedOffline(uint16_t code) override;
  void Pause() override;
  void OnUserStatus(uint32_t uid, uint16_t new_status, uint16_t old_status, bool notify) override;
  void OnUserName(uint32_t uid, std::string_view name) override;
  void OnOwnUserInfo(uint32_t uid) override;
  void SetState(uint16_t status) override;
  void RefreshOwnStatus(uint32_t user_index) override;

 private:
  template <class T>
  T* Find(InterfaceId id) const {
    T* api = nullptr;
    return Query(id, &api) ? api : nullptr;
  }
  void Run();
  bool SessionOpen() const;
  // The condition variable is bound to run_mu_, which the analysis cannot see through.
  void WaitIdle() REQUIRES(run_mu_) NO_THREAD_SAFETY_ANALYSIS;

  Clock* const clock_;
  ClientContext* const context_;
  SessionFiles* const files_;
  std::function<void(uint32_t)> sleep_;

  std::atomic<uint32_t> last_tick_;
  std::atomic<uint32_t> tick_number_{0};

  Mutex run_mu_;
  CondVar run_cv_{&run_mu_};
  bool running_ GUARDED_BY(run_mu_) = false;
  std::thread thread_;
};

}  // namespace miravo
