// A small program that the window layer's tests start as a separate process.
//
//   argv <file> [args...]                        writes each arg to <file>, each followed
//                                                by a zero byte; exit 0
//   send <folder> <caption> <tag> <text> <want>  SendCopyData; exit 0 when answered with
//                                                <want>, 2 when answered otherwise, 1 when
//                                                the send failed
//   rawsend <socket> <tag> <text>                speaks the frame by hand; exit 0 when an
//                                                answer came, 3 when the connection closed
//                                                without one, 4 when it could not connect
//   lock <folder> <name>                         exit 0 when the lock was taken, 1 if not
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win/copy_data.h"
#include "platform/win/instance_lock.h"

namespace {

int WriteArgs(int argc, char** argv) {
  FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 1;
  for (int i = 3; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, out);
  return std::fclose(out) == 0 ? 0 : 1;
}

int RawSend(const char* socket_path, uint32_t tag, const std::string& text) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path, sizeof(address.sun_path) - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 4;
  timeval bound{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  uint8_t frame[8];
  const uint32_t size = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) {
    frame[i] = static_cast<uint8_t>(tag >> (8 * i));
    frame[4 + i] = static_cast<uint8_t>(size >> (8 * i));
  }
  if (send(fd, frame, sizeof(frame), MSG_NOSIGNAL) != 8 ||
      send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    return 3;  // closed on us already
  }
  uint8_t answer[4];
  const ssize_t got = recv(fd, answer, sizeof(answer), MSG_WAITALL);
  close(fd);
  return got == 4 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "argv" && argc >= 3) return WriteArgs(argc, argv);
  if (mode == "send" && argc == 7) {
    const std::string text = argv[5];
    uint32_t result = 0;
    if (!miravo::SendCopyData(argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0)),
                              text.data(), static_cast<uint32_t>(text.size()), &result, argv[2])) {
      return 1;
    }
    return result == std::strtoul(argv[6], nullptr, 0) ? 0 : 2;
  }
  if (mode == "rawsend" && argc == 5) {
    return RawSend(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0)), argv[4]);
  }
  if (mode == "lock" && argc == 4) {
    return miravo::InstanceLock::Acquire(argv[3], argv[2]) != nullptr ? 0 : 1;
  }
  return 64;
}
