#include "testing/heap/heap_meter.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// The address sanitizer's allocator interface (its header ships with clang only).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* ptr);
}

namespace miravo::testing {
namespace {

std::atomic<bool> g_running{false};
std::atomic<int64_t> g_held{0};  // bytes, relative to the start; may go below zero
std::atomic<int64_t> g_peak{0};

void OnMalloc(const volatile void*, size_t size) {
  if (!g_running.load(std::memory_order_relaxed)) return;
  const int64_t now = g_held.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) + static_cast<int64_t>(size);
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void OnFree(const volatile void* ptr) {
  if (!g_running.load(std::memory_order_relaxed) || ptr == nullptr) return;
  const size_t size = __sanitizer_get_allocated_size(ptr);
  g_held.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
}

// The hooks stay installed for the life of the process; they count only while a meter runs.
bool InstallHooks() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  return installed;
}

}  // namespace

HeapMeter::HeapMeter() {
  (void)InstallHooks();
  g_held.store(0);
  g_peak.store(0);
  g_running.store(true);
}

HeapMeter::~HeapMeter() { g_running.store(false); }

size_t HeapMeter::PeakBytes() const {
  const int64_t peak = g_peak.load();
  return peak > 0 ? static_cast<size_t>(peak) : 0;
}

}  // namespace miravo::testing
