/*
 * Keeps one bucket per address in a locked map, refilled lazily from the ticks elapsed when Take
 * touches it, so no timer runs.
 */
#include "engine/channel/serving_budget.h"

#include <algorithm>

namespace miravo {

ServingBudget::ServingBudget(size_t max_addresses) : max_addresses_(std::max<size_t>(max_addresses, 1)) {}

void ServingBudget::Refill(Bucket* b, uint32_t rate, uint32_t now_ms) {
  // Unsigned subtraction stays right when the tick counter wraps.
  const uint32_t elapsed = now_ms - b->at_ms;
  // At rate 8000, 250 ms add 2000 bytes; 64 bits hold the product.
  b->bytes = std::min<uint64_t>(uint64_t{rate}, b->bytes + uint64_t{rate} * elapsed / 1000);
  b->at_ms = now_ms;
}

bool ServingBudget::Take(uint32_t ip, uint32_t bytes, uint32_t rate, uint32_t now_ms) {
  MutexLock lock(&mu_);
  auto it = buckets_.find(ip);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_addresses_) {
      for (auto b = buckets_.begin(); b != buckets_.end();) {
        Refill(&b->second, rate, now_ms);
        // A full bucket equals a new address's, so erasing it loses nothing.
        b = b->second.bytes >= rate ? buckets_.erase(b) : std::next(b);
      }
      if (buckets_.size() >= max_addresses_) return false;
    }
    it = buckets_.emplace(ip, Bucket{rate, now_ms}).first;
  } else {
    Refill(&it->second, rate, now_ms);
  }
  // Above `rate`, even a full bucket refuses.
  if (it->second.bytes < bytes) return false;
  it->second.bytes -= bytes;
  return true;
}

void ServingBudget::Clear() {
  MutexLock lock(&mu_);
  buckets_.clear();
}

size_t ServingBudget::AddressCount() const {
  MutexLock lock(&mu_);
  return buckets_.size();
}

}  // namespace miravo
