// Media generation for the local media server's real-client tests: a small ASF file made
// with ffmpeg at test time, the layout read from its header (packet size, where the data
// packets start), and the split into the fixed-size pieces a channel's packet store holds.
// Also a bounded way to run a real client and read what it printed.
//
// Threading: plain functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>


namespace miravo {

// Runs `command` through the shell with its standard output captured into `output`;
// answers the exit status (-1 when it could not be run). Callers bound long runs with
// `timeout`.
int RunCommand(const std::string& command, std::string* output);

// Makes a 3 s ASF file (160x120 wmv2 video at 10 frames per second, wmav2 audio) at
// `path` with ffmpeg. False, with the reason in `error`, when ffmpeg is missing or fails.
bool MakeTestAsf(const std::string& path, std::string* error);

bool ReadBinaryFile(const std::string& path, std::vector<uint8_t>* out);

struct AsfLayout {
  uint64_t header_size = 0;  // the header object, bytes
  uint32_t packet_size = 0;  // fixed data packet size from the file properties, bytes
  uint64_t data_offset = 0;  // first data packet, bytes from the start of the file
  uint64_t packet_count = 0;
};

// Reads the header object, the file properties and the data object's head. False for a
// file that does not hold them.
bool ReadAsfLayout(const std::vector<uint8_t>& file, AsfLayout* out);

// `bytes` in pieces of `size` (the last may be shorter), numbered from 1.
std::map<uint32_t, std::vector<uint8_t>> SplitFixed(const std::vector<uint8_t>& bytes, uint32_t size);

// The header (header object and the data object's head) and the data packets of an ASF
// file, as a channel of the MMS-over-HTTP kind publishes them.
std::vector<uint8_t> AsfStreamHeader(const std::vector<uint8_t>& file, const AsfLayout& layout);
std::vector<std::vector<uint8_t>> AsfDataPackets(const std::vector<uint8_t>& file, const AsfLayout& layout);

// One frame of the MMS-over-HTTP data stream: '$', `type`, u16 length of the rest; for
// 'H' and 'D' an 8-byte extension (u32 sequence, u8 0, u8 flags, u16 length again), then
// the payload. All little-endian.
std::vector<uint8_t> MmsHttpFrame(char type, uint32_t sequence, const std::vector<uint8_t>& payload);

// One MMS-over-TCP data packet as a channel of that kind stores it: u32 location id
// (`location`), u8 play incarnation (stamped by the server), u8 flags 0x04, u16 size
// including these 8 bytes, then the payload. Little-endian.
std::vector<uint8_t> MmsTcpDataPacket(uint32_t location, const std::vector<uint8_t>& payload);

}  // namespace miravo
