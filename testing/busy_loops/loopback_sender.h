// The sending side of a receive benchmark: datagrams from a plain UDP socket to a port on
// 127.0.0.1, in batches (one sendmmsg call for up to 64) and at a higher priority where the
// system allows it (as root), so that on a loaded machine the sender keeps its schedule and
// what is measured is the receiving side.
//
// Threading: any thread; the call sends on the calling thread and returns when done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace miravo {

struct LoopbackSent {
  size_t sent = 0;       // datagrams the system took
  double seconds = 0;    // from the first to the last
};

// Sends `count` copies of `payload` to 127.0.0.1:`port`. `rate` 0 sends as fast as the
// sender goes (256 per round, a 200 us pause between rounds); otherwise on the schedule of
// `rate` per second, a sender held up by the machine catching up in a burst (harder on the
// receiver, not easier). `send_buffer_bytes` 0 keeps the system's send buffer; on loopback
// that buffer holds what the receiver has not read yet, so a larger one lets the sender run
// further ahead of a slow receiver instead of waiting for it.
LoopbackSent SendToLoopback(uint16_t port, const std::vector<uint8_t>& payload, size_t count, int64_t rate,
                            int send_buffer_bytes = 0);

}  // namespace miravo
