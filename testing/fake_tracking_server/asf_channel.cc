/*
 * Turns the bytes of an ASF file into a complete TrackerChannel and maps short words to the
 * channel kinds. MakeAsfChannel checks the layout and the packet size first, then takes one of two
 * paths: plain HTTP cuts the raw file as it stands, while the other kinds frame the header and
 * each data packet for MMS. The channel is built in a local and moved out only on success, so a
 * failed call leaves `out` untouched.
 */
#include "testing/fake_tracking_server/asf_channel.h"

#include "testing/media/media_files.h"

namespace miravo {
namespace {

// Bounds of a cut asked for on the command line: below a few hundred bytes a 3 s file
// becomes thousands of packets; the engine's pieces are 1024 bytes, 64 of them at most.
constexpr uint32_t kMinPacketBytes = 256;
constexpr uint32_t kMaxPacketBytes = 65536;

}  // namespace

bool MakeAsfChannel(const std::vector<uint8_t>& file, AsfChannelKind kind, const std::string& id_hex,
                    uint32_t byte_rate, TrackerChannel* out, std::string* error, uint32_t packet_bytes) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  AsfLayout layout;
  if (!ReadAsfLayout(file, &layout) || layout.packet_count == 0) return fail("not an ASF file with fixed-size data packets");
  if (packet_bytes != 0 && (packet_bytes < kMinPacketBytes || packet_bytes > kMaxPacketBytes)) {
    return fail("packet size " + std::to_string(packet_bytes) + " is outside " + std::to_string(kMinPacketBytes) +
                ".." + std::to_string(kMaxPacketBytes));
  }
  // Asking for the file's own packet size passes, because it changes nothing; the MMS path below
  // never reads packet_bytes again.
  if (kind != AsfChannelKind::kOnDemandHttp && packet_bytes != 0 && packet_bytes != layout.packet_size) {
    return fail("this kind stores the file's data packets of " + std::to_string(layout.packet_size) +
                " bytes; make the file with that packet size instead");
  }
  TrackerChannel c;
  c.id = TrackerIdFromHex(id_hex);
  const std::string rate = byte_rate != 0 ? " byterate=\"" + std::to_string(byte_rate) + "\"" : "";
  if (kind == AsfChannelKind::kOnDemandHttp) {
    const uint32_t size = packet_bytes != 0 ? packet_bytes : layout.packet_size;
    // The pieces cover the whole file, header included, so there is no tag head on this path.
    const auto pieces = SplitFixed(file, size);
    for (const auto& [id, bytes] : pieces) c.packets[id] = bytes;
    c.info = "<channel ptl=\"http\" ptlimpl=\"wm\" vod=\"1\" filesize=\"" + std::to_string(file.size()) +
             "\" avgpacksize=\"" + std::to_string(size) + "\" packnum=\"" + std::to_string(pieces.size()) + "\"" +
             rate + " />";
    *out = std::move(c);
    return true;
  }
  const auto data = AsfDataPackets(file, layout);
  if (data.empty()) return fail("the ASF file holds no whole data packet");
  c.tag_head = MmsHttpFrame('H', 0, AsfStreamHeader(file, layout));
  const bool mmst = kind == AsfChannelKind::kLiveMmst || kind == AsfChannelKind::kOnDemandMmst;
  const bool vod = kind == AsfChannelKind::kOnDemandWms || kind == AsfChannelKind::kOnDemandMmst;
  // Map keys start at 1 for both framings, but the number handed to the framing differs: the first
  // packet is 0 for MMST and 1 for a '$D' frame.
  for (uint32_t i = 0; i < data.size(); ++i) {
    c.packets[i + 1] = mmst ? MmsTcpDataPacket(i, data[i]) : MmsHttpFrame('D', i + 1, data[i]);
  }
  // Added to the ASF packet size for avgpacksize: 1400-byte packets are announced as 1408 for MMST
  // and 1412 for HTTP.
  const uint32_t framing = mmst ? 8 : 12;
  c.info = std::string("<channel ptl=\"") + (mmst ? "mmst" : "http") + "\" ptlimpl=\"ms_wms\" vod=\"" +
           (vod ? "1" : "0") + "\" avgpacksize=\"" + std::to_string(layout.packet_size + framing) + "\"" +
           (vod ? " packnum=\"" + std::to_string(data.size()) + "\"" : std::string()) + rate + " />";
  *out = std::move(c);
  return true;
}

bool ParseAsfChannelKind(const std::string& word, AsfChannelKind* out) {
  static const struct {
    const char* word;
    AsfChannelKind kind;
  } kWords[] = {
      {"vod", AsfChannelKind::kOnDemandHttp},   {"vod-wms", AsfChannelKind::kOnDemandWms},
      {"live", AsfChannelKind::kLiveWms},       {"live-mmst", AsfChannelKind::kLiveMmst},
      {"vod-mmst", AsfChannelKind::kOnDemandMmst},
  };
  // The match is exact and case-sensitive, and `out` keeps its value when no word fits.
  for (const auto& w : kWords) {
    if (word == w.word) {
      *out = w.kind;
      return true;
    }
  }
  return false;
}

}  // namespace miravo
