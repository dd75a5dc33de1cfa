// SelfAddressStore: the engine component that keeps this node's public address (where
// the tracking server sees it) and its address record text (bus identifier {10,3}). The
// server session writes both when it registers the node; the node links read them to
// choose how to reach another node. It only stores; it sends nothing.
//
// Threading: any; every operation runs under the store's lock and calls nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "core/bus/component_bus.h"
#include "engine/net/self_address_store_api.h"

namespace miravo {

class SelfAddressStore final : public BusClient, public SelfAddressStoreApi {
 public:
  SelfAddressStore() = default;
  ~SelfAddressStore() override { Detach(); }

  // BusClient.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // SelfAddressStoreApi.
  void SetAddress(uint32_t addr, uint16_t port) override;
  void GetAddress(uint32_t* addr, uint16_t* port) override;
  void SetText(std::string_view text) override;
  std::string GetText() override;

 private:
  Mutex mu_;
  uint32_t addr_ GUARDED_BY(mu_) = 0;
  uint16_t port_ GUARDED_BY(mu_) = 0;
  std::string text_ GUARDED_BY(mu_);
};

}  // namespace miravo
