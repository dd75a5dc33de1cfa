#include "engine/net/server_session.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "engine/net/peer_transport.h"
#include "engine/net/self_address_store.h"
#include "gtest/gtest.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/fake_udp/fake_udp_client.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

constexpr uint32_t EngineAddr(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a | b << 8 | c << 16 | d << 24; }

// The session on a bus with the real transport over the fake UDP client (no threads), the
// real address store and recording stand-ins for the rest; time and ticks by hand.
class ServerSessionTest : public ::testing::Test {
 protected:
  ServerSessionTest() {
    ctx_.SetLocalNodeId(Id16::FromString("11"));
    ctx_.SetLocalAddresses({EngineAddr(192, 168, 1, 20)});
    PeerTransportOptions options;
    options.start_threads = false;
    transport_ = std::make_unique<PeerTransport>(&ctx_, options);
    session_ = std::make_unique<ServerSession>(&ctx_, ServerSessionOptions{.start_clock = false});
    for (BusClient* c : std::initializer_list<BusClient*>{transport_.get(), session_.get(), &store_, &channels_,
                                                          &links_, &media_}) {
      c->AttachTo(&bus_);
    }
    EXPECT_TRUE(transport_->Open(EngineAddr(10, 1, 1, 1), 7000));
  }
  ~ServerSessionTest() override {
    session_.reset();
    transport_.reset();
  }

  // Commands of the datagrams sent since the last call.
  std::vector<uint16_t> Sent() {
    transport_->SendPass();
    std::vector<uint16_t> cmds;
    for (const auto& d : factory_.last()->TakeSent()) cmds.push_back(static_cast<uint16_t>(d.data[9] << 8 | d.data[10]));
    return cmds;
  }

  FakeClock clock_;
  RecordingOutput output_;
  EngineContext ctx_{&clock_, &output_};
  FakeUdpFactory factory_;
  ComponentBus bus_;
  SelfAddressStore store_;
  RecordingChannelManager channels_{&ctx_};
  RecordingNodeLinkManager links_;
  RecordingMediaServer media_;
  std::unique_ptr<PeerTransport> transport_;
  std::unique_ptr<ServerSession> session_;
};

using Cmds = std::vector<uint16_t>;

TEST_F(ServerSessionTest, TicksDriveTheComponentsAtTheirRates) {
  const struct {
    uint32_t tick;
    bool second;  // resends and node links
    bool push;    // media server
  } cases[] = {{1, false, false}, {3, false, true}, {10, true, false}, {30, true, true}};
  for (const auto& c : cases) {
    channels_.Clear();
    links_.Clear();
    media_.Clear();
    session_->clock().Tick(c.tick);
    ASSERT_EQ(channels_.Count("OnTick"), 1u) << c.tick;
    EXPECT_EQ(channels_.Calls("OnTick")[0].a, c.tick);
    EXPECT_EQ(links_.Count("OnSecond"), c.second ? 1u : 0u) << c.tick;
    if (c.second) {
      EXPECT_EQ(links_.Calls("OnSecond")[0].a, c.tick / 10);
    }
    EXPECT_EQ(media_.Count("Push"), c.push ? 1u : 0u) << c.tick;
  }
  // A component that is not on the bus is skipped.
  media_.Detach();
  media_.Clear();
  session_->clock().Tick(3);
  EXPECT_EQ(media_.Count("Push"), 0u);
}

TEST_F(ServerSessionTest, ClockTicksAtOnceThenNeverCloserThan99Ms) {
  EngineClock& clock = session_->clock();
  EXPECT_TRUE(clock.Poll());
  clock_.AdvanceMs(98);
  EXPECT_FALSE(clock.Poll());
  clock_.AdvanceMs(1);
  EXPECT_TRUE(clock.Poll());
  clock_.AdvanceMs(500);  // a late tick; missed ones are not made up
  EXPECT_TRUE(clock.Poll());
  EXPECT_FALSE(clock.Poll());
  EXPECT_EQ(clock.count(), 3u);
}

TEST_F(ServerSessionTest, RepliesOutsideTheirStateChangeNothing) {
  session_->Login();
  EXPECT_EQ(Sent(), (Cmds{7, 7}));
  session_->OnLoginReply(0, EngineAddr(192, 168, 1, 20), 4000);
  EXPECT_EQ(Sent(), (Cmds{13}));
  EXPECT_EQ(ctx_.SelfStatus().load(), kStatusOnline | kStatusAddressRegistered | kStatusReloginAllowed);
  // A second login reply and a stray address reply change nothing.
  session_->OnLoginReply(0, EngineAddr(1, 2, 3, 4), 1);
  session_->RegisterAddress(EngineAddr(1, 2, 3, 4), 1);
  EXPECT_TRUE(Sent().empty());
  uint32_t addr = 0;
  store_.GetAddress(&addr, nullptr);
  EXPECT_EQ(addr, EngineAddr(192, 168, 1, 20));
  EXPECT_EQ(output_.CountLog("Login Success"), 1u);
  EXPECT_EQ(output_.CountDebug("Self Status:5"), 1u);  // online, relogin allowed
  session_->OnRegAddrReply(3);
  session_->OnRegAddrReply(0);
  EXPECT_EQ(output_.CountLog("RegAddr Success,Local Addr:<addrs n=\"p\""), 1u);
}

TEST_F(ServerSessionTest, UnreadableLocalAddressesLeaveTheRegistrationToTheNextAddressReply) {
  ctx_.SetLocalAddressSource([](std::vector<uint32_t>*) { return false; });
  session_->Login();
  session_->OnLoginReply(0, 0, 0);
  EXPECT_EQ(Sent(), (Cmds{7, 7, 5, 5}));
  session_->RegisterAddress(EngineAddr(203, 0, 113, 7), 52000);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(ctx_.HasSessionFlag(kSessionMapIpPending));
  EXPECT_EQ(store_.GetText(), "");
  ctx_.SetLocalAddresses({});
  session_->RegisterAddress(EngineAddr(203, 0, 113, 7), 52000);
  EXPECT_EQ(Sent(), (Cmds{13}));
  EXPECT_NE(store_.GetText().find("<a i=\"203.0.113.7\" p=\"52000\" m=\"1\"/>"), std::string::npos);
}

TEST_F(ServerSessionTest, LogoffSendsOnlyWhenOnlineAndAskedTo) {
  session_->Logoff(true);  // offline: only the automatic login is given up
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(channels_.Count("SelectChannel"), 0u);

  session_->Login();
  session_->OnLoginReply(0, EngineAddr(192, 168, 1, 20), 4000);
  (void)Sent();
  session_->Logoff(false);
  EXPECT_TRUE(Sent().empty());
  EXPECT_FALSE(ctx_.HasStatus(kStatusOnline));
  EXPECT_TRUE(ctx_.HasStatus(kStatusReloginAllowed));
  ASSERT_EQ(channels_.Count("SelectChannel"), 1u);
  EXPECT_TRUE(channels_.Calls("SelectChannel")[0].id.IsNull());
  EXPECT_EQ(output_.CountLog("Logoff Success"), 1u);
}

TEST_F(ServerSessionTest, ANullPendingChannelStaysPendingAndSelectsNothing) {
  session_->Login();
  session_->OnLoginReply(0, EngineAddr(192, 168, 1, 20), 4000);
  session_->WaitSelectChannel(Id16::Null());
  channels_.Clear();
  session_->clock().Tick(10);
  EXPECT_EQ(channels_.Count("SelectChannel"), 0u);
  EXPECT_TRUE(ctx_.HasSessionFlag(kSessionSelectionPending));
}

TEST(EngineClockThreadTest, TicksByTheInjectedClockAndEndsWithTheSession) {
  FakeClock clock;
  RecordingOutput output;
  EngineContext ctx(&clock, &output);
  ComponentBus bus;
  RecordingChannelManager channels;
  channels.AttachTo(&bus);
  {
    // The clock thread starts once the session is on the bus (a first tick before that
    // would reach no channel manager); leaving the block stops and joins it while the
    // session and the bus still stand.
    ServerSessionOptions options;
    options.start_clock = false;
    ServerSession session(&ctx, options);
    session.AttachTo(&bus);
    session.clock().Start();
    ASSERT_TRUE(channels.WaitForCount("OnTick", 1));  // the first tick comes at once
    clock.AdvanceMs(98);
    clock.AdvanceMs(1);
    ASSERT_TRUE(channels.WaitForCount("OnTick", 2));
    EXPECT_EQ(session.clock().count(), 2u);
  }
  channels.Detach();
}

// An output that holds the thread writing "Start Login......" until released.
class HoldingOutput final : public EngineOutput {
 public:
  void Log(std::string_view line) override {
    if (line != "Start Login......") return;
    held = true;
    while (!release) std::this_thread::yield();
  }
  void Debug(std::string_view) override {}
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
};

TEST(ServerSessionRaceTest, ALogoffDuringTheNewLoginAfterSilenceStillForbidsTheNextOne) {
  FakeClock clock;
  HoldingOutput output;
  EngineContext ctx(&clock, &output);
  ServerSession session(&ctx, ServerSessionOptions{.start_clock = false});
  ctx.SelfStatus() = kStatusOnline | kStatusAddressRegistered | kStatusReloginAllowed;
  ctx.LastServerContact() = ctx.NowSeconds();
  clock.AdvanceMs(41000);

  // The clock thread starts the new login after the silence and is held inside it...
  std::thread clock_thread([&] { session.Resend(); });
  ASSERT_TRUE(testing::WaitUntil([&] { return output.held.load(); }));
  // ...while the host's thread logs off. The log-off waits for the login to finish; were
  // it to run now, it would find the node offline and the login would allow itself again.
  std::atomic<bool> logged_off{false};
  std::thread host_thread([&] {
    session.Logoff(true);
    logged_off = true;
  });
  (void)testing::WaitUntil([&] { return logged_off.load(); }, std::chrono::milliseconds(200));
  output.release = true;
  clock_thread.join();
  host_thread.join();
  EXPECT_FALSE(ctx.HasStatus(kStatusReloginAllowed));
  EXPECT_FALSE(ctx.HasStatus(kStatusOnline));
}

}  // namespace
}  // namespace miravo
