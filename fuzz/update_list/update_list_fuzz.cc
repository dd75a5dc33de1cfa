// Feeds arbitrary bytes to the update-list parser, the file-name rule and the version
// comparison. The parser's promises are asserted: an accepted list has a version, at most
// the entry limit, and names that are plain, distinct file names no longer than 255 bytes.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "companions/update/update_list.h"

namespace {

void CheckName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > miravo::kMaxUpdateNameBytes) std::abort();
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '/' || c == '\\') std::abort();
  }
  if (name.ends_with(".upg") || name.ends_with(".bak")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string name;
  if (miravo::UpdateFileName(input, &name)) CheckName(name);

  miravo::UpdateList list;
  if (miravo::ParseUpdateList(input, &list).error == miravo::UpdateListError::kNone) {
    int order = 0;
    if (!miravo::CompareVersions(list.version, list.version, &order) || order != 0) std::abort();
    if (list.files.size() > miravo::kMaxUpdateFiles) std::abort();
    std::set<std::string> names;
    for (const miravo::UpdateFile& file : list.files) {
      CheckName(file.name);
      if (!names.insert(file.name).second) std::abort();
      if (file.path.size() > miravo::kMaxUpdateValueChars || file.size > miravo::kMaxUpdateFileBytes) std::abort();
    }
  }

  // Two versions split at the first newline.
  const size_t cut = input.find('\n');
  if (cut != std::string_view::npos) {
    int ab = 0, ba = 0;
    if (miravo::CompareVersions(input.substr(0, cut), input.substr(cut + 1), &ab) !=
        miravo::CompareVersions(input.substr(cut + 1), input.substr(0, cut), &ba)) {
      std::abort();
    }
    if (ab != -ba) std::abort();
  }
  return 0;
}
