/*
 * Loses a datagram when a seeded uniform draw falls below the fraction; the link version exempts
 * some incoming ones first.
 */
#include "testing/engine_harness/random_datagram_loss.h"

namespace miravo {

bool RandomDatagramLoss::Drop(Direction /*direction*/, uint32_t /*addr*/, uint16_t /*port*/) {
  double draw = 0;
  {
    MutexLock lock(&mu_);
    draw = std::uniform_real_distribution<double>(0.0, 1.0)(generator_);
  }
  ++seen_;
  if (draw >= fraction_) return false;
  ++dropped_;
  return true;
}

bool LinkDatagramLoss::Drop(Direction direction, uint32_t addr, uint16_t port) {
  // Datagrams passed here use no draw and stay out of both counters.
  if (direction == Direction::kIncoming && (port != server_port_ || addr != server_addr_)) return false;
  return random_.Drop(direction, addr, port);
}

}  // namespace miravo
