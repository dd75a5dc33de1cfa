/*
 * Keeps one address with its port and one text under a mutex, and offers them on the bus through a
 * single interface. Address and text are set by separate calls, so a reader may meet a new address
 * beside the previous text.
 */
#include "engine/net/self_address_store.h"

#include "engine/api/engine_ids.h"

namespace miravo {

bool SelfAddressStore::QueryIf(const InterfaceId* id, void** out) {
  if (id == nullptr || out == nullptr || !(*id == kSelfAddressStoreId)) return false;
  *out = static_cast<SelfAddressStoreApi*>(this);
  return true;
}

bool SelfAddressStore::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kSelfAddressStoreId;
  *count = 1;
  return true;
}

void SelfAddressStore::SetAddress(uint32_t addr, uint16_t port) {
  MutexLock lock(&mu_);
  addr_ = addr;
  port_ = port;
}

void SelfAddressStore::GetAddress(uint32_t* addr, uint16_t* port) {
  // One lock spans both reads, so address and port come from the same SetAddress call.
  MutexLock lock(&mu_);
  if (addr != nullptr) *addr = addr_;
  if (port != nullptr) *port = port_;
}

void SelfAddressStore::SetText(std::string_view text) {
  MutexLock lock(&mu_);
  text_.assign(text);
}

std::string SelfAddressStore::GetText() {
  MutexLock lock(&mu_);
  return text_;
}

}  // namespace miravo
