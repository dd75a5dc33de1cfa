// The updater's log: why an update did not happen (no key built in, a bad signature, an
// unreadable list, an HTTP error, a file that does not match its entry), one line per
// reason, for the user and for whoever reads the logs later. The dialog itself keeps its
// short status texts.
//
//   stderr:    update: <reason>
//   log file:  <local time YYYY-MM-DD hh:mm:ss> <reason>     appended to
//              $XDG_STATE_HOME/miravo/logs/update.log, else ~/.local/state/miravo/logs
//
// The log file is appended to, never rewritten; one that has grown past kMaxUpdateLogBytes
// is started anew. A log that cannot be written leaves stderr as the only record.
//
// Threading: the UI thread (the updater's only thread).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace miravo {

// Reasons are short lines; a log that grew past this holds nothing anyone reads any more.
inline constexpr int64_t kMaxUpdateLogBytes = 256 * 1024;

class UpdateLog {
 public:
  // `path` "" writes no file. `err` (borrowed, may be null) gets the stderr lines; `clock`
  // (borrowed; null: the system clock) stamps the file's lines.
  UpdateLog(std::string path, std::FILE* err, Clock* clock = nullptr);

  // The default file: "<state folder>/miravo/logs/update.log" (its folder made 0700 when
  // missing); "" when no home is known.
  static std::string DefaultPath();

  // Writes `reason` (line breaks become blanks) to stderr and the file.
  void Write(std::string_view reason);

 private:
  const std::string path_;
  std::FILE* const err_;
  Clock* const clock_;
};

}  // namespace miravo
