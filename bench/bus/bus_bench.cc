// Query is on most paths of the client: an ordered-map look-up under one lock. Measures
// it with a bus holding as many providers as the main client (about 40), alone and with
// threads querying at once.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "core/bus/component_bus.h"

namespace miravo {
namespace {

class Provider final : public BusClient {
 public:
  explicit Provider(InterfaceId id) : id_(id) {}
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override {
    ids[0] = id_;
    *count = 1;
    return true;
  }
  bool QueryIf(const InterfaceId* id, void** out) override {
    if (!(*id == id_)) return false;
    *out = this;
    return true;
  }

 private:
  InterfaceId id_;
};

struct Fixture {
  Fixture() {
    for (uint8_t category : {10, 20, 30}) {
      for (uint8_t index = 1; index <= 14; ++index) {
        providers.push_back(std::make_unique<Provider>(InterfaceId(category, index)));
        providers.back()->AttachTo(&bus);
      }
    }
    caller.AttachTo(&bus);
  }
  ComponentBus bus;
  std::vector<std::unique_ptr<Provider>> providers;
  BusClient caller;
};

Fixture& Shared() {
  static Fixture* const fixture = new Fixture;
  return *fixture;
}

void BM_Query(benchmark::State& state) {
  Fixture& f = Shared();
  const InterfaceId ids[] = {{10, 3}, {20, 1}, {30, 7}, {10, 99}};
  size_t i = 0;
  for (auto _ : state) {
    void* out = nullptr;
    benchmark::DoNotOptimize(f.caller.Query(ids[i++ & 3], &out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Query)->ThreadRange(1, 4)->UseRealTime();

}  // namespace
}  // namespace miravo

BENCHMARK_MAIN();
