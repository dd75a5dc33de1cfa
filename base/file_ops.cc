/*
 * Implements the file operations on POSIX calls and builds whole-file helpers on them. A save
 * writes a randomly named sibling, flushes and closes it, and only then renames it over the
 * target; a failure after the sibling is opened unlinks it. Those steps go through the injected
 * operations, while the mode lookup, the mode change and the folder flush call the system
 * directly, so a fake cannot intercept them.
 */
#include "base/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

namespace miravo {
namespace {

class PosixFileOps final : public FileOps {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override {
    return ::open(path.c_str(), flags | O_CLOEXEC, mode);
  }
  ssize_t Write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  int Fsync(int fd) override { return ::fsync(fd); }
  int Close(int fd) override { return ::close(fd); }
  int Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str());
  }
  int Unlink(const std::string& path) override { return ::unlink(path.c_str()); }
};

std::string TempNameFor(const std::string& path) {
  // One generator per thread, so concurrent saves draw names without a lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[32];
  snprintf(suffix, sizeof(suffix), ".tmp%016llx", static_cast<unsigned long long>(rng()));
  return path + suffix;
}

}  // namespace

FileOps* FileOps::Default() {
  static FileOps* ops = new PosixFileOps();
  return ops;
}

bool WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode, FileOps* ops) {
  if (ops == nullptr) ops = FileOps::Default();
  // An existing file keeps its permission bits, narrowed to `mode` plus owner read/write.
  struct stat st;
  // An existing 0644 file saved with mode 0600 ends up 0600.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777 & (mode | 0600);

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = TempNameFor(path);
    // O_EXCL makes a taken name fail with EEXIST, which leads to another random name; other errors
    // end the save at once.
    fd = ops->Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  ::fchmod(fd, mode);  // umask must not widen or narrow what the caller asked for

  const char* p = bytes.data();
  size_t left = bytes.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ops->Write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must be on disk before the name points to it; otherwise a crash after the rename
  // could leave a partial file.
  if (ok && ops->Fsync(fd) != 0) ok = false;
  if (ops->Close(fd) != 0) ok = false;
  if (ok && ops->Rename(tmp, path) != 0) ok = false;
  if (!ok) {
    ops->Unlink(tmp);
    return false;
  }
  // Make the rename itself durable: flush the folder's entry list.
  size_t slash = path.find_last_of('/');
  // "a.cfg" gives ".", "/a.cfg" gives "/" and "/x/a.cfg" gives "/x".
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  // The new content is already in place, so a failed folder flush does not change the result.
  return true;
}

bool ReadFileToString(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *out = std::move(data);
  return true;
}

bool MakePrivateFolders(const std::string& path) {
  // Starts at 1 to skip the leading slash. For "/a/b" it makes "/a" at i = 2 and "/a/b" at i = 4.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

}  // namespace miravo
