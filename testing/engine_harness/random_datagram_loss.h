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

// LinkDatagramLoss: loss per directed link, as the continuity benchmark counts it. Set on
// every engine of a swarm, each link loses `fraction` of its datagrams once: an engine
// loses that share of what it sends (engine to engine, engine to the tracking server) and
// of what it receives from the tracking server (which loses nothing itself); datagrams
// from other engines were judged by their sender already.
//
//   LinkDatagramLoss loss(0.05, /*seed=*/7);
//   options.datagram_loss = &loss;
//   loss.SetServer(ZqDns2UL(server.address().c_str()), server.port());
//
// Threading: Drop from any thread; SetServer from any thread, at any time (before it,
// nothing received counts as the server's).
class LinkDatagramLoss final : public DatagramLoss {
 public:
  LinkDatagramLoss(double fraction, uint32_t seed) : random_(fraction, seed) {}

  // The tracking server's address (engine form, as the transport reports senders).
  void SetServer(uint32_t addr, uint16_t port) {
    server_port_ = 0;
    server_addr_ = addr;
    server_port_ = port;
  }
  bool Drop(Direction direction, uint32_t addr, uint16_t port) override;

  uint64_t seen() const { return random_.seen(); }
  uint64_t dropped() const { return random_.dropped(); }

 private:
  RandomDatagramLoss random_;
  std::atomic<uint32_t> server_addr_{0};
  std::atomic<uint16_t> server_port_{0};
};

}  // namespace miravo
