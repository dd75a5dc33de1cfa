/*
 * Tests the service against fakes that write the calls they receive into one shared log. The
 * fixture builds it without a thread and on a fake clock, so time stands still until a test moves
 * it. A typical case opens a session, calls one operation, and compares the log and the shared
 * context with what is expected. Tests of timing go through Tick, while those that need a given
 * tick number call OnTick directly and so bypass the 95 ms gate. One last test runs the real
 * thread.
 */
#include "core/services/clock_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/core_services_fixture/core_services_fixture.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ClockServiceTest : public ::testing::Test {
 protected:
  ClockServiceTest() : server_(&core_.log), clock_service_(MakeDeps()) {
    server_.AttachTo(&core_.bus);
    clock_service_.AttachTo(&core_.bus);
  }

  ClockService::Deps MakeDeps() {
    ClockService::Deps deps;
    deps.clock = &core_.clock;
    deps.context = &core_.context;
    deps.files = &core_.files;
    deps.start_thread = false;
    return deps;
  }

  // Moves the clock by 100 ms and ticks once.
  void TickOnce() {
    core_.clock.AdvanceMs(100);
    // 100 ms is above the 95 ms gate, so one call makes one tick. A failed assertion here leaves
    // just this helper, not the test that called it.
    ASSERT_TRUE(clock_service_.Tick());
  }

  // Declared first and so destroyed last: the other two members hold pointers into it.
  FakeCore core_;
  FakeMainServerClient server_;
  ClockService clock_service_;
};

TEST_F(ClockServiceTest, TicksComeNoFasterThanEvery95Ms) {
  core_.clock.AdvanceMs(94);
  // A refused call leaves the last tick time alone, so 94 + 1 adds up to the needed 95.
  EXPECT_FALSE(clock_service_.Tick());
  core_.clock.AdvanceMs(1);
  EXPECT_TRUE(clock_service_.Tick());
  EXPECT_EQ(clock_service_.tick_number(), 1u);
  core_.clock.AdvanceMs(94);
  EXPECT_FALSE(clock_service_.Tick());
  // Every tick drives the conference manager, the data reader and the transport's resends.
  EXPECT_EQ(core_.reader.last_tick(), 1u);
  EXPECT_EQ(core_.conferences.ticks(), 1u);
  EXPECT_EQ(server_.ticks(), 1u);
}

TEST_F(ClockServiceTest, AnOpenSessionSendsThreeKeepalivesEvery30Ticks) {
  core_.OpenSession(5, 6);
  // Ticks 1 to 29 send nothing; the 30th sends the round. All 60 ticks cover 6000 ms, so the
  // silence limit does not interfere though no reply arrives.
  for (int i = 1; i < 30; ++i) TickOnce();
  EXPECT_EQ(core_.log.Count("server.Keepalive"), 0u);
  TickOnce();
  EXPECT_EQ(core_.log.Count("server.Keepalive"), 3u);
  for (int i = 31; i <= 60; ++i) TickOnce();
  EXPECT_EQ(core_.log.Count("server.Keepalive"), 6u);
}

TEST_F(ClockServiceTest, NoKeepalivesWhileOfflineOrWithoutUser) {
  // Tick 30 comes while offline, tick 60 while online with user id 0, so the keepalive round is
  // reached twice and refused both times.
  for (int i = 1; i <= 30; ++i) TickOnce();
  core_.context.state.Set(kStatusOnline);  // online but no user id yet
  for (int i = 31; i <= 60; ++i) TickOnce();
  EXPECT_EQ(core_.log.Count("server.Keepalive"), 0u);
}

// The silence check runs at keepalive ticks: exactly 120000 ms is still fine, one more
// millisecond ends the session without a logout request.
TEST_F(ClockServiceTest, SilenceOfMoreThan120000MsEndsTheSession) {
  core_.OpenSession(5, 6);
  // OpenSession has set the last reply to the current tick count, which makes this the start of
  // the silence.
  const uint32_t last = core_.clock.TickCount();
  core_.clock.SetTickCount(last + 120000);
  clock_service_.OnTick(30);
  EXPECT_EQ(core_.context.state.Get(), kStatusOnline);
  EXPECT_EQ(core_.log.Count("main_frame.SwitchMode"), 0u);

  core_.clock.SetTickCount(last + 120001);
  clock_service_.OnTick(60);
  EXPECT_EQ(core_.context.state.Get(), kStatusOffline);
  EXPECT_EQ(core_.context.session.user_id.load(), 0u);
  EXPECT_EQ(core_.context.session.session_id.load(), 0u);
  EXPECT_EQ(core_.context.session.last_keepalive_reply.load(), 0u);
  EXPECT_TRUE(core_.log.Contains("main_frame.SwitchMode(0)"));
  EXPECT_EQ(core_.log.Count("server.Logout"), 0u);
}

TEST_F(ClockServiceTest, StoppedSilenceClockNeverFires) {
  core_.OpenSession(5, 6);
  core_.context.session.last_keepalive_reply.store(0);
  core_.clock.AdvanceMs(1000000);
  clock_service_.OnTick(30);
  EXPECT_EQ(core_.context.state.Get(), kStatusOnline);
}

TEST_F(ClockServiceTest, GoingOfflineFollowsTheReason) {
  struct Case {
    bool open;
    bool lost;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> reset = {"reader.Clear()", "conferences.CloseAll()", "users.Clear()",
                                          "channels.Clear()"};
  // Puts the four reset calls in front of a case's own calls, since they come first whenever a
  // session really ends.
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = reset;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const Case cases[] = {
      {true, false, with({"server.Logout()"})},               // logout, exit: one request 3
      {true, true, with({"main_frame.SwitchMode(0)"})},       // lost: back to the login screen
      {false, false, {}},                                     // offline: nothing at all
  };
  for (const Case& c : cases) {
    core_.context.state.Set(kStatusOffline);
    core_.log.Clear();
    core_.context.session.ended_by_silence.store(false);
    if (c.open) core_.OpenSession(5, 6);
    clock_service_.GoOffline(c.lost);
    // Comparing the whole log also catches extra calls and a changed order, such as a logout sent
    // before the reset.
    EXPECT_EQ(core_.log.Take(), c.calls) << c.open << c.lost;
    EXPECT_EQ(core_.context.state.Get(), kStatusOffline);
    EXPECT_EQ(core_.context.session.user_id.load(), 0u);
    // The login face says the connection was lost only after the server's silence.
    EXPECT_EQ(core_.context.session.ended_by_silence.load(), c.open && c.lost) << c.open << c.lost;
  }
}

TEST_F(ClockServiceTest, KickCodeOneTellsTheLoginWindowOtherCodesDoNot) {
  for (uint16_t code : {1, 2}) {
    core_.log.Clear();
    core_.OpenSession(5, 6);
    clock_service_.KickedOffline(code);
    EXPECT_EQ(core_.context.state.Get(), kStatusOffline);
    EXPECT_EQ(core_.log.Count("server.Logout"), 0u);
    EXPECT_TRUE(core_.log.Contains("main_frame.SwitchMode(0)"));
    EXPECT_EQ(core_.log.Contains("login.LoggedInElsewhere(1)"), code == 1);
  }
  core_.log.Clear();
  clock_service_.KickedOffline(1);  // already offline
  EXPECT_THAT(core_.log.Calls(), IsEmpty());
}

TEST_F(ClockServiceTest, LoginCompletesInOrderAndStartsTheSilenceClock) {
  core_.OpenSession(5, 6);
  // Cleared so that the last check shows OnLoginComplete itself starting the clock.
  core_.context.session.last_keepalive_reply.store(0);
  // Given out of order; the expected log has group 1 before group 3.
  core_.channels.set_group_ids({3, 1});
  clock_service_.OnLoginComplete();
  EXPECT_THAT(core_.log.Take(),
              ElementsAre("reader.Queue(5,22,10)", "main_frame.SwitchMode(1)", "server.ChangeStatus(1)",
                          "server.ReportMachineId()", "login.EnableControls()", "reader.Queue(1,14,10)",
                          "reader.Queue(3,14,10)", "channel200.Reload()"));
  // Equal only for a nonzero tick count, since 0 is stored as 1.
  EXPECT_EQ(core_.context.session.last_keepalive_reply.load(), core_.clock.TickCount());
}

TEST_F(ClockServiceTest, ChannelListsRefreshEvery600Ticks) {
  // No session is open here: the refresh does not depend on one.
  clock_service_.OnTick(599);
  EXPECT_EQ(core_.log.Count("channels.Refresh"), 0u);
  clock_service_.OnTick(600);
  EXPECT_EQ(core_.log.Count("channels.Refresh"), 1u);
}

TEST_F(ClockServiceTest, OnlinePopupOnlyForOthersComingOnlineWithNotify) {
  core_.OpenSession(5, 6);
  core_.users.SetDisplayName(8, "Li");
  struct Case {
    uint32_t uid;
    uint16_t new_status, old_status;
    bool notify;
    bool popup;
  };
  // Coming online as busy (2) still shows the popup. A missing notify, a change from busy to
  // online, going offline and the own user do not.
  const Case cases[] = {
      {8, 1, 3, true, true},    {8, 2, 3, true, true},  {8, 1, 3, false, false},
      {8, 1, 2, true, false},   {8, 3, 1, true, false}, {5, 1, 3, true, false},  // own user
  };
  for (const Case& c : cases) {
    core_.log.Clear();
    clock_service_.OnUserStatus(c.uid, c.new_status, c.old_status, c.notify);
    EXPECT_EQ(core_.log.Count("view.ShowPopup"), c.popup ? 1u : 0u) << c.uid << " " << c.new_status;
  }
  core_.log.Clear();
  clock_service_.OnUserStatus(8, 1, 3, true);
  EXPECT_THAT(core_.log.Calls(), ElementsAre("view.ShowPopup(user_line,用户[Li],上线了!)"));
}

TEST_F(ClockServiceTest, OwnRecordRemembersTheAccountAndAProtectedPassword) {
  ASSERT_NE(core_.secrets, nullptr);
  core_.OpenSession(5, 6);
  core_.users.SetUserXml(5, R"(<user uid="5" UserName="wang" UserIndex="12" SubUserIndex="3"/>)");
  core_.contacts.SetPassword("s3cret");
  core_.context.flags.Set(kFlagRememberPassword);
  core_.log.Clear();
  clock_service_.OnOwnUserInfo(5);
  EXPECT_THAT(core_.log.Take(), ElementsAre("working.SetStatus(1)", "files.RememberAccount(wang,12.3,5)",
                                            "files.SetPassword(5,protected)"));
  std::string stored = core_.files.StoredPassword(5);
  // The stored text must not contain the password, yet Reveal must give it back.
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  std::string revealed;
  ASSERT_TRUE(core_.secrets->Reveal(stored, &revealed));
  EXPECT_EQ(revealed, "s3cret");

  // Not asked to remember: the remembered password goes.
  core_.context.flags.Clear(kFlagRememberPassword);
  clock_service_.OnOwnUserInfo(5);
  EXPECT_TRUE(core_.log.Contains("files.SetPassword(5,empty)"));
  EXPECT_EQ(core_.files.StoredPassword(5), "");

  // Another user's record changes nothing.
  core_.log.Clear();
  clock_service_.OnOwnUserInfo(9);
  EXPECT_THAT(core_.log.Calls(), IsEmpty());
}

TEST_F(ClockServiceTest, ConfirmedStatusReachesStateWindowAndCache) {
  core_.OpenSession(5, 6);
  clock_service_.SetState(kStatusBusy);
  EXPECT_EQ(core_.context.state.Get(), kStatusBusy);
  EXPECT_THAT(core_.log.Take(), ElementsAre("working.SetStatus(2)", "users.SetStatus(5,2,false)"));
  // The index 12 differs from the user id 5, so the test shows which one is compared. Of the two
  // calls, 11 is ignored and 12 logs the single entry.
  core_.context.session.user_index.store(12);
  clock_service_.RefreshOwnStatus(11);
  clock_service_.RefreshOwnStatus(12);
  EXPECT_THAT(core_.log.Take(), ElementsAre("working.SetStatus(2)"));
}

// The real thread: it ticks when the clock moves and stops by flag, promptly.
TEST(ClockServiceThreadTest, ThreadTicksOnTheInjectedClockAndStopsByFlag) {
  FakeCore core;
  ClockService::Deps deps;
  deps.clock = &core.clock;
  deps.context = &core.context;
  auto service = std::make_unique<ClockService>(deps);
  // Attached while the clock stands still, so the thread cannot tick before the service is on the
  // bus.
  service->AttachTo(&core.bus);
  core.clock.AdvanceMs(100);
  // Measured on the real clock, as the fake one does not move by itself; it keeps a thread that
  // fails to tick from hanging the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (core.reader.last_tick() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(core.reader.last_tick(), 1u);
  // The counter rises before OnTick runs, so it is already 1 once the reader has seen tick 1.
  EXPECT_EQ(service->tick_number(), 1u);  // the clock did not move again
  service->Stop();
  // The second call finds nothing to join; the destructor below makes a third.
  service->Stop();
  service.reset();
}

}  // namespace
}  // namespace miravo
