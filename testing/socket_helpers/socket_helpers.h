// Helpers shared by the socket library's tests: waiting for a condition that another
// thread makes true (with a generous bound, never as a timed assertion), plain loopback
// sockets made without the library, and a trace recorder.
//
// Threading: test code; the recorder and the waiting are safe from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/net_trace.h"
#include "platform/net/zq_net.h"
#include "testing/wait/wait_until.h"

namespace miravo::net_test {

using ::miravo::testing::WaitUntil;

inline uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

inline sockaddr_in LoopbackAddr(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

inline uint16_t LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A plain socket bound to 127.0.0.1 and a free port (or `port`); -1 on failure.
inline int PlainSocket(int type, uint16_t port = 0) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in sa = LoopbackAddr(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Collects every trace line while alive.
class TraceRecorder {
 public:
  TraceRecorder() { SetNetTraceSink(&TraceRecorder::Write, this); }
  ~TraceRecorder() { SetNetTraceSink(nullptr, nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::string all() {
    std::string text;
    for (const auto& line : lines()) text += line + "\n";
    return text;
  }

 private:
  static void Write(void* ctx, const char* line) {
    auto* self = static_cast<TraceRecorder*>(ctx);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->lines_.emplace_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Every datagram a UDP object hands over, with its socket and source.
struct Received {
  ZqSocket handle;
  uint32_t addr;
  uint16_t port;
  std::string data;
};

class RecordingSink : public DatagramSink {
 public:
  void OnReceive(ZqSocket handle, uint32_t addr, uint16_t port, const uint8_t* data, uint32_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    got_.push_back({handle, addr, port, std::string(reinterpret_cast<const char*>(data), length)});
  }
  std::vector<Received> got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Received> got_;
};

}  // namespace miravo::net_test
