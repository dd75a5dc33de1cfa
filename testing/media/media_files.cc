/*
 * Makes test media by running ffmpeg through the shell, then works on the file's bytes in memory.
 * ReadAsfLayout checks the objects and fills the layout by which AsfStreamHeader and
 * AsfDataPackets cut the same file, so it has to succeed first. SplitFixed needs no layout and
 * cuts bytes at even steps. The two frame builders put little-endian heads before a payload. No
 * state is kept between calls.
 */
#include "testing/media/media_files.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace miravo {

namespace {

// Object identifiers of the container, in their on-disk byte order.
constexpr std::array<uint8_t, 16> kHeaderObject = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                   0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr std::array<uint8_t, 16> kFileProperties = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                     0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr std::array<uint8_t, 16> kDataObject = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr size_t kObjectHead = 24;       // identifier and u64 size
constexpr size_t kDataObjectHead = 50;   // object head, file id, u64 packet count, 2 reserved
constexpr size_t kMinPacketSizeAt = 92;  // in the file properties object

// Goes from the last byte down, so the byte at `at` ends up lowest: 0x34 0x01 reads as 0x0134.
// There is no bounds check here; callers make sure that `n` bytes exist at `at`.
uint64_t Le(const std::vector<uint8_t>& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

bool IdAt(const std::vector<uint8_t>& b, size_t at, const std::array<uint8_t, 16>& id) {
  return at + 16 <= b.size() && std::memcmp(b.data() + at, id.data(), 16) == 0;
}

}  // namespace

int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) text.append(buf, n);
  const int status = pclose(pipe);
  // Handed over before the status is looked at, so a caller can report what a failed command
  // printed.
  if (output != nullptr) *output = text;
  // Without a normal exit there is no exit status to give, so the answer is -1, the same as for a
  // pipe that could not be opened.
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool MakeTestAsf(const std::string& path, std::string* error) {
  // `2>&1` brings ffmpeg's messages into the captured text, since the pipe carries standard output
  // alone; that is how they reach `error`. `timeout` turns a hung run into a nonzero status after
  // 60 s.
  const std::string command =
      "timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -y "
      "-f lavfi -i testsrc=duration=3:size=160x120:rate=10 -f lavfi -i sine=duration=3 "
      "-c:v wmv2 -c:a wmav2 -f asf '" + path + "' 2>&1";
  std::string out;
  const int status = RunCommand(command, &out);
  if (status != 0) {
    if (error != nullptr) *error = "ffmpeg failed (status " + std::to_string(status) + "): " + out;
    return false;
  }
  return true;
}

bool ReadBinaryFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool ReadAsfLayout(const std::vector<uint8_t>& file, AsfLayout* out) {
  // 30 bytes are the 24-byte object head, the u32 child count read at 24 and 2 more bytes; the
  // first child starts right after them.
  if (file.size() < 30 || !IdAt(file, 0, kHeaderObject)) return false;
  const uint64_t header_size = Le(file, 16, 8);
  if (header_size < 30 || header_size + kDataObjectHead > file.size()) return false;
  const uint32_t children = static_cast<uint32_t>(Le(file, 24, 4));
  size_t at = 30;
  uint32_t packet_size = 0;
  for (uint32_t i = 0; i < children && at + kObjectHead <= header_size; ++i) {
    const uint64_t size = Le(file, at + 16, 8);
    // An object's size includes its own head. A smaller one is refused, because a size of 0 would
    // leave `at` on the same child.
    if (size < kObjectHead || at + size > header_size) return false;
    // The packet size field takes bytes 92 to 95 of the object, so the object must be at least 96
    // bytes long.
    if (IdAt(file, at, kFileProperties) && size >= kMinPacketSizeAt + 4) {
      packet_size = static_cast<uint32_t>(Le(file, at + kMinPacketSizeAt, 4));
    }
    at += size;
  }
  // A packet size still 0 means that no usable file properties were found. The data object must
  // follow the header directly.
  if (packet_size == 0 || !IdAt(file, header_size, kDataObject)) return false;
  out->header_size = header_size;
  out->packet_size = packet_size;
  out->data_offset = header_size + kDataObjectHead;
  // The count lies behind the 24-byte object head and the 16-byte file id, hence 40.
  out->packet_count = Le(file, header_size + 40, 8);
  return true;
}

// 10 bytes in pieces of 4 give pieces 1, 2 and 3 with 4, 4 and 2 bytes. A size of 0 would never
// advance, so it gives no pieces.
std::map<uint32_t, std::vector<uint8_t>> SplitFixed(const std::vector<uint8_t>& bytes, uint32_t size) {
  std::map<uint32_t, std::vector<uint8_t>> pieces;
  if (size == 0) return pieces;
  uint32_t id = 1;
  for (size_t at = 0; at < bytes.size(); at += size, ++id) {
    const size_t n = std::min<size_t>(size, bytes.size() - at);
    pieces[id].assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
  }
  return pieces;
}

std::vector<uint8_t> AsfStreamHeader(const std::vector<uint8_t>& file, const AsfLayout& layout) {
  if (layout.data_offset > file.size()) return {};
  return std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(layout.data_offset));
}

std::vector<std::vector<uint8_t>> AsfDataPackets(const std::vector<uint8_t>& file, const AsfLayout& layout) {
  std::vector<std::vector<uint8_t>> packets;
  for (uint64_t i = 0; i < layout.packet_count; ++i) {
    const uint64_t at = layout.data_offset + i * layout.packet_size;
    // A count larger than what the file holds ends at the last whole packet: with data at 550,
    // packets of 100 and a file of 780 bytes, the packets at 550 and 650 are kept and the one at
    // 750 is not.
    if (at + layout.packet_size > file.size()) break;
    packets.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + layout.packet_size));
  }
  return packets;
}

std::vector<uint8_t> MmsHttpFrame(char type, uint32_t sequence, const std::vector<uint8_t>& payload) {
  // The length covers the extension too: a 'D' payload of 300 bytes gives 308, stored as 0x34 0x01
  // in both places. The field has 16 bits, so payload and extension together must stay within
  // 65535.
  const bool extended = type == 'H' || type == 'D';
  const uint32_t rest = static_cast<uint32_t>(payload.size()) + (extended ? 8 : 0);
  std::vector<uint8_t> f = {'$', static_cast<uint8_t>(type), static_cast<uint8_t>(rest & 0xFF),
                            static_cast<uint8_t>(rest >> 8)};
  if (extended) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(sequence >> (8 * i)));
    f.push_back(0);
    f.push_back(type == 'H' ? 0x0C : 0x04);
    f.push_back(static_cast<uint8_t>(rest & 0xFF));
    f.push_back(static_cast<uint8_t>(rest >> 8));
  }
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

std::vector<uint8_t> MmsTcpDataPacket(uint32_t location, const std::vector<uint8_t>& payload) {
  // The size counts the head, so 100 payload bytes give 108; at most 65527 payload bytes fit the
  // 16-bit field.
  const uint32_t size = static_cast<uint32_t>(payload.size()) + 8;
  std::vector<uint8_t> p = {static_cast<uint8_t>(location),       static_cast<uint8_t>(location >> 8),
                            static_cast<uint8_t>(location >> 16), static_cast<uint8_t>(location >> 24),
                            0,                                    0x04,
                            static_cast<uint8_t>(size),           static_cast<uint8_t>(size >> 8)};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

}  // namespace miravo
