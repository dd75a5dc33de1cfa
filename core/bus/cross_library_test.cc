// A provider that lives in a separately built shared library (with its own hidden copy of
// the bus code) joins the test program's bus and is queried across the library boundary,
// in both directions.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

#include "core/bus/component_bus.h"
#include "core/bus/testdata/cross_library_provider.h"

namespace miravo {
namespace {

// Counts the operations that reach the bus object itself: the library's BusClient code
// must come here through the bus's own table of operations, not through its own copy.
class CountingBus final : public ComponentBus {
 public:
  bool Attach(BusClient* client) override {
    ++attaches;
    return ComponentBus::Attach(client);
  }
  bool Detach(BusClient* client) override {
    ++detaches;
    return ComponentBus::Detach(client);
  }
  bool Query(const InterfaceId* id, void** out) override {
    ++queries;
    return ComponentBus::Query(id, out);
  }
  int attaches = 0;
  int detaches = 0;
  int queries = 0;
};

class Counter final : public BusClient, public HostCounter {
 public:
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override {
    ids[0] = kHostCounterId;
    *count = 1;
    return true;
  }
  bool QueryIf(const InterfaceId* id, void** out) override {
    if (!(*id == kHostCounterId)) return false;
    *out = static_cast<HostCounter*>(this);
    return true;
  }
  void Notify(bool running, const InterfaceId* id) override {
    if (running) ++told_running;
    BusClient::Notify(running, id);
  }
  int Bump() override { return ++count; }
  int count = 0;
  int told_running = 0;
};

struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};

class CrossLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_.reset(dlopen(MIRAVO_BUS_TEST_PROVIDER_LIBRARY, RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(library_, nullptr) << dlerror();
    create_ = reinterpret_cast<CreateCrossLibraryProviderFn>(dlsym(library_.get(), kCreateCrossLibraryProvider));
    destroy_ = reinterpret_cast<DestroyCrossLibraryProviderFn>(dlsym(library_.get(), kDestroyCrossLibraryProvider));
    ASSERT_NE(create_, nullptr);
    ASSERT_NE(destroy_, nullptr);
    // Only the two C entry points are exported: the bus code inside stays hidden.
    EXPECT_EQ(dlsym(library_.get(), "_ZN6miravo12ComponentBus6AttachEPNS_9BusClientE"), nullptr);
  }

  std::unique_ptr<void, LibraryCloser> library_;
  CreateCrossLibraryProviderFn create_ = nullptr;
  DestroyCrossLibraryProviderFn destroy_ = nullptr;
};

TEST_F(CrossLibraryTest, ProviderInAnotherLibraryIsQueriedBothWays) {
  CountingBus bus;
  Counter counter;
  counter.AttachTo(&bus);
  EXPECT_EQ(bus.attaches, 1);

  BusClient* provider = create_(&bus, 7);
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(bus.attaches, 2) << "the library attached through the bus object's operations";
  EXPECT_EQ(provider->Bus(), &bus);

  // Host -> library.
  CrossLibraryGreeter* greeter = nullptr;
  ASSERT_TRUE(counter.Query(InterfaceId(30, 99, 7), &greeter));
  EXPECT_EQ(greeter->Answer(), 1007);
  EXPECT_FALSE(counter.Query(InterfaceId(30, 99, 8), &greeter));

  // Library -> host.
  const int queries_before = bus.queries;
  EXPECT_EQ(greeter->BumpHostCounter(), 1);
  EXPECT_EQ(greeter->BumpHostCounter(), 2);
  EXPECT_EQ(counter.count, 2);
  EXPECT_EQ(bus.queries, queries_before + 2);

  // Destroying the provider in the library detaches it through the bus object and tells
  // the remaining provider.
  destroy_(provider);
  EXPECT_EQ(bus.detaches, 1);
  EXPECT_EQ(counter.told_running, 1);
  EXPECT_FALSE(counter.Query(InterfaceId(30, 99, 7), &greeter));
}

TEST_F(CrossLibraryTest, LibraryProviderForgetsAClosingBus) {
  auto bus = std::make_unique<ComponentBus>();
  BusClient* provider = create_(bus.get(), 1);
  ASSERT_NE(provider, nullptr);
  bus.reset();
  EXPECT_EQ(provider->Bus(), nullptr);
  destroy_(provider);  // must not touch the destroyed bus (ASan)
}

}  // namespace
}  // namespace miravo
