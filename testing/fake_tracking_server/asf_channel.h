// Channels made from an ASF file (normally one that ffmpeg made for the test), in the two
// forms a tracking server publishes them:
//
//   kOnDemandHttp  on demand, plain HTTP: the whole file cut into packets of the file's
//                  packet size, numbered from 1; a player reads it by byte offset.
//   kLiveWms       live, MMS over HTTP: the header is the tag head (one '$H' frame) and
//                  every data packet is one '$D' frame, numbered from 1.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/fake_tracking_server/fake_tracking_server.h"

namespace miravo {

enum class AsfChannelKind { kOnDemandHttp, kLiveWms };

// Fills `out` (id, description, tag head, packets; no nodes) from the ASF bytes of
// `file`. `byte_rate` (bytes per second) goes into the description when it is not 0.
// False, with the reason in `error`, when the bytes are not an ASF file with fixed-size
// packets.
[[nodiscard]] bool MakeAsfChannel(const std::vector<uint8_t>& file, AsfChannelKind kind, const std::string& id_hex,
                                  uint32_t byte_rate, TrackerChannel* out, std::string* error);

// "vod" / "live" and back; false for another word.
[[nodiscard]] bool ParseAsfChannelKind(const std::string& word, AsfChannelKind* out);

}  // namespace miravo
