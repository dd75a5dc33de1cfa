// The updater's command line: display name, version text, URL of the update list and the
// executable name of the client, e.g.
//
//   update miravo 1.2.03 http://example.org/update/update.ini lumobin.exe
//
// The line (the program's arguments joined with blanks, so that one quoted argument and
// four separate ones read alike) is trimmed of blanks at both ends, every pair of blanks is
// replaced once by one blank, and it is split at blanks; runs of blanks make no empty
// values. Double quote marks are removed from each value and do not group words.
//
// Threading: any; pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace miravo {

struct UpdaterCommandLine {
  std::string display_name;
  std::string version;
  std::string list_url;
  std::string client_name;
};

std::vector<std::string> SplitUpdaterCommandLine(std::string_view line);

// The four values; false when there are fewer (values after the fourth are ignored).
[[nodiscard]] bool ParseUpdaterCommandLine(const std::vector<std::string>& args, UpdaterCommandLine* out);

// Exit statuses of arguments that cannot be used.
inline constexpr int kUpdaterUsage = 2;       // fewer than four values, or an option
inline constexpr int kUpdaterBadListUrl = 1;  // the list URL is not an http or https URL

// The arguments checked before any window opens: status 0 (and *out set) when they can be
// used; otherwise the exit status and the one line for stderr that says what was
// expected. A value that begins with "-" ("--help" among them) is an option, which the
// updater does not take: the usage line.
struct UpdaterArgumentCheck {
  int status = 0;
  std::string line;
};
UpdaterArgumentCheck CheckUpdaterArguments(const std::vector<std::string>& args, UpdaterCommandLine* out);

}  // namespace miravo
