// On demand when the tracking server's data role falls silent, for the streaming benchmark:
// two whole engines on loopback against the fake tracking server, an ffmpeg-made plain-HTTP
// on-demand channel of 120 s in packets of 4,096 bytes at 29,000 bytes a second. Engine G
// fetches the whole channel first; then engine P joins with a player reading its media
// server, P's datagrams to G are lost for P's first seconds (so P starts on the server), and
// the server stops answering range queries and packet requests a few seconds into P's run.
// P must lead with G and keep its player going; the figures are the player's stall, when
// G led, and how often P asked the silent server while it was P's master.
//
// Threading: RunVodSwitch runs on the caller's thread and starts one of its own (the player).
#pragma once

#include <cstdint>
#include <string>

namespace miravo::stream_bench {

struct VodSwitchCase {
  const char* title;
  uint32_t peer_lost_ms;     // P's datagrams to G are lost for this long from P's start
  uint32_t server_quiet_ms;  // the server's data role falls silent this long after P's start
                             // (0: never, the control)
};

struct VodSwitchRun {
  bool ok = false;
  double stall_s = 0;            // the player stood still (playing from 2 s after its first byte)
  double peer_leads_s = -1;      // G became P's master, s after P's start (-1: never)
  // P's packet requests a second to the silent server while it led, from 1 s into its
  // silence (before, P cannot know yet).
  double silent_requests_per_s = 0;
  double load_before = 0, load_after = 0;
};

// One run of `c` (fresh fixture and engines); `seed` names the channel and the round's log
// files (STREAM_BENCH_LOGS). `dir` holds the temporary files.
VodSwitchRun RunVodSwitch(const VodSwitchCase& c, uint32_t seed);

}  // namespace miravo::stream_bench
