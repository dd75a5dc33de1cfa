/*
 * Keeps a bounded table of nodes with the tick at which each stops counting, and answers range
 * queries from it. Asked and Admit add entries, while the timed calls first prune under the lock,
 * so sizes and lookups see live entries only.
 */
#include "engine/channel/follower_admission.h"

namespace miravo {
namespace {

// Whether tick `a` is at or after tick `b` (ticks wrap every 49 days).
bool AtOrAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

}  // namespace

void FollowerAdmission::PruneLocked(uint32_t now_ms) {
  for (auto it = until_.begin(); it != until_.end();) {
    // An entry ends on its very tick: an offer made at 1100 is gone at 1600.
    it = AtOrAfter(now_ms, it->second) ? until_.erase(it) : std::next(it);
  }
}

bool FollowerAdmission::TouchLocked(const Key& key, uint32_t now_ms, uint32_t hold_ms) {
  // The sum may wrap; AtOrAfter compares by signed difference, so order survives.
  const uint32_t until = now_ms + hold_ms;
  auto it = until_.find(key);
  if (it == until_.end()) {
    if (until_.size() >= kMaxEntries) return false;
    until_.emplace(key, until);
  } else if (AtOrAfter(until, it->second)) {
    it->second = until;
  }
  return true;
}

void FollowerAdmission::Asked(uint32_t ip, uint16_t port, uint32_t now_ms) {
  MutexLock lock(&mu_);
  PruneLocked(now_ms);
  (void)TouchLocked(Key{ip, port}, now_ms, kAskedHoldMs);
}

bool FollowerAdmission::Admit(uint32_t ip, uint16_t port, uint32_t max, uint32_t now_ms) {
  // Nothing is recorded here.
  if (max == 0) return true;
  MutexLock lock(&mu_);
  PruneLocked(now_ms);
  const Key key{ip, port};
  // Tested before the limit, so a counted node keeps its range when full; its hold is not
  // extended.
  if (until_.count(key) != 0) return true;
  if (until_.size() >= max) return false;
  return TouchLocked(key, now_ms, kOfferedHoldMs);
}

bool FollowerAdmission::Counted(uint32_t ip, uint16_t port, uint32_t now_ms) {
  MutexLock lock(&mu_);
  PruneLocked(now_ms);
  return until_.count(Key{ip, port}) != 0;
}

size_t FollowerAdmission::Count(uint32_t now_ms) {
  MutexLock lock(&mu_);
  PruneLocked(now_ms);
  return until_.size();
}

void FollowerAdmission::Clear() {
  MutexLock lock(&mu_);
  until_.clear();
}

}  // namespace miravo
