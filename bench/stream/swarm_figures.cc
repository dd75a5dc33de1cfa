/*
 * Turns the arrival times seen in a swarm run into benchmark figures. Arrivals are indexed by
 * viewer, then by packet id, with kUnset marking a packet that never came; publication times are
 * not recorded but spread evenly over the media length. Analyse scores viewers against those
 * times, while PlayersBehindEnginesAtEnd compares players with their engines directly. Both reduce
 * their samples through Percentile, and both need a channel with at least one packet and a nonzero
 * media length.
 */
#include "bench/stream/swarm_figures.h"

#include <algorithm>

namespace miravo::stream_bench {

// Joins: `first_ms` into the channel, then one engine every 0.5 s (all of them within 8 s).
uint32_t JoinAtMs(int engine, int engines, uint32_t first_ms) {
  // The step shrinks once more than 16 engines join: 40 engines get 200 ms each, so the last joins
  // 7800 ms after the first. `engines` must not be 0.
  return first_ms + std::min<uint32_t>(500, 8000 / static_cast<uint32_t>(engines)) * static_cast<uint32_t>(engine);
}

double PlayersBehindEnginesAtEnd(const TrackerChannel& channel, int media_seconds, const Arrivals& engines,
                                 const Arrivals& players) {
  const uint32_t first_id = channel.packets.begin()->first;
  const uint32_t last_id = channel.packets.rbegin()->first;
  const uint32_t count = last_id - first_id + 1;
  // 600 packets over 60 s give a step back of 100 ids. The 64-bit product cannot wrap, and the cap
  // at count - 1 keeps `from` at or above first_id when the media is shorter than 10 s.
  const auto from = static_cast<uint32_t>(last_id - std::min<uint64_t>(count - 1, uint64_t{count} * 10 / media_seconds));
  constexpr double kFarBehind = 1e9;
  double worst = 0;
  for (size_t v = 0; v < players.at.size() && v < engines.at.size(); ++v) {
    std::vector<double> behind;
    for (uint32_t id = from; id <= last_id; ++id) {
      const uint32_t e = engines.at[v][id], p = players.at[v][id];
      // A packet the engine never got says nothing about its player, so it is left out.
      if (e == kUnset) continue;
      behind.push_back(p == kUnset ? kFarBehind : (static_cast<double>(p) - e) / 1000.0);
    }
    if (!behind.empty()) worst = std::max(worst, Percentile(behind, 0.5));
  }
  return worst;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank without interpolating: the median of 4 values is index 2, the upper
  // middle one.
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

SwarmRun Analyse(const TrackerChannel& channel, int engines, int media_seconds, const Arrivals& arrivals) {
  SwarmRun out;
  const uint32_t first_id = channel.packets.begin()->first;
  const uint32_t last_id = channel.packets.rbegin()->first;
  const double packets_per_ms = static_cast<double>(last_id - first_id + 1) / (media_seconds * 1000.0);
  const auto pub_ms = [&](uint32_t id) { return static_cast<double>(id - first_id) / packets_per_ms; };
  const auto& arrived = arrivals.at;
  const auto& joined = arrivals.joined;
  const auto& depths = arrivals.depths;
  std::vector<double> lags, startups;
  // The channel's last 10 s: where a viewer stands against the live edge at the end.
  const double end_from_ms = pub_ms(last_id) - 10000.0;
  // Worst-viewer figures start at the top so that std::min can lower them.
  for (int d = 0; d < 2; ++d) out.continuity[d] = out.fixed[d] = 1.0;
  for (int e = 0; e < engines; ++e) {
    // The viewer's first packet: the first to arrive.
    uint32_t f = 0, tf = kUnset;
    for (uint32_t id = first_id; id <= last_id; ++id) {
      // Strict comparison: kUnset never wins, and on a tie the lowest id stays.
      if (arrived[e][id] < tf) {
        tf = arrived[e][id];
        f = id;
      }
    }
    // A viewer that got nothing scores zero and misses the whole channel, but adds no start-up or
    // lag sample.
    if (tf == kUnset) {
      for (int d = 0; d < 2; ++d) out.continuity[d] = out.fixed[d] = 0;
      out.missing_at_end += last_id - first_id + 1;
      continue;
    }
    startups.push_back((static_cast<double>(tf) - joined[e]) / 1000.0);
    size_t live = 0;
    size_t on_time[2] = {0, 0}, fixed_on_time[2] = {0, 0};
    std::vector<double> end_lags;
    for (uint32_t id = f; id <= last_id; ++id) {
      const uint32_t a = arrived[e][id];
      if (a == kUnset) ++out.missing_at_end;
      if (pub_ms(id) >= end_from_ms) end_lags.push_back(a == kUnset ? 1e9 : (a - pub_ms(id)) / 1000.0);
      for (int d = 0; d < 2; ++d) {
        // With the 4000 ms buffer, a first packet published at 20000 and arriving at 21000 gives a
        // packet published at 23000 until 28000; the fixed deadline below is 27000.
        const double deadline = tf + kBuffersMs[d] + (pub_ms(id) - pub_ms(f));
        if (a != kUnset && a <= deadline) ++on_time[d];
      }
      if (pub_ms(id) < joined[e]) continue;
      ++live;
      for (int d = 0; d < 2; ++d) {
        if (a != kUnset && a <= pub_ms(id) + kBuffersMs[d]) ++fixed_on_time[d];
      }
      if (a != kUnset) lags.push_back((a - pub_ms(id)) / 1000.0);
    }
    if (!end_lags.empty()) out.end_lag = std::max(out.end_lag, Percentile(end_lags, 0.5));
    const double span = last_id - f + 1;
    for (int d = 0; d < 2; ++d) {
      const double c = on_time[d] / span;
      out.continuity[d] = std::min(out.continuity[d], c);
      out.mean_continuity[d] += c / engines;
      // A viewer with no packet published since its join leaves the fixed figure alone, which also
      // avoids dividing by zero.
      if (live != 0) out.fixed[d] = std::min(out.fixed[d], static_cast<double>(fixed_on_time[d]) / live);
    }
  }
  out.startup_median = Percentile(startups, 0.5);
  out.startup_max = Percentile(startups, 1.0);
  out.lag_p50 = Percentile(lags, 0.50);
  out.lag_p95 = Percentile(lags, 0.95);
  out.lag_max = Percentile(lags, 1.0);
  out.depth_median = static_cast<uint32_t>(Percentile(depths, 0.5));
  out.depth_max = static_cast<uint32_t>(Percentile(depths, 1.0));
  out.ok = true;
  return out;
}

Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  // An even number of rounds yields the upper middle value.
  return {v.front(), v[v.size() / 2], v.back()};
}
std::string Fmt1(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", v);
  return text;
}
std::string Fmt(const Spread& s, const char* format) {
  char a[32], b[32], c[32];
  // `format` must consume exactly one double; each number is cut at 31 characters.
  std::snprintf(a, sizeof(a), format, s.min);
  std::snprintf(b, sizeof(b), format, s.median);
  std::snprintf(c, sizeof(c), format, s.max);
  return std::string(b) + " (" + a + "-" + c + ")";
}

}  // namespace miravo::stream_bench
