/*
 * Turns a stream of counted packets into per-second byte and packet rates and an average packet
 * size. Add places each packet by the time since the window began, and restarts, extends or closes
 * that window. The const readers combine the open window with the smoothed figures through Rate
 * and change nothing, so reading has no effect on later results. A period must be set with Init
 * before the rates read anything but 0.
 */
#include "engine/stats/rate_meter.h"

#include <algorithm>
#include <limits>

namespace miravo {
namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

uint32_t SaturateU32(uint64_t v) { return static_cast<uint32_t>(std::min(v, kU32Max)); }

// (window × (100 − weight) + smoothed × weight) / 100 in 64 bits.
uint32_t Blend(uint64_t window, uint32_t smoothed, uint32_t weight) {
  // With weight 30, a window of 2000 over a smoothed 1000 gives (2000 × 70 + 1000 × 30) / 100 =
  // 1700.
  return SaturateU32((window * (100 - weight) + static_cast<uint64_t>(smoothed) * weight) / 100);
}

}  // namespace

RateMeter::RateMeter(Clock* clock) : clock_(clock != nullptr ? clock : SystemClock::Default()) {}

void RateMeter::SetClock(Clock* clock) { clock_ = clock != nullptr ? clock : SystemClock::Default(); }

void RateMeter::Clear() {
  period_ = 0;
  weight_ = 0;
  Reset();
}

void RateMeter::Init(uint32_t period_ms, uint32_t weight_percent) {
  period_ = period_ms;
  weight_ = std::min<uint32_t>(weight_percent, 100);
  Reset();
}

void RateMeter::Reset() {
  window_start_ = 0;
  smoothed_bytes_ = 0;
  smoothed_packets_ = 0;
  packets_in_window_ = 0;
  bytes_in_window_ = 0;
  total_packets_ = 0;
  total_bytes_ = 0;
}

uint32_t RateMeter::Elapsed() const { return clock_->TickCount() - window_start_; }

void RateMeter::Add(uint32_t bytes) {
  const uint32_t now = clock_->TickCount();
  const uint32_t elapsed = now - window_start_;
  // With a period of 0 this test holds for every packet, so an uninitialised meter keeps
  // restarting and never blends.
  if (elapsed >= 2 * static_cast<uint64_t>(period_)) {
    // Idle for two periods or more: start over; the packet rate keeps its history.
    window_start_ = now;
    smoothed_bytes_ = 0;
    packets_in_window_ = 1;
    bytes_in_window_ = bytes;
  } else if (elapsed < period_) {
    packets_in_window_ += 1;
    bytes_in_window_ += bytes;
  } else {
    // One period has passed: close the window with this packet in it.
    smoothed_packets_ = Blend(static_cast<uint64_t>(packets_in_window_) + 1, smoothed_packets_, weight_);
    smoothed_bytes_ = Blend(static_cast<uint64_t>(bytes_in_window_) + bytes, smoothed_bytes_, weight_);
    window_start_ = now;
    packets_in_window_ = 0;
    bytes_in_window_ = 0;
  }
  total_packets_ += 1;
  total_bytes_ += bytes;
}

uint32_t RateMeter::Rate(uint32_t smoothed, uint32_t in_window, bool zero_at_two_periods) const {
  if (period_ == 0) return 0;  // only cleared, never initialised
  const uint64_t elapsed = Elapsed();
  const uint64_t two_periods = 2 * static_cast<uint64_t>(period_);
  if (zero_at_two_periods ? elapsed >= two_periods : elapsed > two_periods) return 0;
  // Past one period the open window is stale and left out. Returning here also keeps period_ −
  // elapsed below from wrapping.
  if (elapsed > period_) return SaturateU32(static_cast<uint64_t>(smoothed) * 1000 / period_);
  // The share of the last smoothed window shrinks as the current window fills. A double
  // holds every u32 × u32 product exactly.
  const double period = period_;
  // Period 10000, elapsed 2500, smoothed 40000 and 6000 in the window: 30000 + 6000 = 36000 per
  // period, so 3600 per second.
  const double rate =
      (static_cast<double>(period_ - elapsed) * smoothed / period + in_window) * 1000.0 / period;
  return rate >= static_cast<double>(kU32Max) ? static_cast<uint32_t>(kU32Max) : static_cast<uint32_t>(rate);
}

uint32_t RateMeter::ByteRate() const { return Rate(smoothed_bytes_, bytes_in_window_, true); }

uint32_t RateMeter::PacketRate() const { return Rate(smoothed_packets_, packets_in_window_, false); }

uint32_t RateMeter::AverageSize() const {
  if (total_packets_ == 0) return 1024;
  const uint64_t overall = total_bytes_ / total_packets_;
  const uint32_t packet_rate = PacketRate();
  if (packet_rate == 0) return SaturateU32(overall);
  // 8000 bytes/s at 10 packets/s gives 800; with an overall average of 1000 the result is 900.
  return SaturateU32((ByteRate() / packet_rate + overall) / 2);
}

}  // namespace miravo
