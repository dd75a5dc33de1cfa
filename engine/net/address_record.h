// The address record: the small XML element through which a node tells the tracking
// server, and through it the other nodes of a channel, how it can be reached.
//
//   <addrs n="p" id="<32 hex digits>">          n: "p" when the address the server sees
//     <a i="192.168.1.20" p="4000" m="1"/>         is one of the node's own, else "r"
//     <a i="10.0.0.5" p="4000"/>                 one child per local address, each with
//   </addrs>                                      the engine's local UDP port
//
// With n="r" one more child follows last: the address and port the server sees, m="1".
// With n="p" the local child of that address carries m="1" and keeps the local port.
// The text is the serialised element alone, without a declaration or blanks.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/id16.h"

namespace miravo {

// Builds the record from the local addresses (engine form, in the order given, at most
// 32), the local port, the public address and port and the node's id.
std::string BuildAddressRecord(const std::vector<uint32_t>& local_addresses, uint16_t local_port,
                               uint32_t public_addr, uint16_t public_port, const Id16& node_id);

// The record cut to at most `max_chars` characters: the root's attributes stay, the child
// marked m="1" always stays, and the other children stay in document order as long as
// they fit. A record that already fits, or that does not parse as an "addrs" element, is
// answered unchanged.
std::string FitAddressRecord(std::string_view record, size_t max_chars);

}  // namespace miravo
