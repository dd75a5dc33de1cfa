// Channels made from an ASF file (normally one that ffmpeg made for the test), in the forms
// a tracking server publishes them:
//
//   kOnDemandHttp  on demand, plain HTTP: the whole file cut into packets (the file's
//                  packet size unless another is asked), numbered from 1; a player reads
//                  it by byte offset.
//   kOnDemandWms   on demand, MMS over HTTP: the header is the tag head (one '$H' frame),
//                  every data packet is one '$D' frame, numbered from 1; a player starts
//                  it by time.
//   kLiveWms       live, MMS over HTTP: stored like kOnDemandWms.
//   kLiveMmst      live, MMS over TCP: the tag head as for kLiveWms (the server sends the
//                  ASF header inside it), every data packet one MMS data packet around one
//                  ASF data packet, numbered from 1.
//   kOnDemandMmst  kLiveMmst's packets in an on-demand channel.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/fake_tracking_server/fake_tracking_server.h"

namespace miravo {

enum class AsfChannelKind { kOnDemandHttp, kOnDemandWms, kLiveWms, kLiveMmst, kOnDemandMmst };

// Fills `out` (id, description, tag head, packets; no nodes) from the ASF bytes of
// `file`. `byte_rate` (bytes per second) goes into the description when it is not 0.
// `packet_bytes` cuts an on-demand HTTP channel into packets of that many bytes (0: the
// file's own packet size); the other kinds store the file's data packets, so for them it
// must be 0 or the file's packet size. False, with the reason in `error`, when the bytes
// are not an ASF file with fixed-size packets or the packet size does not fit the kind.
[[nodiscard]] bool MakeAsfChannel(const std::vector<uint8_t>& file, AsfChannelKind kind, const std::string& id_hex,
                                  uint32_t byte_rate, TrackerChannel* out, std::string* error,
                                  uint32_t packet_bytes = 0);

// "vod", "vod-wms", "live", "live-mmst", "vod-mmst"; false for another word.
[[nodiscard]] bool ParseAsfChannelKind(const std::string& word, AsfChannelKind* out);

}  // namespace miravo
