// The UDP object through a SOCKS5 proxy: against the small scripted server of
// testing/socks5 (username/password and every refusal), and against the real danted.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/net/udp_client.h"
#include "platform/net/zq_net.h"
#include "testing/socket_helpers/socket_helpers.h"
#include "testing/socks5/danted_process.h"
#include "testing/socks5/socks5_test_server.h"

namespace miravo {
namespace {

using net_test::Loopback;
using net_test::WaitUntil;
using testing_socks5::ServerOptions;
using testing_socks5::ServerScript;
using testing_socks5::Socks5TestServer;

using net_test::Received;
using net_test::RecordingSink;

// A plain UDP peer on loopback that answers every datagram with "echo:" and its bytes.
class EchoPeer {
 public:
  // The thread starts in the constructor's body, when the members declared after thread_ (the
  // mutex, the list and the port) exist already, so it may use them at once.
  EchoPeer() : fd_(net_test::PlainSocket(SOCK_DGRAM)), port_(net_test::LocalPort(fd_)) {
    thread_ = std::thread([this] {
      char buffer[2048];
      while (true) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // An error or an empty datagram ends the loop as well; nothing is echoed after that.
        if (n <= 0) return;
        std::string text(buffer, static_cast<size_t>(n));
        // The destructor's stop word, neither recorded nor answered, so a test cannot use it as a
        // payload.
        if (text == "quit") return;
        {
          // Recorded before the reply goes out: a test that has received the echo finds its
          // payload in seen() and its sender in last_from_port().
          std::lock_guard<std::mutex> lock(mu_);
          seen_.push_back(text);
          last_from_port_ = ntohs(from.sin_port);
        }
        std::string reply = "echo:" + text;
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  // The thread blocks in recvfrom, so a datagram from a temporary socket wakes it. It is joined
  // before fd_ is closed, or it could read from a descriptor number already given to something
  // else.
  ~EchoPeer() {
    int fd = net_test::PlainSocket(SOCK_DGRAM);
    sockaddr_in to = net_test::LoopbackAddr(port_);
    ::sendto(fd, "quit", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ::close(fd);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  uint16_t last_from_port() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_from_port_;
  }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  // Host order; 0 until the first datagram is recorded.
  uint16_t last_from_port_ = 0;
};

// The order matters: SetSink(nullptr) waits for a running callback, Release does not. Together
// they let the sink be destroyed right after the pointer goes.
struct Releaser {
  void operator()(ZqUdpClient* c) const {
    c->SetSink(nullptr);
    c->Release();
  }
};
using UdpPtr = std::unique_ptr<ZqUdpClient, Releaser>;

// Points into `s`, so it is valid while the string lives. A temporary, as in Bytes("x"), lasts
// until the end of the statement that makes the call.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// An echo peer, a recording sink and a UDP object; tests open associations through the
// scripted SOCKS5 server (or danted) and check round trips through the relay.
class UdpProxyTest : public ::testing::Test {
 protected:
  // Starts the scripted server with `options` and opens an association through it, with
  // the sink set.
  void StartAndOpen(const ServerOptions& options, const char* user = "", const char* password = "",
                    const char* local = "", const char* proxy_host = "127.0.0.1") {
    server_ = Socks5TestServer::Start(options);
    ASSERT_NE(server_, nullptr);
    // Set before the socket exists, so that no datagram can arrive without a receiver.
    client_->SetSink(&sink_);
    ASSERT_EQ(client_->OpenViaProxy(local, 0, &handle_, kZqProxySocks5, proxy_host, server_->port(), user, password),
              kZqOk);
  }

  // Sends `text` through `handle` (0: the opened one) to the echo peer and checks the echo.
  void ExpectRoundTrip(const std::string& text, ZqSocket handle = 0) {
    if (handle == 0) handle = handle_;
    // Taken before the send, because the echo may arrive before SendTo returns.
    const size_t before = sink_.count();
    ASSERT_EQ(client_->SendTo(handle, Loopback(), peer_.port(), Bytes(text), static_cast<uint32_t>(text.size())),
              static_cast<int32_t>(text.size()));
    ASSERT_TRUE(WaitUntil([&] { return sink_.count() > before; })) << "no echo of " << text;
    // The newest entry is taken as the echo, so no other datagram may be on its way to the sink
    // during a round trip.
    const Received r = sink_.got().back();
    EXPECT_EQ(r.handle, handle);
    EXPECT_EQ(r.data, "echo:" + text);
    // The sink sees the real source, not the relay.
    EXPECT_EQ(r.addr, Loopback());
    EXPECT_EQ(r.port, peer_.port());
    // The peer saw the bare payload, sent from somewhere else than our own socket.
    uint16_t own_port = 0;
    ASSERT_TRUE(ZqGetSkName(handle, nullptr, &own_port));
    // A datagram that bypassed the proxy would show our own port here, so this tells relayed
    // traffic from direct traffic.
    EXPECT_NE(peer_.last_from_port(), own_port);
  }

  // Declared in this order so that the object goes first, then the server, then the sink.
  EchoPeer peer_;
  RecordingSink sink_;
  std::unique_ptr<Socks5TestServer> server_;
  UdpPtr client_{ZqCreateClientUdp()};
  ZqSocket handle_ = 0;
};

TEST_F(UdpProxyTest, UsernamePasswordAssociationRelaysBothWaysAndNeverTracesThePassword) {
  // Must exist before the association is opened, so that the trace of the negotiation is recorded
  // too.
  net_test::TraceRecorder trace;
  const std::string password = "Pw-7f3a9-secret";
  StartAndOpen({"alice", password, ServerScript::kNormal}, "alice", password.c_str());
  // SOCKS5 method numbers: 0 is no authentication, 2 is username and password. With a user given,
  // both are offered, in this order.
  EXPECT_EQ(server_->offered_methods(), (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(server_->seen_user(), "alice");
  EXPECT_EQ(server_->seen_password(), password);
  // The payload carries the password too, so the checks at the end also catch a trace that prints
  // datagram contents.
  const std::string body = "login user=alice pwd=" + password;
  ExpectRoundTrip(body);
  EXPECT_EQ(peer_.seen(), std::vector<std::string>{body});

  // A refused password is traced as a refusal without the password.
  UdpPtr refused(ZqCreateClientUdp());
  ZqSocket none = 0;
  EXPECT_EQ(refused->OpenViaProxy("", 0, &none, kZqProxySocks5, "127.0.0.1", server_->port(), "alice",
                                  "Wrong-8d1c-secret"),
            kZqErrAccess);
  const std::string traced = trace.all();
  // These two finds show that the recorder caught both the successful and the refused open;
  // without them the absence checks below would pass on an empty trace.
  EXPECT_NE(traced.find("udp relay"), std::string::npos) << traced;
  EXPECT_NE(traced.find("refused"), std::string::npos) << traced;
  // Searches for the first part of the password, so a shortened one in the trace is found as well.
  EXPECT_EQ(traced.find("Pw-7f3a9"), std::string::npos) << traced;
  EXPECT_EQ(traced.find("Wrong-8d1c"), std::string::npos) << traced;
}

TEST_F(UdpProxyTest, WithoutAUserOnlyMethodNoneIsOffered) {
  // Null for password and local address must work like an empty string, and the proxy is given as
  // a host name that has to be resolved.
  StartAndOpen({}, "", nullptr, nullptr, "localhost");
  EXPECT_EQ(server_->offered_methods(), (std::vector<uint8_t>{0}));
  ExpectRoundTrip("hello");
  ExpectRoundTrip("again");
  // One per round trip; the echoes coming back are not in this count.
  EXPECT_EQ(server_->relayed_to_targets(), 2);
}

TEST_F(UdpProxyTest, ARelayReportedAsAnyAddressMeansTheProxysAddress) {
  // The client has to replace the zero address by that of the proxy it connected to. If it sent to
  // the reported address as it stands, the source and echo checks of the round trip would be what
  // notices.
  StartAndOpen({"", "", ServerScript::kRelayAsZeroAddress});
  ExpectRoundTrip("zero");
}

TEST_F(UdpProxyTest, RefusalsAndBrokenProxiesGiveTheirResultAndNoHandle) {
  // `server` sets how the scripted proxy behaves, `user` and `password` are what the client
  // presents, and `result` is what the open must return.
  struct Case {
    const char* name;
    ServerOptions server;
    const char* user;
    const char* password;
    int32_t result;
  };
  // Two groups: a proxy that turns down the methods, the credentials or the command gives
  // kZqErrAccess; an answer that is missing, malformed or not usable gives kZqErrGeneric.
  const Case cases[] = {
      {"no acceptable method", {"", "", ServerScript::kRefuseMethods}, "", "", kZqErrAccess},
      {"proxy wants a user we do not have", {"bob", "pw", ServerScript::kNormal}, "", "", kZqErrAccess},
      {"proxy picks a method we did not offer", {"", "", ServerScript::kChooseUnofferedAuth}, "", "", kZqErrAccess},
      {"wrong password", {"bob", "pw", ServerScript::kNormal}, "bob", "nope", kZqErrAccess},
      {"associate not allowed", {"", "", ServerScript::kReplyNotAllowed}, "", "", kZqErrAccess},
      {"closed after the greeting", {"", "", ServerScript::kCloseAfterGreeting}, "", "", kZqErrGeneric},
      {"not SOCKS5", {"", "", ServerScript::kGarbageReply}, "", "", kZqErrGeneric},
      {"IPv6 relay", {"", "", ServerScript::kRelayAsIpv6}, "", "", kZqErrGeneric},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own server and client, so nothing carries over. The client is declared
    // later and therefore released before its server stops.
    auto server = Socks5TestServer::Start(c.server);
    ASSERT_NE(server, nullptr);
    UdpPtr client(ZqCreateClientUdp());
    // A value other than 0, so that a failed open which writes "no socket" into the handle is
    // noticed too.
    ZqSocket handle = 777;
    EXPECT_EQ(client->OpenViaProxy("", 0, &handle, kZqProxySocks5, "127.0.0.1", server->port(), c.user, c.password),
              c.result);
    EXPECT_EQ(handle, 777u);
  }
}

TEST_F(UdpProxyTest, ArgumentsThatCannotWorkAreRefusedBeforeAnyTraffic) {
  // Runs normally, so a call that got as far as the greeting would leave its offered methods here
  // for the last check.
  auto server = Socks5TestServer::Start({});
  ASSERT_NE(server, nullptr);
  // A port where nobody listens.
  int fd = net_test::PlainSocket(SOCK_STREAM);
  // The system picks the port, and closing the socket leaves it without a listener, so a
  // connection attempt is refused.
  const uint16_t dead_port = net_test::LocalPort(fd);
  ::close(fd);
  // One more than the 255 bytes that the one-byte length field of SOCKS5 username authentication
  // can express.
  const std::string too_long(256, 'u');
  ZqSocket handle = 777;
  EXPECT_EQ(client_->OpenViaProxy("", 0, &handle, 2, "127.0.0.1", server->port(), "", ""), kZqErrInvalid);
  EXPECT_EQ(client_->OpenViaProxy("", 0, &handle, kZqProxySocks5, "127.0.0.1", 0, "", ""), kZqErrInvalid);
  // The .invalid top-level domain is reserved and never resolves.
  EXPECT_EQ(client_->OpenViaProxy("", 0, &handle, kZqProxySocks5, "no-such-host.invalid", 1080, "", ""),
            kZqErrAddrNotAvail);
  EXPECT_EQ(client_->OpenViaProxy("", 0, &handle, kZqProxySocks5, "127.0.0.1", server->port(), too_long.c_str(), "p"),
            kZqErrInvalid);
  EXPECT_EQ(client_->OpenViaProxy("", 0, &handle, kZqProxySocks5, "127.0.0.1", dead_port, "", ""), kZqErrConnRefused);
  EXPECT_EQ(client_->OpenViaProxy("", 0, nullptr, kZqProxySocks5, "127.0.0.1", server->port(), "", ""), kZqErrInvalid);
  EXPECT_EQ(handle, 777u);
  // Empty means that none of the calls naming this server's port reached the SOCKS5 greeting.
  EXPECT_TRUE(server->offered_methods().empty());
}

TEST_F(UdpProxyTest, OnlyWholeDatagramsFromTheRelayReachTheSink) {
  StartAndOpen({});
  ExpectRoundTrip("first");  // the relay now knows us
  uint16_t own_port = 0;
  ASSERT_TRUE(ZqGetSkName(handle_, nullptr, &own_port));

  // Each of these arrives before the marker, in order; none may reach the sink_.
  ASSERT_TRUE(server_->SendRawToClient({0, 0, 1, 1, 127, 0, 0, 1, 0, 9, 'f', 'r', 'a', 'g'}));  // fragment 1
  // Address type 3 holds a length byte and a name instead of four address bytes: here 1 and 'h',
  // then port 9 and the payload "dom".
  ASSERT_TRUE(server_->SendRawToClient({0, 0, 0, 3, 1, 'h', 0, 9, 'd', 'o', 'm'}));            // domain source
  // An IPv4 header takes ten bytes: two reserved, fragment, type, four of address, two of port.
  // This one stops after five.
  ASSERT_TRUE(server_->SendRawToClient({0, 0, 0, 1, 127}));                                    // cut header
  int stranger = net_test::PlainSocket(SOCK_DGRAM);
  // The header is well formed and sent straight to our port, so its sender is the one thing that
  // tells it from a relayed datagram.
  const std::vector<uint8_t> forged = {0, 0, 0, 1, 127, 0, 0, 1, 0, 9, 'f', 'o', 'r', 'g', 'e', 'd'};
  sockaddr_in to = net_test::LoopbackAddr(own_port);
  ::sendto(stranger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  ::close(stranger);
  const size_t before = sink_.count();
  // The marker: the same header as the forged datagram, but sent by the relay. Its port bytes 0
  // and 9 are in network order and must reach the sink as 9.
  ASSERT_TRUE(server_->SendRawToClient({0, 0, 0, 1, 127, 0, 0, 1, 0, 9, 'o', 'k'}));
  ASSERT_TRUE(WaitUntil([&] { return sink_.count() > before; }));
  const std::vector<Received> got = sink_.got();
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back().data, "ok");
  EXPECT_EQ(got.back().port, 9);
}

TEST_F(UdpProxyTest, SendsFailOnceTheProxyClosedTheControlConnection) {
  StartAndOpen({});
  ExpectRoundTrip("before");
  server_->DropControlConnections();
  // The client may notice the closed connection a little later, and sends until then can still
  // succeed, so the send is repeated until it fails.
  EXPECT_TRUE(WaitUntil([&] { return client_->SendTo(handle_, Loopback(), peer_.port(), Bytes("x"), 1) == -1; }));
}

TEST_F(UdpProxyTest, ANegotiationThatNeverAnswersEndsAtTheTimeOut) {
  // A listener that accepts (the kernel does) but never speaks.
  int silent = net_test::PlainSocket(SOCK_STREAM);
  // The connection itself succeeds, so the time runs out while waiting for the proxy's first
  // answer, not while connecting.
  ASSERT_EQ(::listen(silent, 4), 0);
  net_internal::UdpClientOptions options;
  // Replaces the normal limit of up to 10 s to keep the test short.
  options.proxy_timeout_ms = 200;
  UdpPtr client(net_internal::CreateUdpClient(options));
  ZqSocket handle = 777;
  EXPECT_EQ(client->OpenViaProxy("", 0, &handle, kZqProxySocks5, "127.0.0.1", net_test::LocalPort(silent), "", ""),
            kZqErrTimedOut);
  EXPECT_EQ(handle, 777u);
  ::close(silent);
}

// danted, the real SOCKS5 server: required, never skipped.
class UdpProxyDantedTest : public UdpProxyTest {
 protected:
  // `method` is the authentication danted demands: the tests use "none" and "username". A failed
  // start ends this helper, not the calling test.
  void StartDanted(const std::string& method) {
    std::string error;
    danted_ = testing_socks5::DantedProcess::Start(method, &error);
    ASSERT_NE(danted_, nullptr) << error;
  }
  // As a member of the derived class it is destroyed before client_, the reverse of the order that
  // the base class keeps for server_.
  std::unique_ptr<testing_socks5::DantedProcess> danted_;
};

TEST_F(UdpProxyDantedTest, DatagramsTravelBothWaysThroughDanted) {
  StartDanted("none");
  client_->SetSink(&sink_);
  ASSERT_EQ(client_->OpenViaProxy("127.0.0.1", 0, &handle_, kZqProxySocks5, "127.0.0.1", danted_->port(), "", ""),
            kZqOk)
      << danted_->Log();
  ExpectRoundTrip("through danted");
  // Near the size of a full Ethernet packet: 1400 bytes out and 1405 back with "echo:", plus ten
  // bytes of SOCKS5 header between client and relay. Both fit the peer's 2048-byte buffer.
  ExpectRoundTrip(std::string(1400, 'z'));
  // A second association on the same object works beside the first.
  ZqSocket second = 0;
  ASSERT_EQ(client_->OpenViaProxy("127.0.0.1", 0, &second, kZqProxySocks5, "127.0.0.1", danted_->port(), "", ""),
            kZqOk);
  ExpectRoundTrip("second association", second);
  // Must end just the second association; the round trip after it uses handle_ and fails if the
  // first one went too.
  client_->Close(second);
  ExpectRoundTrip("first still open");
}

TEST_F(UdpProxyDantedTest, DantedAskingForAUsernameRefusesUsWithoutValidCredentials) {
  StartDanted("username");
  ZqSocket handle = 777;
  // Without a user the client offers no authentication method that danted accepts, so it is
  // refused before any credentials are sent.
  EXPECT_EQ(client_->OpenViaProxy("127.0.0.1", 0, &handle, kZqProxySocks5, "127.0.0.1", danted_->port(), "", ""),
            kZqErrAccess)
      << danted_->Log();
  // Here the method is agreed and the unknown user is what gets refused; the result code is the
  // same.
  EXPECT_EQ(client_->OpenViaProxy("127.0.0.1", 0, &handle, kZqProxySocks5, "127.0.0.1", danted_->port(),
                                  "miravo-no-such-user", "pw"),
            kZqErrAccess)
      << danted_->Log();
  EXPECT_EQ(handle, 777u);
}

}  // namespace
}  // namespace miravo
