// ServingBudget: how many bytes this node may still send, within the current second, to one
// requesting address. A packet request is one small datagram that anyone can send with a
// forged source address, and it is answered with many whole packets; without a budget the
// engine would multiply a forger's traffic toward the address it names. Each address has
// its own bucket that refills at `rate` bytes per second and holds at most one second's
// worth; a request is served only while its address's bucket can pay for what goes out.
//
//   request from ip --Take(ip, bytes)--> bucket of ip: refill by elapsed ms x rate, cap
//                                        at rate; enough: pay and serve, else refuse
//
// The table of addresses is bounded: when it is full, buckets that have refilled
// completely (their address has been quiet for a second) are forgotten; an address that
// still finds no room is refused, so a flood of forged sources cannot grow it.
//
// Threading: any; every call holds the budget's own lock and calls nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "base/mutex.h"

namespace miravo {

class ServingBudget {
 public:
  // At most `max_addresses` addresses are tracked at once.
  explicit ServingBudget(size_t max_addresses = kDefaultMaxAddresses);

  // Takes `bytes` from the budget of `ip` at tick `now_ms`, the bucket refilling at
  // `rate` bytes per second. False, with nothing taken, when the bucket cannot pay.
  [[nodiscard]] bool Take(uint32_t ip, uint32_t bytes, uint32_t rate, uint32_t now_ms);
  // Forgets every address.
  void Clear();
  size_t AddressCount() const;

  static constexpr size_t kDefaultMaxAddresses = 4096;

 private:
  struct Bucket {
    uint64_t bytes = 0;  // what the address may still be sent
    uint32_t at_ms = 0;  // tick of the last refill
  };

  // Brings a bucket up to `now_ms` (capped at one second of `rate`).
  static void Refill(Bucket* b, uint32_t rate, uint32_t now_ms);

  const size_t max_addresses_;
  mutable Mutex mu_;
  std::unordered_map<uint32_t, Bucket> buckets_ GUARDED_BY(mu_);
};

}  // namespace miravo
