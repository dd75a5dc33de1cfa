// HeapMeter: the most heap bytes held at once, over what was held when the meter started,
// while it runs. It counts every malloc and operator new of the process (ours, giflib's,
// libjpeg's), through the address sanitizer's allocation hooks; the test build always has
// the sanitizer, and a build without it fails to link rather than measure nothing.
//
//   HeapMeter meter;            // baseline := bytes held now
//   ... code under test ...
//   meter.PeakBytes()           // highest (held - baseline) seen since
//
// One meter at a time per process.
//
// Threading: allocations on any thread are counted; the meter itself is used by one
// thread.
#pragma once

#include <cstddef>

namespace miravo::testing {

class HeapMeter {
 public:
  HeapMeter();
  ~HeapMeter();
  HeapMeter(const HeapMeter&) = delete;
  HeapMeter& operator=(const HeapMeter&) = delete;

  // Highest number of bytes held above the baseline since the meter started.
  size_t PeakBytes() const;
};

}  // namespace miravo::testing
