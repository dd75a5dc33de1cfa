#include "platform/win/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace miravo {

std::unique_ptr<InstanceLock> InstanceLock::Acquire(std::string_view name,
                                                    const std::string& folder) {
  if (name.empty() || !CheckPrivateFolder(folder, true)) return nullptr;
  const std::string path = folder + "/lock-" + EscapeFileName(name);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  int r;
  do {
    r = flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() { close(fd_); }

}  // namespace miravo
