// A provider built into its own shared library, the way a control library joins the main
// program's bus: it links its own copy of the bus code (hidden), and every entry it makes
// on the bus goes through the bus object's own operations.

#include "core/bus/testdata/cross_library_provider.h"

namespace miravo {
namespace {

class Provider final : public BusClient, public CrossLibraryGreeter {
 public:
  explicit Provider(uint32_t instance) : id_(kCrossLibraryProviderId.category, kCrossLibraryProviderId.index, instance) {}

  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override {
    ids[0] = id_;
    *count = 1;
    return true;
  }
  bool QueryIf(const InterfaceId* id, void** out) override {
    if (!(*id == id_)) return false;
    *out = static_cast<CrossLibraryGreeter*>(this);
    return true;
  }

  int Answer() override { return 1000 + static_cast<int>(id_.instance); }
  int BumpHostCounter() override {
    HostCounter* counter = nullptr;
    if (!Query(kHostCounterId, &counter)) return -1;
    return counter->Bump();
  }

 private:
  const InterfaceId id_;
};

}  // namespace
}  // namespace miravo

extern "C" __attribute__((visibility("default"))) miravo::BusClient* miravo_test_create_provider(
    miravo::ComponentBus* bus, uint32_t instance) {
  auto* provider = new miravo::Provider(instance);
  provider->AttachTo(bus);
  return provider;
}

extern "C" __attribute__((visibility("default"))) void miravo_test_destroy_provider(miravo::BusClient* provider) {
  delete provider;
}
