// The request side of the directory client: every request of the catalogue as the fake
// directory server sees it over loopback, the connection (direct, through the login proxy
// of local.cfg, and through the real SOCKS5 server danted), and the requests that must
// not leave.
#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <set>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "core/services/main_server_client.h"
#include "core/services/value_table.h"
#include "core/windows/routed_reply.h"
#include "testing/core_services_fixture/core_services_fixture.h"
#include "testing/fake_directory_peer/fake_directory_peer.h"
#include "testing/fake_udp/fake_udp_client.h"
#include "testing/socks5/danted_process.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;

// "0003 616200" -> {00 03 61 62 00}; blanks are ignored.
PeerBytes Hex(std::string_view text) {
  PeerBytes out;
  std::string digits;
  for (char c : text) {
    // The blanks go first, so the pairs below may be spaced in any way. The cast is needed because
    // isspace is undefined for negative char values.
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  }
  // Two digits make one byte: "0002 7800" becomes 00 02 78 00. A single digit left over at the end
  // is ignored, and a character that is no hex digit at the start of a pair makes stoul throw,
  // which fails the test.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// All eight bytes of the two ids differ, so a swapped byte order or exchanged fields cannot go
// unnoticed in a header check.
constexpr uint32_t kUserId = 0x01020304;
constexpr uint32_t kSessionId = 0x0A0B0C0D;

// Runs the client against a server on loopback. No make_transport is set, so the client uses its
// own transport and real sockets, and the tests must wait for messages instead of expecting them
// at once.
class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = FakeDirectoryPeer::Start();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use peer_
    // without checking it.
    ASSERT_NE(peer_, nullptr);
    client_ = std::make_unique<MainServerClient>(Deps());
    client_->AttachTo(&core_.bus);
    // The ids are put straight into the session, as a login would leave them. That lets each test
    // check the header without logging in first.
    core_.context.session.user_id.store(kUserId);
    core_.context.session.session_id.store(kSessionId);
  }

  // Returns a new set on each call, so a test can change one member and build its own client from
  // the rest, as the password test does.
  MainServerClient::Deps Deps() {
    MainServerClient::Deps deps;
    deps.clock = &core_.clock;
    deps.context = &core_.context;
    deps.files = &core_.files;
    deps.windows = &windows_;
    // The lambda reads macs_ when it is called, not when the client is built, so a test may still
    // change the adapters after SetUp. The result is a count of six-byte addresses: the 12 bytes
    // below give 2.
    deps.local_macs = [this](uint8_t* buffer, int capacity) {
      if (macs_.empty() || capacity < 1) return 0;
      std::copy(macs_.begin(), macs_.end(), buffer);
      return static_cast<int>(macs_.size() / 6);
    };
    return deps;
  }

  // Members are destroyed in reverse order. The client therefore goes first, while the peer, the
  // windows and the core that it points to are still there.
  FakeCore core_;
  WindowSystem windows_{&core_.clock};
  // Two adapters, but the machine id case in the catalogue expects only the first one, as the
  // twelve characters 001A2B3C4D5E.
  std::vector<uint8_t> macs_ = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::unique_ptr<FakeDirectoryPeer> peer_;
  std::unique_ptr<MainServerClient> client_;
};

struct RequestCase {
  const char* name;
  // Returns the sequence number the request went out with, or 0 if it did not leave.
  std::function<uint16_t(MainServerClientApi&)> send;
  uint16_t command;
  // A string is a u16 length that counts the closing zero, the characters, then that zero. So "x"
  // is 0002 78 00 and an empty string is 0001 00. Numbers have the high byte first.
  const char* body;  // hex
  // True for the requests that carry zero user and session ids in the header even though the
  // session holds real ones: login, version, activate and 5.
  bool zero_ids;
};

// One line per request of the catalogue; bodies written from the message layouts.
const std::vector<RequestCase>& Catalogue() {
  // The bodies follow the message, not the argument order. Login gets 7, 5, 6 but sends 5, 6, 7,
  // and activate sends "np" before the XML that was passed ahead of it. The conference members {9,
  // 2} go out as a count of 2 followed by 2 and 9, in ascending order.
  static const std::vector<RequestCase> cases = {
      {"login", [](MainServerClientApi& c) { return c.Login("ab", "pw", 1, 7, 5, 6, 2, 0); }, 1,
       "0003 616200  0003 707700  00000001  00000005 00000006 00000007  0002  00000000", true},
      {"logout", [](MainServerClientApi& c) { return c.Logout(); }, 3, "", false},
      {"friend list", [](MainServerClientApi& c) { return c.RequestFriendList(); }, 9, "", false},
      {"keepalive", [](MainServerClientApi& c) { return c.Keepalive(); }, 17, "", false},
      {"status", [](MainServerClientApi& c) { return c.ChangeStatus(10); }, 19, "000A", false},
      {"user info", [](MainServerClientApi& c) { return c.RequestUserInfo(0x01020304); }, 49, "01020304", false},
      {"33", [](MainServerClientApi& c) { return c.Request33("x"); }, 33, "0002 7800", false},
      {"37", [](MainServerClientApi& c) { return c.Request37("a", "b"); }, 37, "0002 6100 0002 6200", false},
      {"35", [](MainServerClientApi& c) { return c.Request35(""); }, 35, "0001 00", false},
      {"friend request", [](MainServerClientApi& c) { return c.SendFriendRequest(7, "hi"); }, 39,
       "00000007 0003 686900", false},
      {"accept", [](MainServerClientApi& c) { return c.AcceptFriendRequest(7); }, 45, "00000007", false},
      {"refuse", [](MainServerClientApi& c) { return c.RefuseFriendRequest(7, ""); }, 47, "00000007 0001 00", false},
      {"43", [](MainServerClientApi& c) { return c.Request43(9, "z"); }, 43, "00000009 0002 7A00", false},
      {"41", [](MainServerClientApi& c) { return c.Request41(0xFFFFFFFF); }, 41, "FFFFFFFF", false},
      {"search", [](MainServerClientApi& c) { return c.SearchUsers(0, 2, "a", "b", kNoWindow); }, 51,
       "0000 0002 0002 6100 0002 6200", false},
      {"notice", [](MainServerClientApi& c) { return c.SendNotice("{g}_{1}", 3, "u1", "t", kNoWindow); }, 0xF07,
       "0008 7B677D5F7B317D00  0003  0003 753100  0002 7400", false},
      {"machine id", [](MainServerClientApi& c) { return c.ReportMachineId(); }, 0xF05,
       "000D 303031413242334334443545 00", false},
      {"modify", [](MainServerClientApi& c) { return c.ModifyUserInfo("<u/>", kNoWindow); }, 97,
       "0005 3C752F3E00", false},
      {"version", [](MainServerClientApi& c) { return c.CheckVersion(0x10203); }, 53, "00010203", true},
      {"activate", [](MainServerClientApi& c) { return c.ActivateUser(1, 12, 3, "", "<u/>", "np", kNoWindow); }, 7,
       "0001  0001 00  0000000C  00000003  0003 6E7000  0005 3C752F3E00", true},
      {"5", [](MainServerClientApi& c) { return c.Request5("a", "", "c"); }, 5, "0002 6100 0001 00 0002 6300", true},
      {"channel list", [](MainServerClientApi& c) { return c.RequestChannelList(0x0102); }, 23, "0102", false},
      {"create conference", [](MainServerClientApi& c) { return c.CreateConference("n", "t", {9, 2}, "e"); }, 65,
       "0002 6E00  0002 7400  0002 00000002 00000009  0002 6500", false},
      {"leave", [](MainServerClientApi& c) { return c.LeaveConference("n"); }, 69, "0002 6E00", false},
      {"71", [](MainServerClientApi& c) { return c.Request71("q"); }, 71, "0002 7100", false},
      {"invite", [](MainServerClientApi& c) { return c.InviteToConference("n", {5}); }, 67,
       "0002 6E00  0001 00000005", false},
  };
  return cases;
}

// Sends the whole catalogue and checks what the server saw, request by request.
void ExpectCatalogueSeen(MainServerClientApi& client, FakeDirectoryPeer& peer) {
  const std::vector<RequestCase>& cases = Catalogue();
  // Kept in sending order, so that each header below can be compared with the number its own call
  // returned.
  std::vector<uint16_t> seqs;
  for (const RequestCase& c : cases) {
    uint16_t seq = c.send(client);
    EXPECT_NE(seq, 0) << c.name;
    seqs.push_back(seq);
  }
  // The wait only ensures that enough messages have arrived. The exact size check after it catches
  // surplus ones and protects the indexing in the loop.
  ASSERT_TRUE(peer.WaitForMessages(cases.size()));
  std::vector<SeenMessage> seen = peer.Messages();
  ASSERT_EQ(seen.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const RequestCase& c = cases[i];
    const PeerHeader& h = seen[i].header;
    EXPECT_EQ(h.command, c.command) << c.name;
    EXPECT_EQ(seen[i].body, Hex(c.body)) << c.name;
    // The session holds nonzero ids throughout, so a zero here shows that the request itself left
    // them out.
    EXPECT_EQ(h.user_id, c.zero_ids ? 0u : kUserId) << c.name;
    EXPECT_EQ(h.session_id, c.zero_ids ? 0u : kSessionId) << c.name;
    // In a request both sequence fields hold the client's own number. They differ only in a reply,
    // as the invitation test shows.
    EXPECT_EQ(h.request_seq, seqs[i]) << c.name;
    EXPECT_EQ(h.seq, seqs[i]) << c.name;
    // Every body in the catalogue fits one datagram, so each message is fragment 0 of 1.
    EXPECT_EQ(h.fragment_index, 0) << c.name;
    EXPECT_EQ(h.fragment_count, 1) << c.name;
    EXPECT_EQ(h.reserved0, 0) << c.name;
    EXPECT_EQ(h.reserved1, 0) << c.name;
  }
}

TEST_F(RequestsTest, EveryRequestReachesTheServerWithItsBytes) {
  ASSERT_TRUE(client_->Connect(FakeDirectoryPeer::kHost, peer_->port()));
  ExpectCatalogueSeen(*client_, *peer_);
}

// The answer to an invitation is a reply: request seq = the invitation's, seq = our own.
TEST_F(RequestsTest, InvitationAnswerGoesOutAsAReplyToTheInvitation) {
  ASSERT_TRUE(client_->Connect(FakeDirectoryPeer::kHost, peer_->port()));
  // The keepalive supplies a known number from the client's own counter. The answer must then
  // carry the next one, which shows that it uses that counter as well as the invitation's number.
  uint16_t first = client_->Keepalive();
  // The call returns the invitation's sequence number, not the client's own, which is checked
  // separately below.
  EXPECT_EQ(client_->AnswerInvitation(0, "n", 0x1234), 0x1234);
  ASSERT_TRUE(peer_->WaitForMessages(2));
  const SeenMessage answer = peer_->Messages()[1];
  EXPECT_EQ(answer.header.command, 0x8044);
  EXPECT_EQ(answer.header.request_seq, 0x1234);
  EXPECT_EQ(answer.header.seq, first + 1);
  EXPECT_EQ(answer.header.user_id, kUserId);
  // The first argument, 0, comes first as a u16, then the conference name "n" with its length of
  // 2.
  EXPECT_EQ(answer.body, Hex("0000 0002 6E00"));
}

TEST_F(RequestsTest, RequestsThatCannotLeaveAnswerZeroAndSendNothing) {
  // Before the first Connect there is no transport.
  EXPECT_EQ(client_->Keepalive(), 0);
  ASSERT_TRUE(client_->Connect(FakeDirectoryPeer::kHost, peer_->port()));
  // 4 + 723 + 723 body bytes do not fit 1440.
  const std::string text(720, 'x');
  // Each text takes 2 length bytes, 720 characters and a zero, so 723. With the two leading u16
  // values the body is 1450 bytes, ten more than fit.
  EXPECT_EQ(client_->SearchUsers(0, 0, text, text, kNoWindow), 0);
  EXPECT_EQ(client_->Login(std::string(1500, 'u'), "pw", 1, 0, 0, 0, 1, 0), 0);
  // The next request is the first the server sees.
  EXPECT_NE(client_->Keepalive(), 0);
  ASSERT_TRUE(peer_->WaitForMessages(1));
  // Had one of the refused requests gone out, it would have been the first message, or the count
  // below would be more than one.
  EXPECT_EQ(peer_->Messages()[0].header.command, 17);
  EXPECT_EQ(peer_->MessageCount(), 1u);
}

TEST_F(RequestsTest, WithoutAnAdapterTheMachineIdIsEmpty) {
  // The client already exists, but it asks for the adapters through the lambda in Deps(), which
  // now finds none and returns 0.
  macs_.clear();
  EXPECT_EQ(client_->MacAddressText(), "");
  ASSERT_TRUE(client_->Connect(FakeDirectoryPeer::kHost, peer_->port()));
  // A missing adapter does not stop the request. It leaves with an empty string, which is the
  // length 1 and a lone zero byte.
  EXPECT_NE(client_->ReportMachineId(), 0);
  ASSERT_TRUE(peer_->WaitForMessages(1));
  EXPECT_EQ(peer_->Messages()[0].body, Hex("0001 00"));
}

// The typed password is known to the contacts model before the login request leaves, and
// no trace line of the transport carries it.
TEST_F(RequestsTest, LoginHandsThePasswordOverFirstAndNeverTracesIt) {
  std::vector<std::string> traces;
  // The transport may trace from a thread other than this one, so both the lambda and the check at
  // the end take this lock.
  Mutex traces_mu;
  MainServerClient::Deps deps = Deps();
  // Builds a real transport by hand, because the trace hook can only be set in the transport's own
  // Deps.
  deps.make_transport = [&] {
    UdpTransport::Deps t;
    t.clock = &core_.clock;
    t.udp = ZqCreateClientUdp();
    t.resolve = [](const std::string& host) { return ZqDns2UL(host.c_str()); };
    t.trace = [&](const std::string& line) {
      MutexLock lock(&traces_mu);
      traces.push_back(line);
    };
    return std::make_unique<UdpTransport>(std::move(t));
  };
  // The assignment destroys the client from SetUp before the new one attaches, so the two are
  // never on the bus together.
  client_ = std::make_unique<MainServerClient>(std::move(deps));
  client_->AttachTo(&core_.bus);
  // The check sits in the server's handler because that is the one place that shows the order: it
  // runs when the login has arrived, and the model must know the password by then. The answer is a
  // login reply with the result 3.
  peer_->SetHandler([&](const SeenMessage&) {
    // By the time the server sees the login, the password is already known.
    EXPECT_EQ(core_.contacts.Password(), "Zq9-secret");
    return std::vector<PeerBytes>{PeerMessage(2, 77, 1, PeerWriter().U16(3))};
  });
  ASSERT_TRUE(client_->Connect(FakeDirectoryPeer::kHost, peer_->port()));
  ASSERT_NE(client_->Login("wang", "Zq9-secret", 1, 0, 0, 0, 1, 0), 0);
  ASSERT_TRUE(peer_->WaitForMessages(1));
  // An acknowledgement from the client means that the reply reached it. The traces then cover
  // receiving as well as sending.
  ASSERT_TRUE(peer_->WaitUntil([&] { return peer_->AcksReceived().size() >= 1; }));
  // The trace lambda refers to locals of this test, while client_ would outlive them. The client
  // must therefore be gone before the test body ends.
  client_.reset();  // no trace line comes after this
  MutexLock lock(&traces_mu);
  // Without this check the loop below would also pass if the hook had never been called.
  EXPECT_FALSE(traces.empty());
  for (const std::string& line : traces) EXPECT_EQ(line.find("Zq9-secret"), std::string::npos) << line;
  // The fixture's call log is searched too, so the password must not show up in the recorded calls
  // either.
  for (const std::string& entry : core_.log.Calls()) EXPECT_EQ(entry.find("Zq9-secret"), std::string::npos);
}

// ---- The connection, on a recording UDP object ----

class ConnectTest : public ::testing::Test {
 protected:
  // client_ is declared last, so everything Deps() points to is already constructed when it is
  // called here.
  ConnectTest() : client_(Deps()) { client_.AttachTo(&core_.bus); }

  MainServerClient::Deps Deps() {
    MainServerClient::Deps deps;
    deps.clock = &core_.clock;
    deps.context = &core_.context;
    deps.files = &core_.files;
    deps.windows = &windows_;
    // The factory captures this and counts its calls, which lets the tests prove that a second
    // Connect does not build a second transport.
    deps.make_transport = [this] {
      ++transports_made_;
      UdpTransport::Deps t;
      t.clock = &core_.clock;
      t.udp = &udp_;
      t.resolve = [](const std::string&) { return htonl(0x7F000001); };
      return std::make_unique<UdpTransport>(std::move(t));
    };
    return deps;
  }

  FakeCore core_;
  WindowSystem windows_{&core_.clock};
  FakeUdpClient udp_;
  int transports_made_ = 0;
  MainServerClient client_;
};

TEST_F(ConnectTest, LoginProxySectionChoosesHowTheSocketOpens) {
  ASSERT_NE(core_.secrets, nullptr);
  // The password is sealed with the core's own key store, the same one the client can open. The
  // sealed text is then placed in the section as it would stand in the file.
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
  // The proxy is used only for the exact value "true"; capitals or a missing attribute give a
  // direct connection. A missing port is passed on as 0, not replaced by a default.
  const Case cases[] = {
      {"no section", "", false, "", 0, "", ""},
      {"use in capitals", R"(<loginproxy use="TRUE" addr="10.0.0.1" port="1080"/>)", false, "", 0, "", ""},
      {"use missing", R"(<loginproxy addr="10.0.0.1" port="1080"/>)", false, "", 0, "", ""},
      {"protected password", "<loginproxy use=\"true\" addr=\"10.0.0.1\" port=\"1080\" user=\"bob\" pwd=\"" +
                                 sealed + "\"/>",
       true, "10.0.0.1", 1080, "bob", "proxy-pw"},
      {"password as typed by an old build", R"(<loginproxy use="true" addr="p" port="1080" user="u" pwd="plain"/>)",
       true, "p", 1080, "u", "plain"},
      {"no port", R"(<loginproxy use="true" addr="p"/>)", true, "p", 0, "", ""},
      // Sealed with a key that is not ours, or damaged: no password, never the sealed text.
      {"protected value that does not open", R"(<loginproxy use="true" addr="p" port="1080" user="u" pwd="mvs1:AAAA"/>)",
       true, "p", 1080, "u", ""},
  };
  for (const Case& c : cases) {
    // The section changes between two calls of Connect on the same client, so the settings must be
    // read again each time.
    core_.files.SetSection("loginproxy", c.section);
    ASSERT_TRUE(client_.Connect("server", 8000));
    // Each Connect opens a new socket, and the last recorded call belongs to this case.
    FakeUdpClient::OpenCall call = udp_.opens().back();
    EXPECT_EQ(call.via_proxy, c.via_proxy) << c.name;
    EXPECT_EQ(call.local_addr, "") << c.name;
    EXPECT_EQ(call.local_port, 0) << c.name;
    // The proxy fields mean nothing for a direct open, so they are compared only when a proxy is
    // expected.
    if (c.via_proxy) {
      EXPECT_EQ(call.proxy_type, kZqProxySocks5) << c.name;
      EXPECT_EQ(call.proxy_addr, c.addr) << c.name;
      EXPECT_EQ(call.proxy_port, c.port) << c.name;
      EXPECT_EQ(call.user, c.user) << c.name;
      EXPECT_EQ(call.password, c.password) << c.name;
    }
  }
  // Seven connects, one transport: the loop also shows that changed proxy settings reopen the
  // socket and do not rebuild the transport.
  EXPECT_EQ(transports_made_, 1);
}

// Connecting again keeps the one transport; a request still waiting for its
// acknowledgement goes out again on the new socket.
TEST_F(ConnectTest, ReconnectingKeepsTheTransportAndItsPendingRequests) {
  ASSERT_TRUE(client_.Connect("server", 8000));
  const uint16_t seq = client_.Keepalive();
  ASSERT_NE(seq, 0);
  const ZqSocket first = udp_.opens().back().handle;
  ASSERT_TRUE(client_.Connect("server", 8000));
  const ZqSocket second = udp_.opens().back().handle;
  EXPECT_NE(first, second);
  EXPECT_EQ(transports_made_, 1);
  // Throws away what has been sent so far, so that the next call returns nothing but the repeated
  // datagram.
  udp_.TakeSent();
  // The clock is a fake one: the time for a resend passes without waiting, and Tick does the work
  // on this thread.
  core_.clock.AdvanceMs(1001);
  client_.Tick(5);
  std::vector<FakeUdpClient::Datagram> sent = udp_.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  // The repeat must use the new socket, because the first handle belongs to the connection that
  // was replaced.
  EXPECT_EQ(sent[0].handle, second);
  PeerHeader h;
  ASSERT_TRUE(PeerHeader::Parse(sent[0].data.data(), sent[0].data.size(), &h));
  EXPECT_EQ(h.command, 17);
  // The repeat keeps its first sequence number; a new one would make it a different request.
  EXPECT_EQ(h.seq, seq);
}

// Notice ids wait for their reply in a bounded table: beyond 256 the oldest is forgotten
// (its late reply reaches nobody), the newest still reaches its window; a notice that did
// not leave records nothing.
TEST_F(ConnectTest, UnansweredNoticesAreForgottenOldestFirstBeyondTheBound) {
  EXPECT_EQ(client_.SendNotice("{early}_{1}", 1, "u", "t", 1), 0);  // no transport yet
  EXPECT_EQ(client_.PendingNoticeCount(), 0u);
  ASSERT_TRUE(client_.Connect("server", 8000));
  // The reply 0xF08 is not among the commands that pass while offline. Without this line every
  // reply below would be dropped before reaching its handler.
  core_.context.state.Set(kStatusOnline);
  CallLog windows_log;
  RecordingWindows ui(&windows_, &windows_log);
  const Hwnd sender = ui.Create("sender");
  ASSERT_NE(sender, kNoWindow);
  auto id = [](size_t i) { return MakeNoticeId("guid-" + std::to_string(i), 1); };
  // The bound is included on purpose: with 256 the loop sends ids 0 to 256, which is 257 notices,
  // one more than the table holds.
  for (size_t i = 0; i <= kMaxPendingNotices; ++i) {
    ASSERT_NE(client_.SendNotice(id(i), 1, "u", "t", sender), 0) << i;
  }
  EXPECT_EQ(client_.PendingNoticeCount(), kMaxPendingNotices);

  // Builds a whole datagram, header then result then notice id, and delivers it on the newest
  // socket as if it came from the server. The header carries no request sequence, because the
  // route is found through the id in the body.
  auto reply = [&](const std::string& notice_id, uint16_t result, uint16_t seq) {
    PeerHeader h;
    h.command = 0xF08;
    h.seq = seq;
    PeerWriter w;
    h.WriteTo(&w);
    w.U16(result).Str16(notice_id);
    ASSERT_TRUE(udp_.Deliver(udp_.opens().back().handle, htonl(0x7F000001), 8000, w.bytes()));
  };
  // Each reply has a result of its own, so the log shows which of them got through: 7 must be
  // missing.
  reply(id(0), 7, 1);                  // forgotten
  reply(id(kMaxPendingNotices), 8, 2);  // the newest
  reply(id(1), 9, 3);                   // the oldest one kept
  ASSERT_TRUE(windows_log.WaitForCount("sender.Work", 2));
  // The forgotten reply was delivered first, so it would stand ahead of the other two. The exact
  // list therefore also proves that it was dropped.
  EXPECT_THAT(windows_log.Calls(), ElementsAre("sender.Work(100,8)", "sender.Work(100,9)"));
  // A reply uses up its entry. Two were answered, so 254 of the 256 are left, and the unknown id
  // removed nothing.
  EXPECT_EQ(client_.PendingNoticeCount(), kMaxPendingNotices - 2);
}

// ---- A server that answers while the sender is still busy ----

// A UDP object whose server answers requests 7, 51 and 97 at once: SendTo hands the reply
// to the client on another thread, as the socket library does.
class InstantServerUdp final : public ZqUdpClient {
 public:
  // The threads use inner_, so they must end before the members are destroyed. A std::thread that
  // is still joinable at its destruction would also end the program.
  ~InstantServerUdp() override { JoinAll(); }
  void Release() override { inner_.Release(); }
  int32_t Open(const char* local_addr, uint16_t port, ZqSocket* handle) override {
    return inner_.Open(local_addr, port, handle);
  }
  void Close(ZqSocket handle) override { inner_.Close(handle); }
  void SetSink(DatagramSink* sink) override { inner_.SetSink(sink); }
  int32_t OpenViaProxy(const char* local_addr, uint16_t port, ZqSocket* handle, int proxy_type,
                       const char* proxy_addr, uint16_t proxy_port, const char* user,
                       const char* password) override {
    return inner_.OpenViaProxy(local_addr, port, handle, proxy_type, proxy_addr, proxy_port, user, password);
  }
  int32_t SendTo(ZqSocket handle, uint32_t addr, uint16_t port, const uint8_t* data, uint32_t length) override {
    int32_t sent = inner_.SendTo(handle, addr, port, data, length);
    PeerHeader h;
    if (!PeerHeader::Parse(data, length, &h)) return sent;
    // Each request is paired with its reply: 7 with 8, 51 with 52, 97 with 98. Everything else is
    // only passed on to the recording object.
    uint16_t reply_command = h.command == 51 ? 52 : h.command == 7 ? 8 : h.command == 97 ? 98 : 0;
    if (reply_command == 0) return sent;
    PeerWriter body;
    // The result is the request's own sequence number, so the test can tell from a window's log
    // line which request was answered there.
    body.U16(static_cast<uint16_t>(h.seq));  // the result names the request
    // The search reply has a second u16 and a string after the first value, as OnSearchReply reads
    // them; the other two consist of the result alone.
    if (reply_command == 52) body.U16(0).Str16("<r/>");
    PeerHeader reply;
    reply.command = reply_command;
    // This is the key under which the client looks up the waiting window.
    reply.request_seq = h.seq;
    reply.seq = static_cast<uint16_t>(++server_seq_);
    PeerWriter w;
    reply.WriteTo(&w);
    w.Raw(body.bytes());
    // Everything is captured by value, since the arguments may be gone when the thread runs. The
    // reply can reach the client before SendTo has even returned, and that is the moment the test
    // is after.
    threads_.emplace_back([this, handle, addr, port, bytes = w.bytes()] { inner_.Deliver(handle, addr, port, bytes); });
    return sent;
  }
  void JoinAll() {
    for (std::thread& t : threads_) t.join();
    // Clearing makes a second call harmless: the test joins by itself, and the destructor then
    // finds no threads.
    threads_.clear();
  }

 private:
  FakeUdpClient inner_;
  std::vector<std::thread> threads_;  // used by the sending thread only
  uint32_t server_seq_ = 0;
};

// The value table as a slow sender meets it: SetInt is held back until the reply for that
// key has been looked up, or 3 ms have passed (a thread preempted between its send and its
// record). A client that records the route after the send has returned loses the reply.
class SlowRouteTable final : public BusClient, public ValueTableApi {
 public:
  ~SlowRouteTable() override { Detach(); }
  // Answers for the value table's id alone, so a client that looks for that interface on the bus
  // gets this slow table.
  bool QueryIf(const InterfaceId* id, void** out) override {
    if (!(*id == kValueTableId)) return false;
    *out = static_cast<ValueTableApi*>(this);
    return true;
  }
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override {
    ids[0] = kValueTableId;
    *count = 1;
    return true;
  }
  void SetInt(uint16_t key, int32_t value) override {
    {
      MutexLock lock(&mu_);
      // The deadline is set once, ahead of the loop, so signals for other keys cannot stretch the
      // wait beyond 3 ms in all.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
      // Take signals for every key, so a wake-up proves nothing about this one and the condition
      // is tested again. A client that records its route before sending sees only the delay, as no
      // reply can come yet.
      while (taken_.count(key) == 0) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        WaitSignal(deadline - now);
      }
    }
    // The store comes after the lock is released, so a Take for another key is not held up by it.
    table_.SetInt(key, value);
  }
  void Set(uint16_t key, std::string_view text) override { table_.Set(key, text); }
  std::string Get(uint16_t key) override { return table_.Get(key); }
  std::string Take(uint16_t key) override {
    // The lookup is done before the key is marked. A SetInt that is being held back can thus only
    // go on after the reply has already searched, which makes a route recorded too late miss for
    // certain.
    std::string text = table_.Take(key);
    MutexLock lock(&mu_);
    taken_.insert(key);
    cv_.SignalAll();
    return text;
  }
  void Clear() override { table_.Clear(); }
  // Not part of the interface; the test uses it to see whether any routes are left over.
  size_t size() { return table_.size(); }

 private:
  // The condition variable is bound to mu_, which the analysis cannot see through.
  void WaitSignal(std::chrono::steady_clock::duration d) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS {
    (void)cv_.WaitFor(d);
  }
  ValueTable table_;
  Mutex mu_;
  CondVar cv_{&mu_};
  std::set<uint16_t> taken_ GUARDED_BY(mu_);
};

TEST(RoutingRaceTest, RepliesThatArriveBeforeTheRouteIsStoredStillReachTheirWindow) {
  FakeCore core;
  WindowSystem windows(&core.clock);
  SlowRouteTable values;
  // The slow table joins the bus ahead of the client, so it is there for the first route the
  // client stores.
  values.AttachTo(&core.bus);
  InstantServerUdp udp;
  MainServerClient::Deps deps;
  deps.clock = &core.clock;
  deps.context = &core.context;
  deps.windows = &windows;
  deps.make_transport = [&] {
    UdpTransport::Deps t;
    t.clock = &core.clock;
    t.udp = &udp;
    t.resolve = [](const std::string&) { return htonl(0x7F000001); };
    return std::make_unique<UdpTransport>(std::move(t));
  };
  auto client = std::make_unique<MainServerClient>(std::move(deps));
  client->AttachTo(&core.bus);
  // The replies 52 and 98 do not pass the gate while offline, so the client has to count as
  // online.
  core.context.state.Set(kStatusOnline);
  CallLog windows_log;
  {
    // The scope ends the recording windows before the client is reset, after all deliveries have
    // been waited for.
    RecordingWindows ui(&windows, &windows_log);
    // The layout names two u16 values and a string, the order in which OnSearchReply fills its
    // block. The other two windows receive a bare number and need no layout.
    const Hwnd search = ui.Create("search", {{kWorkRoutedReply, {kSearchReplyBlockSize, "HHs"}}});
    const Hwnd editor = ui.Create("editor");
    const Hwnd init = ui.Create("init");
    ASSERT_TRUE(client->Connect("server", 8000));
    constexpr int kRounds = 200;
    // A set, because the replies come from separate threads and may reach the windows in any
    // order.
    std::set<std::string> expected;
    for (int i = 0; i < kRounds; ++i) {
      uint16_t seq = 0;
      // The three kinds take turns: of 200 rounds 67 are searches, 67 are edits and 66 are
      // activations, so both kinds of routed work are mixed together.
      switch (i % 3) {
        case 0:
          seq = client->SearchUsers(0, 0, "a", "b", search);
          // The server answers with the request's own number, so the expected line can be written
          // as soon as the call returns. If the request 5 was a search, its line is {5,0,<r/>}.
          expected.insert("search.Work(100,{" + std::to_string(seq) + ",0,<r/>})");
          break;
        case 1:
          seq = client->ModifyUserInfo("<user/>", editor);
          expected.insert("editor.Work(100," + std::to_string(seq) + ")");
          break;
        default:
          seq = client->ActivateUser(1, 2, 3, "", "<user/>", "np", init);
          expected.insert("init.Work(100," + std::to_string(seq) + ")");
          break;
      }
      ASSERT_NE(seq, 0);
    }
    // After this every reply has been delivered to the client. The wait below is then only for the
    // windows to work through what was posted.
    udp.JoinAll();
    ASSERT_TRUE(windows_log.WaitFor([&](const std::vector<std::string>& calls) { return calls.size() >= kRounds; }));
    std::vector<std::string> calls = windows_log.Calls();
    // A lost reply, a wrong window or a mixed-up number would each make the two sets differ.
    EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()), expected);
    // Every reply must have taken its route out of the table; one stored after its reply would
    // still be here.
    EXPECT_EQ(values.size(), 0u);
  }
  client.reset();
}

// ---- Through the real SOCKS5 server (required, never skipped) ----

TEST_F(RequestsTest, LoginRoundTripsThroughDanted) {
  std::string error;
  auto danted = testing_socks5::DantedProcess::Start("none", &error);
  ASSERT_NE(danted, nullptr) << error;
  // The port is known only once the proxy has started, so the section is put together here, before
  // Connect reads it.
  core_.files.SetSection("loginproxy", "<loginproxy use=\"true\" addr=\"127.0.0.1\" port=\"" +
                                           std::to_string(danted->port()) + "\"/>");
  // OnLoginReply ignores a reply unless a login is in progress, and the dialog that normally
  // stands behind this flag is a fake here.
  core_.context.flags.Set(kFlagLoginInProgress);
  peer_->SetHandler([](const SeenMessage& m) {
    std::vector<PeerBytes> out;
    // Only the login gets an answer. For every other message the handler returns an empty list.
    if (m.header.command == 1) out.push_back(PeerMessage(2, 77, 1, PeerWriter().U16(5)));
    return out;
  });
  ASSERT_TRUE(client_->Connect(FakeDirectoryPeer::kHost, peer_->port()));
  ASSERT_NE(client_->Login("wang", "pw", 1, 0, 0, 0, 1, 0), 0);
  // This call is the end of the whole round trip, through the proxy in both directions. If it does
  // not come, the proxy's own log is shown.
  ASSERT_TRUE(core_.log.WaitForCount("login.OnLoginReply", 1)) << danted->Log();
  // The result 5 is a refusal, so the dialog gets the code with an empty text and the session
  // values stay untouched.
  EXPECT_THAT(core_.log.Calls(), ::testing::Contains("login.OnLoginReply(5,)"));
  ASSERT_TRUE(peer_->WaitForMessages(1));
  // The datagram reached the server from the proxy's relay, not from our own socket.
  EXPECT_EQ(peer_->Messages()[0].header.command, 1);
}

// The relay carries every request unchanged, one datagram each.
TEST_F(RequestsTest, EveryRequestThroughDantedReachesTheServerWithItsBytes) {
  std::string error;
  auto danted = testing_socks5::DantedProcess::Start("none", &error);
  ASSERT_NE(danted, nullptr) << error;
  core_.files.SetSection("loginproxy", "<loginproxy use=\"true\" addr=\"127.0.0.1\" port=\"" +
                                           std::to_string(danted->port()) + "\"/>");
  ASSERT_TRUE(client_->Connect(FakeDirectoryPeer::kHost, peer_->port()));
  ExpectCatalogueSeen(*client_, *peer_);
  // An ASSERT inside ExpectCatalogueSeen leaves only that helper, so this line is still reached
  // and can print the proxy's log for a failed run.
  if (::testing::Test::HasFailure()) std::cout << "danted log:\n" << danted->Log();
}

}  // namespace
}  // namespace miravo
