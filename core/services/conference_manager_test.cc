// The conference manager: each operation against recording fakes
// (directory client, view manager, conference windows, user cache), the search for an
// existing conversation, ticking and closing sessions over loopback against the fake
// conference server, shutdown while messages arrive, and the core aggregate's default.
#include "core/services/conference_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/services/core_services.h"
#include "core/windows/window_ids.h"
#include "testing/core_services_fixture/core_services_fixture.h"
#include "testing/fake_directory_peer/fake_directory_peer.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t kLoopbackAddress = 0x7F000001;  // 127.0.0.1 as the address field holds it

// The info record carries the state as a plain int32_t, so expected values are converted before
// they are compared.
int32_t State(ConferenceState s) { return static_cast<int32_t>(s); }

// Puts a manager on a fake bus where the directory client and the conference windows write their
// calls to one shared log. Because the log is shared, a test can check the order of calls across
// components as well as the calls themselves.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    core_.conferences.Detach();  // the manager under test provides {10,5}
    core_.OpenSession(77, 5);
    server_.AttachTo(&core_.bus);
    for (auto& w : windows_) w->AttachTo(&core_.bus);
  }

  // `network` false: sessions get no transport.
  std::unique_ptr<ConferenceManager> MakeManager(bool network) {
    ConferenceManager::Deps deps;
    deps.clock = &core_.clock;
    deps.context = &core_.context;
    deps.files = &core_.files;
    // A factory that returns null is different from no factory: left unset, deps.make_transport
    // would give the sessions a real UDP transport.
    if (!network) deps.make_transport = [] { return std::unique_ptr<UdpTransport>(); };
    // Predictable names let tests look sessions up as "guid-1", "guid-2" and so on. The counter
    // belongs to the fixture, so a second manager in the same test continues the numbering unless
    // names_ is reset.
    deps.new_name = [this] { return "guid-" + std::to_string(++names_); };
    auto manager = std::make_unique<ConferenceManager>(std::move(deps));
    manager->AttachTo(&core_.bus);
    return manager;
  }

  // Declared first because server_ and windows_ take a pointer to its log; members are destroyed
  // in reverse order, so the log outlives them.
  FakeCore core_;
  FakeMainServerClient server_{&core_.log};
  // Numbers 100 to 102 are the first three a new manager hands out, so up to three sessions per
  // test have a window whose calls show up as "conf100", "conf101" and "conf102".
  std::vector<std::unique_ptr<FakeConferenceWindow>> windows_ = [this] {
    std::vector<std::unique_ptr<FakeConferenceWindow>> w;
    for (uint32_t i = 100; i <= 102; ++i) w.push_back(std::make_unique<FakeConferenceWindow>(i, &core_.log));
    return w;
  }();
  int names_ = 0;
};

// Each operation against a manager without a network: what it changes and what it calls.
class ManagerOperationsTest : public ManagerTest {
 protected:
  void SetUp() override {
    manager_ = MakeManager(false);
    // Drops whatever was logged during set-up, so tests can compare the complete list of calls.
    core_.log.Clear();
  }
  void TearDown() override {
    manager_->CloseAll();  // so that the destructor's close shows nothing of this test
    manager_.reset();
  }
  std::unique_ptr<ConferenceManager> manager_;
};

TEST_F(ManagerOperationsTest, ARoomIsCreatedUnderANewName) {
  ConferenceManager& m = *manager_;
  EXPECT_EQ(m.CreateRoom("", "stream-9"), 100u);
  EXPECT_EQ(m.CreateRoom("", "stream-10"), 101u);
  const ConferenceSessionInfo info = m.Session("guid-1")->GetInfo();
  EXPECT_EQ(info.id, "guid-1");
  EXPECT_EQ(info.kind, kConferenceRoom);
  EXPECT_EQ(info.state, State(ConferenceState::kCreating));
  EXPECT_EQ(info.initiator, 0);
  EXPECT_TRUE(info.members.empty());
  // The logged arguments are name, topic, invited users and extra; a room has no topic here and
  // invites nobody, hence the two empty places before "stream-9".
  EXPECT_EQ(core_.log.Calls(), (std::vector<std::string>{"server.CreateConference(guid-1,,,stream-9)", "server.CreateConference(guid-2,,,stream-10)"}));
}

TEST_F(ManagerOperationsTest, AConversationOpensItsWindowBeforeTheRequest) {
  ConferenceManager& m = *manager_;
  EXPECT_TRUE(m.StartConversation("talk", 7, true));
  const ConferenceSessionInfo info = m.Session("guid-1")->GetInfo();
  EXPECT_EQ(info.initiator, 1);
  EXPECT_EQ(info.kind, kConferenceConversation);
  // The invited user is entered as soon as the conversation starts, before any reply from the
  // server.
  EXPECT_EQ(info.members, (std::map<uint32_t, uint16_t>{{7, kMemberInvited}}));
  // Comparing the whole list fixes the order too: the window is opened first, so it already exists
  // when the create reply can arrive.
  EXPECT_EQ(core_.log.Calls(), (std::vector<std::string>{"view.OpenConference(100,true)", "server.CreateConference(guid-1,talk,7,)"}));
}

TEST_F(ManagerOperationsTest, AConversationWithoutItsWindow) {
  EXPECT_TRUE(manager_->StartConversation("talk", 7, false));
  EXPECT_EQ(core_.log.Calls(), (std::vector<std::string>{"server.CreateConference(guid-1,talk,7,)"}));
}

TEST_F(ManagerOperationsTest, TheCreateReplyAddsTheServersName) {
  ConferenceManager& m = *manager_;
  m.CreateRoom("", "x");
  m.OnCreateReply(0, "guid-1", "srv-1", kLoopbackAddress, 9000);
  EXPECT_EQ(m.InstanceOf("srv-1"), 100u);
  EXPECT_EQ(m.InstanceOf("guid-1"), 100u);
  ASSERT_NE(m.Session("srv-1"), nullptr);
  // Both names must lead to the same object: the reply adds a second key for instance 100 and
  // creates no new session.
  EXPECT_EQ(m.Session("srv-1"), m.Session("guid-1"));
  // The session takes over the server's name as its id, although the manager still answers to the
  // GUID name.
  EXPECT_EQ(m.Session("srv-1")->GetInfo().id, "srv-1");
  EXPECT_EQ(m.Session("srv-1")->GetInfo().state, State(ConferenceState::kConnected));
  EXPECT_EQ(core_.log.Calls(), (std::vector<std::string>{"server.CreateConference(guid-1,,,x)", "conf100.OnCreateResult()"}));
}

TEST_F(ManagerOperationsTest, AFailedCreateReplyStillTellsTheWindow) {
  ConferenceManager& m = *manager_;
  m.CreateRoom("", "x");
  // The manager passes a non-zero result on like a success; it is the session that turns it into
  // kCreateFailed and informs the window.
  m.OnCreateReply(3, "guid-1", "srv-1", 0, 0);
  EXPECT_EQ(m.Session("guid-1")->GetInfo().state, State(ConferenceState::kCreateFailed));
  EXPECT_EQ(core_.log.Calls(), (std::vector<std::string>{"server.CreateConference(guid-1,,,x)", "conf100.OnCreateResult()"}));
}

TEST_F(ManagerOperationsTest, ACreateReplyForANameNeverCreatedIsIgnored) {
  ConferenceManager& m = *manager_;
  m.OnCreateReply(0, "nope", "srv-1", kLoopbackAddress, 9000);
  // The server's name must stay unmapped as well, which shows that the manager returned before
  // adding it.
  EXPECT_EQ(m.InstanceOf("srv-1"), 0u);
  EXPECT_EQ(m.InstanceOf("nope"), 0u);
  EXPECT_EQ(m.Session("nope"), nullptr);
  // An empty name gets no special treatment; it was never mapped, so it yields instance 0 and then
  // null.
  EXPECT_EQ(m.Session(""), nullptr);
  EXPECT_EQ(core_.log.Calls(), (std::vector<std::string>{}));
}

TEST_F(ManagerOperationsTest, AnInvitationJoinsAndIsAccepted) {
  ConferenceManager& m = *manager_;
  m.OnInvitation("room-x", "topic", 321, kLoopbackAddress, 9000);
  const ConferenceSessionInfo info = m.Session("room-x")->GetInfo();
  EXPECT_EQ(info.state, State(ConferenceState::kConnected));
  EXPECT_EQ(info.kind, kConferenceConversation);
  EXPECT_EQ(info.topic, "topic");
  EXPECT_EQ(m.OpenInstances(), (std::set<uint32_t>{100}));
  // The request number 321 comes back in the answer so that the server can match the two. No view
  // call is logged: accepting an invitation does not open a window by way of the manager.
  EXPECT_EQ(core_.log.Calls(), (std::vector<std::string>{"server.AnswerInvitation(0,room-x,321)"}));
}

TEST_F(ManagerOperationsTest, ASecondInvitationToTheSameConferenceTakesTheName) {
  ConferenceManager& m = *manager_;
  m.OnInvitation("room-x", "t", 1, kLoopbackAddress, 9000);
  m.OnInvitation("room-x", "t", 2, kLoopbackAddress, 9000);
  // The second invitation creates session 101 and moves the name to it; both invitations are
  // answered, each with its own request number.
  EXPECT_EQ(m.InstanceOf("room-x"), 101u);
  EXPECT_EQ(core_.log.Calls(), (std::vector<std::string>{"server.AnswerInvitation(0,room-x,1)", "server.AnswerInvitation(0,room-x,2)"}));
}

TEST_F(ManagerOperationsTest, ClosingTellsEachWindowAndLeavesWhatIsJoinedASecondCloseCallsNothing) {
  ConferenceManager& m = *manager_;
  m.CreateRoom("", "x");
  // The room at 100 never got a create reply, while the invitation put 101 into the connected
  // state; the two sessions therefore close differently.
  m.OnInvitation("room-x", "t", 4, kLoopbackAddress, 9000);
  core_.log.Clear();
  m.CloseAll();
  // The set of open instances is ordered, so 100 closes before 101. Only the joined conference
  // sends a leave request; for the room that is still being created just the window is told.
  EXPECT_EQ(core_.log.Calls(), (std::vector<std::string>{"conf100.OnClosed()", "conf101.OnClosed()",
                                                         "server.LeaveConference(room-x)"}));
  core_.log.Clear();
  m.CloseAll();
  // The first close emptied the instance set, so the second has no session to call.
  EXPECT_THAT(core_.log.Calls(), IsEmpty());
  EXPECT_TRUE(m.OpenInstances().empty());
  // Closed sessions still answer by name, and are closed: the leave was sent, and the
  // server's reply to it (which an offline client drops) is not waited for.
  ASSERT_NE(m.Session("room-x"), nullptr);
  EXPECT_EQ(m.Session("room-x")->GetInfo().state, State(ConferenceState::kClosed));
  // Numbers keep rising.
  EXPECT_EQ(m.CreateRoom("", "y"), 102u);
}

// Opens the conversation window the way the user-interface thread does: the manager's
// caller waits while another thread (the window's) looks the new session up.
class WindowThreadViewManager final : public FakeProvider<ViewManagerApi> {
 public:
  // Takes a pointer to the test's manager pointer because this view joins the bus before the
  // manager exists; the test fills the pointer in before the first call.
  WindowThreadViewManager(CallLog* log, ConferenceManager** manager)
      : FakeProvider(kViewManagerId, "view", log), manager_(manager) {}
  void ShowPopup(std::string_view, std::string_view) override {}
  void OpenFriendRequestReply(OwnedBlock) override {}
  void OpenConference(uint32_t instance, bool wait) override {
    Record("OpenConference", CallArgs(instance, wait));
    // OpenInstances takes the manager's lock from a second thread, as a real window's look-up
    // would. The join makes found_ visible to the caller without a lock of its own.
    std::thread window([&] { found_ = (*manager_)->OpenInstances().count(instance) == 1; });
    window.join();  // a manager that kept its lock here would never let the window in
  }
  bool found_ = false;

 private:
  ConferenceManager** const manager_;
};

TEST_F(ManagerTest, StartingAConversationWaitsForTheWindowThreadWithoutItsLock) {
  // The fixture's view leaves the bus first, so that the manager's look-up of the view manager
  // finds the replacement below.
  core_.view.Detach();
  ConferenceManager* manager = nullptr;
  WindowThreadViewManager view(&core_.log, &manager);
  view.AttachTo(&core_.bus);
  auto owned = MakeManager(false);
  manager = owned.get();
  EXPECT_TRUE(manager->StartConversation("talk", 7, true));
  // True only if the session was already in the open set when the window asked for it, so this
  // checks registration before opening as well as the released lock.
  EXPECT_TRUE(view.found_);
  view.Detach();
  core_.view.AttachTo(&core_.bus);
}

TEST_F(ManagerOperationsTest, ClosingInOrder) {
  ConferenceManager& m = *manager_;
  m.CreateRoom("", "x");
  m.OnInvitation("room-x", "t", 4, kLoopbackAddress, 9000);
  core_.log.Clear();
  m.CloseAll();
  // The fake client's leave request comes after the window's OnClosed for the same session, so a
  // window hears of the closing before the request is logged.
  EXPECT_EQ(core_.log.Calls(), (std::vector<std::string>{"conf100.OnClosed()", "conf101.OnClosed()", "server.LeaveConference(room-x)"}));
}

TEST_F(ManagerOperationsTest, WithoutTheDirectoryClientTheSessionExistsAllTheSame) {
  ConferenceManager& m = *manager_;
  // With the directory client off the bus the manager's look-up returns null and the request is
  // skipped, but the session has been registered by then.
  server_.Detach();
  EXPECT_EQ(m.CreateRoom("", "x"), 100u);
  EXPECT_EQ(m.Session("guid-1")->GetInfo().state, State(ConferenceState::kCreating));
  server_.AttachTo(&core_.bus);
  EXPECT_EQ(core_.log.Calls(), (std::vector<std::string>{}));
}

TEST_F(ManagerTest, ManagerAnswersOnlyItsOwnIdentifier) {
  auto manager = MakeManager(false);
  void* out = nullptr;
  InterfaceId own = kConferenceManagerId;
  EXPECT_TRUE(manager->QueryIf(&own, &out));
  // The first differs from the manager's own identifier only in its instance number, the second is
  // the form a session uses; neither may be answered here.
  for (InterfaceId other : {InterfaceId(10, 5, 1), InterfaceId(10, 6, 100)}) {
    EXPECT_FALSE(manager->QueryIf(&other, &out));
  }
}

TEST_F(ManagerTest, FindConversationLooksOnlyAtSessionsWithTheirMemberList) {
  // One row sets up a single session and the cached status of user 7, then says whether a search
  // for user 7 should find that session.
  struct Case {
    const char* name;
    int32_t state;
    std::map<uint32_t, uint16_t> members;
    uint16_t user_status;  // of uid 7 in the user cache
    bool one_to_one;
    bool found;
  };
  const int32_t kList = State(ConferenceState::kMemberList);
  // Rows with one_to_one false need only the member list and the user. With it true the user must
  // be the only member, and the status decides: 0, 3 and 4 match, 1 matches only while the user is
  // offline, and 2 does not match even then.
  const std::vector<Case> cases = {
      {"member list not yet in", State(ConferenceState::kConnected), {{7, 4}}, 1, false, false},
      {"any conversation with the user", kList, {{7, 4}, {8, 4}}, 1, false, true},
      {"not one to one", kList, {{7, 4}, {8, 4}}, 1, true, false},
      {"without the user", kList, {{8, 4}}, 1, false, false},
      {"one to one, invited", kList, {{7, 0}}, 1, true, true},
      {"one to one, status 3", kList, {{7, 3}}, 1, true, true},
      {"one to one, present", kList, {{7, 4}}, 1, true, true},
      {"one to one, refused and now offline", kList, {{7, 1}}, kStatusOffline, true, true},
      {"one to one, refused and online", kList, {{7, 1}}, kStatusOnline, true, false},
      {"one to one, other answer", kList, {{7, 2}}, kStatusOffline, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row builds a fresh manager; restarting the counter makes its conversation "guid-1"
    // again, the name the look-up and the final check rely on.
    names_ = 0;
    auto manager = MakeManager(false);
    ASSERT_TRUE(manager->StartConversation("t", 7, false));
    ConferenceSessionApi* session = manager->Session("guid-1");
    ASSERT_NE(session, nullptr);
    ConferenceSessionInfo info = session->GetInfo();
    info.state = c.state;
    info.members = c.members;
    // Writing the record back puts the session straight into the wanted state, without a server
    // exchange for each row.
    session->SetInfo(info);
    core_.users.SetUserStatus(7, c.user_status);
    EXPECT_EQ(manager->FindConversation(7, c.one_to_one), c.found ? "guid-1" : "");
  }
}

TEST_F(ManagerTest, FindConversationSkipsClosedSessions) {
  auto manager = MakeManager(false);
  ASSERT_TRUE(manager->StartConversation("t", 7, false));
  // Receiving a member list is what moves the session on to kMemberList; without this step the
  // first search would find nothing.
  manager->Session("guid-1")->SetMembers({7});
  EXPECT_EQ(manager->FindConversation(7, true), "guid-1");
  manager->CloseAll();
  // Passing false applies the looser search, so an empty result cannot be due to the one-to-one
  // conditions.
  EXPECT_EQ(manager->FindConversation(7, false), "");
}

// Sessions against the fake conference server.
class ManagerLoopbackTest : public ManagerTest {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can use peer_ without
  // checking it.
  void SetUp() override {
    peer_ = FakeDirectoryPeer::Start();
    ASSERT_NE(peer_, nullptr);
  }
  // Counts by sender port, which is how the server side tells one session's traffic from
  // another's.
  size_t DatagramsFrom(uint16_t port) {
    size_t n = 0;
    for (const SeenDatagram& d : peer_->Datagrams()) n += d.from_port == port ? 1 : 0;
    return n;
  }
  std::unique_ptr<FakeDirectoryPeer> peer_;
};

TEST_F(ManagerLoopbackTest, TicksReachOpenSessionsOnlyUntilTheyAreClosed) {
  auto manager = MakeManager(true);
  peer_->SetAutoAck(false);  // keepalives stay unacknowledged, so the tick resends them
  // The invitation carries the fake server's port, so Join connects the session to it over
  // loopback.
  manager->OnInvitation("room-x", "t", 9, kLoopbackAddress, peer_->port());
  manager->Tick(100);
  ASSERT_TRUE(peer_->WaitForDatagrams(1));
  // The only datagram so far comes from room-x, so its source port identifies that session for the
  // rest of the test.
  const uint16_t first_port = peer_->Datagrams()[0].from_port;
  // Moves the fake clock past one second, so that the next tick finds the unacknowledged keepalive
  // due for resending; no real waiting is involved.
  core_.clock.AdvanceMs(1001);
  manager->Tick(105);
  ASSERT_TRUE(peer_->WaitForDatagrams(2));
  EXPECT_EQ(DatagramsFrom(first_port), 2u);

  manager->CloseAll();
  EXPECT_TRUE(core_.log.Contains("server.LeaveConference(room-x)"));
  // A second session joins after the close; in one tick the closed session would resend
  // before the new one sends its keepalive, so the new one's datagram shows the old one's.
  manager->OnInvitation("room-y", "t", 10, kLoopbackAddress, peer_->port());
  core_.clock.AdvanceMs(1001);
  manager->Tick(200);
  ASSERT_TRUE(peer_->WaitForDatagrams(3));
  // The count stays at 2: the third datagram came from room-y, and an extra one from the closed
  // session would have raised this number.
  EXPECT_EQ(DatagramsFrom(first_port), 2u);
}

TEST_F(ManagerLoopbackTest, ShutdownWhileMessagesArriveIsClean) {
  auto manager = MakeManager(true);
  manager->OnInvitation("room-x", "t", 9, kLoopbackAddress, peer_->port());
  manager->Session("room-x")->SetMembers({5});  // the keepalive tells the server our port
  ASSERT_TRUE(peer_->WaitForMessages(1));
  // Atomic because the test thread sets it while the sender thread reads it; the limit of 2000
  // messages ends the loop in any case.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 0; i < 2000 && !stop.load(); ++i) {
      peer_->Send(PeerMessage(0x8071, 0, 0, PeerWriter().Str16("room-x").U32(5).U16(0).Str16("<m>x</m>")));
    }
  });
  // Waiting for three deliveries makes sure that messages are really flowing when the manager is
  // destroyed.
  ASSERT_TRUE(core_.log.WaitForCount("conf100.OnMessageReceived", 3));
  manager.reset();
  // The count is taken after the destructor has returned but while the sender is still running, so
  // a delivery made after shutdown would make the later comparison fail.
  const size_t delivered = core_.log.Count("conf100.OnMessageReceived");
  stop.store(true);
  sender.join();
  EXPECT_EQ(core_.log.Count("conf100.OnMessageReceived"), delivered);
  // Destroying the manager without calling CloseAll first must still inform the window and send
  // the leave request.
  EXPECT_TRUE(core_.log.Contains("conf100.OnClosed()"));
  EXPECT_TRUE(core_.log.Contains("server.LeaveConference(room-x)"));
}

TEST(CoreServicesConferenceTest, TheAggregateBringsTheConferenceManagerByDefault) {
  FakeCore core;
  // The fixture's own manager steps aside, so the query below can only be answered by the one the
  // aggregate brings.
  core.conferences.Detach();
  WindowSystem windows(&core.clock);
  CoreServices::Options options;
  options.clock = &core.clock;
  options.context = &core.context;
  options.files = &core.files;
  options.windows = &windows;
  // Without the clock thread nothing ticks in the background, and the test remains single-threaded
  // on that side.
  options.start_clock_thread = false;
  CoreServices services(std::move(options));
  services.AttachTo(&core.bus);
  services.AttachMembers();
  // A plain bus client serves as the probe: it finds the manager by identifier alone, as any other
  // component would.
  BusClient probe;
  probe.AttachTo(&core.bus);
  ConferenceManagerApi* manager = nullptr;
  ASSERT_TRUE(probe.Query(kConferenceManagerId, &manager));
  const uint32_t instance = manager->CreateRoom("", "stream");
  EXPECT_EQ(instance, kFirstConferenceInstance);
  ConferenceSessionApi* session = nullptr;
  // The session answers under its own identifier, which shows that the manager attached it to the
  // same bus.
  EXPECT_TRUE(probe.Query(ConferenceSessionId(instance), &session));
}

}  // namespace
}  // namespace miravo
