#include "logging/debug/debug_channel.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "logging/debug/fd_write.h"

namespace miravo {
namespace {

// -1: not decided yet; 0: off; 1: on.
std::atomic<int> g_enabled{-1};

}  // namespace

bool DebugChannelEnabled() {
  int state = g_enabled.load(std::memory_order_relaxed);
  if (state < 0) {
    const char* env = std::getenv("MIRAVO_DEBUG_CHANNEL");
    state = (env != nullptr && std::strcmp(env, "1") == 0) ? 1 : 0;
    int expected = -1;
    if (!g_enabled.compare_exchange_strong(expected, state)) state = expected;
  }
  return state == 1;
}

void SetDebugChannelEnabled(bool enabled) { g_enabled.store(enabled ? 1 : 0); }

void DebugChannelWrite(std::string_view text) {
  if (text.empty() || !DebugChannelEnabled()) return;
  // Standard error may be a pipe whose reader has gone: the text is then dropped, as
  // debugger output is when nobody listens.
  struct iovec iov = {const_cast<char*>(text.data()), text.size()};
  (void)WriteFully(STDERR_FILENO, &iov, 1, /*may_be_pipe=*/true);
}

}  // namespace miravo
