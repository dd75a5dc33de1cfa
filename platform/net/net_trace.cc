/*
 * Formats each line in a buffer on the caller's stack, then calls the sink under the mutex that
 * also guards its replacement, so a function is never paired with another sink's context.
 */
#include "platform/net/net_trace.h"

#include <cstdio>
#include <mutex>

namespace miravo {
namespace {

struct TraceTarget {
  NetTraceFn fn = nullptr;
  void* ctx = nullptr;
};

std::mutex& TraceMutex() {
  // Built on first use, so lines traced during static initialisation find it ready.
  static std::mutex mu;
  return mu;
}

TraceTarget& Target() {
  static TraceTarget target;
  return target;
}

}  // namespace

void SetNetTraceSink(NetTraceFn fn, void* ctx) {
  std::lock_guard<std::mutex> lock(TraceMutex());
  Target().fn = fn;
  Target().ctx = ctx;
}

void NetTrace(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(TraceMutex());
  if (Target().fn != nullptr) Target().fn(Target().ctx, line);
}

}  // namespace miravo
