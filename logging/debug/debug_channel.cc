#include "logging/debug/debug_channel.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Debugger output has no result: a failure is dropped.
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace miravo
