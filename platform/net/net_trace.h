// Diagnostic lines of the socket library. The library writes short lines about what it
// did (proxy negotiation, stalled connections, sockets it gave up) to one process-wide
// trace sink; with no sink installed the lines go nowhere. Lines never carry a proxy
// password or the bytes of a datagram or TCP payload: they may hold credentials.
//
// Threading: any. The sink is called on the thread that writes the line, one line at a time
// under the trace's own small lock (so it must not call back into the library); no call
// runs after `SetNetTraceSink` returns.
#pragma once

#include <cstdarg>

namespace miravo {

// `fn` (null: none) receives each line without a trailing newline. `ctx` is passed back.
using NetTraceFn = void (*)(void* ctx, const char* line);
void SetNetTraceSink(NetTraceFn fn, void* ctx);

// Writes one line, printf-style. Lines longer than 511 bytes are cut.
void NetTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace miravo
