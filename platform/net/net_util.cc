// The address helpers and the process set-up calls of the socket library.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/net/zq_net.h"

namespace miravo {
namespace {

std::atomic<int> g_init_count{0};

// Hardware address length of an Ethernet-style adapter.
constexpr int kMacLength = 6;

}  // namespace

bool ZqInitSocket() {
  g_init_count.fetch_add(1);
  return true;
}

void ZqCleanSocket() {
  int count = g_init_count.load();
  while (count > 0 && !g_init_count.compare_exchange_weak(count, count - 1)) {
  }
}

uint32_t ZqDns2UL(const char* host) {
  if (host == nullptr || host[0] == '\0') return 0;
  in_addr parsed{};
  if (::inet_pton(AF_INET, host, &parsed) == 1) return parsed.s_addr;
  // A numeric host is an address only as a full dotted quad: the resolver would also read
  // "7000" as 0.0.27.88 and "127.1" as 127.0.0.1, turning a port typed in the host's place
  // into an address nobody meant.
  addrinfo numeric_hints{};
  numeric_hints.ai_family = AF_INET;
  numeric_hints.ai_flags = AI_NUMERICHOST;
  addrinfo* numeric = nullptr;
  if (::getaddrinfo(host, nullptr, &numeric_hints, &numeric) == 0) {
    if (numeric != nullptr) ::freeaddrinfo(numeric);
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return 0;
  uint32_t addr = 0;
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  ::freeaddrinfo(result);
  return addr;
}

std::string ZqUL2A(uint32_t addr) {
  in_addr in{};
  in.s_addr = addr;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &in, text, sizeof(text)) == nullptr) return std::string();
  return text;
}

// Up interfaces' IPv4 addresses in the order the system lists them. Loopback addresses
// only when the machine has nothing else, so that peers on one isolated machine still get
// an address to advertise.
bool ZqGetLocalIPs(uint32_t* list, int capacity) {
  if (list == nullptr || capacity < 1) return false;
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return false;
  std::vector<uint32_t> outside;
  std::vector<uint32_t> loopback;
  for (ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if ((ifa->ifa_flags & IFF_UP) == 0) continue;
    uint32_t addr = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr;
    if (addr == 0) continue;
    std::vector<uint32_t>& into = (ifa->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : outside;
    bool seen = false;
    for (uint32_t a : into) seen = seen || a == addr;
    if (!seen) into.push_back(addr);
  }
  ::freeifaddrs(head);
  const std::vector<uint32_t>& chosen = outside.empty() ? loopback : outside;
  size_t count = std::min(chosen.size(), static_cast<size_t>(capacity - 1));
  if (count == 0) return false;
  for (size_t i = 0; i < count; ++i) list[i] = chosen[i];
  list[count] = 0;
  return true;
}

// Hardware addresses of the adapters, loopback and all-zero addresses left out. Adapters
// that are up come first (callers take the first one as the machine's identity, and a
// down virtual adapter may get a new random address at every start).
int ZqGetLocalMacs(uint8_t* buffer, int capacity) {
  if (buffer == nullptr || capacity < 1) return 0;
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return 0;
  using Mac = std::array<uint8_t, kMacLength>;
  std::vector<Mac> up;
  std::vector<Mac> down;
  for (ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    if ((ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
    if (ll->sll_halen != kMacLength) continue;
    Mac mac{};
    std::memcpy(mac.data(), ll->sll_addr, kMacLength);
    if (mac == Mac{}) continue;
    std::vector<Mac>& into = (ifa->ifa_flags & IFF_UP) != 0 ? up : down;
    if (std::find(up.begin(), up.end(), mac) == up.end() && std::find(down.begin(), down.end(), mac) == down.end()) {
      into.push_back(mac);
    }
  }
  ::freeifaddrs(head);
  up.insert(up.end(), down.begin(), down.end());
  int count = static_cast<int>(std::min(up.size(), static_cast<size_t>(capacity)));
  for (int i = 0; i < count; ++i) std::memcpy(buffer + i * kMacLength, up[i].data(), kMacLength);
  return count;
}

}  // namespace miravo
