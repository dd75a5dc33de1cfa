#include "core/services/core_services.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "testing/core_services_fixture/core_services_fixture.h"
#include "testing/fake_directory_peer/fake_directory_peer.h"
#include "testing/fake_udp/fake_udp_client.h"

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

// A conference manager that does nothing; the shutdown tests below override what they watch.
class QuietConferenceManager : public FakeProvider<ConferenceManagerApi> {
 public:
  explicit QuietConferenceManager(const char* name) : FakeProvider(kConferenceManagerId, name, nullptr) {}
  void Tick(uint32_t) override {}
  void CloseAll() override {}
  uint32_t InstanceOf(std::string_view) override { return 0; }
  ConferenceSessionApi* Session(std::string_view) override { return nullptr; }
  std::string FindConversation(uint32_t, bool) override { return ""; }
  bool StartConversation(std::string_view, uint32_t, bool) override { return true; }
  uint32_t CreateRoom(std::string_view, std::string_view) override { return 0; }
  void OnCreateReply(uint16_t, std::string_view, std::string_view, uint32_t, uint16_t) override {}
  void OnInvitation(std::string_view, std::string_view, uint16_t, uint32_t, uint16_t) override {}
};

// A conference manager whose tick takes a while, so that the clock thread is inside it
// most of the time.
class SlowTickManager final : public QuietConferenceManager {
 public:
  SlowTickManager() : QuietConferenceManager("slow") {}
  void Tick(uint32_t tick) override {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    last_tick_ = tick;  // touches the object after the pause
  }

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

// A conference manager that, while it is being destroyed, has the server's datagram
// arrive: the socket thread may deliver at any moment of the shutdown.
class ArrivalAtShutdownManager final : public QuietConferenceManager {
 public:
  explicit ArrivalAtShutdownManager(std::function<void()> arrive)
      : QuietConferenceManager("arrival"), arrive_(std::move(arrive)) {}
  ~ArrivalAtShutdownManager() override {
    Detach();
    arrive_();
  }

 private:
  std::function<void()> arrive_;
};

// A presence push for `uid`, with the server's own sequence number `seq`.
PeerBytes PresencePush(uint32_t uid, uint16_t seq) {
  PeerHeader h;
  h.command = 0x8005;
  h.user_id = 77;
  h.session_id = 1;
  h.request_seq = seq;
  h.seq = seq;
  PeerWriter w;
  h.WriteTo(&w);
  w.U16(1).U32(uid).U16(1).Str16("");
  return w.bytes();
}

// Once the aggregate starts going, no received message reaches a handler: the handlers
// call members (value table, clock service, conference sessions) that are destroyed one
// after another.
TEST(CoreServicesTest, MessagesArrivingDuringShutdownReachNoHandler) {
  FakeCore core;
  core.conferences.Detach();
  WindowSystem windows(&core.clock);
  FakeUdpClient udp;
  const uint32_t server_addr = htonl(0x7F000001);
  CoreServices::Options options = OptionsFor(&core, &windows, false);
  options.make_transport = [&] {
    UdpTransport::Deps t;
    t.clock = &core.clock;
    t.udp = &udp;
    t.resolve = [server_addr](const std::string&) { return server_addr; };
    return std::make_unique<UdpTransport>(std::move(t));
  };
  bool arrived = false;
  options.make_conference_manager = [&] {
    return std::make_unique<ArrivalAtShutdownManager>([&] {
      arrived = udp.Deliver(udp.opens().back().handle, server_addr, 8000, PresencePush(42, 2));
    });
  };
  auto services = std::make_unique<CoreServices>(std::move(options));
  services->AttachTo(&core.bus);
  services->AttachMembers();
  ASSERT_TRUE(services->main_server_client().Connect("server", 8000));
  core.context.state.Set(kStatusOnline);
  core.context.session.user_id.store(77);

  ASSERT_TRUE(udp.Deliver(udp.opens().back().handle, server_addr, 8000, PresencePush(41, 1)));
  EXPECT_TRUE(core.log.Contains("users.SetStatus(41,1,true)"));  // handled while running
  services.reset();
  EXPECT_TRUE(arrived);  // the datagram reached the transport during the shutdown
  EXPECT_EQ(core.log.Count("users.SetStatus(42"), 0u);
}

}  // namespace
}  // namespace miravo
