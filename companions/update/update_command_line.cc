/*
 * Joins the arguments into one line, splits that line again and checks the values, so the way the
 * caller's shell grouped them makes no difference. The check looks for options first, then counts
 * the values, then tests the list URL, and the first failure decides status and message.
 */
#include "companions/update/update_command_line.h"

#include "platform/http/http_client.h"

namespace miravo {

namespace {

constexpr char kUsageValues[] = "<name> <version> <http://host[:port]/update.ini> <client-executable>";

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

}  // namespace

std::vector<std::string> SplitUpdaterCommandLine(std::string_view line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  // Every pair of blanks becomes one blank, once; what runs remain make no empty values
  // below.
  std::string squeezed;
  // Skipping the second blank of a pair halves a run, rounded up: three blanks become two, four
  // also become two, and one stays one.
  for (size_t i = 0; i < line.size(); ++i) {
    squeezed += line[i];
    if (line[i] == ' ' && i + 1 < line.size() && line[i + 1] == ' ') ++i;
  }
  std::vector<std::string> values;
  std::string current;
  for (char c : squeezed) {
    if (c == ' ') {
      // A value made only of quote marks is empty by now and is dropped, so callers can rely on
      // every value having a first character.
      if (!current.empty()) values.push_back(std::move(current));
      current.clear();
    } else if (c != '"') {
      current += c;
    }
  }
  if (!current.empty()) values.push_back(std::move(current));
  return values;
}

bool ParseUpdaterCommandLine(const std::vector<std::string>& args, UpdaterCommandLine* out) {
  std::vector<std::string> values = SplitUpdaterCommandLine(JoinArgs(args));
  if (values.size() < 4) return false;
  out->display_name = values[0];
  out->version = values[1];
  out->list_url = values[2];
  out->client_name = values[3];
  return true;
}

UpdaterArgumentCheck CheckUpdaterArguments(const std::vector<std::string>& args, UpdaterCommandLine* out) {
  UpdaterArgumentCheck check;
  const std::vector<std::string> values = SplitUpdaterCommandLine(JoinArgs(args));
  // All values are looked at, also those after the fourth, and before the count, so a lone
  // "--help" gets the usage line and not "got 1".
  for (const std::string& value : values) {
    if (value[0] == '-') {
      check.status = kUpdaterUsage;
      check.line = std::string("usage: update ") + kUsageValues;
      return check;
    }
  }
  // Parsed into a local first, so a refused URL leaves *out as it was.
  UpdaterCommandLine command_line;
  if (!ParseUpdaterCommandLine(args, &command_line)) {
    check.status = kUpdaterUsage;
    check.line = std::string("update: expected four values, ") + kUsageValues + "; got " +
                 std::to_string(values.size());
    return check;
  }
  std::string origin, path;
  if (!SplitHttpUrl(command_line.list_url, &origin, &path)) {
    check.status = kUpdaterBadListUrl;
    check.line = "update: the update list URL must be an http:// or https:// URL: " + command_line.list_url;
    return check;
  }
  *out = std::move(command_line);
  return check;
}

}  // namespace miravo
