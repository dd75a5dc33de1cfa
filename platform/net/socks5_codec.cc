/*
 * Turns SOCKS5 requests into bytes and proxy answers back into fields, without any I/O or shared
 * state. The stream parsers are meant to be called again with the whole reply so far: they answer
 * kNeedMore until enough bytes are there, and store a result only with kDone. The UDP functions
 * work on one whole datagram, so there a short header is an error.
 */
#include "platform/net/socks5_codec.h"

#include "base/byte_order.h"

#include <cstring>

namespace miravo {
std::vector<uint8_t> BuildSocksGreeting(bool offer_user_pass) {
  if (offer_user_pass) return {kSocksVersion, 2, kSocksMethodNone, kSocksMethodUserPass};
  return {kSocksVersion, 1, kSocksMethodNone};
}

bool BuildSocksAuthRequest(std::string_view user, std::string_view password, std::vector<uint8_t>* out) {
  // An empty password passes and is sent as a zero length byte; an empty user name does not.
  if (user.empty() || user.size() > kSocksMaxCredential || password.size() > kSocksMaxCredential) {
    return false;
  }
  std::vector<uint8_t> bytes;
  // Three fixed bytes are the version and two lengths: "al" with "pw!" takes 3 + 2 + 3 = 8.
  bytes.reserve(3 + user.size() + password.size());
  bytes.push_back(kSocksAuthVersion);
  bytes.push_back(static_cast<uint8_t>(user.size()));
  bytes.insert(bytes.end(), user.begin(), user.end());
  bytes.push_back(static_cast<uint8_t>(password.size()));
  bytes.insert(bytes.end(), password.begin(), password.end());
  *out = std::move(bytes);
  return true;
}

std::vector<uint8_t> BuildSocksUdpAssociate(uint32_t addr, uint16_t port) {
  std::vector<uint8_t> bytes(10);
  bytes[0] = kSocksVersion;
  bytes[1] = kSocksCmdUdpAssociate;
  bytes[2] = 0;
  bytes[3] = kSocksAtypIpv4;
  std::memcpy(bytes.data() + 4, &addr, 4);  // network order already
  bytes[8] = static_cast<uint8_t>(port >> 8);
  bytes[9] = static_cast<uint8_t>(port & 0xFF);
  return bytes;
}

SocksParse ParseSocksMethodReply(std::span<const uint8_t> bytes, uint8_t* method) {
  // Checked before the length, so a wrong first byte is refused at once instead of waiting for
  // more input.
  if (!bytes.empty() && bytes[0] != kSocksVersion) return SocksParse::kBad;
  if (bytes.size() < 2) return SocksParse::kNeedMore;
  *method = bytes[1];
  return SocksParse::kDone;
}

SocksParse ParseSocksAuthReply(std::span<const uint8_t> bytes, uint8_t* status) {
  if (!bytes.empty() && bytes[0] != kSocksAuthVersion) return SocksParse::kBad;
  if (bytes.size() < 2) return SocksParse::kNeedMore;
  *status = bytes[1];
  return SocksParse::kDone;
}

SocksParse ParseSocksCommandReply(std::span<const uint8_t> bytes, SocksCommandReply* out) {
  if (!bytes.empty() && bytes[0] != kSocksVersion) return SocksParse::kBad;
  if (bytes.size() >= 3 && bytes[2] != 0) return SocksParse::kBad;
  if (bytes.size() < 4) return SocksParse::kNeedMore;
  const uint8_t type = bytes[3];
  size_t address_size = 0;
  switch (type) {
    case kSocksAtypIpv4:
      address_size = 4;
      break;
    case kSocksAtypIpv6:
      address_size = 16;
      break;
    case kSocksAtypDomain:
      if (bytes.size() < 5) return SocksParse::kNeedMore;
      // The address field includes its own length byte: "host" gives 1 + 4 = 5, and a total of 4 +
      // 5 + 2 = 11.
      address_size = 1 + static_cast<size_t>(bytes[4]);
      break;
    default:
      return SocksParse::kBad;
  }
  const size_t total = 4 + address_size + 2;
  if (bytes.size() < total) return SocksParse::kNeedMore;
  SocksCommandReply reply;
  reply.reply = bytes[1];
  reply.address_type = type;
  // An IPv6 address is skipped, not stored; the caller sees its type and port while addr stays 0.
  if (type == kSocksAtypIpv4) std::memcpy(&reply.addr, bytes.data() + 4, 4);
  if (type == kSocksAtypDomain) {
    reply.host.assign(reinterpret_cast<const char*>(bytes.data() + 5), bytes[4]);
  }
  reply.port = LoadBe16(bytes.data() + 4 + address_size);
  // Bytes after the reply are accepted, and size tells where it ends.
  reply.size = total;
  *out = std::move(reply);
  return SocksParse::kDone;
}

size_t WriteSocksUdpHeader(uint32_t addr, uint16_t port, uint8_t out[kSocksUdpHeaderIpv4]) {
  out[0] = 0;
  out[1] = 0;
  out[2] = 0;  // FRAG: a whole datagram
  out[3] = kSocksAtypIpv4;
  std::memcpy(out + 4, &addr, 4);
  out[8] = static_cast<uint8_t>(port >> 8);
  out[9] = static_cast<uint8_t>(port & 0xFF);
  return kSocksUdpHeaderIpv4;
}

SocksUdpResult ParseSocksUdpHeader(std::span<const uint8_t> bytes, SocksUdpDatagram* out) {
  if (bytes.size() < 4) return SocksUdpResult::kTooShort;
  if (bytes[0] != 0 || bytes[1] != 0) return SocksUdpResult::kBadReserved;
  if (bytes[2] != 0) return SocksUdpResult::kFragment;
  // Tested before the full length, so an 8-byte header with a domain name reports kNotIpv4 rather
  // than kTooShort.
  if (bytes[3] != kSocksAtypIpv4) return SocksUdpResult::kNotIpv4;
  if (bytes.size() < kSocksUdpHeaderIpv4) return SocksUdpResult::kTooShort;
  SocksUdpDatagram datagram;
  std::memcpy(&datagram.addr, bytes.data() + 4, 4);
  datagram.port = LoadBe16(bytes.data() + 8);
  // Equals the datagram's size when the payload is empty, which is still kOk.
  datagram.payload_offset = kSocksUdpHeaderIpv4;
  *out = datagram;
  return SocksUdpResult::kOk;
}

}  // namespace miravo
