// URLs that the shell's windows build from stored or typed text, and the check of a link
// before the shell opens it.
//
// Every value that goes into a URL is percent-encoded (RFC 3986: letters, digits and
// "-._~" stay, every other byte becomes "%XX"), so a value can neither end its field nor
// add a parameter; nothing is ever cut, whatever the length.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace miravo {

std::string PercentEncode(std::string_view text);

// True only for an absolute http or https URL (scheme in any case) with a host: the
// "link" command opens nothing else.
bool IsWebLink(std::string_view url);

// `search_link` + "?q=" + the search text, encoded.
std::string SearchUrl(std::string_view search_link, std::string_view text);

// What starts a channel, taken from the channel's element of the channel list.
struct ChannelLaunchFields {
  std::string iden;     // the stream name
  std::string server;   // "ip<nettype>", else "P2PServerIP"
  std::string type;
  std::string ptl;
  uint32_t type_id = 0;
  std::string id;
  std::string ptlimpl;
};

// "vlx://stream/<iden>?tip=<server>:9906&type=..&ptl=..&typeid=..&id=..&ptlimpl=..", each
// value encoded.
std::string ChannelStreamUrl(const ChannelLaunchFields& fields);

// `detail_link` + "?channelid=" + id + "&typeid=" + type id + "&nettype=" + network type.
std::string ChannelDetailUrl(std::string_view detail_link, std::string_view channel_id, uint32_t type_id,
                             uint32_t network_type);

}  // namespace miravo
