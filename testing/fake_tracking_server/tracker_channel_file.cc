/*
 * Reads a channel description from text, one line at a time, and makes up the packet contents that
 * the text gives only as an id range and a size. The parser fills a local TrackerChannel and moves
 * it to the caller after the last line has passed, so a failure halfway leaves the caller's object
 * untouched. A repeated key replaces the earlier value, except that nodes append and packet ranges
 * add up.
 */
#include "testing/fake_tracking_server/tracker_channel_file.h"

#include <charconv>
#include <utility>

namespace miravo {
namespace {

// Accepts decimal digits that fill the whole text: "12x" stops at the x and is refused, and
// 4294967296 is out of range. *out is written only on success.
bool ParseNumber(std::string_view text, uint32_t* out) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  *out = v;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A generated description holds at most this many packets (keeps a typo from filling
// the memory).
constexpr uint32_t kMaxPackets = 100000;
constexpr uint32_t kMaxPacketBytes = 65536;

}  // namespace

TrackerBytes GeneratedPacket(uint32_t id, uint32_t bytes) {
  TrackerBytes data(bytes);
  // The sum is cut to its low byte, so packet 255 with 3 bytes holds 255, 0, 1.
  for (uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>((id + i) & 0xFF);
  return data;
}

bool ParseTrackerChannel(std::string_view text, TrackerChannel* out, std::string* error) {
  TrackerChannel channel;
  size_t line_number = 0;
  // line_number is captured by reference, so the message names the current line; skipped blank and
  // comment lines count too.
  auto fail = [&](const std::string& what) {
    *error = "line " + std::to_string(line_number) + ": " + what;
    return false;
  };
  while (!text.empty()) {
    ++line_number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a line end. Adding 1 to npos would wrap to 0 and parse the same text
    // forever, so that case empties the text instead.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits, so a value may contain more of them. Spaces are not trimmed and
    // belong to the key or value.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail("no '='");
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "id") {
      channel.id = TrackerIdFromHex(value);
    } else if (key == "info") {
      channel.info = std::string(value);
    } else if (key == "sdp") {
      std::string sdp;
      for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
          sdp += '\n';
          ++i;
        } else {
          sdp += value[i];
        }
      }
      channel.sdp = std::move(sdp);
    } else if (key == "taghead") {
      if (value.size() % 2 != 0) return fail("odd number of hex digits");
      TrackerBytes head;
      for (size_t i = 0; i < value.size(); i += 2) {
        const int hi = HexValue(value[i]);
        const int lo = HexValue(value[i + 1]);
        if (hi < 0 || lo < 0) return fail("not a hex digit");
        head.push_back(static_cast<uint8_t>(hi << 4 | lo));
      }
      channel.tag_head = std::move(head);
    } else if (key == "node") {
      channel.nodes.emplace_back(value);
    } else if (key == "nodes_flag") {
      uint32_t flag = 0;
      // Parsing into 32 bits first lets 65536 be refused; cut to 16 bits it would pass as 0.
      if (!ParseNumber(value, &flag) || flag > 0xFFFF) return fail("bad flag");
      channel.nodes_flag = static_cast<uint16_t>(flag);
    } else if (key == "packets") {
      const size_t dash = value.find('-');
      const size_t colon = value.find(':');
      uint32_t first = 0, last = 0, bytes = 0;
      // The order check comes before the substr calls because colon - dash - 1 would wrap with the
      // colon first. For "5-7:100" dash is 1 and colon is 3, so the middle number has length 1.
      if (dash == std::string_view::npos || colon == std::string_view::npos || colon < dash ||
          !ParseNumber(value.substr(0, dash), &first) ||
          !ParseNumber(value.substr(dash + 1, colon - dash - 1), &last) ||
          !ParseNumber(value.substr(colon + 1), &bytes) || last < first || first == 0) {
        return fail("packets wants <first>-<last>:<bytes> with 0 < first <= last");
      }
      // last - first is one less than the number of packets: 1-100000 gives 99999 and passes,
      // 1-100001 gives 100000 and fails.
      if (last - first >= kMaxPackets || bytes == 0 || bytes > kMaxPacketBytes) return fail("too many packets");
      // The end test sits after the body because with last at 4294967295 a condition id <= last
      // would hold for every id and the loop would not end.
      for (uint32_t id = first;; ++id) {
        channel.packets[id] = GeneratedPacket(id, bytes);
        if (id == last) break;
      }
    } else {
      return fail("unknown key '" + std::string(key) + "'");
    }
  }
  *out = std::move(channel);
  return true;
}

}  // namespace miravo
