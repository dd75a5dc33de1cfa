// EngineContext: the values that one streaming engine shares among its components (this
// node's id, the tracking server's node id, the session flag word, this node's status, the
// time of the server's last sign of life, the selected channel), its clocks, where its log
// lines go and where it learns its local addresses. The engine's control owns one; every
// component borrows it, so two engines can run side by side in one process.
//
// Times: calendar seconds (u32, seconds since 1970-01-01 UTC) for limits and intervals,
// the millisecond tick count for pacing; both come from the injected `Clock`.
//
// Threading: any. `SessionFlags` and `SelfStatus` change only by atomic read-modify-write
// (or one atomic store of the whole word); the ids are copied under a small lock; the
// output and the address source are set before the engine's threads use them. Lines about
// a peer pass the PeerLogLimiter (its own lock, taken before the output's).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "engine/api/id16.h"
#include "engine/net/engine_tuning.h"
#include "engine/net/peer_log_limiter.h"

namespace miravo {

// Bits of the session flag word (pending work of the server session). Logged; do not
// renumber.
inline constexpr uint32_t kSessionMapIpPending = 2;
inline constexpr uint32_t kSessionRegAddrPending = 4;
inline constexpr uint32_t kSessionSelectionPending = 16;
inline constexpr uint32_t kSessionStopping = 32;
inline constexpr uint32_t kSessionLoginPending = 64;

// Bits of this node's status word. Logged as "Self Status:%x"; do not renumber.
inline constexpr uint32_t kStatusOnline = 1;
inline constexpr uint32_t kStatusAddressRegistered = 2;
inline constexpr uint32_t kStatusReloginAllowed = 4;

// Where the engine's lines go: `Log` is a record of the engine log file, `Debug` a line
// of the debug channel. Thread: any; implementations serialise themselves.
class EngineOutput {
 public:
  virtual ~EngineOutput() = default;
  virtual void Log(std::string_view line) = 0;
  virtual void Debug(std::string_view line) = 0;
};

// The real output: EngineLog's file and debug channel.
class EngineLogOutput final : public EngineOutput {
 public:
  void Log(std::string_view line) override;
  void Debug(std::string_view line) override;
  // A process-wide instance; never destroyed.
  static EngineLogOutput* Default();
};

// Fills `out` with this machine's local IPv4 addresses (engine form), in a stable order;
// false when they cannot be read.
using LocalAddressSource = std::function<bool(std::vector<uint32_t>* out)>;

// At most this many local addresses are listed (room the socket library is given).
inline constexpr size_t kMaxLocalAddresses = 32;

// The default source: the socket library's list without 127.0.0.0/8.
bool ReadLocalAddresses(std::vector<uint32_t>* out);

class EngineContext {
 public:
  // `clock` and `output` are borrowed for the context's life; null: the system clock and
  // EngineLog. The tracking server's node id is made here.
  explicit EngineContext(Clock* clock = nullptr, EngineOutput* output = nullptr);
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  Clock* clock() const { return clock_; }
  // The engine's settings. Set them before the engine's threads start.
  const EngineTuning& tuning() const { return tuning_; }
  void SetTuning(const EngineTuning& tuning) { tuning_ = tuning; }
  // Calendar seconds, cut to 32 bits.
  uint32_t NowSeconds() const { return static_cast<uint32_t>(clock_->NowSeconds()); }
  uint32_t TickMs() const { return clock_->TickCount(); }

  // This node's id: null until the engine runs, new at every run.
  Id16 LocalNodeId() const;
  void SetLocalNodeId(const Id16& id);
  // The id under which the tracking server is listed as a data node; fixed.
  const Id16& TempServerId() const { return temp_server_id_; }
  // The selected channel (null = none); written only by the channel manager.
  Id16 CurrentChannelId() const;
  void SetCurrentChannelId(const Id16& id);

  // Session flag word and status word (bits above).
  std::atomic<uint32_t>& SessionFlags() { return session_flags_; }
  std::atomic<uint32_t>& SelfStatus() { return self_status_; }
  bool HasSessionFlag(uint32_t bits) const { return (session_flags_.load() & bits) != 0; }
  bool HasStatus(uint32_t bits) const { return (self_status_.load() & bits) != 0; }
  // Calendar seconds of the server's last sign of life; 0 after a login starts.
  std::atomic<uint32_t>& LastServerContact() { return last_server_contact_; }

  // Log lines (formatted into kLineBuffer bytes, longer texts cut).
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void DebugPrintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // One line to both: the log file and the debug channel.
  void PrintfBoth(const char* format, ...) __attribute__((format(printf, 2, 3)));
  EngineOutput* output() const { return output_; }

  // Lines that a received message from `addr` (engine form) causes: written to the log
  // file (PeerPrintf), the debug channel (PeerDebugPrintf) or both (PeerLog) while that
  // address's share of the log lasts (PeerLogLimits; each output charges the line).
  void PeerPrintf(uint32_t addr, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void PeerDebugPrintf(uint32_t addr, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void PeerLog(uint32_t addr, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Writes the summary lines of the peers' windows that have ended.
  void FlushPeerLog();
  // Set before the engine's threads start (tests shrink them).
  void SetPeerLogLimits(const PeerLogLimits& limits) { peer_log_.SetLimits(limits); }

  // Local addresses: the explicit list when one was set (127/8 allowed there), else the
  // source (by default ReadLocalAddresses). At most kMaxLocalAddresses are answered.
  [[nodiscard]] bool LocalAddresses(std::vector<uint32_t>* out) const;
  void SetLocalAddresses(std::vector<uint32_t> addresses);
  void SetLocalAddressSource(LocalAddressSource source);

  static constexpr size_t kLineBuffer = 8192;

 private:
  enum Outputs : int { kToLog = 1, kToDebug = 2 };
  // One formatted line to the outputs named; PeerWrite also charges the sender's share.
  void Write(int outputs, const char* format, va_list args);
  void PeerWrite(uint32_t addr, int outputs, const char* format, va_list args);

  Clock* const clock_;
  EngineOutput* const output_;
  const Id16 temp_server_id_;
  EngineTuning tuning_;
  PeerLogLimiter peer_log_;

  mutable Mutex mu_;
  Id16 local_node_id_ GUARDED_BY(mu_);
  Id16 current_channel_id_ GUARDED_BY(mu_);
  LocalAddressSource address_source_ GUARDED_BY(mu_);

  std::atomic<uint32_t> session_flags_{0};
  std::atomic<uint32_t> self_status_{0};
  std::atomic<uint32_t> last_server_contact_{0};
};

}  // namespace miravo
