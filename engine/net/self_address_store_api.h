// SelfAddressStoreApi: where the engine keeps this node's public address (as the
// tracking server sees it) and its address record text (bus identifier {10,3}).
//
// Threading: any thread; each operation is atomic under the store's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace miravo {

class SelfAddressStoreApi {
 public:
  // Slot 0.
  virtual void SetAddress(uint32_t addr, uint16_t port) = 0;
  // Slot 1: fills the outputs that are given (either may be null).
  virtual void GetAddress(uint32_t* addr, uint16_t* port) = 0;
  // Slot 2.
  virtual void SetText(std::string_view text) = 0;
  // Slot 3: a copy of the record text, empty until set.
  virtual std::string GetText() = 0;

 protected:
  ~SelfAddressStoreApi() = default;
};

}  // namespace miravo
