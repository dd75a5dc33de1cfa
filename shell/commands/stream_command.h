// The stream command that the URL launcher forwards to the view manager ("excmd"), and the
// URLs the view manager builds from it.
//
//   vlx://stream/<name>?tip=<host:port>&type=<t>&ptl=<p>&typeid=<n>&id=<id>&ptlimpl=<i>
//     -> the streaming shell:   velto://stream/<name>?tip=<host:port>
//     -> the player (local):    <p>://localhost:9906/<name>[.<type>]
//
// The text comes from another program and its parts go into URLs that the shell opens, so
// every part that does is checked, and a text that fails a check is refused whole:
//   - stream name: [0-9a-z._-]{1,64}
//   - "tip": host[:port], the host of [0-9a-z.-] (at most 253), the port 1..65535
//   - "ptl" (after its cut to three characters before a ':'): one of the protocols the
//     player speaks to the local media server: http, mms, mmsh, mmst, rtsp. The word
//     becomes the scheme of the player's URL, and a player library reads a scheme such
//     as "file", "pipe" or "concat" as local data, not as the media server.
//   - "type" (the file extension of the player URL): empty or [0-9a-z]{1,8}
//   - "id" (a channel id, which also names the channel's stream): empty or as a stream name
// The text is lower-cased first, so "VLX://" and capitals in the values are accepted.
//
// Threading: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace miravo {

// The stream server's port that every launch URL names. wire format: do not renumber
inline constexpr int kStreamPort = 9906;
// Opened at exit: ends the streaming shell.
inline constexpr std::string_view kVeltoKillUrl = "velto:// cmd kill";

struct StreamCommand {
  std::string name;      // the stream name
  std::string tip;       // the server, host[:port]
  std::string type;      // the media type ("rm" when empty and "ptlimpl" is "real")
  std::string protocol;  // the player's protocol word; "http" when absent
  std::string ptlimpl;
  std::string id;        // the channel id ("" when absent)
};

// Why a stream command was refused; kOk when it was taken.
enum class StreamCommandResult { kOk, kNotStreamUrl, kBadName, kBadServer, kBadProtocol, kBadType, kBadId };

// What a refused text lacks, as one short clause ("the URL names no stream"); "" for kOk.
const char* StreamCommandProblem(StreamCommandResult result);

// Reads an "excmd" text: removes every double quote, lower-cases it (ASCII letters only, so
// UTF-8 stays whole), requires "vlx://" and checks the parts above. `*out` is set only on
// kOk.
[[nodiscard]] StreamCommandResult ParseStreamCommand(std::string_view text, StreamCommand* out);

// "velto://stream/" + name + "?tip=" + tip.
std::string VeltoStreamUrl(const StreamCommand& command);

// protocol + "://localhost:9906/" + name, then "." + type when there is a type.
std::string LocalPlayUrl(const StreamCommand& command);

// The checks, also for the channel dialog and tests.
bool IsValidStreamName(std::string_view name);
bool IsValidServerAddress(std::string_view host_port);
bool IsPlayerProtocol(std::string_view word);
bool IsValidMediaType(std::string_view type);  // non-empty

}  // namespace miravo
