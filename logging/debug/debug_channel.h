// The process-wide debug channel: where "debugger output" goes on this platform. Text sent
// here is written to standard error (fd 2) when the channel is enabled and dropped
// otherwise, the way debugger output is lost when no debugger listens. A standard error
// that is a pipe whose reader has gone drops the text too (see fd_write.h).
//
// The channel is enabled when the environment variable MIRAVO_DEBUG_CHANNEL is "1" at the
// first write (or by `SetDebugChannelEnabled`). Both the scrivo library and the engine
// link their own copy of this code, so the state that both copies share is the
// environment and fd 2; tests capture the channel by redirecting fd 2.
//
// Threading: any. Each call is one write(2), so texts from different threads never mix
// within a call.
#pragma once

#include <string_view>

namespace miravo {

// Writes `text` to the channel in one write when the channel is enabled.
void DebugChannelWrite(std::string_view text);

// Whether the channel writes anything (reads MIRAVO_DEBUG_CHANNEL once).
bool DebugChannelEnabled();

// Overrides the environment for this copy of the channel.
void SetDebugChannelEnabled(bool enabled);

}  // namespace miravo
