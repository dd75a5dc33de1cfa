/*
 * Sockets exist only as keys into in-memory tables: Send stores each accepted chunk per socket,
 * and Sent or Take joins them in order. Results and queue limits are set in advance by the test.
 */
#include "testing/fake_tcp/fake_tcp.h"

#include <algorithm>
#include <cstring>

namespace miravo {

int32_t FakeTcp::Listen(const char* addr, uint16_t port, ZqSocket* socket) {
  const std::string address = addr != nullptr ? addr : "";
  listens.push_back({address, port});
  // A colon marks IPv6, as in "::1"; such listens ignore the per-port results.
  const bool v6 = address.find(':') != std::string::npos;
  int32_t r = kZqOk;
  if (v6) {
    r = listen_v6_result;
  } else if (auto it = listen_results.find(port); it != listen_results.end()) {
    r = it->second;
  }
  if (r == kZqOk) *socket = v6 ? kListenSocketV6 : kListenSocket;
  return r;
}

int32_t FakeTcp::Send(ZqSocket socket, const uint8_t* data, uint32_t length) {
  if (refuse_sends) return -1;
  auto limit = queue_size.find(socket);
  if (limit != queue_size.end()) {
    size_t& waiting = queued[socket];
    // All or nothing: with a limit of 100 and 80 waiting, 20 bytes fit but 30 are refused and 80
    // stay.
    if (waiting + length > limit->second) return -1;
    waiting += length;
  }
  sends[socket].emplace_back(reinterpret_cast<const char*>(data), length);
  return static_cast<int32_t>(length);
}

std::string FakeTcp::Sent(ZqSocket socket) const {
  std::string all;
  auto it = sends.find(socket);
  if (it == sends.end()) return all;
  for (const std::string& s : it->second) all += s;
  return all;
}

// Forgets the stored chunks but leaves the queued count, which only Drain lowers.
std::string FakeTcp::Take(ZqSocket socket) {
  std::string all = Sent(socket);
  sends.erase(socket);
  return all;
}

bool FakeTcp::IsClosed(ZqSocket socket) const {
  return std::find(closed.begin(), closed.end(), socket) != closed.end();
}

void FakeTcp::Drain(ZqSocket socket, size_t bytes) {
  size_t& waiting = queued[socket];
  // Clamped, because the unsigned count would wrap below zero.
  waiting -= std::min(waiting, bytes);
}

}  // namespace miravo
