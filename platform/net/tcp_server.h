// The TCP server object behind ZqCreateClientTcp: listening sockets and the connections
// accepted on them, all served by one epoll thread that runs every callback. Sends never
// block the caller: bytes the socket cannot take at once wait in a bounded queue per
// connection, and a connection whose queue makes no progress for the stall time is closed
// (the peer stopped reading). Connection and listening handles are never reused.
//
//   Send ──> direct write ──> rest queued (≤ max_queued_bytes, else -1)
//                               └─ flushed by the thread when writable; no progress for
//                                  stall_timeout_ms ─> closed, OnClose
//
// A connection ends exactly once from the sink's view: OnClose comes after the peer closed,
// an error, a stall, or Close. After Close, silently: the queued bytes are flushed (within
// the stall time), our side is shut, and the descriptor closes once the peer ended its
// side too (or after the stall time); what the peer sends meanwhile is read and dropped,
// because unread input at the close would make the system reset the connection and throw
// away bytes still on their way.
//
//   Close ─> flush queue ─> shutdown(write) ─> peer's end (or stall time) ─> close(fd)
//
// Threading: every operation on any thread. Callbacks run on the object's thread with no
// lock of the object held, so they may call the object. See Release for its guarantee.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/clock.h"
#include "platform/net/zq_net.h"

namespace miravo::net_internal {

struct TcpServerOptions {
  // Bytes that may wait per connection; a Send that would go beyond answers -1.
  size_t max_queued_bytes = 4u << 20;
  // A connection with queued bytes and no write progress for this long is closed, ms.
  uint32_t stall_timeout_ms = 30000;
  // Real time between stall checks while some connection has bytes waiting, ms.
  uint32_t check_interval_ms = 100;
  // Clock of the stall time (borrowed for the object's life); null: the system clock.
  Clock* clock = nullptr;
};

// A new object, or null when the system refuses an epoll set, an event descriptor or the
// thread.
ZqClientTcp* CreateTcpServer(const TcpServerOptions& options);

// Bytes waiting in the queue of a connection of an object made here; 0 when unknown. For
// tests and diagnostics.
size_t TcpQueuedBytes(ZqClientTcp* server, ZqSocket socket);
// Bytes sent on a connection of an object made here that the peer has not taken yet: those
// in the queue and those the system holds unsent because the peer's window is full (what
// the peer has received but not read is not counted); 0 when unknown. Lets a sender pace
// itself by what the peer takes.
size_t TcpPendingBytes(ZqClientTcp* server, ZqSocket socket);

}  // namespace miravo::net_internal
