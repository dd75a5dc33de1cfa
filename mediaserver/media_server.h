// MediaServer: the streaming engine's local media server (bus identifier {10,8}). It
// listens on a loopback TCP port (9906 by default, else the first free port up to 101
// above it), keeps one Connector per player connection, and on every push tick of the
// engine clock lets each connector push the selected channel to its player.
//
// Threading: the socket object's thread (accept, receive, close), the engine clock
// thread (Push) and the host thread (Start, GetPort, Stop) each take `mu_`. The
// connectors run under it and send through the server's ConnectorOutput, which therefore
// does not take it again (it asserts that it is held); the socket object never calls its
// sink back from a send or a close, so no path takes `mu_` twice.
// With MediaServerPush::kOwnThread the clock's Push only hands the tick to the server's
// push thread and returns at once (with no connection open it does not even wake it);
// that thread runs the connectors' pushes under `mu_`, one per tick handed over (a tick
// that comes while a push still runs is run after it, once). One push sends about what the
// players are due; when that is far less than each one's tick bound, each gets an equal
// share (push_pacing::kPushBudgetFloorBytes). Stop waits for a running push (it takes `mu_`), and the destructor ends the
// thread (flag, then join) before anything else.
// Start and Stop never hold `mu_` while they clear the socket object's sink, because the
// sink's callbacks take `mu_`: the object is taken out of the server under `mu_`, then
// its sink is cleared (waiting for a running callback) and it is released without `mu_`.
// After that no callback can reach the server, so the destructor may free it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "core/bus/component_bus.h"
#include "engine/api/media_server_api.h"
#include "engine/net/engine_context.h"
#include "mediaserver/connector.h"
#include "platform/net/zq_net.h"

namespace miravo {

// The stream port the main client's player URLs name, and how far above it a second
// engine on the same machine looks for a free one.
inline constexpr uint16_t kDefaultStreamPort = 9906;
inline constexpr uint16_t kStreamPortSearch = 101;
// Players run on this machine: the server listens on loopback only, on IPv4 and, on the
// same port, on IPv6 ("localhost" may resolve to ::1).
inline constexpr const char* kDefaultListenAddress = "127.0.0.1";
inline constexpr const char* kLoopbackV6 = "::1";

struct MediaServerLimits {
  // Connections held at once. A new connection past it evicts the oldest one that has not
  // started a stream; when every connection streams, the new one is closed. A player
  // needs one or two connections; thousands of idle ones only cost memory.
  size_t max_connections = 1024;
  ConnectorLimits connector;
};

// Where the connectors' pushes run: on the caller of Push (tests drive them tick by tick),
// or on a thread of the server's own, so that the engine clock never waits for the
// players' sends (the program chooses this).
enum class MediaServerPush { kOnCaller, kOwnThread };

// How the pushes went, for benchmarks and diagnostics. Durations are wall time of the
// steady clock (they describe the machine, not the engine's time), in microseconds.
struct MediaServerPushStats {
  uint32_t pushes = 0;       // pushes run
  uint32_t coalesced = 0;    // ticks handed over while a push still waited (run as one)
  uint32_t shared = 0;       // pushes that gave each connection a share below kTickBytes
  uint32_t max_push_us = 0;  // longest push
  uint32_t p99_push_us = 0;  // 99th percentile of the last kPushSamples pushes
  uint64_t total_push_us = 0;
};
// Push durations kept for the percentile.
inline constexpr size_t kPushSamples = 4096;

using TcpFactory = std::function<ZqClientTcp*()>;

class MediaServer final : public BusClient, public MediaServerApi, public TcpServerSink, public ConnectorOutput {
 public:
  // `bus` and `ctx` are borrowed for the server's life; attaches to `bus`. `factory`
  // makes the socket object (default ZqCreateClientTcp); `listen_address` is the local
  // address listened on (empty: all local addresses).
  MediaServer(ComponentBus* bus, EngineContext* ctx, TcpFactory factory = nullptr,
              std::string listen_address = kDefaultListenAddress, MediaServerLimits limits = {},
              MediaServerPush push = MediaServerPush::kOnCaller);
  ~MediaServer() override;

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // MediaServerApi. Thread: host (Start, GetPort, Stop), engine clock (Push).
  bool Start(uint16_t port, uint8_t search_port) override;
  void GetPort(uint16_t* port) override;
  void Stop() override;
  void Push(uint32_t tick) override;

  // ConnectorOutput: through the socket object, when there is one. Thread: a connector's,
  // under `mu_` (a call without it aborts).
  bool Send(uint32_t socket, const uint8_t* data, uint32_t length) override;
  void Close(uint32_t socket) override;
  size_t PendingBytes(uint32_t socket) override;

  // TcpServerSink. Thread: the socket object's.
  void OnAccept(ZqSocket new_socket, ZqSocket listen_socket) override;
  void OnClose(ZqSocket socket) override;
  void OnReceive(ZqSocket socket, const uint8_t* data, uint32_t length) override;

  // For tests: the connection count, and a look at one connector under the lock.
  size_t ConnectorCount();
  bool WithConnector(uint32_t socket, const std::function<void(const Connector&)>& look);
  void ForEachConnector(const std::function<void(const Connector&)>& look);
  MediaServerPushStats PushStats();
  void ResetPushStats();

 private:
  // Takes the socket object and every connector out of the server (under `mu_`); the
  // caller clears the sink and releases the object without `mu_`.
  ZqClientTcp* DetachTcp(std::map<uint32_t, std::unique_ptr<Connector>>* connectors, bool take_connectors);
  static void ReleaseTcp(ZqClientTcp* tcp, ZqSocket listen_socket, ZqSocket listen_socket_v6);
  // Closes the listeners and releases the socket object (taken out under `mu_`, released
  // without it); the connectors go with the object, or always with `take_connectors`.
  void CloseListener(bool take_connectors) REQUIRES(start_mu_);
  // Makes room for one more connection; false when every connection streams.
  bool MakeRoom() REQUIRES(mu_);
  // Keeps `has_connectors_` in step with `connectors_`.
  void NoteConnectors() REQUIRES(mu_) {
    has_connectors_.store(!connectors_.empty());
    if (connectors_.empty()) pushed_before_ = false;  // the next push's interval starts afresh
  }
  // The stream bytes each connection may send in this push (see
  // push_pacing::kPushBudgetFloorBytes).
  uint32_t PushShare() REQUIRES(mu_);
  // Every connector's push step, under `mu_`.
  void PushConnectors(uint32_t tick);
  // The push thread: waits for a tick handed over and runs it.
  void PushThread();
  // The condition waits on `push_mu_` (the analysis cannot see through CondVar).
  void WaitForPush() REQUIRES(push_mu_) NO_THREAD_SAFETY_ANALYSIS { push_cv_.Wait(); }

  ComponentBus* const bus_;
  EngineContext* const ctx_;
  const TcpFactory factory_;
  const std::string listen_address_;
  const MediaServerLimits limits_;
  Mutex start_mu_;  // serialises Start and Stop (host thread); never taken by callbacks
  Mutex mu_;
  std::map<uint32_t, std::unique_ptr<Connector>> connectors_ GUARDED_BY(mu_);
  ZqClientTcp* tcp_ GUARDED_BY(mu_) = nullptr;
  uint16_t port_ GUARDED_BY(mu_) = 0;
  ZqSocket listen_socket_ GUARDED_BY(mu_) = 0;
  ZqSocket listen_socket_v6_ GUARDED_BY(mu_) = 0;  // 0 when ::1 could not be had
  std::string push_batch_ GUARDED_BY(mu_);  // scratch for a connector's tick, reused
  MediaServerPushStats stats_ GUARDED_BY(mu_);
  std::vector<uint32_t> push_us_ GUARDED_BY(mu_);  // the last kPushSamples durations, a ring
  size_t push_us_next_ GUARDED_BY(mu_) = 0;
  uint32_t last_push_ms_ GUARDED_BY(mu_) = 0;
  bool pushed_before_ GUARDED_BY(mu_) = false;
  // Whether any connection is open; read by the clock's Push without `mu_`: with none, the
  // push thread is not woken (an engine without players stays asleep).
  std::atomic<bool> has_connectors_{false};

  // The push thread (MediaServerPush::kOwnThread); `push_mu_` is never held with `mu_`.
  const MediaServerPush push_mode_;
  Mutex push_mu_;
  CondVar push_cv_{&push_mu_};
  bool push_wanted_ GUARDED_BY(push_mu_) = false;
  bool push_stop_ GUARDED_BY(push_mu_) = false;
  bool push_waiting_ GUARDED_BY(push_mu_) = false;  // the push thread waits for a tick
  uint32_t push_tick_ GUARDED_BY(push_mu_) = 0;
  uint32_t push_coalesced_ GUARDED_BY(push_mu_) = 0;
  std::thread push_thread_;
};

}  // namespace miravo
