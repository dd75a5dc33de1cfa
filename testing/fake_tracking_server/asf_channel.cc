#include "testing/fake_tracking_server/asf_channel.h"

#include "testing/media/media_files.h"

namespace miravo {

bool MakeAsfChannel(const std::vector<uint8_t>& file, AsfChannelKind kind, const std::string& id_hex,
                    uint32_t byte_rate, TrackerChannel* out, std::string* error) {
  AsfLayout layout;
  if (!ReadAsfLayout(file, &layout) || layout.packet_count == 0) {
    if (error != nullptr) *error = "not an ASF file with fixed-size data packets";
    return false;
  }
  TrackerChannel c;
  c.id = TrackerIdFromHex(id_hex);
  const std::string rate = byte_rate != 0 ? " byterate=\"" + std::to_string(byte_rate) + "\"" : "";
  if (kind == AsfChannelKind::kOnDemandHttp) {
    const auto pieces = SplitFixed(file, layout.packet_size);
    for (const auto& [id, bytes] : pieces) c.packets[id] = bytes;
    c.info = "<channel ptl=\"http\" ptlimpl=\"wm\" vod=\"1\" filesize=\"" + std::to_string(file.size()) +
             "\" avgpacksize=\"" + std::to_string(layout.packet_size) + "\" packnum=\"" +
             std::to_string(pieces.size()) + "\"" + rate + " />";
  } else {
    const auto data = AsfDataPackets(file, layout);
    if (data.empty()) {
      if (error != nullptr) *error = "the ASF file holds no whole data packet";
      return false;
    }
    c.tag_head = MmsHttpFrame('H', 0, AsfStreamHeader(file, layout));
    for (uint32_t i = 0; i < data.size(); ++i) c.packets[i + 1] = MmsHttpFrame('D', i + 1, data[i]);
    c.info = "<channel ptl=\"http\" ptlimpl=\"ms_wms\" vod=\"0\" avgpacksize=\"" +
             std::to_string(layout.packet_size + 12) + "\"" + rate + " />";
  }
  *out = std::move(c);
  return true;
}

bool ParseAsfChannelKind(const std::string& word, AsfChannelKind* out) {
  if (word == "vod") {
    *out = AsfChannelKind::kOnDemandHttp;
  } else if (word == "live") {
    *out = AsfChannelKind::kLiveWms;
  } else {
    return false;
  }
  return true;
}

}  // namespace miravo
