// Unpacking of the skin package: every entry of a cabinet file is written below a
// destination folder, with the entry's modification time and read-only attribute.
//
// Files that are already there unchanged (same size, and a modification time equal to the
// entry's date and time) are not written again, so a second start writes nothing and files
// in use are left alone.
//
// The unpack is all or nothing:
//   1. the cabinet is opened and every entry name and size is checked: more entries
//      than CabinetLimits allows, an entry larger than it allows, or entries larger
//      together, refuse the whole cabinet (a small cabinet can hold hundreds of megabytes
//      of zeros, or tens of thousands of empty files); a name (cab_entry_name.h) that is
//      absolute, names a drive or holds a ".." piece refuses the whole cabinet, and so
//      does a name with a piece that begins like the staging folder of step 2
//      (".unpack-"), which is the extractor's own;
//      the folders on each entry's path must be real folders (a symbolic link or a file
//      where a folder belongs refuses the cabinet), and no entry may replace a folder;
//   2. the entries that need writing are decompressed into a private staging folder
//      inside the destination (".unpack-XXXXXX"), each file created exclusively, never
//      through a symbolic link, with its time and attribute set and flushed;
//   3. only when every entry decompressed whole are the staged files renamed into place
//      (a rename replaces the name itself: a symbolic link in the way is replaced, never
//      followed).
// A missing, damaged or refused cabinet therefore answers false and leaves the
// destination as it was. Only a failure of the file system during step 3 (a full disk
// cannot happen there: the bytes are already written) can leave some files new and
// others old; each file is then still whole.
//
// The destination folder itself is the caller's: it is used as given (created when
// missing) and should be private to the user.
//
// Threading: one thread at a time per object. Two processes may unpack into the same
// folder at once: each stages privately and every file arrives whole.
#pragma once

#include <ctime>
#include <cstdint>
#include <string>

namespace miravo {

// The modification time of a cabinet entry: its DOS date and time taken as local time.
time_t DosDateTimeToTime(uint16_t dos_date, uint16_t dos_time);

// Sizes as stored in the cabinet, checked before anything is written; the writes are
// held to the stored sizes too.
struct CabinetLimits {
  // Most entries: the skin package holds a few dozen files, and every entry costs a file
  // written and flushed.
  size_t max_entries = 1024;
  // Largest entry (bytes): a skin package holds pictures and XML of kilobytes.
  uint64_t max_entry_bytes = uint64_t{32} << 20;
  // Largest sum of all entries (bytes).
  uint64_t max_total_bytes = uint64_t{128} << 20;
};

class CabinetExtractor {
 public:
  explicit CabinetExtractor(CabinetLimits limits = {}) : limits_(limits) {}
  CabinetExtractor(const CabinetExtractor&) = delete;
  CabinetExtractor& operator=(const CabinetExtractor&) = delete;

  // Makes the extractor ready; false when it is ready already or the decompression
  // library cannot be used on this machine.
  [[nodiscard]] bool Init();

  // Unpacks every entry of the cabinet at `cabinet_path` below `dest_folder` as described
  // above. True when every entry is in place (also when nothing needed writing); false
  // without Init, for an empty argument, or when the cabinet is missing, damaged or
  // refused, with the destination left as it was.
  [[nodiscard]] bool Extract(const std::string& cabinet_path, const std::string& dest_folder);

  // Ends the extractor's readiness; Init may be called again.
  void Destroy();

 private:
  const CabinetLimits limits_;
  bool ready_ = false;
};

// One whole unpack in the order the skin folder needs it: Init, Extract, Destroy. Fits
// the unpack hook of the path functions (core/util/paths.h `SkinUnpacker`). Thread: any.
[[nodiscard]] bool UnpackSkinPackage(const std::string& cabinet_path, const std::string& folder);

}  // namespace miravo
