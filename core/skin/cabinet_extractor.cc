#include "core/skin/cabinet_extractor.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "platform/cab/cab_archive.h"
#include "platform/cab/cab_entry_name.h"

namespace miravo {
namespace {

// Mode of folders created on an entry's path (the umask applies).
constexpr mode_t kFolderMode = 0755;
// Mode of extracted files before the umask and the read-only attribute apply.
constexpr mode_t kFileMode = 0666;
// Name pattern of the staging folder inside the destination; no entry may use a name
// that begins with its prefix.
constexpr char kStagingPattern[] = ".unpack-XXXXXX";
constexpr std::string_view kStagingPrefix = ".unpack-";

class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { Reset(-1); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      Reset(other.fd_);
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

int OpenFolderAt(int dir_fd, const std::string& name) {
  return ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// One entry of the cabinet and what to do with it.
struct Item {
  size_t index = 0;
  std::vector<std::string> folders;  // pieces of the path before the file name
  std::string leaf;                  // the file name
  time_t mtime = 0;
  bool write = false;
  bool staged = false;
};

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) return pieces;
    start = slash + 1;
  }
}

enum class Decision { kSkip, kWrite, kRefuse };

// The unchanged-file test, done without following any symbolic link below `dest_fd`.
Decision Decide(int dest_fd, const Item& item, uint32_t size) {
  ScopedFd dir(::dup(dest_fd));
  if (dir.get() < 0) return Decision::kRefuse;
  for (const std::string& piece : item.folders) {
    int next = OpenFolderAt(dir.get(), piece);
    if (next < 0) return errno == ENOENT ? Decision::kWrite : Decision::kRefuse;
    dir.Reset(next);
  }
  struct stat st;
  if (::fstatat(dir.get(), item.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Decision::kWrite : Decision::kRefuse;
  }
  if (S_ISDIR(st.st_mode)) return Decision::kRefuse;
  bool unchanged = S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(size) && st.st_mtim.tv_sec == item.mtime &&
                   st.st_mtim.tv_nsec == 0;
  return unchanged ? Decision::kSkip : Decision::kWrite;
}

// Creates `path` and the missing folders above it; records each one it created, outermost
// first, so that a failure can take them away again.
bool MakeFolders(const std::string& path, std::vector<std::string>* created) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash), created)) return false;
  if (::mkdir(path.c_str(), kFolderMode) != 0) return false;
  created->push_back(path);
  return true;
}

// Decompresses entry `item` into the staging folder under the name `name`: created
// exclusively, written, its time and read-only attribute set, flushed.
bool StageEntry(CabArchive* archive, const CabEntry& entry, const Item& item, int staging_fd, const std::string& name,
                uint64_t max_bytes) {
  ScopedFd fd(::openat(staging_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) return false;
  if (!archive->ExtractToFd(item.index, fd.get(), static_cast<size_t>(max_bytes))) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_size != static_cast<off_t>(entry.size)) return false;
  // Only the read-only bit of the entry's attributes has a meaning here; hidden, system and
  // archive have none on this file system.
  if ((entry.attributes & kCabAttrReadOnly) != 0 && ::fchmod(fd.get(), st.st_mode & 07555) != 0) return false;
  // Writing set the modification time to now: give it the entry's time (access time left).
  struct timespec times[2] = {{0, UTIME_OMIT}, {item.mtime, 0}};
  if (::futimens(fd.get(), times) != 0) return false;
  return ::fsync(fd.get()) == 0;
}

// Step 1: checks the entry count and every entry's size and name against the limits and
// plans where each goes. False refuses the cabinet: too many entries, an entry or the sum
// too large, a name that may not be written (one of the staging folder's among them), or
// one entry that would need another as a folder.
bool PlanItems(const std::vector<CabEntry>& entries, const CabinetLimits& limits, std::vector<Item>* items) {
  if (entries.size() > limits.max_entries) return false;
  std::set<std::string> files;
  std::set<std::string> folders;
  uint64_t total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].size > limits.max_entry_bytes) return false;
    total += entries[i].size;
    if (total > limits.max_total_bytes) return false;
    std::string path;
    if (!CabEntryRelativePath(entries[i].name, &path)) return false;
    Item item;
    item.index = i;
    item.folders = SplitPath(path);
    for (const std::string& piece : item.folders) {
      if (piece.starts_with(kStagingPrefix)) return false;
    }
    item.leaf = item.folders.back();
    item.folders.pop_back();
    item.mtime = DosDateTimeToTime(entries[i].dos_date, entries[i].dos_time);
    files.insert(path);
    std::string prefix;
    for (const std::string& piece : item.folders) {
      prefix += prefix.empty() ? piece : "/" + piece;
      folders.insert(prefix);
    }
    items->push_back(std::move(item));
  }
  for (const std::string& f : files) {
    if (folders.count(f) != 0) return false;  // one entry would need another as a folder
  }
  return true;
}

// Marks the items that need writing (all of them when the destination is missing,
// `dest_fd` < 0); false when one of them may not be written. `*any`: something to write.
bool DecideWrites(int dest_fd, const std::vector<CabEntry>& entries, std::vector<Item>* items, bool* any) {
  for (Item& item : *items) {
    Decision d = dest_fd < 0 ? Decision::kWrite : Decide(dest_fd, item, entries[item.index].size);
    if (d == Decision::kRefuse) return false;
    item.write = d == Decision::kWrite;
    *any = *any || item.write;
  }
  return true;
}

// Opens (making the missing ones) the folders of `item` below `dest_fd`; the folder's
// descriptor, or -1.
ScopedFd OpenItemFolder(int dest_fd, const Item& item) {
  ScopedFd dir(::dup(dest_fd));
  for (const std::string& piece : item.folders) {
    int next = OpenFolderAt(dir.get(), piece);
    if (next < 0 && errno == ENOENT && (::mkdirat(dir.get(), piece.c_str(), kFolderMode) == 0 || errno == EEXIST)) {
      next = OpenFolderAt(dir.get(), piece);  // also when another process made it just now
    }
    dir.Reset(next);
    if (next < 0) break;
  }
  return dir;
}

// Steps 2 and 3: the private staging folder inside the destination (made, with the
// destination itself when that is missing), the staged files in it (named by their item's
// number) and the move into place. Whatever is still staged goes with the object, and so
// do the folders it made when the move never started.
class Staging {
 public:
  // `items` is borrowed for the object's life; `dest` is the destination's descriptor (or
  // -1 when it is missing).
  Staging(const std::string& dest_folder, ScopedFd dest, std::vector<Item>* items)
      : dest_folder_(dest_folder), dest_(std::move(dest)), items_(items) {}
  ~Staging() { CleanUp(!moving_); }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Makes the destination when missing and the staging folder in it.
  bool Open() {
    if (dest_.get() < 0) {
      if (!MakeFolders(dest_folder_, &created_folders_)) return false;
      dest_.Reset(::open(dest_folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    std::string staging_path = dest_folder_ + "/" + name_;
    if (dest_.get() >= 0 && ::mkdtemp(staging_path.data()) != nullptr) {
      name_ = staging_path.substr(staging_path.size() - name_.size());
      staging_.Reset(OpenFolderAt(dest_.get(), name_));
    }
    return staging_.get() >= 0;
  }

  // Decompresses item `k` into the staging folder.
  bool Stage(CabArchive* archive, const CabEntry& entry, size_t k, uint64_t max_bytes) {
    Item& item = (*items_)[k];
    item.staged = true;  // from here on the staged name may exist
    return StageEntry(archive, entry, item, staging_.get(), std::to_string(k), max_bytes);
  }

  // Renames every staged file into place, in cabinet order (a later entry of the same name
  // wins).
  bool MoveAllIntoPlace() {
    moving_ = true;
    for (size_t k = 0; k < items_->size(); ++k) {
      Item& item = (*items_)[k];
      if (!item.write) continue;
      ScopedFd dir = OpenItemFolder(dest_.get(), item);
      if (dir.get() < 0 || ::renameat(staging_.get(), std::to_string(k).c_str(), dir.get(), item.leaf.c_str()) != 0) {
        return false;
      }
      item.staged = false;
    }
    return true;
  }

 private:
  void CleanUp(bool remove_created) {
    if (staging_.get() >= 0) {
      for (size_t k = 0; k < items_->size(); ++k) {
        if ((*items_)[k].staged) ::unlinkat(staging_.get(), std::to_string(k).c_str(), 0);
      }
      staging_.Reset(-1);
      ::unlinkat(dest_.get(), name_.c_str(), AT_REMOVEDIR);
    }
    if (remove_created) {
      for (auto it = created_folders_.rbegin(); it != created_folders_.rend(); ++it) ::rmdir(it->c_str());
    }
  }

  const std::string dest_folder_;
  ScopedFd dest_;
  std::vector<Item>* const items_;
  std::vector<std::string> created_folders_;  // outermost first
  std::string name_ = kStagingPattern;        // the staging folder's name in the destination
  ScopedFd staging_;
  bool moving_ = false;  // step 3 started: the destination's new folders stay
};

}  // namespace

time_t DosDateTimeToTime(uint16_t dos_date, uint16_t dos_time) {
  struct tm tm = {};
  tm.tm_year = (dos_date >> 9) + 80;
  tm.tm_mon = ((dos_date >> 5) & 0x0F) - 1;
  tm.tm_mday = dos_date & 0x1F;
  tm.tm_hour = dos_time >> 11;
  tm.tm_min = (dos_time >> 5) & 0x3F;
  tm.tm_sec = (dos_time & 0x1F) * 2;
  tm.tm_isdst = -1;  // the local rule of that day decides
  return ::mktime(&tm);
}

bool CabinetExtractor::Init() {
  if (ready_ || !CabArchive::Available()) return false;
  ready_ = true;
  return true;
}

void CabinetExtractor::Destroy() { ready_ = false; }

bool CabinetExtractor::Extract(const std::string& cabinet_path, const std::string& dest_folder) {
  if (!ready_ || cabinet_path.empty() || dest_folder.empty()) return false;
  std::unique_ptr<CabArchive> archive = CabArchive::OpenFile(cabinet_path);
  if (archive == nullptr) return false;
  const std::vector<CabEntry>& entries = archive->entries();

  // 1. Check every name and plan; nothing is touched yet.
  std::vector<Item> items;
  if (!PlanItems(entries, limits_, &items)) return false;
  ScopedFd dest(::open(dest_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dest.get() < 0 && errno != ENOENT) return false;
  bool any = false;
  if (!DecideWrites(dest.get(), entries, &items, &any)) return false;
  if (!any) return true;

  // 2. Stage every entry that needs writing.
  Staging staging(dest_folder, std::move(dest), &items);
  if (!staging.Open()) return false;
  for (size_t k = 0; k < items.size(); ++k) {
    if (items[k].write && !staging.Stage(archive.get(), entries[items[k].index], k, limits_.max_entry_bytes)) {
      return false;
    }
  }
  // 3. Everything decompressed whole: move it into place.
  return staging.MoveAllIntoPlace();
}

bool UnpackSkinPackage(const std::string& cabinet_path, const std::string& folder) {
  CabinetExtractor extractor;
  if (!extractor.Init()) return false;
  bool ok = extractor.Extract(cabinet_path, folder);
  extractor.Destroy();
  return ok;
}

}  // namespace miravo
