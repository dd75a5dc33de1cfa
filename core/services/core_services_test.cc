#include "core/services/core_services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/services/services_test_util.h"

namespace miravo {
namespace {

CoreServices::Options OptionsFor(FakeCore* core, WindowSystem* windows, bool thread) {
  CoreServices::Options options;
  options.clock = &core->clock;
  options.context = &core->context;
  options.files = &core->files;
  options.windows = windows;
  options.start_clock_thread = thread;
  return options;
}

TEST(CoreServicesTest, MembersAnswerOnTheBusOnceAttached) {
  FakeCore core;
  core.conferences.Detach();  // the aggregate brings its own conference manager
  WindowSystem windows(&core.clock);
  CallLog log;
  CoreServices::Options options = OptionsFor(&core, &windows, false);
  options.make_conference_manager = [&log] { return std::make_unique<FakeConferenceManager>(&log); };
  CoreServices services(std::move(options));
  BusClient probe;
  probe.AttachTo(&core.bus);
  void* api = nullptr;
  EXPECT_FALSE(probe.Query(kMainServerClientId, &api));  // not attached yet
  services.AttachTo(&core.bus);
  services.AttachMembers();
  for (InterfaceId id : {kMainServerClientId, kClockServiceId, kValueTableId, kConferenceManagerId}) {
    EXPECT_TRUE(probe.Query(id, &api)) << int(id.index);
  }
  // The clock service ticks its siblings through the bus.
  core.clock.AdvanceMs(100);
  ASSERT_TRUE(services.clock_service().Tick());
  FakeConferenceManager* manager = static_cast<FakeConferenceManager*>(services.conference_manager());
  EXPECT_EQ(manager->ticks(), 1u);
}

// A conference manager whose tick takes a while, so that the clock thread is inside it
// most of the time.
class SlowTickManager final : public FakeProvider<ConferenceManagerApi> {
 public:
  SlowTickManager() : FakeProvider(kConferenceManagerId, "slow", nullptr) {}
  void Tick(uint32_t tick) override {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    last_tick_ = tick;  // touches the object after the pause
  }
  void CloseAll() override {}
  uint32_t InstanceOf(std::string_view) override { return 0; }
  ConferenceSessionApi* Session(std::string_view) override { return nullptr; }
  std::string FindConversation(uint32_t, bool) override { return ""; }
  bool StartConversation(std::string_view, uint32_t, bool) override { return true; }
  uint32_t CreateRoom(std::string_view, std::string_view) override { return 0; }
  void OnCreateReply(uint16_t, std::string_view, std::string_view, uint32_t, uint16_t) override {}
  void OnInvitation(std::string_view, std::string_view, uint16_t, uint32_t, uint16_t) override {}

 private:
  uint32_t last_tick_ = 0;
};

// Shutdown stops the clock thread before any member goes, so a tick never runs inside a
// member being destroyed (the address checker sees it otherwise).
TEST(CoreServicesTest, ShutdownWhileTheClockTicksIsClean) {
  for (int round = 0; round < 20; ++round) {
    FakeCore core;
    core.conferences.Detach();
    WindowSystem windows(&core.clock);
    CoreServices::Options options = OptionsFor(&core, &windows, true);
    options.make_conference_manager = [] { return std::make_unique<SlowTickManager>(); };
    auto services = std::make_unique<CoreServices>(std::move(options));
    services->AttachTo(&core.bus);
    services->AttachMembers();
    std::atomic<bool> stop{false};
    std::thread mover([&] {
      while (!stop.load()) {
        core.clock.AdvanceMs(100);
        std::this_thread::yield();
      }
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (core.reader.last_tick() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_GE(core.reader.last_tick(), 3u);
    services.reset();
    stop.store(true);
    mover.join();
  }
}

}  // namespace
}  // namespace miravo
