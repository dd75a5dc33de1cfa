// Fuzz target for unpacking a cabinet onto disk, as the skin package is unpacked: the
// input is written as a cabinet file and extracted into a fresh folder with small caps.
// Checks the all-or-nothing promise and the caps: a refused cabinet leaves no folder
// behind, an accepted one leaves only regular files and folders within the entry and
// total caps, and nothing named like the staging folder (".unpack-") is there either way:
// no staging folder survives, and no entry may take its name.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/skin/cabinet_extractor.h"
#include "testing/temp_dir/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFuzzMaxEntryBytes = 1 << 20;
constexpr uint64_t kFuzzMaxTotalBytes = 2 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One private folder per process, emptied for every input and removed at exit.
  static const miravo::TempDir folder("miravo_cab_fuzz");
  const std::string& work = folder.path();
  const std::string cabinet = work + "/input.cab";
  const std::string dest = work + "/out/skin";
  std::error_code ec;
  fs::remove_all(work + "/out", ec);
  {
    std::ofstream out(cabinet, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  miravo::CabinetLimits limits;
  limits.max_entry_bytes = kFuzzMaxEntryBytes;
  limits.max_total_bytes = kFuzzMaxTotalBytes;
  miravo::CabinetExtractor extractor(limits);
  if (!extractor.Init()) std::abort();
  const bool ok = extractor.Extract(cabinet, dest);
  extractor.Destroy();
  if (!ok) {
    if (fs::exists(work + "/out", ec)) std::abort();  // nothing left behind
    return 0;
  }
  uint64_t total = 0;
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(work + "/out", ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(".unpack-")) std::abort();
    const fs::file_status st = it->symlink_status(ec);
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) std::abort();
    const uint64_t bytes = fs::file_size(it->path(), ec);
    if (bytes > kFuzzMaxEntryBytes) std::abort();
    total += bytes;
    ++files;
  }
  if (total > kFuzzMaxTotalBytes || files > limits.max_entries) std::abort();
  return 0;
}
