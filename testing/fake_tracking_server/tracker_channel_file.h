// The channel description that the `fake_tracking_server` program serves, read from a
// small text file of key=value lines ('#' starts a comment line):
//
//   id=<up to 32 hex digits>        the channel's id (right-aligned like the engine does)
//   info=<text>                     the channel description (reply 22)
//   sdp=<text>                      the media description; "\n" in it becomes a line end
//   taghead=<hex bytes>             the tag head (reply 36)
//   node=<address record>           one node record of reply 20 (repeatable)
//   nodes_flag=<number>             the flag of reply 20
//   packets=<first>-<last>:<bytes>  packets it serves as a data node, each `bytes` long,
//                                   byte i of packet p holding (p + i) mod 256
//
// Threading: pure function; any thread.
#pragma once

#include <string>
#include <string_view>

#include "testing/fake_tracking_server/fake_tracking_server.h"

namespace miravo {

// False with *error set (the line number and what is wrong) for an unknown key or a bad
// value; *out is then unchanged.
[[nodiscard]] bool ParseTrackerChannel(std::string_view text, TrackerChannel* out, std::string* error);

// The content of packet `id` of `bytes` bytes as the description file generates it.
TrackerBytes GeneratedPacket(uint32_t id, uint32_t bytes);

}  // namespace miravo
