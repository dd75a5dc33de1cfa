/*
 * Shares a port number between processes through a small text file in the user's private folder.
 * Each function checks the folder first, and 0 stands for no port.
 */
#include "platform/win/stream_port.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/file_ops.h"
#include "platform/win/user_folder.h"

namespace miravo {

bool PublishStreamPort(const std::string& folder, uint16_t port) {
  if (port == 0 || !CheckPrivateFolder(folder, false)) return false;
  return WriteFileAtomic(folder + "/" + kStreamPortFileName, std::to_string(port) + "\n", 0600);
}

void WithdrawStreamPort(const std::string& folder) {
  if (CheckPrivateFolder(folder, false)) (void)unlink((folder + "/" + kStreamPortFileName).c_str());
}

uint16_t ReadStreamPort(const std::string& folder) {
  if (!CheckPrivateFolder(folder, false)) return 0;
  const std::string path = folder + "/" + kStreamPortFileName;
  // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO of that name from hanging the open
  // before fstat can reject it.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st;
  char text[16] = {};
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0) {
    n = read(fd, text, sizeof(text) - 1);
  }
  close(fd);
  if (n <= 0) return 0;
  char* end = nullptr;
  // "9906\n" gives 9906; "9906x" stops at the 'x' and "70000" is out of range, so both give 0.
  const long port = std::strtol(text, &end, 10);
  if (end == text || (*end != '\n' && *end != '\0') || port <= 0 || port > 65535) return 0;
  return static_cast<uint16_t>(port);
}

}  // namespace miravo
