// Two engines' network layers over real sockets (127.0.0.2 and 127.0.0.3, each with its
// own transport threads, server session and node link manager) link through the fake
// tracking server on 127.0.0.1. The node's announced address is a port where nothing
// answers, as a translator's mapping towards another destination would be, so the link
// can only come up through the server: 27 from the requester, 29 to the target, whose
// ping shows the requester the real way. Time is a fake clock; the engine clock is
// ticked by hand; the tests wait (with a generous bound) only for datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "engine/net/node_link_manager.h"
#include "engine/net/packet_codec.h"
#include "engine/net/peer_transport.h"
#include "engine/net/self_address_store.h"
#include "engine/net/server_session.h"
#include "gtest/gtest.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"
#include "testing/loopback_node/loopback_node.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

namespace cmd = tracker_cmd;

struct EngineNode : LoopbackEngineNode<NodeLinkManager> {
  using LoopbackEngineNode::LoopbackEngineNode;
  bool LogIn() {
    session->Login();
    return testing::WaitUntil([&] {
      return (ctx.SelfStatus().load() & (kStatusOnline | kStatusAddressRegistered)) ==
                 (kStatusOnline | kStatusAddressRegistered) &&
             (ctx.SessionFlags().load() & kSessionRegAddrPending) == 0;
    });
  }
  NodeLinkRecord Link(const Id16& id) const {
    NodeLinkRecord r;
    (void)links.GetLinkRecord(id, &r);
    return r;
  }
};

// A bound UDP port on `address` that never reads: datagrams sent there vanish.
class DeadPort {
 public:
  explicit DeadPort(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ZqDns2UL(address);
    socklen_t len = sizeof(sa);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = ntohs(sa.sin_port);
    }
  }
  ~DeadPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::string Child(const char* ip, uint16_t port, bool seen) {
  return std::string("<a i=\"") + ip + "\" p=\"" + std::to_string(port) + "\"" + (seen ? " m=\"1\"" : "") + "/>";
}

TEST(NodeLinkLoopbackTest, NodesBehindTranslatorsLinkThroughTheServersConnectRequest) {
  struct Case {
    const char* what;
    bool self_behind_translator;
    const char* kind;
  } cases[] = {
      {"this node public, the other behind a translator", false, "LocalPub"},
      {"both behind translators with different public addresses", true, "2InnerNet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    std::unique_ptr<FakeTrackingServer> server = FakeTrackingServer::Start("127.0.0.1");
    ASSERT_NE(server, nullptr);
    EngineNode a(&clock, "127.0.0.2", *server);
    EngineNode b(&clock, "127.0.0.3", *server);
    ASSERT_TRUE(a.opened && b.opened);
    ASSERT_TRUE(a.LogIn());
    ASSERT_TRUE(b.LogIn());
    if (c.self_behind_translator) {
      a.store.SetText("<addrs n=\"r\" id=\"" + a.ctx.LocalNodeId().ToString() + "\">" +
                      Child("10.1.0.2", a.port, false) + Child("127.0.0.2", a.port, true) + "</addrs>");
    }
    DeadPort dead("127.0.0.3");
    ASSERT_NE(dead.port(), 0);
    const Id16 b_id = b.ctx.LocalNodeId();
    a.links.AddNode(b_id, "<addrs n=\"r\" id=\"" + b_id.ToString() + "\">" + Child("10.2.0.3", b.port, false) +
                              Child("127.0.0.3", dead.port(), true) + "</addrs>");
    server->ClearReceived();

    ASSERT_TRUE(a.links.ConnectNode(b_id));
    EXPECT_EQ(a.links.GetLinkKind(b_id), c.self_behind_translator ? LinkKind::k2InnerNet : LinkKind::kLocalPub);
    EXPECT_EQ(a.links.GetNodeState(b_id), LinkState::kConnectingByServer);

    // The server got 27 with both addresses in node layout and passed it on as 29; the
    // target's ping tells the requester where the target really is.
    ASSERT_TRUE(server->WaitForCount(cmd::kConnectByServer, 1));
    const TrackerSeen ask = server->Received(cmd::kConnectByServer)[0];
    TrackerReader r(ask.bytes.data() + kTrackerHeaderSize, ask.bytes.size() - kTrackerHeaderSize);
    EXPECT_EQ(r.Id(), b_id.bytes);
    EXPECT_EQ(r.U32(), 0x7F000003u);
    EXPECT_EQ(r.U16(), dead.port());
    EXPECT_EQ(r.Id(), a.ctx.LocalNodeId().bytes);
    EXPECT_EQ(r.U32(), 0x7F000002u);
    EXPECT_EQ(r.U16(), a.port);
    EXPECT_FALSE(r.failed());
    ASSERT_TRUE(testing::WaitUntil([&] { return a.Link(b_id).port == b.port; }));
    EXPECT_EQ(a.links.GetNodeState(b_id), LinkState::kConnectingByServer);

    // The next attempt takes the real way, and its echo links the two.
    a.Second(&clock);
    ASSERT_TRUE(testing::WaitUntil([&] { return a.links.GetNodeState(b_id) == LinkState::kConnected; }));
    uint32_t ip = 0;
    uint16_t port = 0;
    a.links.GetNodeAddress(b_id, &ip, &port);
    EXPECT_EQ(ip, ZqDns2UL("127.0.0.3"));
    EXPECT_EQ(port, b.port);
    EXPECT_EQ(a.output.CountLog("Connect Node By Server 127.0.0.3:" + std::to_string(dead.port())), 1u);
    EXPECT_EQ(a.output.CountLog("Connect Node Succ 127.0.0.3:" + std::to_string(b.port) + ",CnnType:" + c.kind),
              1u);
  }
}

}  // namespace
}  // namespace miravo
