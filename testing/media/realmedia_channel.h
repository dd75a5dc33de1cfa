// Turns a RealMedia file (as ffmpeg writes one: rv20 video, real_144 or cook audio) into
// an RTSP channel as the engine stores it: the media description (SDP) that a player of
// the channel is given, and the stored packets, each a complete interleaved RDT frame:
//
//   '$' | channel = stream number | u16 length of the rest | RDT data packet:
//   u8 0x40 (a reliable sequence follows) | set id = stream number << 1 |
//   u16 sequence | u8 rule 0, bit 0 set for a frame that is not a key frame |
//   u32 timestamp (ms) | u16 reliable sequence | the RealMedia packet's data
//
// All numbers big-endian; each stream's sequences count from 0. The SDP carries per
// stream the control name "streamid=<n>" (the players set up "<url>/streamid=<n>"), the
// type-specific data of the file's stream header (base64, "OpaqueData") and a rule book
// of one rule (listed once per marker value), so a player rebuilds the streams exactly as
// they are in the file.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace miravo {

struct RdtChannel {
  std::string sdp;
  std::vector<std::vector<uint8_t>> frames;  // in file order
  uint32_t byte_rate = 0;                    // the file's average bit rate / 8
  uint32_t streams = 0;
};

// False, with the reason in `error`, for a file that is not RealMedia or whose stream
// headers or packets do not read.
bool RealMediaToRdtChannel(const std::vector<uint8_t>& file, RdtChannel* out, std::string* error);

// Makes a 3 s RealMedia file (160x120 rv20 video at 10 frames per second, real_144 mono
// audio at 8 kHz) at `path` with ffmpeg; false with the reason when ffmpeg fails.
bool MakeTestRealMedia(const std::string& path, std::string* error);

}  // namespace miravo
