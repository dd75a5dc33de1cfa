// A player's connection for the streaming benchmark: a TCP connection to an engine's media
// server on 127.0.0.1 with the request sent.
//
// Threading: a plain function; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace miravo::stream_bench {

// Connects to 127.0.0.1:`port`, gives the socket a receive timeout of `receive_timeout_ms`
// and sends `request`; the socket, or -1 (nothing left open) when any step fails.
int LoopbackRequest(uint16_t port, const std::string& request, uint32_t receive_timeout_ms);

}  // namespace miravo::stream_bench
