/*
 * Tests the address helpers in two ways: conversions against fixed values, and the local address
 * lists against what the machine itself accepts or reports. The lists differ between machines, so
 * those tests check properties such as order, uniqueness and room. Buffers are filled with marker
 * values first, to show what a call wrote and what it left alone.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "platform/net/zq_net.h"

namespace miravo {
namespace {

TEST(NetUtilTest, NamesAndDottedTextsBecomeNetworkOrderAddresses) {
  struct Case {
    const char* host;
    uint32_t host_order;  // expected, in host order for reading; 0 = unknown
  };
  const Case cases[] = {
      {"127.0.0.1", 0x7F000001},   {"10.1.2.3", 0x0A010203}, {"255.255.255.255", 0xFFFFFFFF},
      {"localhost", 0x7F000001},   {"", 0},                  {"999.1.1.1", 0},
      {"no-such-host.invalid", 0},
      // Numeric hosts only as full dotted quads, never the resolver's short forms.
      {"7000", 0},                 {"127.1", 0},             {"0x7f000001", 0},
      {"017.0.0.1", 0},
  };
  for (const auto& c : cases) {
    // Results are in network order, hence htonl; the 0 for an unknown host is the same in both
    // orders.
    EXPECT_EQ(ZqDns2UL(c.host), htonl(c.host_order)) << c.host;
  }
  EXPECT_EQ(ZqDns2UL(nullptr), 0u);
  // The first octet sits in the lowest byte.
  EXPECT_EQ(ZqDns2UL("1.2.3.4"), 1u + 256u * 2 + 65536u * 3 + 16777216u * 4);
}

TEST(NetUtilTest, DottedTextRoundTrips) {
  for (const char* text : {"0.0.0.0", "1.2.3.4", "192.0.2.200", "255.255.255.255"}) {
    EXPECT_EQ(ZqUL2A(ZqDns2UL(text)), text);
  }
  EXPECT_EQ(ZqUL2A(htonl(0x7F000001)), "127.0.0.1");
}

TEST(NetUtilTest, LocalAddressesAreBindableAndEndedByZeroWithinTheRoom) {
  uint32_t list[32];
  // A non-zero filling proves that the ending 0 was written by the call and was not there before.
  std::fill(std::begin(list), std::end(list), 0xDEADBEEF);
  ASSERT_TRUE(ZqGetLocalIPs(list, 32));
  int count = 0;
  std::set<uint32_t> seen;
  while (count < 32 && list[count] != 0) {
    EXPECT_TRUE(seen.insert(list[count]).second) << "listed twice: " << ZqUL2A(list[count]);
    // A local address can be bound; any other cannot.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, so the system picks a free one and a port already in use cannot make the
    // bind fail.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = list[count];
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << ZqUL2A(list[count]);
    ::close(fd);
    ++count;
  }
  // A count of 32 would mean that the loop ran out of room without finding the ending 0.
  ASSERT_LT(count, 32);
  EXPECT_GE(count, 1);

  // The capacity includes the ending 0: room for two holds one address, and room for one holds
  // none, which counts as failure.
  uint32_t small[2] = {0xDEADBEEF, 0xDEADBEEF};
  ASSERT_TRUE(ZqGetLocalIPs(small, 2));
  EXPECT_EQ(small[0], list[0]);
  EXPECT_EQ(small[1], 0u);
  uint32_t none[1] = {0xDEADBEEF};
  EXPECT_FALSE(ZqGetLocalIPs(none, 1));
  EXPECT_FALSE(ZqGetLocalIPs(none, 0));
}

// The system's own list of adapter addresses, read from /sys (not how the library reads),
// with whether the adapter is up.
std::map<std::string, bool> SystemMacTexts() {
  std::map<std::string, bool> macs;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    std::ifstream flags_file(entry.path() / "flags");
    unsigned long flags = 0;
    // The file holds text such as 0x1003, and std::hex accepts the prefix. If it cannot be read,
    // flags are 0 and the adapter counts as down.
    flags_file >> std::hex >> flags;
    if ((flags & IFF_LOOPBACK) != 0) continue;
    std::ifstream in(entry.path() / "address");
    std::string text;
    in >> text;
    // Six pairs of digits and five colons make 17 characters, so longer hardware addresses are
    // left out. When adapters share an address, it counts as up if any of them is.
    if (text.size() == 17 && text != "00:00:00:00:00:00") macs[text] = macs[text] || (flags & IFF_UP) != 0;
  }
  return macs;
}

TEST(NetUtilTest, AdapterAddressesAreTheSystemsUpAdaptersFirstAndFitTheRoom) {
  const std::map<std::string, bool> system = SystemMacTexts();
  bool any_up = false;
  for (const auto& [mac, up] : system) any_up = any_up || up;
  uint8_t buffer[6 * 16];
  const int count = ZqGetLocalMacs(buffer, 16);
  EXPECT_EQ(count >= 1, !system.empty());
  bool seen_down = false;
  for (int i = 0; i < count; ++i) {
    // Room for 17 characters and the terminator.
    char text[18];
    const uint8_t* m = buffer + 6 * i;
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    auto it = system.find(text);
    ASSERT_NE(it, system.end()) << text;
    // Once an adapter that is down has appeared, no later one may be up: up, up, down passes,
    // while up, down, up fails at the third.
    EXPECT_FALSE(seen_down && it->second) << text << " is up but listed after an adapter that is down";
    seen_down = seen_down || !it->second;
    if (i == 0) {
      EXPECT_EQ(it->second, any_up) << "the first address belongs to an adapter that is up";
    }
  }
  // The capacity counts addresses, not bytes: room for one covers the first six bytes, and the
  // marked second half must stay as it is.
  uint8_t one[6 + 6] = {};
  std::fill(one + 6, one + 12, 0xEE);
  EXPECT_EQ(ZqGetLocalMacs(one, 1), count >= 1 ? 1 : 0);
  for (int i = 6; i < 12; ++i) EXPECT_EQ(one[i], 0xEE);  // nothing written past the room
  EXPECT_EQ(ZqGetLocalMacs(one, 0), 0);
}

TEST(NetUtilTest, UnknownHandlesHaveNoLocalName) {
  // Arbitrary non-zero values, so that a failed call that still wrote its outputs would be
  // noticed.
  uint16_t port = 7;
  uint32_t addr = 9;
  EXPECT_FALSE(ZqGetSkName(0, &addr, &port));
  EXPECT_FALSE(ZqGetSkName(0xFFFFFFF0u, &addr, &port));
  EXPECT_EQ(port, 7);
  EXPECT_EQ(addr, 9u);
}

}  // namespace
}  // namespace miravo
