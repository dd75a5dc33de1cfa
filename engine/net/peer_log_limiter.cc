/*
 * Keeps a byte budget per sender address over a time window and decides whether a log line may be
 * written. Admit opens or renews the address's window and charges the line to it, while TakeEnded
 * sweeps out windows that have run their time. Both hand back summary text for windows that left
 * lines out, and both work on one map under mu_.
 */
#include "engine/net/peer_log_limiter.h"

#include <algorithm>
#include <cstdio>

#include "platform/net/zq_net.h"

namespace miravo {

PeerLogLimiter::PeerLogLimiter(PeerLogLimits limits) : limits_(limits) {}

void PeerLogLimiter::SetLimits(const PeerLogLimits& limits) {
  MutexLock lock(&mu_);
  limits_ = limits;
}

size_t PeerLogLimiter::PeerCount() const {
  MutexLock lock(&mu_);
  return windows_.size();
}

void PeerLogLimiter::SummaryLocked(uint32_t addr, const Window& w, std::vector<std::string>* summaries) const {
  if (w.left_out_lines == 0) return;
  // The longest line is 124 characters: 49 fixed, 15 for the address and three numbers of up to 20
  // digits.
  char line[160];
  std::snprintf(line, sizeof(line), "Peer Log Limit,IP:%s,Logged:%llu,Left Out Lines:%llu,Bytes:%llu",
                ZqUL2A(addr).c_str(), static_cast<unsigned long long>(w.logged_bytes),
                static_cast<unsigned long long>(w.left_out_lines), static_cast<unsigned long long>(w.left_out_bytes));
  summaries->emplace_back(line);
}

void PeerLogLimiter::ForgetOldestLocked(std::vector<std::string>* summaries) {
  auto oldest = windows_.begin();
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->second.started_at < oldest->second.started_at) oldest = it;
  }
  if (oldest == windows_.end()) return;
  SummaryLocked(oldest->first, oldest->second, summaries);
  windows_.erase(oldest);
}

bool PeerLogLimiter::Admit(uint32_t addr, size_t bytes, uint32_t now, std::vector<std::string>* summaries) {
  MutexLock lock(&mu_);
  auto it = windows_.find(addr);
  if (it != windows_.end() && now - it->second.started_at >= limits_.window_s) {
    SummaryLocked(addr, it->second, summaries);
    // The new window starts at this line's time, not at the old window's end.
    it->second = Window{now};
  }
  if (it == windows_.end()) {
    // A limit of 0 remembers one address at a time rather than none.
    while (!windows_.empty() && windows_.size() >= std::max<size_t>(limits_.max_peers, 1)) {
      // It takes several rounds when SetLimits has lowered max_peers below the number of addresses
      // already held.
      ForgetOldestLocked(summaries);
    }
    it = windows_.emplace(addr, Window{now}).first;
  }
  Window& w = it->second;
  // A refused line uses no budget, so a shorter one may still fit afterwards.
  if (w.logged_bytes + bytes > limits_.max_logged_bytes) {
    ++w.left_out_lines;
    w.left_out_bytes += bytes;
    return false;
  }
  w.logged_bytes += bytes;
  return true;
}

void PeerLogLimiter::TakeEnded(uint32_t now, std::vector<std::string>* summaries) {
  MutexLock lock(&mu_);
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.started_at >= limits_.window_s) {
      SummaryLocked(it->first, it->second, summaries);
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace miravo
