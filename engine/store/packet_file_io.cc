/*
 * Does the store's file work with POSIX calls: it hands out a descriptor for a file that has no
 * name, then moves bytes at explicit offsets, so calls never depend on a shared file position.
 */
#include "engine/store/packet_file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace miravo {
namespace {

class PosixPacketFileIo final : public PacketFileIo {
 public:
  int CreateTemp(const std::string& folder) override {
#ifdef O_TMPFILE
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Only fall back when the file system lacks O_TMPFILE; other errors are real.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
    std::string name = folder + "/zp_XXXXXX";
    // mkostemp overwrites the X's in place, so it needs a writable buffer that ends in a NUL.
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    const int tmp = ::mkostemp(path.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (tmp < 0) return -1;
    if (::unlink(path.data()) != 0) {
      // close may change errno, and the caller must see why unlink failed.
      const int saved = errno;
      ::close(tmp);
      errno = saved;
      return -1;
    }
    return tmp;
  }
  ssize_t PWrite(int fd, const void* data, size_t size, uint64_t offset) override {
    return ::pwrite(fd, data, size, static_cast<off_t>(offset));
  }
  ssize_t PRead(int fd, void* data, size_t size, uint64_t offset) override {
    return ::pread(fd, data, size, static_cast<off_t>(offset));
  }
  int Close(int fd) override { return ::close(fd); }
};

}  // namespace

PacketFileIo* PacketFileIo::Default() {
  // Initialised once even when threads race here; never deleted, so stores with static lifetime
  // can still use it at exit.
  static PacketFileIo* io = new PosixPacketFileIo();
  return io;
}

std::string TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return "/tmp";
}

}  // namespace miravo
