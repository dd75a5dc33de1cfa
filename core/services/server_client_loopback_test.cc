// The directory client's road over loopback against the fake directory server, on a fake
// clock: version check and login, the follow-up requests, keepalives and the silence
// time-out, a kick, the receive gate before the login reply, routed replies that the
// server answers at once, and notice replies with forged ids. The windows and the data
// stores are recording fakes on the bus; the clock service is ticked by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/services/clock_service.h"
#include "core/services/main_server_client.h"
#include "core/services/value_table.h"
#include "core/windows/routed_reply.h"
#include "testing/core_services_fixture/core_services_fixture.h"
#include "testing/fake_directory_peer/fake_directory_peer.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t kUid = 77;
constexpr uint32_t kSid = 0xABCD;

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = FakeDirectoryPeer::Start();
    ASSERT_NE(peer_, nullptr);
    peer_->SetHandler([this](const SeenMessage& m) { return Answer(m); });

    MainServerClient::Deps client_deps;
    client_deps.clock = &core_.clock;
    client_deps.context = &core_.context;
    client_deps.files = &core_.files;
    client_deps.windows = &windows_;
    client_deps.local_macs = [](uint8_t* buffer, int) {
      const uint8_t mac[6] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01};
      std::copy(mac, mac + 6, buffer);
      return 1;
    };
    client_ = std::make_unique<MainServerClient>(std::move(client_deps));
    ClockService::Deps clock_deps;
    clock_deps.clock = &core_.clock;
    clock_deps.context = &core_.context;
    clock_deps.files = &core_.files;
    clock_deps.start_thread = false;
    clock_service_ = std::make_unique<ClockService>(std::move(clock_deps));
    client_->AttachTo(&core_.bus);
    clock_service_->AttachTo(&core_.bus);
    values_.AttachTo(&core_.bus);
    core_.reader.set_issue_requests(true);
    core_.channels.set_group_ids({2, 1});
    ASSERT_TRUE(client_->Connect(FakeDirectoryPeer::kHost, peer_->port()));
  }

  void TearDown() override {
    // The client goes first: its socket thread calls the clock service and the fakes.
    client_.reset();
    clock_service_.reset();
  }

  // The fake server's answers, written byte by byte from the message layouts.
  std::vector<PeerBytes> Answer(const SeenMessage& m) {
    PeerReader in(m.body);
    switch (m.header.command) {
      case 53:
        return {PeerMessage(54, 0, 0, PeerWriter().U16(0))};
      case 1:
        return {PeerMessage(2, kUid, kSid,
                            PeerWriter().U16(0).U32(12).U32(3).U32(5).U32(6).U32(server_friends_.load())
                                .Str16("1011").Str16("").Str16("1,2"))};
      case 9:
        return {PeerMessage(10, kUid, kSid, PeerWriter().U16(0).U16(0).Str16("<friends ver=\"2\"/>"))};
      case 17:
        if (!answer_keepalives_.load()) return {};
        return {PeerMessage(18, kUid, kSid, PeerWriter().U16(0))};
      case 51: {
        const uint16_t page = in.U16();
        return {PeerMessage(52, kUid, kSid, PeerWriter().U16(0).U16(page).Str16("<r/>"))};
      }
      case 7:
        return {PeerMessage(8, 0, 0, PeerWriter().U16(3))};
      case 97:
        return {PeerMessage(98, kUid, kSid, PeerWriter().U16(4))};
      case 0xF07: {
        std::string id = in.Str16();
        std::string forged = forged_notice_id_;
        return {PeerMessage(0xF08, kUid, kSid, PeerWriter().U16(0).Str16(forged.empty() ? id : forged))};
      }
      default:
        return {};
    }
  }

  std::vector<uint16_t> Commands() {
    std::vector<uint16_t> out;
    for (const SeenMessage& m : peer_->Messages()) out.push_back(m.header.command);
    return out;
  }

  // The login window's part of a login, then request 1.
  void StartLogin(bool remember) {
    core_.context.flags.Set(kFlagLoginInProgress);
    core_.context.flags.Assign(kFlagRememberPassword, remember);
    core_.context.session.last_keepalive_reply.store(0);
    ASSERT_NE(client_->Login("wang", "Zq9-secret", kLoginByUserName, core_.files.FriendsVersion(0),
                             core_.files.OrgInnerVersion(0), core_.files.OrgOuterVersion(0), 1, 0),
              0);
  }

  // A login whose cached lists are current: it completes with the login reply.
  void LogIn() {
    core_.files.SetVersions(2, 5, 6);
    StartLogin(false);
    ASSERT_TRUE(core_.log.WaitForCount("main_frame.SwitchMode(1)", 1));
    ASSERT_EQ(core_.context.state.Get(), kStatusOnline);
  }

  // Waits until the server holds `count` messages and the client has every acknowledgement,
  // so that the fake clock can move on without resends.
  bool AllAcknowledged(size_t count) {
    return peer_->WaitUntil(
        [&] { return peer_->MessageCount() >= count && client_->transport()->PendingCount() == 0; });
  }

  // Waits until the client has handled everything the server sent so far: the client's
  // handlers run one after another on its socket thread, so once a marker push is handled,
  // every earlier message is too. Needs an open session.
  bool Flush() {
    const uint32_t marker = 90000 + ++markers_;
    peer_->Send(PeerMessage(0x8005, kUid, kSid, PeerWriter().U16(1).U32(marker).U16(1).Str16("")));
    return core_.log.WaitForCount("users.SetStatus(" + std::to_string(marker) + ",1,true)", 1);
  }

  // Moves the clock 100 ms and ticks, `count` times.
  void Ticks(int count) {
    for (int i = 0; i < count; ++i) {
      core_.clock.AdvanceMs(100);
      ASSERT_TRUE(clock_service_->Tick());
    }
  }

  FakeCore core_;
  WindowSystem windows_{&core_.clock};
  ValueTable values_;
  std::unique_ptr<FakeDirectoryPeer> peer_;
  std::unique_ptr<MainServerClient> client_;
  std::unique_ptr<ClockService> clock_service_;
  std::atomic<uint32_t> server_friends_{2};
  std::atomic<bool> answer_keepalives_{true};
  std::string forged_notice_id_;  // set before requests that use it
  uint32_t markers_ = 0;
};

TEST_F(LoopbackTest, VersionCheckThenLoginAndTheFollowUpRequestsInOrder) {
  ASSERT_NE(client_->CheckVersion(3), 0);
  ASSERT_TRUE(core_.log.WaitForCount("login.UpdateNeeded", 1));
  EXPECT_TRUE(core_.log.Contains("login.UpdateNeeded(0)"));

  core_.files.SetVersions(1, 5, 6);  // the server's friend list (2) is newer
  StartLogin(true);
  // reply 10 completes the login: own record, status, machine id, one list per group.
  ASSERT_TRUE(peer_->WaitForMessages(8));
  EXPECT_THAT(Commands(), ElementsAre(53, 1, 9, 49, 19, 0xF05, 23, 23));
  const std::vector<SeenMessage> seen = peer_->Messages();
  EXPECT_EQ(seen[0].header.user_id, 0u);  // the version check and the login carry no ids
  EXPECT_EQ(seen[1].header.user_id, 0u);
  // The ids come from the login reply's header.
  for (size_t i = 2; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].header.user_id, kUid) << i;
    EXPECT_EQ(seen[i].header.session_id, kSid) << i;
  }
  EXPECT_EQ(seen[3].body, (PeerBytes{0, 0, 0, kUid}));        // own user record
  EXPECT_EQ(seen[4].body, (PeerBytes{0, 1}));                 // online
  EXPECT_EQ(seen[6].body, (PeerBytes{0, 1}));                 // channel group 1
  EXPECT_EQ(seen[7].body, (PeerBytes{0, 2}));                 // channel group 2
  PeerReader machine(seen[5].body);
  EXPECT_EQ(machine.Str16(), "DEADBEEF0001");

  ASSERT_TRUE(core_.log.WaitForCount("channel200.Reload", 1));
  EXPECT_THAT(core_.log.With("login."), ElementsAre("login.UpdateNeeded(0)", "login.OnLoginReply(0,)",
                                                    "login.EnableControls()"));
  EXPECT_THAT(core_.log.With("main_frame."), ElementsAre("main_frame.SwitchMode(1)"));
  EXPECT_TRUE(core_.log.Contains("contacts.LoadFriends(<friends ver=\"2\"/>)"));
  EXPECT_TRUE(core_.log.Contains("contacts.LoadOrganization(loadfromlocal)"));
  EXPECT_EQ(core_.context.session.user_id.load(), kUid);
  EXPECT_EQ(core_.context.session.session_id.load(), kSid);
  EXPECT_EQ(core_.context.session.user_index.load(), 12u);
  EXPECT_EQ(core_.context.session.sub_user_index.load(), 3u);
  EXPECT_FALSE(core_.context.flags.Has(kFlagFriendListPending));
  EXPECT_NE(core_.context.session.last_keepalive_reply.load(), 0u);

  // The own record arrives: the account is remembered with the typed password, protected.
  core_.users.SetUserXml(kUid, R"(<user uid="77" UserName="wang" UserIndex="12" SubUserIndex="3"/>)");
  clock_service_->OnOwnUserInfo(kUid);
  EXPECT_TRUE(core_.log.Contains("files.RememberAccount(wang,12.3,77)"));
  EXPECT_TRUE(core_.log.Contains("files.SetPassword(77,protected)"));
  std::string revealed;
  ASSERT_TRUE(core_.secrets->Reveal(core_.files.StoredPassword(kUid), &revealed));
  EXPECT_EQ(revealed, "Zq9-secret");
}

TEST_F(LoopbackTest, KeepalivesEvery30TicksAndSilenceEndsTheSessionAfter120000Ms) {
  LogIn();
  // 1, then 49, 19, 0xF05 and one 23 per channel group.
  ASSERT_TRUE(AllAcknowledged(6));
  size_t expected = 6;
  Ticks(29);
  EXPECT_EQ(peer_->MessageCount(), expected);
  Ticks(1);  // tick 30
  expected += 3;
  ASSERT_TRUE(AllAcknowledged(expected));
  // The three replies refresh the silence clock (all handled before the clock moves on).
  const uint32_t refreshed = core_.clock.TickCount();
  ASSERT_TRUE(Flush());
  EXPECT_EQ(core_.context.session.last_keepalive_reply.load(), refreshed);
  std::vector<uint16_t> commands = Commands();
  EXPECT_THAT(std::vector<uint16_t>(commands.end() - 3, commands.end()), ElementsAre(17, 17, 17));

  // From now on the server is silent. Exactly 120000 ms later (tick 1230): still online.
  answer_keepalives_.store(false);
  for (int round = 0; round < 40; ++round) {
    Ticks(30);
    expected += 3;
    ASSERT_TRUE(AllAcknowledged(expected)) << round;
  }
  EXPECT_EQ(clock_service_->tick_number(), 1230u);
  EXPECT_EQ(core_.clock.TickCount() - refreshed, 120000u);
  EXPECT_EQ(core_.context.state.Get(), kStatusOnline);
  EXPECT_EQ(core_.log.Count("main_frame.SwitchMode(0)"), 0u);

  // One millisecond more at the next keepalive round: offline, without a logout request.
  core_.clock.SetTickCount(refreshed + 120001);
  clock_service_->OnTick(1260);
  EXPECT_EQ(core_.context.state.Get(), kStatusOffline);
  EXPECT_EQ(core_.context.session.user_id.load(), 0u);
  EXPECT_TRUE(core_.log.Contains("main_frame.SwitchMode(0)"));
  EXPECT_TRUE(core_.log.Contains("conferences.CloseAll()"));
  expected += 3;
  ASSERT_TRUE(AllAcknowledged(expected));
  for (uint16_t command : Commands()) EXPECT_NE(command, 3);
}

TEST_F(LoopbackTest, KickCodeOneReturnsToLoginAndSaysLoggedInElsewhere) {
  LogIn();
  peer_->Send(PeerMessage(0x8041, kUid, kSid, PeerWriter().U16(1)));
  ASSERT_TRUE(core_.log.WaitForCount("login.LoggedInElsewhere(1)", 1));
  EXPECT_EQ(core_.context.state.Get(), kStatusOffline);
  EXPECT_EQ(core_.context.session.user_id.load(), 0u);
  EXPECT_TRUE(core_.log.Contains("main_frame.SwitchMode(0)"));
  for (uint16_t command : Commands()) EXPECT_NE(command, 3);
}

TEST_F(LoopbackTest, PushesBeforeTheLoginReplyAreIgnored) {
  ASSERT_NE(client_->CheckVersion(3), 0);  // the server learns where we are
  ASSERT_TRUE(core_.log.WaitForCount("login.UpdateNeeded", 1));
  peer_->Send(PeerMessage(0x8005, 0, 0, PeerWriter().U16(1).U32(9).U16(1).Str16("eve")));
  peer_->Send(PeerMessage(0x8F07, 0, 0, PeerWriter().U32(1).U32(2).Str16("early")));
  peer_->Send(PeerMessage(0x8041, 0, 0, PeerWriter().U16(1)));
  // A second version check: its reply is handled after the pushes, which reached nobody.
  ASSERT_NE(client_->CheckVersion(3), 0);
  ASSERT_TRUE(core_.log.WaitForCount("login.UpdateNeeded", 2));
  EXPECT_THAT(core_.log.With("users."), IsEmpty());
  EXPECT_THAT(core_.log.With("working."), IsEmpty());
  EXPECT_EQ(core_.log.Count("login.LoggedInElsewhere"), 0u);

  LogIn();
  peer_->Send(PeerMessage(0x8005, kUid, kSid, PeerWriter().U16(1).U32(9).U16(1).Str16("eve")));
  ASSERT_TRUE(core_.log.WaitForCount("users.SetStatus(9,1,true)", 1));
}

// The server answers the moment the request arrives; the reply must still find the
// window that sent the request.
TEST_F(LoopbackTest, RoutedRepliesReachTheirWindowEvenWhenTheServerAnswersAtOnce) {
  CallLog windows_log;
  RecordingWindows ui(&windows_, &windows_log);
  const Hwnd search = ui.Create("search", {{kWorkRoutedReply, {kSearchReplyBlockSize, "HHs"}}});
  const Hwnd editor = ui.Create("editor");
  const Hwnd init = ui.Create("init");
  ASSERT_NE(search, kNoWindow);
  core_.context.state.Set(kStatusOnline);
  core_.context.session.user_id.store(kUid);
  constexpr int kRounds = 200;
  // At most 16 searches wait for their reply at a time: a burst of all 200 (requests,
  // replies and their acknowledgements) can overflow a loopback socket's receive buffer,
  // and with the clock frozen nothing would be sent again.
  constexpr int kInFlight = 16;
  for (int i = 0; i < kRounds; ++i) {
    if (i >= kInFlight) {
      ASSERT_TRUE(windows_log.WaitForCount("search.Work", i - kInFlight + 1)) << i;
    }
    ASSERT_NE(client_->SearchUsers(static_cast<uint16_t>(i), 0, "a", "b", search), 0);
  }
  ASSERT_NE(client_->ModifyUserInfo("<user/>", editor), 0);
  ASSERT_NE(client_->ActivateUser(1, 12, 3, "", "<user/>", "np", init), 0);
  ASSERT_TRUE(windows_log.WaitForCount("search.Work", kRounds))
      << "server saw " << peer_->MessageCount() << ", unacknowledged replies " << peer_->Unacked().size()
      << ", client pending " << client_->transport()->PendingCount() << ", handled "
      << windows_log.Count("search.Work");
  ASSERT_TRUE(windows_log.WaitForCount("editor.Work", 1));
  ASSERT_TRUE(windows_log.WaitForCount("init.Work", 1));
  std::set<std::string> pages;
  for (const std::string& entry : windows_log.With("search.Work")) pages.insert(entry);
  EXPECT_EQ(pages.size(), static_cast<size_t>(kRounds));
  EXPECT_TRUE(pages.count("search.Work(100,{0,0,<r/>})"));
  EXPECT_TRUE(pages.count("search.Work(100,{0,199,<r/>})"));
  EXPECT_THAT(windows_log.With("editor."), ElementsAre("editor.Work(100,4)"));
  EXPECT_THAT(windows_log.With("init."), ElementsAre("init.Work(100,3)"));
  EXPECT_EQ(values_.size(), 0u);  // every route was taken
}

TEST_F(LoopbackTest, NoticeRepliesGoOnlyToTheWindowThatSentTheNotice) {
  CallLog windows_log;
  RecordingWindows ui(&windows_, &windows_log);
  const Hwnd sender = ui.Create("sender");
  const Hwnd victim = ui.Create("victim");
  core_.context.state.Set(kStatusOnline);
  core_.context.session.user_id.store(kUid);
  const std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string own_id = MakeNoticeId(guid, sender);

  // The server echoes an id that names another window: nobody is told.
  forged_notice_id_ = MakeNoticeId(guid, victim);
  ASSERT_NE(client_->SendNotice(own_id, 1, "u", "text", sender), 0);
  // A notice sent without a window: its reply names the victim, and is dropped too.
  ASSERT_NE(client_->SendNotice(forged_notice_id_, 1, "u", "text", kNoWindow), 0);
  ASSERT_TRUE(peer_->WaitUntil([&] { return peer_->AcksReceived().size() >= 2; }));

  // The honest echo reaches the sender.
  forged_notice_id_.clear();
  ASSERT_NE(client_->SendNotice(own_id, 1, "u", "text", sender), 0);
  ASSERT_TRUE(windows_log.WaitForCount("sender.Work", 1));
  EXPECT_THAT(windows_log.Calls(), ElementsAre("sender.Work(100,0)"));
  EXPECT_EQ(client_->PendingNoticeCount(), 0u);
}

}  // namespace
}  // namespace miravo
