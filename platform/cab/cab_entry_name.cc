/*
 * Cuts a cabinet entry name at either separator, checks each piece and joins the pieces with "/".
 * The path grows in a local string, so a refusal halfway leaves the caller's string alone.
 */
#include "platform/cab/cab_entry_name.h"

namespace miravo {

bool CabEntryRelativePath(std::string_view name, std::string* out) {
  if (name.empty()) return false;
  if (name[0] == '\\' || name[0] == '/') return false;
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (drive) return false;
  std::string path;
  path.reserve(name.size());
  size_t start = 0;
  // With "<=", a trailing separator gives one more pass: "dir\" ends with start at 4, its size,
  // and the empty piece is refused.
  while (start <= name.size()) {
    size_t end = name.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view piece = name.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos) {
      return false;
    }
    if (!path.empty()) path.push_back('/');
    path.append(piece);
    start = end + 1;
  }
  *out = std::move(path);
  return true;
}

}  // namespace miravo
