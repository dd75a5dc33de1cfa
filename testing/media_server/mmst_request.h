// An MMS-over-TCP request as a player sends it, written byte by byte from the message
// layout (never with the session's own codec): the 40-byte head of message `number`
// (session id, message length, seal, chunk counts, direction 3 in the MID), `total` bytes
// in all, the rest zero for the test to fill.
//
// Threading: any (a pure function).
#pragma once

#include <cstdint>
#include <string>

namespace miravo {

std::string MmstRequest(uint32_t number, uint32_t total);

}  // namespace miravo
