// ServerSession: the engine component that keeps the engine logged in to the tracking
// server (bus identifier {10,7}), and EngineClock, the thread that drives the engine.
//
// Login state (SessionFlags / SelfStatus bits of EngineContext):
//
//   Offline --Login--> LoggingIn (LoginPending; message 7 twice, again every 2 s)
//   LoggingIn --login reply without address--> AwaitingAddress (Online, MapIpPending;
//             message 5 twice, again every 2 s)
//   LoggingIn / AwaitingAddress --address known, local addresses readable--> Registering
//             (Online, RegAddrPending, AddressRegistered; message 13 once, again every 2 s)
//   Registering --reply 14--> Registered
//   any Online state: three pings to the server every 5 s; more than 40 s without a login
//             or ping reply (and ReloginAllowed) --> LoggingIn, without a log-off message
//   Logoff(true): message 11 three times, ReloginAllowed cleared, Offline
//
// A channel handed over before the node is registered waits (SelectionPending) and is
// selected within a second of AddressRegistered. Intervals come from EngineTuning (silence
// 40 s, pings 5 s, resends 2 s); times are calendar seconds of the context's clock.
//
// The engine clock ticks whenever at least 99 ms of the tick count have passed (the first
// tick at once): the channel manager every tick; the session's resends and pending
// selection and the node links every tenth tick; the media server's push every third.
//
// Threading: the host's thread (Login, Logoff, WaitSelectChannel), the clock thread
// (Resend, StartSelectChannel, and Login after a silence), the transport's receive thread
// (the reply handlers) and any thread asking GetPendingChannel. The re-entrant lock
// guards the pending channel and serialises reply handling; while holding it the session
// calls only SelfAddressStore, PeerTransport (sends only queue) and the log, never the
// channel manager.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include "base/mutex.h"
#include "core/bus/component_bus.h"
#include "engine/net/engine_context.h"
#include "engine/net/server_session_api.h"

namespace miravo {

class ServerSession;

// The thread that drives the engine. Tests that do not start it call Poll or Tick by hand.
class EngineClock {
 public:
  // A tick comes when at least this many ms of the tick count have passed since the last.
  static constexpr uint32_t kTickSpacingMs = 99;
  // The loop waits until the next tick is due by the tick count (at least this long, so a
  // clock that does not move cannot spin), or until Stop.
  static constexpr uint32_t kMinWaitMs = 1;

  // `session` is borrowed; its bus and context are used at each tick.
  EngineClock(ServerSession* session, EngineContext* ctx);
  ~EngineClock();  // Stop
  EngineClock(const EngineClock&) = delete;
  EngineClock& operator=(const EngineClock&) = delete;

  // Starts the thread (once). Thread: the owner's.
  void Start();
  // Clears the run flag and joins the thread. Thread: the owner's, never the clock's.
  void Stop();

  // One look at the tick count: ticks (number + 1) when 99 ms have passed since the last
  // tick or none came yet. Answers whether it ticked. Thread: the clock (or a test).
  bool Poll();
  // One tick with number n: channel manager; every tenth: resends, pending selection,
  // node links (n / 10); every third: media server push (n). Components that are not on
  // the bus are skipped. Thread: the clock (or a test).
  void Tick(uint32_t n);
  // Ticks so far.
  uint32_t count() const { return count_; }

 private:
  void Run();
  // Ms until the next tick is due (kMinWaitMs at least).
  uint32_t MsToNextTick() const;
  void WaitPoll(uint32_t ms) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS {
    (void)cv_.WaitFor(std::chrono::milliseconds(ms));
  }

  ServerSession* const session_;
  EngineContext* const ctx_;
  bool ticked_ = false;
  uint32_t last_ = 0;
  std::atomic<uint32_t> count_{0};
  Mutex mu_;
  CondVar cv_{&mu_};
  std::atomic<bool> run_{false};
  std::thread thread_;
};

struct ServerSessionOptions {
  // False: the clock thread is not started; tests drive clock() by hand.
  bool start_clock = true;
};

class ServerSession final : public BusClient, public ServerSessionApi {
 public:
  // `ctx` is borrowed for the session's life. Starts the engine clock (unless told not to).
  explicit ServerSession(EngineContext* ctx, ServerSessionOptions options = {});
  // Stops the clock (flag, join), then detaches.
  ~ServerSession() override;

  // BusClient.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // ServerSessionApi.
  void Login() override;
  void Logoff(bool send) override;
  void WaitSelectChannel(const Id16& channel) override;
  Id16 GetPendingChannel(Id16* out) override;
  void LogoffStarting(bool) override {}
  void LogoffDone(bool) override {}
  void OnlineStarting() override {}
  void OnlineDone() override {}
  void OnLoginReply(uint8_t result, uint32_t addr, uint16_t port) override;
  void RegisterAddress(uint32_t addr, uint16_t port) override;
  void OnRegAddrReply(uint8_t result) override;

  // Once a second on the clock: pings, silence check and resends of unanswered requests.
  void Resend();
  // Once a second on the clock, after Resend: starts a selection that waited for the
  // registration.
  void StartSelectChannel();

  EngineClock& clock() { return *clock_; }
  EngineContext* context() const { return ctx_; }

 private:
  void SetFlag(uint32_t bits) { ctx_->SessionFlags().fetch_or(bits); }
  void ClearFlag(uint32_t bits) { ctx_->SessionFlags().fetch_and(~bits); }
  void SetStatus(uint32_t bits) { ctx_->SelfStatus().fetch_or(bits); }
  void ClearStatus(uint32_t bits) { ctx_->SelfStatus().fetch_and(~bits); }
  void SelectOnChannelManager(const Id16& channel);

  EngineContext* const ctx_;
  // Recursive: the login reply handler registers the address it was given
  // (RegisterAddress, itself a reply handler that takes the lock) while it holds it.
  RecursiveMutex mu_;
  // Calendar seconds of the last sends; plain values read and written without the lock.
  std::atomic<uint32_t> last_login_send_{0};
  std::atomic<uint32_t> last_map_ip_send_{0};
  std::atomic<uint32_t> last_reg_addr_send_{0};
  std::atomic<uint32_t> last_ping_{0};
  Id16 pending_channel_ GUARDED_BY(mu_);
  std::unique_ptr<EngineClock> clock_;
};

}  // namespace miravo
