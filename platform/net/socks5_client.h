// The control side of a SOCKS5 UDP association: connects to the proxy over TCP, picks a
// method (none, or username/password when a user is given), authenticates and asks for
// UDP ASSOCIATE. The TCP connection it returns must stay open for as long as the
// association is used: the proxy ends the association when it closes.
//
// Threading: any; blocks the calling thread for at most the time-out.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/net/socket_table.h"

namespace miravo::net_internal {

struct Socks5Association {
  std::shared_ptr<OsSocket> control;  // the open TCP connection to the proxy
  uint32_t relay_addr = 0;            // where datagrams go, network order
  uint16_t relay_port = 0;            // host order
};

// Answers kZqOk and fills `out`, or an error code: the errno mapping for a failed connect,
// kZqErrTimedOut when the proxy does not answer within `timeout_ms`, kZqErrAccess when it
// refuses our methods or credentials or the command, kZqErrInvalid for a user name or
// password no SOCKS5 field can carry, kZqErrGeneric for anything else (a closed
// connection, bytes that are not SOCKS5, a relay address that is not IPv4).
int32_t Socks5Associate(uint32_t proxy_addr, uint16_t proxy_port, const char* user, const char* password,
                        uint32_t timeout_ms, Socks5Association* out);

}  // namespace miravo::net_internal
