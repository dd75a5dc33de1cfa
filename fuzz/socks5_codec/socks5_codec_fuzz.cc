// Feeds bytes to every reader of a proxy's answers: the method reply, the authentication
// reply, the command reply and the header of a relayed datagram. They must never read
// past the span, and what they accept must be consistent with the bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/net/socks5_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace miravo;
  const std::span<const uint8_t> bytes(data, size);
  uint8_t value = 0;
  ParseSocksMethodReply(bytes, &value);
  ParseSocksAuthReply(bytes, &value);

  SocksCommandReply reply;
  if (ParseSocksCommandReply(bytes, &reply) == SocksParse::kDone) {
    constexpr size_t kShortestReply = 7;  // VER REP RSV ATYP(3) LEN(0) PORT(2)
    if (reply.size > size || reply.size < kShortestReply) std::abort();
    // A prefix one byte shorter is never complete.
    SocksCommandReply shorter;
    if (ParseSocksCommandReply(bytes.first(reply.size - 1), &shorter) == SocksParse::kDone) std::abort();
  }

  SocksUdpDatagram datagram;
  if (ParseSocksUdpHeader(bytes, &datagram) == SocksUdpResult::kOk && datagram.payload_offset > size) std::abort();
  return 0;
}
