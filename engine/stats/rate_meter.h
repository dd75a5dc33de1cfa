// RateMeter: a windowed byte and packet rate counter with a smoothing weight.
//
// The meter counts packets in fixed windows of one period. When a packet arrives after a
// full period, the finished window is blended into the smoothed value:
//
//   smoothed := (window × (100 − weight) + smoothed × weight) / 100
//
// Rates slide between the last smoothed window and the window in progress:
//
//   |<------------ period ------------>|
//   window start          now
//   |.....................|............|
//     bytes in window      (period − elapsed) share of the smoothed bytes
//
// A meter idle for two periods or more reads 0 and restarts its window on the next packet.
// All time arithmetic is the unsigned difference of 32-bit tick counts (milliseconds), so
// the wrap of the tick counter is harmless. Products are formed in 64 bits, so fast meters
// with long periods (a 20 s meter above 215 KB/s) do not wrap.
//
// Threading: none of its own. The owner serialises every call on one meter (the traffic
// statistics under their lock, a player connection under the media server's lock).
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace miravo {

class RateMeter {
 public:
  // `clock` is borrowed for the meter's lifetime; null means the system clock.
  explicit RateMeter(Clock* clock = nullptr);

  // A plain value: copies share the (borrowed) clock.
  RateMeter(const RateMeter&) = default;
  RateMeter& operator=(const RateMeter&) = default;

  // Replaces the clock (borrowed). Meant for owners that receive their clock after
  // construction, such as arrays of meters.
  void SetClock(Clock* clock);

  // All counters, the period and the weight := 0. A cleared meter has no period and reads 0
  // until `Init`.
  void Clear();
  // Sets the window length (ms) and the share (0-100 %) of the old smoothed value kept when
  // a window is blended in; zeroes everything else. Weights above 100 count as 100.
  void Init(uint32_t period_ms, uint32_t weight_percent);
  // Zeroes the window, the smoothed values and the totals; period and weight stay.
  void Reset();

  // Counts one packet of `bytes` bytes at the current tick count.
  void Add(uint32_t bytes);

  // Current rates (bytes or packets per second), saturated at the u32 maximum.
  uint32_t ByteRate() const;
  uint32_t PacketRate() const;

  // Packets and bytes counted since the last Init or Reset.
  uint32_t TotalPackets() const { return total_packets_; }
  uint64_t TotalBytes() const { return total_bytes_; }

  // Average packet size in bytes: 1024 before the first packet; else the mean of the
  // current (byte rate / packet rate) and the overall (total bytes / total packets), or
  // the overall figure alone while the packet rate is 0.
  uint32_t AverageSize() const;

  uint32_t period_ms() const { return period_; }
  uint32_t weight_percent() const { return weight_; }

 private:
  uint32_t Elapsed() const;
  uint32_t Rate(uint32_t smoothed, uint32_t in_window, bool zero_at_two_periods) const;

  Clock* clock_;
  uint32_t period_ = 0;           // ms
  uint32_t weight_ = 0;           // %
  uint32_t window_start_ = 0;     // tick count, ms
  uint32_t smoothed_bytes_ = 0;   // bytes per period
  uint32_t smoothed_packets_ = 0; // packets per period
  uint32_t packets_in_window_ = 0;
  uint32_t bytes_in_window_ = 0;
  uint32_t total_packets_ = 0;
  // 64 bits: a long-running channel passes 4 GB in a few hours, and the average size
  // must not fall apart when it does.
  uint64_t total_bytes_ = 0;
};

}  // namespace miravo
