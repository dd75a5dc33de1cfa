/*
 * Checks the SOCKS5 byte layouts against literal bytes, so an error made alike in a builder and a
 * parser cannot hide. Replies are tried whole, cut short and malformed, mostly through tables
 * whose rows name themselves in a failure. Outputs are preloaded with marker values such as 9, 77,
 * 4242 or 7 to show that a call without a result leaves them alone.
 */
#include "platform/net/socks5_codec.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace miravo {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Socks5CodecTest, RequestsHaveTheirWireLayout) {
  EXPECT_EQ(BuildSocksGreeting(false), (Bytes{5, 1, 0}));
  EXPECT_EQ(BuildSocksGreeting(true), (Bytes{5, 2, 0, 2}));
  // The address goes in already in network order, hence htonl, while the port goes in as a host
  // number and must come out high byte first.
  EXPECT_EQ(BuildSocksUdpAssociate(htonl(0x0A000001), 0x1234), (Bytes{5, 3, 0, 1, 10, 0, 0, 1, 0x12, 0x34}));
  Bytes auth;
  ASSERT_TRUE(BuildSocksAuthRequest("al", "pw!", &auth));
  EXPECT_EQ(auth, (Bytes{1, 2, 'a', 'l', 3, 'p', 'w', '!'}));
  ASSERT_TRUE(BuildSocksAuthRequest("u", "", &auth));
  EXPECT_EQ(auth, (Bytes{1, 1, 'u', 0}));
}

TEST(Socks5CodecTest, CredentialsThatNoLengthByteCarriesAreRefused) {
  const std::string longest(255, 'x');
  const std::string too_long(256, 'x');
  Bytes out = {9};
  EXPECT_TRUE(BuildSocksAuthRequest(longest, longest, &out));
  // 255 is the largest value one length byte holds, so the longest request is 3 + 255 + 255 = 513
  // bytes.
  EXPECT_EQ(out.size(), 3u + 255 + 255);
  out = {9};
  EXPECT_FALSE(BuildSocksAuthRequest(too_long, "pw", &out));
  EXPECT_FALSE(BuildSocksAuthRequest("user", too_long, &out));
  EXPECT_FALSE(BuildSocksAuthRequest("", "pw", &out));
  EXPECT_EQ(out, Bytes{9});  // unchanged on failure
}

TEST(Socks5CodecTest, ShortRepliesNeedMoreAndForeignVersionsAreBad) {
  uint8_t value = 77;
  EXPECT_EQ(ParseSocksMethodReply(Bytes{}, &value), SocksParse::kNeedMore);
  EXPECT_EQ(ParseSocksMethodReply(Bytes{5}, &value), SocksParse::kNeedMore);
  EXPECT_EQ(ParseSocksMethodReply(Bytes{4, 0}, &value), SocksParse::kBad);
  // Still the marker: neither the short replies nor the wrong version wrote a method.
  EXPECT_EQ(value, 77);
  // 0xFF is the proxy's refusal of the offered methods, yet it parses as kDone; judging the method
  // is left to the caller.
  EXPECT_EQ(ParseSocksMethodReply(Bytes{5, 0xFF}, &value), SocksParse::kDone);
  EXPECT_EQ(value, 0xFF);
  EXPECT_EQ(ParseSocksAuthReply(Bytes{1}, &value), SocksParse::kNeedMore);
  // This sub-negotiation has its own version number, 1, so the 5 that opens the other replies is
  // wrong here.
  EXPECT_EQ(ParseSocksAuthReply(Bytes{5, 0}, &value), SocksParse::kBad);
  EXPECT_EQ(ParseSocksAuthReply(Bytes{1, 0}, &value), SocksParse::kDone);
  EXPECT_EQ(value, 0);
}

// One reply and what parsing it should give. The fields after status are compared for kDone rows
// alone.
struct CommandReplyCase {
  const char* name;
  Bytes bytes;
  SocksParse status;
  uint8_t reply;
  uint8_t type;
  uint32_t addr;  // host order, for reading
  std::string host;
  uint16_t port;
};

TEST(Socks5CodecTest, CommandRepliesOfEveryAddressType) {
  // Built in steps because of its 16 address bytes; with 4 before and 2 after, the reply is 22
  // bytes long.
  Bytes ipv6 = {5, 0, 0, 4};
  ipv6.insert(ipv6.end(), 16, 0xAB);
  ipv6.push_back(0x01);
  ipv6.push_back(0x02);
  // The "refused" row expects kDone, since a well-formed refusal is a complete reply whose code
  // the caller must read. "empty domain" shows that a name of length 0 is accepted too.
  const CommandReplyCase cases[] = {
      {"ipv4", {5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}, SocksParse::kDone, 0, 1, 0x7F000001, "", 8080},
      {"refused", {5, 2, 0, 1, 0, 0, 0, 0, 0, 0}, SocksParse::kDone, 2, 1, 0, "", 0},
      {"domain", {5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 53}, SocksParse::kDone, 0, 3, 0, "host", 53},
      {"ipv6", ipv6, SocksParse::kDone, 0, 4, 0, "", 0x0102},
      {"empty domain", {5, 0, 0, 3, 0, 0, 1}, SocksParse::kDone, 0, 3, 0, "", 1},
      {"version 4", {4, 0, 0, 1, 1, 2, 3, 4, 0, 1}, SocksParse::kBad, 0, 0, 0, "", 0},
      {"reserved byte set", {5, 0, 1, 1, 1, 2, 3, 4, 0, 1}, SocksParse::kBad, 0, 0, 0, "", 0},
      {"unknown address type", {5, 0, 0, 9, 1, 2, 3, 4, 0, 1}, SocksParse::kBad, 0, 0, 0, "", 0},
      {"cut in the port", {5, 0, 0, 1, 1, 2, 3, 4, 0}, SocksParse::kNeedMore, 0, 0, 0, "", 0},
      {"cut in the domain", {5, 0, 0, 3, 9, 'a'}, SocksParse::kNeedMore, 0, 0, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocksCommandReply reply;
    reply.port = 4242;
    ASSERT_EQ(ParseSocksCommandReply(c.bytes, &reply), c.status);
    if (c.status != SocksParse::kDone) {
      EXPECT_EQ(reply.port, 4242);  // untouched
      continue;
    }
    EXPECT_EQ(reply.reply, c.reply);
    EXPECT_EQ(reply.address_type, c.type);
    EXPECT_EQ(ntohl(reply.addr), c.addr);
    EXPECT_EQ(reply.host, c.host);
    EXPECT_EQ(reply.port, c.port);
    // Holds because no row carries bytes after its reply.
    EXPECT_EQ(reply.size, c.bytes.size());
  }
}

// Imitates a TCP stream that delivers a reply in pieces: a prefix must neither complete early nor
// be taken for a malformed reply.
TEST(Socks5CodecTest, CommandReplySplitAtEveryByteCompletesOnlyAtTheEnd) {
  const Bytes samples[] = {
      {5, 0, 0, 1, 192, 168, 1, 9, 0x30, 0x39},
      {5, 0, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0x30, 0x39},
  };
  for (const Bytes& sample : samples) {
    // Cut is the number of bytes given, from 0 to one less than the whole: 0 to 9 for the first
    // sample, 0 to 15 for the second.
    for (size_t cut = 0; cut < sample.size(); ++cut) {
      SocksCommandReply reply;
      EXPECT_EQ(ParseSocksCommandReply(std::span<const uint8_t>(sample.data(), cut), &reply), SocksParse::kNeedMore)
          << "cut at " << cut;
    }
    SocksCommandReply reply;
    ASSERT_EQ(ParseSocksCommandReply(sample, &reply), SocksParse::kDone);
    // 0x30 0x39 read high byte first is 12345.
    EXPECT_EQ(reply.port, 12345);
    EXPECT_EQ(reply.size, sample.size());
  }
}

TEST(Socks5CodecTest, UdpHeaderRoundTripsAndForeignHeadersAreRefused) {
  uint8_t header[kSocksUdpHeaderIpv4];
  ASSERT_EQ(WriteSocksUdpHeader(htonl(0xC0000207), 53, header), kSocksUdpHeaderIpv4);
  EXPECT_EQ(Bytes(header, header + 10), (Bytes{0, 0, 0, 1, 192, 0, 2, 7, 0, 53}));

  struct Case {
    const char* name;
    Bytes bytes;
    SocksUdpResult result;
  };
  // Rows that break one rule keep the bytes checked before it valid, so the expected result points
  // at that rule. "domain source" is shorter than 10 bytes and still expects kNotIpv4, which pins
  // the order of the type and length checks.
  const Case cases[] = {
      {"ipv4 with payload", {0, 0, 0, 1, 10, 1, 2, 3, 0x01, 0xBB, 'x', 'y'}, SocksUdpResult::kOk},
      {"ipv4 without payload", {0, 0, 0, 1, 10, 1, 2, 3, 0x01, 0xBB}, SocksUdpResult::kOk},
      {"fragment", {0, 0, 1, 1, 10, 1, 2, 3, 0x01, 0xBB, 'x'}, SocksUdpResult::kFragment},
      {"last fragment flag", {0, 0, 0x81, 1, 10, 1, 2, 3, 0x01, 0xBB}, SocksUdpResult::kFragment},
      {"reserved set", {0, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xBB}, SocksUdpResult::kBadReserved},
      {"domain source", {0, 0, 0, 3, 1, 'a', 0, 1}, SocksUdpResult::kNotIpv4},
      {"ipv6 source", {0, 0, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 1}, SocksUdpResult::kNotIpv4},
      {"cut address", {0, 0, 0, 1, 10, 1}, SocksUdpResult::kTooShort},
      {"three bytes", {0, 0, 0}, SocksUdpResult::kTooShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocksUdpDatagram datagram;
    datagram.port = 7;
    EXPECT_EQ(ParseSocksUdpHeader(c.bytes, &datagram), c.result);
    if (c.result == SocksUdpResult::kOk) {
      EXPECT_EQ(ntohl(datagram.addr), 0x0A010203u);
      // 0x01 0xBB is 1 * 256 + 187 = 443.
      EXPECT_EQ(datagram.port, 443);
      EXPECT_EQ(datagram.payload_offset, 10u);
    } else {
      // The marker survives, so a refused header leaves the port as it was.
      EXPECT_EQ(datagram.port, 7);
    }
  }
}

}  // namespace
}  // namespace miravo
