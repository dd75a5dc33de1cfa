/*
 * Turns the text of an update list into a checked UpdateList and compares version numbers.
 * ParseUpdateList first gathers the lines into a map of sections and keys, then takes the version
 * and walks the numbered entries, passing each through the name, size and hash checks. The first
 * failure returns its error and entry number. Results are built in locals and handed over only on
 * success, so a caller's object is never left half filled. CompareVersions uses the same version
 * parser, so both accept the same texts.
 */
#include "companions/update/update_list.h"

#include <cctype>
#include <map>
#include <set>

#include "core/install/swap_journal.h"

namespace miravo {

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 0x7f can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's text, with no copy. Carriage returns are not trimmed here; the
// line loop drops the one at a line's end.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Twelve digits at most keep the sum far below the 64-bit limit, so it cannot overflow before the
// range check. \"2000000000\" passes the length test but exceeds 1073741824 and is refused; \"0\"
// is accepted.
bool ParseSize(std::string_view text, uint64_t* size) {
  if (text.empty() || text.size() > 12) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > kMaxUpdateFileBytes) return false;
  *size = value;
  return true;
}

// Each pair of digits gives one byte, high digit first: \"9f\" becomes 9 * 16 + 15 = 159.
bool ParseHash(std::string_view text, std::array<uint8_t, 32>* hash) {
  if (text.size() != 64) return false;
  std::array<uint8_t, 32> out;
  for (size_t i = 0; i < 32; ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  *hash = out;
  return true;
}

// Splits at the dots, so \"1.2.04\" gives {1, 2, 4}. An empty piece is refused, which covers
// \"1.\", \".1\" and \"1..2\". Nine digits per piece rule out overflow.
bool ParseVersion(std::string_view text, std::vector<uint64_t>* parts) {
  if (text.empty()) return false;
  std::vector<uint64_t> out;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (piece.empty() || piece.size() > 9) return false;
    uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    out.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  *parts = std::move(out);
  return true;
}

}  // namespace

bool UpdateFileName(std::string_view value, std::string* name) {
  size_t cut = value.rfind('/');
  // The backslash counts only when there is no slash: \"x\\y/a.dll\" gives \"a.dll\", while
  // \"bin/a\\b\" leaves \"a\\b\", which the loop below refuses.
  if (cut == std::string_view::npos) cut = value.rfind('\\');
  std::string_view piece = cut == std::string_view::npos ? value : value.substr(cut + 1);
  if (piece.empty() || piece == "." || piece == ".." || piece.size() > kMaxUpdateNameBytes) return false;
  for (char c : piece) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '/' || c == '\\') return false;
  }
  // The updater's own temporary, backup and journal names must never be a target.
  if (piece.ends_with(kSwapTempSuffix) || piece.ends_with(kSwapBackupSuffix) || piece == kSwapJournalName ||
      piece == kSwapJournalTempName) {
    return false;
  }
  *name = std::string(piece);
  return true;
}

bool CompareVersions(std::string_view a, std::string_view b, int* order) {
  std::vector<uint64_t> pa, pb;
  if (!ParseVersion(a, &pa) || !ParseVersion(b, &pb)) return false;
  const size_t n = std::max(pa.size(), pb.size());
  // Vectors compare element by element and a shorter one sorts first, so without the zeros \"1.2\"
  // would count as older than \"1.2.0\".
  pa.resize(n, 0);
  pb.resize(n, 0);
  *order = pa < pb ? -1 : (pa == pb ? 0 : 1);
  return true;
}

UpdateListResult ParseUpdateList(std::string_view text, UpdateList* out) {
  if (text.size() > kMaxUpdateListBytes) return {UpdateListError::kTooLarge, 0};
  // A byte order mark left in place would hide a section header or key on the first line.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  // section -> key -> value, both in lower case; the first of two equal keys counts.
  std::map<std::string, std::map<std::string, std::string_view>> sections;
  std::string section;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // For a last line without a newline this passes the end of the text, which ends the loop.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // For \"[Update]\" the bracket is at 7, so 6 characters are taken. A header without a
      // closing bracket leaves the current section in force.
      if (close != std::string_view::npos) section = Lower(Trim(line.substr(1, close - 1)));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // emplace does not overwrite, which is what makes the first of two equal keys count. The
    // values are views into text, so they are copied before being returned.
    sections[section].emplace(Lower(Trim(line.substr(0, eq))), Trim(line.substr(eq + 1)));
  }

  UpdateList list;
  // Indexing creates an empty section when the list has none, so the lookup below fails normally.
  // The reference survives later insertions, as std::map does not move its elements.
  const auto& update = sections["update"];
  auto version = update.find("version");
  // Used only to validate; the list keeps the version as written, leading zeros included.
  std::vector<uint64_t> parts;
  if (version == update.end() || !ParseVersion(version->second, &parts)) return {UpdateListError::kBadVersion, 0};
  list.version = std::string(version->second);

  const auto& file_list = sections["filelist"];
  std::set<std::string> names;
  for (size_t i = 1;; ++i) {
    const std::string key = "file" + std::to_string(i);
    auto value = file_list.find(key);
    if (value == file_list.end() || value->second.empty()) break;
    // Checked after the entry is known to exist, so exactly 500 entries pass and a 501st refuses
    // the list.
    if (i > kMaxUpdateFiles) return {UpdateListError::kTooManyFiles, i};
    UpdateFile file;
    if (value->second.size() > kMaxUpdateValueChars) return {UpdateListError::kValueTooLong, i};
    file.path = std::string(value->second);
    // The whole path is checked because UpdateFileName sees only the last piece: \"dir\\x01/a\"
    // would pass there as \"a\".
    for (char c : file.path) {
      // A control character anywhere in the value would reach the request line.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {UpdateListError::kBadName, i};
    }
    if (!UpdateFileName(file.path, &file.name)) return {UpdateListError::kBadName, i};
    // Different paths can end in the same name, as \"a\" and \"c/a\" do, and both would be written
    // to one file.
    if (!names.insert(file.name).second) return {UpdateListError::kDuplicateName, i};
    auto size = file_list.find(key + ".size");
    if (size == file_list.end() || !ParseSize(size->second, &file.size)) return {UpdateListError::kBadSize, i};
    auto hash = file_list.find(key + ".sha256");
    if (hash == file_list.end() || !ParseHash(hash->second, &file.sha256)) return {UpdateListError::kBadHash, i};
    list.files.push_back(std::move(file));
  }
  *out = std::move(list);
  return {};
}

}  // namespace miravo
