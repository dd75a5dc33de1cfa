// Conference sessions: decoding of what a conference server sends (every prefix of a valid
// message is refused), the receive path per command, state, window and send rules, the
// proxy choice at a connect, and a session over loopback against the fake conference
// server on a fake clock: join, member list with its keepalive, messages both ways, send
// failures, members coming and going, the keepalive schedule, leaving, and shutdown while
// messages arrive.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/net/server_packet.h"
#include "core/services/conference_session.h"
#include "core/windows/window_ids.h"
#include "platform/net/zq_net.h"
#include "testing/core_services_fixture/core_services_fixture.h"
#include "testing/fake_directory_peer/fake_directory_peer.h"
#include "testing/fake_udp/fake_udp_client.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t kUid = 77;
constexpr uint32_t kSid = 0xABCD;
// Appears in the expected calls as well: the fake window logs its events under "conf100".
constexpr uint32_t kInstance = 100;
constexpr uint32_t kLoopbackAddress = 0x7F000001;  // 127.0.0.1 as the address field holds it

// The ids are zero because the decoder looks only at the command and the body.
PeerBytes Msg(uint16_t command, const PeerWriter& body) { return PeerMessage(command, 0, 0, body); }

// The result follows the sender here, while SendResultBody puts it first; the two layouts differ
// just as the decoder's two branches do.
PeerWriter ChatBody(uint32_t sender, uint16_t result, std::string_view xml) {
  return PeerWriter().Str16("conf-1").U32(sender).U16(result).Str16(xml);
}

PeerWriter SendResultBody(uint16_t result, uint32_t value, uint16_t value16) {
  return PeerWriter().U16(result).Str16("conf-1").U32(value).Str16("m-1").U16(value16).Str16("<m>hi</m>");
}

// Checks each field of both kinds first, then reuses the same bytes for the cuts, so a refusal can
// be due only to the missing end.
TEST(DecodeConferencePacketTest, ReadsBothMessageKindsAndRefusesEveryCutPrefix) {
  const PeerBytes chat = Msg(kConferenceMessage, ChatBody(9, 0, "<m>hello</m>"));
  ConferencePacket p = DecodeConferencePacket(chat.data(), static_cast<uint32_t>(chat.size()));
  EXPECT_EQ(p.kind, ConferencePacket::Kind::kMessage);
  EXPECT_EQ(p.conference, "conf-1");
  EXPECT_EQ(p.sender_uid, 9u);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.message_xml, "<m>hello</m>");

  // The value has four different bytes with their top bits set, so a swapped byte order or a sign
  // extension would show.
  const PeerBytes result = Msg(kConferenceSendResultNotice, SendResultBody(5, 0xA0B0C0D0, 0));
  p = DecodeConferencePacket(result.data(), static_cast<uint32_t>(result.size()));
  EXPECT_EQ(p.kind, ConferencePacket::Kind::kSendResult);
  EXPECT_EQ(p.result, 5);
  EXPECT_EQ(p.value, 0xA0B0C0D0u);
  EXPECT_EQ(p.message_id, "m-1");
  EXPECT_EQ(p.value16, 0);
  EXPECT_EQ(p.message_xml, "<m>hi</m>");

  // A cut message must not read its missing result as 0 (success).
  for (const PeerBytes& whole : {chat, result}) {
    // Runs from an empty message to one byte short of the whole. Cuts inside the header are
    // refused by the length test, later ones by the reader's failure flag.
    for (size_t n = 0; n < whole.size(); ++n) {
      EXPECT_EQ(DecodeConferencePacket(whole.data(), static_cast<uint32_t>(n)).kind, ConferencePacket::Kind::kNone)
          << "cut at " << n;
    }
  }
  // 73 is a command that the client sends; coming from the server it is not a known message,
  // however well formed.
  const PeerBytes other = Msg(73, PeerWriter().Str16("conf-1"));
  EXPECT_EQ(DecodeConferencePacket(other.data(), static_cast<uint32_t>(other.size())).kind,
            ConferencePacket::Kind::kNone);
  // The length alone would pass, since 40 exceeds the 20 header bytes, so this case reaches the
  // pointer test.
  EXPECT_EQ(DecodeConferencePacket(nullptr, 40).kind, ConferencePacket::Kind::kNone);
}

// Opens the conversation window when asked, as the real view manager does.
class OpeningViewManager final : public FakeProvider<ViewManagerApi> {
 public:
  // The log is kept here as well, because the window created later has to record into the same one
  // for the order of calls to be comparable.
  OpeningViewManager(ComponentBus* bus, CallLog* log) : FakeProvider(kViewManagerId, "view", log), bus_(bus), log_(log) {}
  void ShowPopup(std::string_view, std::string_view) override {}
  void OpenFriendRequestReply(OwnedBlock) override {}
  void OpenConference(uint32_t instance, bool wait) override {
    Record("OpenConference", CallArgs(instance, wait));
    window_ = std::make_unique<FakeConferenceWindow>(instance, log_);
    // The window is on the bus before the call returns, which is what the session's second lookup
    // relies on.
    window_->AttachTo(bus_);
  }

 private:
  ComponentBus* const bus_;
  CallLog* const log_;
  std::unique_ptr<FakeConferenceWindow> window_;
};

// A session on a bus of recording fakes, without a network unless a test connects it.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    // Supplies the user and session ids that the session stamps on its requests.
    core_.OpenSession(kUid, kSid);
    server_.AttachTo(&core_.bus);
    window_.AttachTo(&core_.bus);
  }

  std::unique_ptr<ConferenceSession> MakeSession(int32_t kind, ConferenceState state,
                                                 std::function<std::unique_ptr<UdpTransport>()> make = nullptr) {
    ConferenceSession::Deps deps;
    deps.clock = &core_.clock;
    deps.context = &core_.context;
    deps.files = &core_.files;
    // Without a factory of its own a test gets one that returns null, so a connect changes the
    // state but holds no transport and sends go nowhere. Passing no factory to the session would
    // create a real UdpTransport.
    deps.make_transport = make ? std::move(make) : [] { return std::unique_ptr<UdpTransport>(); };
    auto session = std::make_unique<ConferenceSession>(std::move(deps));
    // The number and the record are set before AttachTo, because the bus identifier is built from
    // the number and the receive path reads number and kind without the lock.
    session->SetInstance(kInstance);
    ConferenceSessionInfo info;
    info.id = "conf-1";
    info.kind = kind;
    info.state = static_cast<int32_t>(state);
    session->SetInfo(info);
    session->AttachTo(&core_.bus);
    return session;
  }

  // Declared first, so it is destroyed last: the fakes below hold a pointer to its log.
  FakeCore core_;
  FakeMainServerClient server_{&core_.log};
  FakeConferenceWindow window_{kInstance, &core_.log};
};

TEST_F(SessionTest, AnswersTheBusOnlyForItsOwnIdentifier) {
  auto session = MakeSession(kConferenceConversation, ConferenceState::kConnected);
  ConferenceSessionApi* api = nullptr;
  EXPECT_TRUE(session->Query(ConferenceSessionId(kInstance), &api));
  EXPECT_EQ(api, static_cast<ConferenceSessionApi*>(session.get()));
  void* out = nullptr;
  // Each identifier differs from the right one in a single place: the next instance, no instance,
  // and another second number.
  for (InterfaceId other : {ConferenceSessionId(kInstance + 1), InterfaceId(10, 6, 0), InterfaceId(10, 5, kInstance)}) {
    EXPECT_FALSE(session->QueryIf(&other, &out));
  }
}

TEST_F(SessionTest, ReceivedMessagesReachTheWindowByCommandAndResult) {
  // One received message and the complete list of calls it may cause; an empty list means that it
  // is dropped.
  struct Case {
    const char* name;
    int32_t kind;
    bool window;   // the window is on the bus
    bool offline;  // the client state is offline
    PeerBytes message;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"chat message", kConferenceConversation, true, false, Msg(0x8071, ChatBody(9, 0, "<m>a</m>")),
       {"conf100.OnMessageReceived(9,<m>a</m>)"}},
      {"chat message with a failure result", kConferenceConversation, true, false,
       Msg(0x8071, ChatBody(9, 3, "<m>a</m>")), {}},
      {"chat message cut before its result", kConferenceConversation, true, false,
       Msg(0x8071, PeerWriter().Str16("conf-1").U32(9)), {}},
      {"send result 114 failed", kConferenceConversation, true, false, Msg(114, SendResultBody(5, 7, 0)),
       {"conf100.OnSendFailed(5,7,m-1,<m>hi</m>)"}},
      {"send result 0x8073 failed", kConferenceRoom, true, false, Msg(0x8073, SendResultBody(2, 1, 0)),
       {"conf100.OnSendFailed(2,1,m-1,<m>hi</m>)"}},
      {"send result ok", kConferenceConversation, true, false, Msg(114, SendResultBody(0, 7, 0)), {}},
      {"send result with a second value", kConferenceConversation, true, false, Msg(114, SendResultBody(5, 7, 1)),
       {}},
      {"send result without a window", kConferenceConversation, false, false, Msg(114, SendResultBody(5, 7, 0)),
       {}},
      {"other command", kConferenceConversation, true, false, Msg(73, PeerWriter().Str16("conf-1")), {}},
      {"offline", kConferenceConversation, true, true, Msg(0x8071, ChatBody(9, 0, "<m>a</m>")), {}},
      {"room without its pane", kConferenceRoom, false, false, Msg(0x8071, ChatBody(9, 0, "<m>a</m>")), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = MakeSession(c.kind, ConferenceState::kMemberList);
    // Undone at the end of the loop body, so the next case starts with the window on the bus
    // again.
    if (!c.window) window_.Detach();
    core_.context.state.Set(c.offline ? kStatusOffline : kStatusOnline);
    // Cleared after the setup, so that the log holds only what the packet itself caused.
    core_.log.Clear();
    session->HandlePacket(c.message.data(), static_cast<uint32_t>(c.message.size()));
    // The whole list is compared, so an unexpected extra call fails the case just as a missing one
    // does.
    EXPECT_EQ(core_.log.Calls(), c.calls);
    window_.AttachTo(&core_.bus);
  }
}

TEST_F(SessionTest, AConversationWithoutWindowOpensItBeforeTheMessage) {
  // The fixture's own view manager makes way for one that really puts a window on the bus.
  core_.view.Detach();
  window_.Detach();
  OpeningViewManager view(&core_.bus, &core_.log);
  view.AttachTo(&core_.bus);
  // Created after the view manager and so destroyed before it, while the window that the view
  // manager owns still exists.
  auto session = MakeSession(kConferenceConversation, ConferenceState::kMemberList);
  core_.log.Clear();
  const PeerBytes m = Msg(0x8071, ChatBody(9, 0, "<m>first</m>"));
  session->HandlePacket(m.data(), static_cast<uint32_t>(m.size()));
  // The order is the point: the first lookup finds no window, the view manager opens one, and only
  // the second lookup has a sink for the message.
  EXPECT_THAT(core_.log.Calls(), ElementsAre("view.OpenConference(100,true)", "conf100.OnMessageReceived(9,<m>first</m>)"));
}

TEST_F(SessionTest, DirectoryEventsChangeTheRecordBeforeTheWindowHears) {
  auto session = MakeSession(kConferenceConversation, ConferenceState::kCreating);
  core_.log.Clear();

  // A nonzero result must ignore the address and the name: no transport is made and the id stays
  // "conf-1" instead of becoming "srv".
  session->OnCreateResult(4, "guid", "srv", kLoopbackAddress, 9000);
  EXPECT_EQ(session->GetInfo().state, static_cast<int32_t>(ConferenceState::kCreateFailed));
  EXPECT_EQ(session->GetInfo().id, "conf-1");
  EXPECT_FALSE(session->HasTransport());

  // The map goes from {5: 1} to {5: 1, 6: present}; then 5 becomes present and 6 is erased.
  // Erasing 42 changes nothing, yet the window still hears of it.
  session->SetMemberState(5, 1);
  session->MemberEntered(6);
  session->MemberEntered(5);
  session->MemberLeft(6);
  session->MemberLeft(42);
  EXPECT_THAT(core_.log.Calls(), ElementsAre("conf100.OnCreateResult()", "conf100.OnInviteAnswer(5)",
                                             "conf100.OnMemberEntered(6)", "conf100.OnMemberEntered(5)",
                                             "conf100.OnMemberLeft(6)", "conf100.OnMemberLeft(42)"));
  ConferenceSessionInfo info = session->GetInfo();
  EXPECT_EQ(info.members, (std::map<uint32_t, uint16_t>{{5, kMemberPresent}}));
  // Member events touch only the map, so the state of the failed creation is still there.
  EXPECT_EQ(info.state, static_cast<int32_t>(ConferenceState::kCreateFailed));

  core_.log.Clear();
  session->Join(1, kLoopbackAddress, 9000);
  EXPECT_EQ(session->GetInfo().state, static_cast<int32_t>(ConferenceState::kJoinFailed));
  EXPECT_THAT(core_.log.Calls(), IsEmpty());  // the window is not told of a join

  // Replaces the map, so 5 is gone, and sets the state to kMemberList even though the join before
  // it failed.
  session->SetMembers({3, 8});
  info = session->GetInfo();
  EXPECT_EQ(info.members, (std::map<uint32_t, uint16_t>{{3, kMemberPresent}, {8, kMemberPresent}}));
  EXPECT_EQ(info.state, static_cast<int32_t>(ConferenceState::kMemberList));
  EXPECT_THAT(core_.log.Calls(),
              ElementsAre("reader.Queue(3,22,10)", "reader.Queue(8,22,10)", "conf100.OnMemberList()"));
}

TEST_F(SessionTest, SendingHappensOnlyWithTheMemberListAndReinvitesOnlineRefusers) {
  // The six states other than kMemberList. SendMessage returns at its state test, before it looks
  // up the user cache or the server.
  for (ConferenceState state : {ConferenceState::kCreating, ConferenceState::kCreateFailed, ConferenceState::kJoinFailed,
                                ConferenceState::kConnected, ConferenceState::kLeaving, ConferenceState::kClosed}) {
    auto session = MakeSession(kConferenceConversation, state);
    ConferenceSessionInfo info = session->GetInfo();
    info.members = {{5, 1}};
    session->SetInfo(info);
    core_.log.Clear();
    session->SendMessage("m", "<m/>");
    EXPECT_THAT(core_.log.Calls(), IsEmpty()) << "state " << static_cast<int>(state);
  }

  auto session = MakeSession(kConferenceConversation, ConferenceState::kMemberList);
  ConferenceSessionInfo info = session->GetInfo();
  // 5 refused and is online, 6 refused and is offline, 7 is present, 8 refused and is busy.
  info.members = {{5, 1}, {6, 1}, {7, 4}, {8, 1}};
  // The record is read, changed and put back whole, because GetInfo returns a copy.
  session->SetInfo(info);
  // 6 is given no status on purpose: the fake then counts it as offline.
  core_.users.SetUserStatus(5, kStatusOnline);
  core_.users.SetUserStatus(7, kStatusOnline);
  core_.users.SetUserStatus(8, kStatusBusy);
  core_.log.Clear();
  session->SendMessage("m", "<m/>");
  // The invitation goes out although this session has no transport, since that test comes after it
  // in SendMessage. The uids are in ascending order because they are kept in a set.
  EXPECT_THAT(core_.log.Calls(), ElementsAre("server.InviteToConference(conf-1,5 8)"));
}

// Records the window's slots and reads the session's record back from inside each one, as
// a window does; a session that kept its lock while calling would block the reading thread.
class ReadingBackWindow final : public FakeProvider<ConferenceEventSink> {
 public:
  // Takes the address of a pointer because the window is built before its session exists; the test
  // fills the pointer in later.
  ReadingBackWindow(ConferenceSession** session)
      : FakeProvider(ConferenceWindowId(kInstance), "window", nullptr), session_(session) {}
  void OnClosed() override { ReadBack(); }
  void OnMemberList() override { ReadBack(); }
  void OnMemberEntered(uint32_t) override { ReadBack(); }
  void OnMemberLeft(uint32_t) override { ReadBack(); }
  // Left empty because the session does not raise this event.
  void OnEndedByPeer() override {}
  void OnInviteAnswer(uint32_t) override { ReadBack(); }
  void OnCreateResult() override { ReadBack(); }
  void OnMessageReceived(uint32_t, std::string_view) override {}
  void OnSendFailed(uint16_t result, uint32_t, std::string_view, std::string_view xml) override {
    failed_result = result;
    // Copied, since the view need not outlive the call.
    failed_xml = std::string(xml);
  }
  int reads = 0;
  uint16_t failed_result = 0;
  std::string failed_xml;

 private:
  // Reading on another thread gives the same answer whether or not the mutex lets its holder lock
  // again. A lock still held would show as a test that hangs in join, not as a failed check.
  void ReadBack() {
    std::thread reader([&] { (void)(*session_)->GetInfo(); });
    reader.join();
    ++reads;
  }
  ConferenceSession** const session_;
};

TEST_F(SessionTest, TheWindowHearsEveryEventAfterTheSessionUnlocked) {
  // Both windows answer to the same identifier, so the fixture's one has to leave the bus.
  window_.Detach();
  ConferenceSession* session = nullptr;
  ReadingBackWindow window(&session);
  window.AttachTo(&core_.bus);
  auto owned = MakeSession(kConferenceConversation, ConferenceState::kCreating);
  session = owned.get();
  // A failed result, so that no connection is attempted; the window is called either way.
  session->OnCreateResult(3, "conf-1", "", 0, 0);
  session->SetMembers({5, 6});
  session->MemberEntered(7);
  session->MemberLeft(6);
  session->SetMemberState(5, 1);
  session->Close();
  // One read for each of the six calls above, which proves that none of them skipped the window.
  EXPECT_EQ(window.reads, 6);
  window.Detach();
}

TEST_F(SessionTest, AMessageTooLongForOneRequestIsRefusedWholeAndTheWindowHears) {
  // Declared before the session so that it outlives the transport, which holds a pointer to it.
  FakeUdpClient udp;
  auto session = MakeSession(kConferenceConversation, ConferenceState::kCreating, [&] {
    UdpTransport::Deps t;
    t.clock = &core_.clock;
    t.udp = &udp;
    t.resolve = [](const std::string& host) { return ZqDns2UL(host.c_str()); };
    return std::make_unique<UdpTransport>(std::move(t));
  });
  window_.Detach();
  ConferenceSession* raw = session.get();
  ReadingBackWindow window(&raw);
  window.AttachTo(&core_.bus);
  session->OnCreateResult(0, "conf-1", "srv-1", 0x7F000001, 9);
  // Needed before sending: OnCreateResult only reaches kConnected, and SendMessage requires
  // kMemberList. The keepalive this sends is then taken out of the record of sent datagrams.
  session->SetMembers({5});
  ASSERT_TRUE(session->HasTransport());
  (void)udp.TakeSent();
  // The text is kFragmentBody characters plus 7 for the tags, so the overflow happens in the last
  // field, after the id and the message id have already been written.
  const std::string long_xml = "<m>" + std::string(kFragmentBody, 'x') + "</m>";
  session->SendMessage("m-1", long_xml);
  EXPECT_EQ(window.failed_result, kConferenceResultTooLong);
  EXPECT_EQ(window.failed_xml, long_xml);  // the whole text, for the window to show
  EXPECT_TRUE(udp.TakeSent().empty());      // nothing cut went out
  // Reset so that the second message shows that a refusal leaves nothing behind and that a short
  // text still goes out.
  window.failed_result = 0;
  session->SendMessage("m-2", "<m>short</m>");
  EXPECT_EQ(window.failed_result, 0);
  EXPECT_FALSE(udp.TakeSent().empty());
  window.Detach();
}

TEST_F(SessionTest, LeaveAsksTheServerOnceThenReleases) {
  auto session = MakeSession(kConferenceConversation, ConferenceState::kMemberList);
  core_.log.Clear();
  session->Leave();
  EXPECT_EQ(session->GetInfo().state, static_cast<int32_t>(ConferenceState::kLeaving));
  // The state is now kLeaving, so this call only releases the transport and the server is not
  // asked a second time.
  session->Leave();
  EXPECT_EQ(session->GetInfo().state, static_cast<int32_t>(ConferenceState::kLeaving));
  EXPECT_THAT(core_.log.Calls(), ElementsAre("server.LeaveConference(conf-1)"));

  core_.log.Clear();
  session->Close();  // the window hears first; nothing more is sent in state 6
  EXPECT_THAT(core_.log.Calls(), ElementsAre("conf100.OnClosed()"));
  // Close has already set kClosed; the server's confirmation arriving afterwards must leave it so.
  session->OnClosed();
  EXPECT_EQ(session->GetInfo().state, static_cast<int32_t>(ConferenceState::kClosed));
}

TEST_F(SessionTest, GoingOfflineEndsTheSessionAtOnceWithoutWaitingForTheDroppedReply) {
  FakeUdpClient udp;
  auto session = MakeSession(kConferenceConversation, ConferenceState::kCreating, [&] {
    UdpTransport::Deps t;
    t.clock = &core_.clock;
    t.udp = &udp;
    t.resolve = [](const std::string& host) { return ZqDns2UL(host.c_str()); };
    return std::make_unique<UdpTransport>(std::move(t));
  });
  session->OnCreateResult(0, "conf-1", "srv-1", kLoopbackAddress, 9);
  session->SetMembers({kUid, 5});
  ASSERT_TRUE(session->HasTransport());
  core_.log.Clear();
  // Close is what the manager calls when the client logs out or is kicked: the server hears
  // the leave, the window is told, and nothing stays half-open for reply 70, which an
  // offline client ignores.
  session->Close();
  // The leave names "srv-1", not "conf-1", because the successful creation replaced the id. The
  // window comes first because Close tells it before it calls Leave.
  EXPECT_THAT(core_.log.Calls(), ElementsAre("conf100.OnClosed()", "server.LeaveConference(srv-1)"));
  EXPECT_EQ(session->GetInfo().state, static_cast<int32_t>(ConferenceState::kClosed));
  EXPECT_FALSE(session->HasTransport());
  // No delivery was running, so the transport was freed at the release itself and not kept for a
  // later tick.
  EXPECT_EQ(session->RetiredCount(), 0u);
}

TEST_F(SessionTest, ConnectOpensThroughTheLoginProxyWhenConfiguredAndAimsAtTheServer) {
  ASSERT_NE(core_.secrets, nullptr);
  // The section stores the password in its protected form, while the proxy case expects the plain
  // one to reach the socket layer.
  const std::string sealed = core_.secrets->Protect("proxy-pw");
  struct Case {
    const char* name;
    std::string section;
    bool via_proxy;
    std::string addr;
    uint16_t port;
    std::string user;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"no section", "", false, "", 0, "", ""},
      {"use other than true", R"(<loginproxy use="yes" addr="10.0.0.1" port="1080"/>)", false, "", 0, "", ""},
      {"proxy", "<loginproxy use=\"true\" addr=\"10.0.0.1\" port=\"1080\" user=\"bob\" pwd=\"" + sealed + "\"/>",
       true, "10.0.0.1", 1080, "bob", "proxy-pw"},
      {"proxy without a port", R"(<loginproxy use="true" addr="p"/>)", true, "p", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_.files.SetSection("loginproxy", c.section);
    // A new one for each case, so that opens() and sent() hold that case's calls alone.
    FakeUdpClient udp;
    std::string resolved;
    auto session = MakeSession(kConferenceConversation, ConferenceState::kCreating, [&] {
      UdpTransport::Deps t;
      t.clock = &core_.clock;
      t.udp = &udp;
      t.resolve = [&resolved](const std::string& host) {
        // Keeps the host text that the session passed on, for the address check below.
        resolved = host;
        return ZqDns2UL(host.c_str());
      };
      return std::make_unique<UdpTransport>(std::move(t));
    });
    session->OnCreateResult(0, "conf-1", "srv-1", 0x0A010203, 7100);
    EXPECT_EQ(session->GetInfo().id, "srv-1");
    // 0x0A010203 has the bytes 10, 1, 2 and 3 from the most significant down, so any slip in the
    // byte order would give another text, such as 3.2.1.10.
    EXPECT_EQ(resolved, "10.1.2.3");
    ASSERT_EQ(udp.opens().size(), 1u);
    const FakeUdpClient::OpenCall call = udp.opens()[0];
    EXPECT_EQ(call.via_proxy, c.via_proxy);
    EXPECT_EQ(call.local_addr, "");
    EXPECT_EQ(call.local_port, 0);
    if (c.via_proxy) {
      EXPECT_EQ(call.proxy_addr, c.addr);
      EXPECT_EQ(call.proxy_port, c.port);
      EXPECT_EQ(call.user, c.user);
      EXPECT_EQ(call.password, c.password);
    }
    // The keepalive goes to the conference server with the server's name.
    session->SetMembers({});
    const std::vector<FakeUdpClient::Datagram> sent = udp.sent();
    // An empty member list still sends its keepalive, and nothing else has gone out since the
    // connect.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].addr, htonl(0x0A010203));
    EXPECT_EQ(sent[0].port, 7100);
    ServerPacket in;
    // AttachReadOnly takes the length of the body, so the header is subtracted from the size of
    // the datagram.
    in.AttachReadOnly(sent[0].data.data(), static_cast<int32_t>(sent[0].data.size()) - kServerHeaderSize);
    EXPECT_EQ(in.Command(), kConferenceKeepalive);
    EXPECT_EQ(in.GetString16(), "srv-1");
    // Destroyed while udp still exists, so that the release of the socket can be observed.
    session.reset();
    EXPECT_TRUE(udp.released());
  }
}

// A view manager whose window opening waits until the test lets it go, as the real one
// waits for the user-interface thread.
class WaitingViewManager final : public FakeProvider<ViewManagerApi> {
 public:
  explicit WaitingViewManager(CallLog* log) : FakeProvider(kViewManagerId, "view", log) {}
  void ShowPopup(std::string_view, std::string_view) override {}
  void OpenFriendRequestReply(OwnedBlock) override {}
  void OpenConference(uint32_t instance, bool wait) override {
    // Logged before the wait, so the test can tell from the log that the delivery is now inside
    // this call.
    Record("OpenConference", CallArgs(instance, wait));
    MutexLock lock(&mu_);
    while (!open_) Wait();
  }
  void Open() {
    MutexLock lock(&mu_);
    // Stays set, so a later OpenConference returns at once.
    open_ = true;
    cv_.SignalAll();
  }

 private:
  void Wait() REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS { cv_.Wait(); }
  // Declared before cv_, which is constructed with its address.
  Mutex mu_;
  CondVar cv_{&mu_};
  bool open_ GUARDED_BY(mu_) = false;
};

TEST_F(SessionTest, ReleasingTheTransportDoesNotWaitForADeliveryThatWaitsForTheWindow) {
  core_.view.Detach();
  window_.Detach();
  WaitingViewManager view(&core_.log);
  view.AttachTo(&core_.bus);
  FakeUdpClient udp;
  auto session = MakeSession(kConferenceConversation, ConferenceState::kConnected, [&] {
    UdpTransport::Deps t;
    t.clock = &core_.clock;
    t.udp = &udp;
    t.resolve = [](const std::string& host) { return ZqDns2UL(host.c_str()); };
    return std::make_unique<UdpTransport>(std::move(t));
  });
  session->Join(0, kLoopbackAddress, 9000);
  session->SetMembers({5});
  ASSERT_EQ(udp.opens().size(), 1u);

  // The socket thread delivers a message for the conversation, whose window must open first.
  PeerBytes message = Msg(0x8071, ChatBody(5, 0, "<m>x</m>"));
  message[15] = 1;  // seq 1
  std::thread socket_thread([&] { (void)udp.Deliver(udp.opens()[0].handle, htonl(kLoopbackAddress), 9000, message); });
  // From here the delivery is certain to be counted as busy; leaving any earlier might find none
  // running and prove nothing.
  ASSERT_TRUE(core_.log.WaitForCount("view.OpenConference", 1));

  // Meanwhile the window thread leaves twice: the second leave releases the transport.
  std::thread window_thread([&] {
    // The first call moves the state to kLeaving and keeps the transport; the second finds
    // kLeaving and releases it.
    session->Leave();
    session->Leave();
    core_.log.Add("window.Left()");
  });
  // The time limit turns a deadlock between the two threads into a failure with a message.
  if (!core_.log.WaitForCount("window.Left", 1, std::chrono::milliseconds(5000))) {
    view.Open();  // unblocks both threads, so that the test ends
    window_thread.join();
    socket_thread.join();
    FAIL() << "leaving waited for the delivery, which waited for the window thread";
  }
  EXPECT_FALSE(session->HasTransport());
  EXPECT_EQ(session->RetiredCount(), 1u);  // its delivery still runs
  // The delivery goes on, looks for a window again, finds none because this view manager opens
  // none, and drops the message.
  view.Open();
  window_thread.join();
  // Joined before the tick, so the count of running deliveries is back to zero when the tick looks
  // at it.
  socket_thread.join();

  // Once the delivery is over, the next tick frees the transport; later input is dropped.
  session->Tick(1);
  EXPECT_EQ(session->RetiredCount(), 0u);
  EXPECT_TRUE(udp.released());
  EXPECT_EQ(core_.log.Count("view.OpenConference"), 1u);
}

TEST_F(SessionTest, MarkActiveStoresTheCalendarSecond) {
  auto session = MakeSession(kConferenceRoom, ConferenceState::kConnected);
  EXPECT_EQ(session->last_activity(), 0u);
  // One microsecond short of the next second, so rounding up instead of cutting would store
  // 1800000001.
  core_.clock.SetNowMicros(1800000000LL * 1000000 + 999999);
  session->MarkActive();
  EXPECT_EQ(session->last_activity(), 1800000000u);
}

// A session against the fake conference server over loopback.
class SessionLoopbackTest : public SessionTest {
 protected:
  void SetUp() override {
    peer_ = FakeDirectoryPeer::Start();
    ASSERT_NE(peer_, nullptr);
    // A plain local copy, so the factory below captures the clock and not the fixture.
    Clock* clock = &core_.clock;
    session_ = MakeSession(kConferenceConversation, ConferenceState::kConnected,
                           [clock] { return UdpTransport::Create(clock); });
  }
  // Ends the session, and with it the socket thread, while the peer, the window and the log that a
  // delivery uses still exist.
  void TearDown() override { session_.reset(); }

  // Messages the server received with this command, as their bodies.
  std::vector<PeerBytes> Bodies(uint16_t command) {
    std::vector<PeerBytes> out;
    for (const SeenMessage& m : peer_->Messages()) {
      if (m.header.command == command) out.push_back(m.body);
    }
    return out;
  }
  size_t Count(uint16_t command) { return Bodies(command).size(); }
  // Waits for at least n; tests that need an exact number compare Count afterwards.
  bool WaitForCount(uint16_t command, size_t n) { return peer_->WaitUntil([&] { return Count(command) >= n; }); }

  std::unique_ptr<FakeDirectoryPeer> peer_;
  std::unique_ptr<ConferenceSession> session_;
};

TEST_F(SessionLoopbackTest, JoinsChatsAndKeepsAlive) {
  session_->Join(0, kLoopbackAddress, peer_->port());
  ASSERT_TRUE(session_->HasTransport());

  // The member list sends a keepalive at once; it carries the session's ids.
  session_->SetMembers({5, 6});
  ASSERT_TRUE(WaitForCount(kConferenceKeepalive, 1));
  {
    const std::vector<SeenMessage> seen = peer_->Messages();
    // Exactly one, so the join sent nothing of its own.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header.user_id, kUid);
    EXPECT_EQ(seen[0].header.session_id, kSid);
    PeerReader in(seen[0].body);
    EXPECT_EQ(in.Str16(), "conf-1");
    EXPECT_EQ(in.remaining(), 0u);
  }

  // Messages from the server reach the window on the transport's thread.
  peer_->Send(Msg(0x8071, ChatBody(5, 0, "<m>hello</m>")));
  peer_->Send(Msg(0x8073, SendResultBody(9, 3, 0)));
  // The send result was sent last, so waiting for it lets the whole order be checked at once.
  ASSERT_TRUE(core_.log.WaitForCount("conf100.OnSendFailed", 1));
  EXPECT_THAT(core_.log.With("conf100.On"),
              ElementsAre("conf100.OnMemberList()", "conf100.OnMessageReceived(5,<m>hello</m>)",
                          "conf100.OnSendFailed(9,3,m-1,<m>hi</m>)"));

  // A message of ours, field by field.
  session_->SendMessage("msg-1", "<m>hi there</m>");
  ASSERT_TRUE(WaitForCount(kConferenceSendMessage, 1));
  {
    const PeerBytes body = Bodies(kConferenceSendMessage)[0];
    PeerReader in(body);
    EXPECT_EQ(in.Str16(), "conf-1");
    EXPECT_EQ(in.U32(), 0u);
    EXPECT_EQ(in.Str16(), "msg-1");
    EXPECT_EQ(in.U16(), 0);
    EXPECT_EQ(in.Str16(), "<m>hi there</m>");
    EXPECT_FALSE(in.failed());
    EXPECT_EQ(in.remaining(), 0u);
  }

  // Members come and go.
  session_->MemberEntered(8);
  session_->MemberLeft(5);
  EXPECT_EQ(session_->GetInfo().members, (std::map<uint32_t, uint16_t>{{6, kMemberPresent}, {8, kMemberPresent}}));

  // Keepalives follow on tick numbers that are multiples of 100 only. A message sent at
  // tick 199 arrives behind any keepalive sent before it.
  for (uint32_t tick = 101; tick <= 300; ++tick) {
    // 100 ms per tick keeps the fake clock in step with the numbers: 100 ticks make 10 seconds.
    core_.clock.AdvanceMs(100);
    session_->Tick(tick);
    if (tick == 199) {
      session_->SendMessage("probe", "<m/>");
      ASSERT_TRUE(WaitForCount(kConferenceSendMessage, 2));
      EXPECT_EQ(Count(kConferenceKeepalive), 1u);
    }
    if (tick == 200) {
      ASSERT_TRUE(WaitForCount(kConferenceKeepalive, 2));
    }
  }
  ASSERT_TRUE(WaitForCount(kConferenceKeepalive, 3));

  // Leaving goes to the directory server; the channel stays open until reply 70.
  session_->Leave();
  EXPECT_TRUE(core_.log.Contains("server.LeaveConference(conf-1)"));
  EXPECT_TRUE(session_->HasTransport());
  session_->OnClosed();
  EXPECT_FALSE(session_->HasTransport());
  // Neither leaving nor closing sends anything more on the channel.
  EXPECT_EQ(Count(kConferenceKeepalive), 3u);
}

TEST_F(SessionLoopbackTest, UnansweredKeepalivesAreSentAgainByTheTick) {
  // The peer drops the first datagram, as if it had been lost on the way.
  peer_->IgnoreNextReceived(1);
  session_->Join(0, kLoopbackAddress, peer_->port());
  // kConnected is enough for the schedule, so this sends a keepalive without a member list.
  session_->Tick(100);
  ASSERT_TRUE(peer_->WaitForDatagrams(1));
  EXPECT_EQ(peer_->MessageCount(), 0u);
  core_.clock.AdvanceMs(1001);
  // 105 is not a multiple of 100, so a keepalive that arrives now can only be the earlier one sent
  // again.
  session_->Tick(105);
  ASSERT_TRUE(WaitForCount(kConferenceKeepalive, 1));
}

TEST_F(SessionLoopbackTest, ShutdownWhileMessagesArriveIsClean) {
  session_->Join(0, kLoopbackAddress, peer_->port());
  session_->SetMembers({5});
  ASSERT_TRUE(WaitForCount(kConferenceKeepalive, 1));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // Bounded, so the thread ends by itself even if the flag is never set.
    for (int i = 0; i < 2000 && !stop.load(); ++i) peer_->Send(Msg(0x8071, ChatBody(5, 0, "<m>x</m>")));
  });
  ASSERT_TRUE(core_.log.WaitForCount("conf100.OnMessageReceived", 3));
  session_.reset();  // releases the transport while datagrams keep coming
  // Read after the destructor, which waits for a running delivery; from then on the number must
  // not grow, although the peer goes on sending until stop is set.
  const size_t delivered = core_.log.Count("conf100.OnMessageReceived");
  stop.store(true);
  sender.join();
  EXPECT_EQ(core_.log.Count("conf100.OnMessageReceived"), delivered);
}

}  // namespace
}  // namespace miravo
