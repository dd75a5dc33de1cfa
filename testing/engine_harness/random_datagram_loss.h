// RandomDatagramLoss: loses each datagram of an engine's transport with a fixed chance,
// drawn from a seeded generator, so that a lossy run repeats the same way for a seed
// (as far as the threads' timing lets it). It counts what it saw and what it lost, so a
// test can tell that loss really happened.
//
//   RandomDatagramLoss loss(0.05, /*seed=*/7);
//   options.datagram_loss = &loss;  // borrowed by the engine for its life
//
// Threading: Drop from any thread (the socket library's and the send thread); the lock
// guards the generator.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "engine/net/peer_transport.h"

namespace miravo {

class RandomDatagramLoss final : public DatagramLoss {
 public:
  // `fraction` of the datagrams is lost, in both directions (0: none, 1: all).
  RandomDatagramLoss(double fraction, uint32_t seed) : fraction_(fraction), generator_(seed) {}

  bool Drop(Direction direction, uint32_t addr, uint16_t port) override;

  uint64_t seen() const { return seen_; }
  uint64_t dropped() const { return dropped_; }

 private:
  const double fraction_;
  Mutex mu_;
  std::mt19937 generator_ GUARDED_BY(mu_);
  std::atomic<uint64_t> seen_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace miravo
