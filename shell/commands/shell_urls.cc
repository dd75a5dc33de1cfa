/*
 * Builds the shell's URLs by joining fixed text, numbers and values passed through PercentEncode,
 * and decides which links count as web links. The base links for search and detail go in as given;
 * only the values added to them are encoded.
 */
#include "shell/commands/shell_urls.h"

#include "platform/win/shell_open.h"
#include "shell/commands/stream_command.h"

namespace miravo {

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Plain char may be signed, and a negative value would index outside kHex. Byte 0xE6 gives 14
    // and 6, hence "%E6".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

bool IsWebLink(std::string_view url) {
  const std::string scheme = UrlScheme(url);
  if (scheme != "http" && scheme != "https") return false;
  const std::string_view rest = url.substr(scheme.size() + 1);
  if (rest.size() < 3 || rest.substr(0, 2) != "//") return false;
  const char first = rest[2];
  return first != '/' && first != '?' && first != '#';
}

std::string SearchUrl(std::string_view search_link, std::string_view text) {
  return std::string(search_link) + "?q=" + PercentEncode(text);
}

std::string ChannelStreamUrl(const ChannelLaunchFields& f) {
  // The colon before the port is added outside the encoding, because PercentEncode would turn it
  // into "%3A".
  return "vlx://stream/" + PercentEncode(f.iden) + "?tip=" + PercentEncode(f.server) + ":" +
         std::to_string(kStreamPort) + "&type=" + PercentEncode(f.type) + "&ptl=" + PercentEncode(f.ptl) +
         "&typeid=" + std::to_string(f.type_id) + "&id=" + PercentEncode(f.id) + "&ptlimpl=" +
         PercentEncode(f.ptlimpl);
}

std::string ChannelDetailUrl(std::string_view detail_link, std::string_view channel_id, uint32_t type_id,
                             uint32_t network_type) {
  return std::string(detail_link) + "?channelid=" + PercentEncode(channel_id) +
         "&typeid=" + std::to_string(type_id) + "&nettype=" + std::to_string(network_type);
}

}  // namespace miravo
