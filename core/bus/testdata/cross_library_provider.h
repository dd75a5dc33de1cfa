// Interface between the bus test and the provider library that it loads with dlopen.
// The library's provider registers under kCrossLibraryProviderId and hands out
// `CrossLibraryGreeter`; the test program provides `HostCounter` under kHostCounterId.
//
// Threading: the test's thread only.
#pragma once

#include "core/bus/component_bus.h"

namespace miravo {

inline constexpr InterfaceId kCrossLibraryProviderId{30, 99};
inline constexpr InterfaceId kHostCounterId{10, 3};

class CrossLibraryGreeter {
 public:
  // 1000 + the instance number the provider was created with.
  virtual int Answer() = 0;
  // Queries the host's kHostCounterId provider through the bus and bumps it; the new
  // count, or -1 when the query failed.
  virtual int BumpHostCounter() = 0;

 protected:
  ~CrossLibraryGreeter() = default;
};

class HostCounter {
 public:
  virtual int Bump() = 0;

 protected:
  ~HostCounter() = default;
};

// Exported by the library (C names, looked up with dlsym).
using CreateCrossLibraryProviderFn = BusClient* (*)(ComponentBus* bus, uint32_t instance);
using DestroyCrossLibraryProviderFn = void (*)(BusClient* provider);
inline constexpr const char* kCreateCrossLibraryProvider = "miravo_test_create_provider";
inline constexpr const char* kDestroyCrossLibraryProvider = "miravo_test_destroy_provider";

}  // namespace miravo
