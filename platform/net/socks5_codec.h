// Byte layouts of the SOCKS version 5 client side that the UDP object speaks to a proxy:
// the method greeting, the username/password sub-negotiation, the UDP ASSOCIATE request
// and its reply, and the header that wraps every relayed datagram. Builders write requests;
// parsers read the proxy's answers from a byte span and never trust it.
//
//   reply:  VER REP RSV ATYP BND.ADDR BND.PORT     (ATYP 1: 4 bytes, 3: 1+n, 4: 16)
//   udp:    RSV(2) FRAG ATYP DST.ADDR DST.PORT DATA
//
// Threading: pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace miravo {

// wire format: do not renumber.
inline constexpr uint8_t kSocksVersion = 5;
inline constexpr uint8_t kSocksAuthVersion = 1;
inline constexpr uint8_t kSocksMethodNone = 0x00;
inline constexpr uint8_t kSocksMethodUserPass = 0x02;
inline constexpr uint8_t kSocksMethodRefused = 0xFF;
inline constexpr uint8_t kSocksCmdUdpAssociate = 0x03;
inline constexpr uint8_t kSocksAtypIpv4 = 0x01;
inline constexpr uint8_t kSocksAtypDomain = 0x03;
inline constexpr uint8_t kSocksAtypIpv6 = 0x04;
inline constexpr uint8_t kSocksReplySucceeded = 0x00;
inline constexpr uint8_t kSocksReplyNotAllowed = 0x02;
inline constexpr uint8_t kSocksReplyConnRefused = 0x05;
inline constexpr uint8_t kSocksReplyCmdUnsupported = 0x07;

// A user name or password longer than this has no length byte that can carry it.
inline constexpr size_t kSocksMaxCredential = 255;
// The UDP header in front of a datagram to or from an IPv4 address.
inline constexpr size_t kSocksUdpHeaderIpv4 = 10;

enum class SocksParse { kNeedMore, kDone, kBad };

// VER NMETHODS METHODS: method 0 alone, or 0 and 2 when a user name will be offered.
std::vector<uint8_t> BuildSocksGreeting(bool offer_user_pass);
// VER(1) ULEN UNAME PLEN PASSWD. False for a name that is empty or too long or a
// password that is too long; `out` is unchanged then.
[[nodiscard]] bool BuildSocksAuthRequest(std::string_view user, std::string_view password,
                                         std::vector<uint8_t>* out);
// VER CMD(3) RSV ATYP(1) the address and port the client will send from.
std::vector<uint8_t> BuildSocksUdpAssociate(uint32_t addr, uint16_t port);

// VER METHOD. kDone writes the method; kBad for another version.
SocksParse ParseSocksMethodReply(std::span<const uint8_t> bytes, uint8_t* method);
// VER(1) STATUS. kDone writes the status (0 is success); kBad for another version.
SocksParse ParseSocksAuthReply(std::span<const uint8_t> bytes, uint8_t* status);

struct SocksCommandReply {
  uint8_t reply = 0;         // REP: 0 succeeded
  uint8_t address_type = 0;  // ATYP
  uint32_t addr = 0;         // ATYP 1: network order
  std::string host;          // ATYP 3: the name as sent
  uint16_t port = 0;         // host order
  size_t size = 0;           // bytes the reply took
};
// The reply to a command. kDone fills `out`; kBad for another version, a non-zero reserved
// byte or an unknown address type; `out` is unchanged unless kDone.
SocksParse ParseSocksCommandReply(std::span<const uint8_t> bytes, SocksCommandReply* out);

// Writes the 10-byte header for a datagram to an IPv4 address; answers its length.
size_t WriteSocksUdpHeader(uint32_t addr, uint16_t port, uint8_t out[kSocksUdpHeaderIpv4]);

enum class SocksUdpResult { kOk, kTooShort, kBadReserved, kFragment, kNotIpv4 };
struct SocksUdpDatagram {
  uint32_t addr = 0;          // network order
  uint16_t port = 0;          // host order
  size_t payload_offset = 0;  // where the datagram's own bytes start
};
// Reads the header of a datagram the relay sent us. Fragments (FRAG != 0) are refused: we
// never ask for them and do not reassemble them. Other address types than IPv4 are refused
// because the sink reports a u32 address. `out` is written only on kOk.
SocksUdpResult ParseSocksUdpHeader(std::span<const uint8_t> bytes, SocksUdpDatagram* out);

}  // namespace miravo
