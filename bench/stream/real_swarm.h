// The swarm on real sockets for the streaming benchmark: whole engines on loopback (real
// transport, threads and clocks) against the fake tracking server, each on an address of
// its own, losing a share of every directed link (LinkDatagramLoss), while the source
// publishes a live channel at its pace and one MMS-over-HTTP player per engine reads its
// media server. One call runs one round and answers the engines' and the players'
// figures.
//
// Threading: RunReal runs on the caller's thread and starts its own (arrivals, players).
#pragma once

#include <cstdint>
#include <string>

#include "bench/stream/swarm_figures.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"

namespace miravo::stream_bench {

// What one round on real sockets gave: the engines' figures, the players' and the machine's
// load.
struct RealRound {
  SwarmRun engines;
  SwarmRun players;
  uint32_t reconnects = 0;  // player connections opened again, all players
  double players_behind_engines = 0;  // s, PlayersBehindEnginesAtEnd
  double load_before = 0, load_after = 0;
};

// One round: the source publishes from the start (t0), engine 0 joins at t0 and one more
// every 0.5 s; each joined engine gets its player at once (which retries until the engine
// serves the channel). The round lasts the channel plus the long buffer and 2 s. The
// engines' server share is in `engines`; `seed` seeds the links' losses (and names the
// round's log files, STREAM_BENCH_LOGS); `policy` is how the fixture's node lists name the
// engines.
RealRound RunReal(const TrackerChannel& channel, const std::string& channel_id, int engines, double loss,
                  int media_seconds, uint32_t seed, NodeListPolicy policy);

}  // namespace miravo::stream_bench
