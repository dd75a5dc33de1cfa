// PeerLogLimiter: how much of the engine log one peer's datagrams may fill. Lines that a
// received message causes (its trace line, the channel manager's lines about a piece or a
// range reply from that address) are charged to the sender's address; within one window a
// peer may fill max_logged_bytes, past that its lines are only counted, and when the window
// has ended one summary line says how many were left out. The log is for diagnosing the
// engine, not a copy of whatever anyone sends to our port.
//
//   window of one address:  [---- logged (<= max_logged_bytes) ----|-- counted --]
//                           start                                   start + window_s
//                           --> one summary line, then a fresh window
//
// Threading: any; every operation holds the limiter's own lock and calls nothing. The
// caller writes the lines it is handed after the call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace miravo {

struct PeerLogLimits {
  // Bytes of log lines one address may cause within a window; a healthy peer causes a
  // few trace lines a minute, a flood thousands a second.
  uint32_t max_logged_bytes = 16384;
  // Seconds of one window.
  uint32_t window_s = 60;
  // Addresses remembered at once; the one whose window began first goes first (its
  // summary, when it left lines out, is written then).
  size_t max_peers = 1024;
};

class PeerLogLimiter {
 public:
  explicit PeerLogLimiter(PeerLogLimits limits = {});
  PeerLogLimiter(const PeerLogLimiter&) = delete;
  PeerLogLimiter& operator=(const PeerLogLimiter&) = delete;

  // A line of `bytes` caused by `addr` (engine form) at `now` (calendar s): true when it
  // may be written. Summary lines that are due (this address's ended window, a forgotten
  // address) are appended to `summaries`, to be written before the line.
  [[nodiscard]] bool Admit(uint32_t addr, size_t bytes, uint32_t now, std::vector<std::string>* summaries);
  // Appends the summaries of the windows that have ended by `now` and forgets those
  // addresses.
  void TakeEnded(uint32_t now, std::vector<std::string>* summaries);

  void SetLimits(const PeerLogLimits& limits);
  size_t PeerCount() const;

 private:
  struct Window {
    uint32_t started_at = 0;
    uint64_t logged_bytes = 0;
    uint64_t left_out_lines = 0;
    uint64_t left_out_bytes = 0;
  };
  void SummaryLocked(uint32_t addr, const Window& w, std::vector<std::string>* summaries) const REQUIRES(mu_);
  void ForgetOldestLocked(std::vector<std::string>* summaries) REQUIRES(mu_);

  mutable Mutex mu_;
  PeerLogLimits limits_ GUARDED_BY(mu_);
  std::unordered_map<uint32_t, Window> windows_ GUARDED_BY(mu_);
};

}  // namespace miravo
