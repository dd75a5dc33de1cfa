#include "companions/update/update_command_line.h"

namespace miravo {

std::vector<std::string> SplitUpdaterCommandLine(std::string_view line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  // Every pair of blanks becomes one blank, once; what runs remain make no empty values
  // below.
  std::string squeezed;
  for (size_t i = 0; i < line.size(); ++i) {
    squeezed += line[i];
    if (line[i] == ' ' && i + 1 < line.size() && line[i + 1] == ' ') ++i;
  }
  std::vector<std::string> values;
  std::string current;
  for (char c : squeezed) {
    if (c == ' ') {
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
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  std::vector<std::string> values = SplitUpdaterCommandLine(line);
  if (values.size() < 4) return false;
  out->display_name = values[0];
  out->version = values[1];
  out->list_url = values[2];
  out->client_name = values[3];
  return true;
}

}  // namespace miravo
