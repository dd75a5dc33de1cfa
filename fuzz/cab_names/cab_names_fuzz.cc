// Feeds arbitrary bytes to the cabinet entry-name check and to the cabinet reader: the
// input is checked as one entry name, then opened as a cabinet whose entries are listed,
// name-checked and extracted. The name check's promise is asserted: an accepted name maps
// to a relative path of plain pieces.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/cab/cab_archive.h"
#include "platform/cab/cab_entry_name.h"

namespace {

// Extraction cap per entry while fuzzing (bytes): enough for every corpus entry, small
// enough to keep an input fast.
constexpr size_t kFuzzMaxEntryBytes = 1u << 20;

void CheckName(std::string_view name) {
  std::string path;
  if (!miravo::CabEntryRelativePath(name, &path)) return;
  if (path.empty() || path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) std::abort();
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view piece = std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
    if (piece.empty() || piece == "." || piece == "..") std::abort();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
  if (letter && path.size() >= 2 && path[1] == ':') std::abort();  // a drive
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckName(input);
  auto archive = miravo::CabArchive::OpenBytes(input);
  if (archive == nullptr) return 0;
  for (size_t i = 0; i < archive->entries().size(); ++i) {
    CheckName(archive->entries()[i].name);
    std::string bytes;
    if (archive->ExtractToBytes(i, &bytes, kFuzzMaxEntryBytes) && bytes.size() != archive->entries()[i].size) {
      std::abort();
    }
  }
  return 0;
}
