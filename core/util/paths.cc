#include "core/util/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/file_ops.h"
#include "base/user_dirs.h"
#include "core/util/file_locks.h"

namespace miravo {
namespace {

constexpr char kPrivateRootName[] = "miravo";
constexpr char kSkinFolderName[] = "quibskin";
constexpr char kSkinPackage[] = "\\bin.skn";
constexpr char kShareFolder[] = "/../share/miravo";
// In the skin folder: which package was last unpacked into it whole (see PackageStamp).
constexpr char kPackageStampName[] = ".package-stamp";
// A cabinet file begins with these four bytes. wire format: do not renumber
constexpr char kCabinetSignature[] = "MSCF";

// Process-wide state, read and written only under GlobalFileLock.
struct PathState {
  PathOptions options;
  bool app_known = false;
  std::string app_folder;
  std::string shipped_folder;  // empty until found
  std::string skin_folder;  // empty until made
  std::string skin_problem;  // why the folder does not hold the shipped package; "" when it does
};

PathState& State() {
  static PathState* const state = new PathState;
  return *state;
}

// Closes a descriptor at the end of a block.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ReadProgramFolder(std::string* folder) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buffer.size()) {
      const std::string exe(buffer.data(), static_cast<size_t>(n));
      const size_t slash = exe.rfind('/');
      if (slash == std::string::npos) return false;
      *folder = exe.substr(0, slash);
      return true;
    }
    if (buffer.size() >= (1u << 16)) return false;
    buffer.resize(buffer.size() * 2);
  }
}

bool MakeSkinFolderIn(const std::string& root, std::string* folder) {
  std::string mine;
  return !root.empty() && MakePrivateFolder(root, kPrivateRootName, &mine) &&
         MakePrivateFolder(mine, kSkinFolderName, folder);
}

// The given root only; else $XDG_RUNTIME_DIR, then the user's cache folder.
bool MakeSkinFolder(const PathOptions& options, std::string* folder) {
  if (!options.skin_root.empty()) return MakeSkinFolderIn(options.skin_root, folder);
  if (MakeSkinFolderIn(AbsolutePathFromEnv("XDG_RUNTIME_DIR"), folder)) return true;
  std::string cache = AbsolutePathFromEnv("XDG_CACHE_HOME");
  if (cache.empty()) {
    const std::string home = UserHomeFolder();
    if (home.empty()) return false;
    cache = JoinPath(home, ".cache");
  }
  // The cache folder may not exist yet on a fresh account.
  if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return MakeSkinFolderIn(cache, folder);
}

// Opens, or creates with mode 0700, `name` inside `parent` and checks it as
// `MakePrivateFolder` says. With `narrow`, a folder of this user that is open to group or
// others (made by an older version under the umask) is narrowed to 0700 instead of being
// refused.
bool OpenPrivateFolder(const std::string& parent, const std::string& name, bool narrow, std::string* path) {
  if (parent.empty() || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return false;
  }
  const FdCloser parent_fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0) return false;
  struct stat st {};
  if (fstat(parent_fd.get(), &st) != 0) return false;
  const uid_t me = geteuid();
  // Someone else who can write the parent could rename our folder away and put theirs in
  // its place after the checks below, unless the sticky bit stops them.
  if (st.st_uid != me && st.st_uid != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return false;

  if (mkdirat(parent_fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const FdCloser fd(openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;  // a symbolic link (ELOOP) or not a folder
  if (fstat(fd.get(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != me) return false;
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && !(narrow && fchmod(fd.get(), 0700) == 0)) return false;
  *path = JoinPath(parent, name);
  return true;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// All three under GlobalFileLock.
const std::string* AppFolderLocked() {
  PathState& state = State();
  if (!state.app_known) {
    if (!state.options.app_folder.empty()) {
      state.app_folder = state.options.app_folder;
      state.app_known = true;
    } else {
      state.app_known = MakeUserDataFolder(&state.app_folder);
    }
  }
  return state.app_known ? &state.app_folder : nullptr;
}

const std::string& ShippedFolderLocked() {
  PathState& state = State();
  if (state.shipped_folder.empty()) {
    state.shipped_folder =
        !state.options.shipped_folder.empty() ? state.options.shipped_folder : FindShippedFolder(ProgramFolder());
  }
  return state.shipped_folder;
}

// What identifies one package file: a package replaced (a new install, a rebuild, garbage
// copied over it) differs in at least one of these.
std::string PackageStamp(const struct stat& st) {
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

bool HasCabinetSignature(const std::string& path) {
  const FdCloser fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char head[4] = {};
  return fd.get() >= 0 && read(fd.get(), head, sizeof(head)) == static_cast<ssize_t>(sizeof(head)) &&
         std::memcmp(head, kCabinetSignature, sizeof(head)) == 0;
}

// Unpacks the package into the folder; "" when the folder then holds it: unpacked now, or
// unpacked whole from this very file at an earlier start (a stamp records which). Else the
// line that tells the user which file is wrong and how: a skin left from another package
// is never used in its place.
std::string UnpackPackage(const SkinUnpacker& unpack, const std::string& cabinet, const std::string& folder) {
  struct stat st {};
  const bool found = stat(cabinet.c_str(), &st) == 0;
  const int stat_error = errno;
  const std::string stamp_path = JoinPath(folder, kPackageStampName);
  if (unpack(cabinet, folder)) {
    if (found) {
      (void)WriteFileAtomic(stamp_path, PackageStamp(st), 0600);
    } else {
      (void)unlink(stamp_path.c_str());  // gone again already: nothing to vouch for
    }
    return "";
  }
  if (!found) return "the skin package " + cabinet + " cannot be read: " + std::strerror(stat_error);
  if (!S_ISREG(st.st_mode)) return "the skin package " + cabinet + " is not a file";
  const std::string stamp = PackageStamp(st);
  std::string recorded;
  if (ReadFileToString(stamp_path, &recorded) && recorded == stamp) return "";
  if (!HasCabinetSignature(cabinet)) return "the skin package " + cabinet + " is not a cabinet file";
  return "the skin package " + cabinet + " is damaged or holds entries that are refused";
}

const std::string* SkinFolderLocked() {
  PathState& state = State();
  if (state.skin_folder.empty()) {
    std::string folder;
    if (!MakeSkinFolder(state.options, &folder)) return nullptr;
    state.skin_folder = folder;
    const std::string cabinet = JoinPath(ShippedFolderLocked(), kSkinPackage);
    state.skin_problem = state.options.unpack ? UnpackPackage(state.options.unpack, cabinet, folder) : std::string();
  }
  return &state.skin_folder;
}

}  // namespace

std::string JoinPath(std::string_view folder, std::string_view relative) {
  std::string mapped(relative);
  for (char& c : mapped) {
    if (c == '\\') c = '/';
  }
  if (mapped.empty()) return std::string(folder);
  if (folder.empty()) return mapped;
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  size_t skip = 0;
  while (skip < mapped.size() && mapped[skip] == '/') ++skip;
  std::string out(folder);
  if (out.back() != '/') out.push_back('/');
  out.append(mapped, skip, std::string::npos);
  return out;
}

void InitPaths(const PathOptions& options) {
  ScopedLock lock(GlobalFileLock());
  PathState& state = State();
  state.options = options;
  state.app_known = false;
  state.app_folder.clear();
  state.shipped_folder.clear();
  state.skin_folder.clear();
  state.skin_problem.clear();
  (void)AppFolderLocked();
  (void)SkinFolderLocked();
}

std::string AppPath(std::string_view relative) {
  ScopedLock lock(GlobalFileLock());
  const std::string* folder = AppFolderLocked();
  return folder != nullptr ? JoinPath(*folder, relative) : std::string();
}

std::string ShippedPath(std::string_view relative) {
  ScopedLock lock(GlobalFileLock());
  return JoinPath(ShippedFolderLocked(), relative);
}

std::string ProgramFolder() {
  std::string folder;
  return ReadProgramFolder(&folder) ? folder : std::string();
}

std::string FindShippedFolder(const std::string& program_folder) {
  if (program_folder.empty() || IsFile(JoinPath(program_folder, kSkinPackage))) return program_folder;
  const std::string share = program_folder + kShareFolder;
  if (IsFile(JoinPath(share, kSkinPackage))) return share;
  return program_folder;
}

bool CopyShippedDefault(std::string_view relative, unsigned mode) {
  ScopedLock lock(GlobalFileLock());
  const std::string* folder = AppFolderLocked();
  if (folder == nullptr) return false;
  const std::string target = JoinPath(*folder, relative);
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0) return true;
  std::string bytes;
  if (!ReadFileToString(JoinPath(ShippedFolderLocked(), relative), &bytes)) return false;
  return WriteFileAtomic(target, bytes, static_cast<mode_t>(mode));
}

std::string SkinPath(std::string_view relative) {
  ScopedLock lock(GlobalFileLock());
  const std::string* folder = SkinFolderLocked();
  if (folder == nullptr) return "";
  return JoinPath(*folder, relative);
}

std::string SkinPackageProblem() {
  ScopedLock lock(GlobalFileLock());
  if (SkinFolderLocked() == nullptr) return "no private skin folder can be had";
  return State().skin_problem;
}

bool MakePrivateFolder(const std::string& parent, const std::string& name, std::string* path) {
  return OpenPrivateFolder(parent, name, /*narrow=*/false, path);
}

bool MakeDataFolder(const std::string& folder, std::string* path) {
  if (folder.empty() || folder[0] != '/') return false;
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  const std::string parent = slash == 0 ? std::string("/") : trimmed.substr(0, slash);
  // A fresh account may have no config folder yet; it is the user's own, so 0700.
  if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return OpenPrivateFolder(parent, trimmed.substr(slash + 1), /*narrow=*/true, path);
}

bool MakeUserDataFolder(std::string* path) { return MakeDataFolder(UserConfigFolder(), path); }

}  // namespace miravo
