#include "shell/commands/stream_command.h"

#include <vector>

#include "core/util/tokens.h"

namespace miravo {

namespace {

constexpr std::string_view kVlxPrefix = "vlx://";
constexpr size_t kMaxStreamName = 64;
constexpr size_t kMaxHostName = 253;  // the longest DNS name
// What the player speaks to the local media server (see PlanOpen in platform/media).
constexpr std::string_view kPlayerProtocols[] = {"http", "mms", "mmsh", "mmst", "rtsp"};
// Media types are file extensions ("wmv", "rmvb"); eight characters leave room for more.
constexpr size_t kMaxMediaType = 8;

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool IsValidStreamName(std::string_view name) {
  if (name.empty() || name.size() > kMaxStreamName) return false;
  for (char c : name) {
    // Upper case is refused too, so callers lower the text first, as ParseStreamCommand does. No
    // accepted character needs encoding in a URL.
    if (!IsLowerAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool IsValidServerAddress(std::string_view host_port) {
  std::string_view host = host_port;
  const size_t colon = host_port.find(':');
  if (colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    const std::string_view port = host_port.substr(colon + 1);
    // At most five digits keep the value at or below 99999, so the sum cannot overflow before the
    // range check refuses, say, 70000.
    if (port.empty() || port.size() > 5) return false;
    uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  if (host.empty() || host.size() > kMaxHostName) return false;
  for (char c : host) {
    if (!IsLowerAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool IsPlayerProtocol(std::string_view word) {
  for (std::string_view protocol : kPlayerProtocols) {
    if (word == protocol) return true;
  }
  return false;
}

bool IsValidMediaType(std::string_view type) {
  if (type.empty() || type.size() > kMaxMediaType) return false;
  for (char c : type) {
    if (!IsLowerAlnum(c)) return false;
  }
  return true;
}

const char* StreamCommandProblem(StreamCommandResult result) {
  switch (result) {
    case StreamCommandResult::kOk:
      return "";
    case StreamCommandResult::kNotStreamUrl:
      return "the text is not a vlx:// URL";
    case StreamCommandResult::kBadName:
      return "the URL names no stream";
    case StreamCommandResult::kBadServer:
      return "the URL's \"tip\" is not a server host[:port]";
    case StreamCommandResult::kBadProtocol:
      return "the URL's \"ptl\" is none of http, mms, mmsh, mmst, rtsp";
    case StreamCommandResult::kBadType:
      return "the URL's \"type\" is not a media type";
    case StreamCommandResult::kBadId:
      return "the URL's \"id\" is not a channel id";
  }
  // Reached only by a value that matches none of the enumerators above.
  return "the URL is refused";
}

StreamCommandResult ParseStreamCommand(std::string_view text, StreamCommand* out) {
  std::string url;
  url.reserve(text.size());
  // Quotes are dropped wherever they stand, not just at the ends.
  for (char c : text) {
    if (c != '"') url.push_back(c);
  }
  url = LowerAscii(url);
  if (url.compare(0, kVlxPrefix.size(), kVlxPrefix) != 0) return StreamCommandResult::kNotStreamUrl;

  StreamCommand command;
  command.type = UrlQueryParam(url, "type");
  command.protocol = UrlQueryParam(url, "ptl");
  command.ptlimpl = UrlQueryParam(url, "ptlimpl");
  command.id = UrlQueryParam(url, "id");
  command.tip = UrlQueryParam(url, "tip");

  // The name: the last non-empty piece of the path, up to its first '.'.
  std::string_view path = std::string_view(url).substr(kVlxPrefix.size());
  // The query goes first, or a slash inside a parameter would be taken for a path separator.
  // Without a '?', find gives npos and the whole path stays.
  path = path.substr(0, path.find('?'));
  std::vector<std::string> pieces;
  if (SplitString(path, "\\/", &pieces)) {
    const std::string& last = pieces.back();
    command.name = last.substr(0, last.find('.'));
  }
  if (!IsValidStreamName(command.name)) return StreamCommandResult::kBadName;
  if (!IsValidServerAddress(command.tip)) return StreamCommandResult::kBadServer;

  if (command.protocol.size() > 3 && command.protocol[3] == ':') command.protocol.resize(3);
  if (command.protocol.empty()) command.protocol = "http";
  if (!IsPlayerProtocol(command.protocol)) return StreamCommandResult::kBadProtocol;
  if (!command.type.empty() && !IsValidMediaType(command.type)) return StreamCommandResult::kBadType;
  if (!command.id.empty() && !IsValidStreamName(command.id)) return StreamCommandResult::kBadId;
  // Only an absent type is filled in, so one given in the URL wins. LocalPlayUrl then ends in
  // ".rm".
  if (command.type.empty() && command.ptlimpl == "real") command.type = "rm";

  *out = std::move(command);
  return StreamCommandResult::kOk;
}

std::string VeltoStreamUrl(const StreamCommand& command) {
  return "velto://stream/" + command.name + "?tip=" + command.tip;
}

std::string LocalPlayUrl(const StreamCommand& command) {
  std::string url = command.protocol + "://localhost:" + std::to_string(kStreamPort) + "/" + command.name;
  if (!command.type.empty()) url += "." + command.type;
  return url;
}

}  // namespace miravo
