// The engine's network layer over real sockets: transports bound to 127.0.0.2 and
// 127.0.0.3 (with their own threads) talk to the fake tracking server on 127.0.0.1 and to
// each other. Time is a fake clock and the engine clock is ticked by hand, one second at a
// time; the tests wait (with a generous bound) only for datagrams and their handling.
//
// That something was NOT sent is shown with a marker: a message sent afterwards through
// the same paced queue reaches the server after anything queued before it.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/net/peer_transport.h"
#include "engine/net/self_address_store.h"
#include "engine/net/server_session.h"
#include "gtest/gtest.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"
#include "testing/fake_tracking_server/tracker_channel_file.h"
#include "testing/loopback_node/loopback_node.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

namespace cmd = tracker_cmd;

// One engine's network layer on its own bus, with recording stand-ins for the channel
// manager, the node links and the media server.
struct EngineNode : LoopbackEngineNode<RecordingNodeLinkManager> {
  using LoopbackEngineNode::LoopbackEngineNode;
  bool WaitStatus(uint32_t bits) {
    return testing::WaitUntil([&] { return (ctx.SelfStatus().load() & bits) == bits; });
  }
  bool WaitFlagClear(uint32_t bits) {
    return testing::WaitUntil([&] { return (ctx.SessionFlags().load() & bits) == 0; });
  }
};

class EngineLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = FakeTrackingServer::Start("127.0.0.1");
    ASSERT_NE(server_, nullptr);
    node_ = std::make_unique<EngineNode>(&clock_, "127.0.0.2", *server_);
    ASSERT_TRUE(node_->opened);
  }
  void TearDown() override { node_.reset(); }

  void Second() { node_->Second(&clock_); }
  void Seconds(int n) {
    for (int i = 0; i < n; ++i) Second();
  }
  // Everything the node queued so far has reached the server.
  void Flush(EngineNode* node = nullptr) {
    if (node == nullptr) node = node_.get();
    const size_t before = server_->Count(cmd::kReadTagHead);
    ASSERT_TRUE(node->transport->SendReadTagHead(Id16::FromString("feed"), 'M'));
    ASSERT_TRUE(server_->WaitForCount(cmd::kReadTagHead, before + 1));
  }
  // Logs in against a normal server and waits until the registration was answered.
  void LogIn(EngineNode* node) {
    node->session->Login();
    ASSERT_TRUE(node->WaitStatus(kStatusOnline | kStatusAddressRegistered));
    ASSERT_TRUE(node->WaitFlagClear(kSessionRegAddrPending));
  }

  FakeClock clock_;
  std::unique_ptr<FakeTrackingServer> server_;
  std::unique_ptr<EngineNode> node_;
};

TEST_F(EngineLoopbackTest, LoginAddressQueryAndRegistrationAreResentEveryTwoSecondsUntilAnswered) {
  server_->SetSilentFor(cmd::kLogin, true);
  node_->session->Login();
  ASSERT_TRUE(server_->WaitForCount(cmd::kLogin, 2));
  Second();
  Flush();
  EXPECT_EQ(server_->Count(cmd::kLogin), 2u);
  Second();
  ASSERT_TRUE(server_->WaitForCount(cmd::kLogin, 4));
  EXPECT_EQ(node_->output.CountLog("ReSend Login CMD......"), 1u);

  // The login is answered without an address: the address query takes over.
  server_->SetReportAddressInLogin(false);
  server_->SetSilentFor(cmd::kMapIp, true);
  server_->SetSilentFor(cmd::kLogin, false);
  Seconds(2);
  ASSERT_TRUE(node_->WaitStatus(kStatusOnline));
  ASSERT_TRUE(server_->WaitForCount(cmd::kMapIp, 2));
  Seconds(2);
  ASSERT_TRUE(server_->WaitForCount(cmd::kMapIp, 4));
  EXPECT_EQ(server_->Count(cmd::kLogin), 6u);

  // The address reply starts the registration, sent once each time.
  server_->SetSilentFor(cmd::kMapIp, false);
  server_->SetSilentFor(cmd::kRegAddr, true);
  Seconds(2);
  ASSERT_TRUE(server_->WaitForCount(cmd::kRegAddr, 1));
  Seconds(2);
  ASSERT_TRUE(server_->WaitForCount(cmd::kRegAddr, 2));
  server_->SetSilentFor(cmd::kRegAddr, false);
  Seconds(2);
  ASSERT_TRUE(node_->WaitFlagClear(kSessionRegAddrPending));
  Seconds(4);
  Flush();
  EXPECT_EQ(server_->Count(cmd::kRegAddr), 3u);
  EXPECT_EQ(server_->Count(cmd::kMapIp), 6u);
  EXPECT_EQ(node_->output.CountLog("ReSend MAPIP CMD......"), 2u);
  EXPECT_EQ(node_->output.CountLog("ReSend RegAddr CMD......"), 2u);

  // The server saw the node at its own address: directly reachable.
  const std::string expected = "<a i=\"127.0.0.2\" p=\"" + std::to_string(node_->port) + "\" m=\"1\"/>";
  ASSERT_FALSE(server_->Registrations().empty());
  EXPECT_NE(server_->Registrations().back().find("n=\"p\""), std::string::npos);
  EXPECT_NE(server_->Registrations().back().find(expected), std::string::npos) << server_->Registrations().back();
}

TEST_F(EngineLoopbackTest, PingsTheServerThreeTimesEveryFiveSecondsAndLogsInAgainAfterMoreThan40SilentSeconds) {
  LogIn(node_.get());
  Second();
  ASSERT_TRUE(server_->WaitForCount(cmd::kPing, 3));
  Seconds(4);
  Flush();
  EXPECT_EQ(server_->Count(cmd::kPing), 3u);
  Second();
  ASSERT_TRUE(server_->WaitForCount(cmd::kPing, 6));
  // All six echoes were handled before the clock moves on.
  ASSERT_TRUE(testing::WaitUntil([&] { return node_->output.CountDebug("Ping Rep From Server, Time:") == 6; }));
  EXPECT_EQ(node_->ctx.LastServerContact().load(), clock_.NowSeconds());

  server_->SetSilent(true);
  Seconds(40);
  Flush();
  EXPECT_EQ(server_->Count(cmd::kLogin), 2u);  // 40 s of silence are not more than 40
  EXPECT_TRUE(node_->ctx.HasStatus(kStatusOnline));
  Second();
  ASSERT_TRUE(server_->WaitForCount(cmd::kLogin, 4));
  EXPECT_FALSE(node_->ctx.HasStatus(kStatusOnline));
  EXPECT_TRUE(node_->ctx.HasSessionFlag(kSessionLoginPending));
  EXPECT_TRUE(node_->ctx.HasStatus(kStatusAddressRegistered));  // kept across the new login
  EXPECT_EQ(server_->Count(cmd::kLogoff), 0u);
}

TEST_F(EngineLoopbackTest, StoppingLogsOffThreeTimesAndNeverLogsInAgain) {
  LogIn(node_.get());
  // What the engine's Stop does.
  node_->ctx.SessionFlags().fetch_or(kSessionStopping);
  node_->session->Logoff(true);
  node_->ctx.SelfStatus() = 0;
  node_->ctx.SessionFlags() = 0;
  ASSERT_TRUE(server_->WaitForCount(cmd::kLogoff, 3));
  ASSERT_EQ(node_->channels.Count("SelectChannel"), 1u);
  EXPECT_TRUE(node_->channels.Calls("SelectChannel")[0].id.IsNull());
  Seconds(45);
  Flush();
  EXPECT_EQ(server_->Count(cmd::kLogin), 2u);
  EXPECT_EQ(server_->Count(cmd::kLogoff), 3u);
}

TEST_F(EngineLoopbackTest, AChannelSelectedBeforeRegistrationIsKeptAndSelectedOnceRegistered) {
  const Id16 channel = Id16::FromString("c1");
  server_->SetSilentFor(cmd::kLogin, true);
  node_->session->Login();
  ASSERT_TRUE(server_->WaitForCount(cmd::kLogin, 2));
  node_->session->WaitSelectChannel(channel);
  ASSERT_EQ(node_->channels.Count("SelectChannel"), 1u);  // the old selection is given up at once
  EXPECT_TRUE(node_->channels.Calls("SelectChannel")[0].id.IsNull());
  EXPECT_EQ(node_->session->GetPendingChannel(nullptr), channel);
  Second();
  EXPECT_EQ(node_->channels.Count("SelectChannel"), 1u);

  // The login reply comes between two seconds of the clock: the node registers at once,
  // but the selection waits for the clock...
  TrackerId node_id{};
  const Id16 local = node_->ctx.LocalNodeId();
  std::copy(local.bytes.begin(), local.bytes.end(), node_id.begin());
  server_->SendRaw(TrackerMessage(cmd::kLoginReply, 0,
                                  TrackerWriter().Id(node_id).Raw(ObservedAddressBytes("127.0.0.2", node_->port))),
                   "127.0.0.2", node_->port);
  ASSERT_TRUE(node_->WaitStatus(kStatusAddressRegistered));
  ASSERT_TRUE(server_->WaitForCount(cmd::kRegAddr, 1));
  EXPECT_EQ(node_->channels.Count("SelectChannel"), 1u);
  Second();  // ...and comes within a second of the registration.
  ASSERT_EQ(node_->channels.Count("SelectChannel"), 2u);
  EXPECT_EQ(node_->channels.Calls("SelectChannel")[1].id, channel);
  EXPECT_TRUE(node_->session->GetPendingChannel(nullptr).IsNull());
  EXPECT_EQ(node_->output.CountLog("Start Select Channel:" + channel.ToString()), 1u);
}

TEST_F(EngineLoopbackTest, ChannelRequestsAreAnsweredThroughFragmentedRepliesAndPacketPieces) {
  const Id16 channel = Id16::FromString("c1");
  TrackerChannel description;
  description.id = TrackerIdFromHex("c1");
  description.info = "<channel name=\"" + std::string(2500, 'n') + "\"/>";
  description.packets[100] = GeneratedPacket(100, 1500);
  server_->SetChannel(description);
  server_->SetFragmentReplies(1000, /*reversed=*/true);
  node_->ctx.SetCurrentChannelId(channel);

  ASSERT_TRUE(node_->transport->SendReadChannelInfo(channel));
  ASSERT_TRUE(node_->channels.WaitForCount("OnChannelInfo", 1));
  EXPECT_EQ(node_->channels.Calls("OnChannelInfo")[0].texts[0], description.info);

  server_->SetFragmentReplies(0);
  ASSERT_TRUE(node_->transport->SendQueryDataRange(channel, 0, 0, 0));
  ASSERT_TRUE(node_->channels.WaitForCount("OnDataRange", 1));
  EXPECT_EQ(node_->channels.Calls("OnDataRange")[0].values, (std::vector<uint32_t>{100, 100}));
  EXPECT_EQ(node_->channels.Calls("OnDataRange")[0].flag, 1u);

  ASSERT_TRUE(node_->transport->SendRequestPackets(channel, 100, 101, 0, 0));
  ASSERT_TRUE(node_->channels.WaitForCount("OnPacketMessage", 3));
  const auto pieces = node_->channels.Calls("OnPacketMessage");
  EXPECT_EQ(pieces[0].bytes.size(), 40u + 1024);
  EXPECT_EQ(pieces[1].bytes.size(), 40u + 476);
  EXPECT_EQ(pieces[2].bytes[11], 3);  // packet 101 is not held
}

TEST_F(EngineLoopbackTest, TwoTransportsPingEachOtherAndGetTheEcho) {
  EngineNode other(&clock_, "127.0.0.3", *server_);
  ASSERT_TRUE(other.opened);
  const uint32_t a = ZqDns2UL("127.0.0.2");
  const uint32_t b = ZqDns2UL("127.0.0.3");
  ASSERT_TRUE(node_->transport->SendPing(clock_.NowSeconds(), nullptr, 0, b, other.port));
  ASSERT_TRUE(other.transport->SendPing(clock_.NowSeconds(), nullptr, 0, a, node_->port));
  ASSERT_TRUE(other.links.WaitForCount("OnPing", 1));
  ASSERT_TRUE(node_->links.WaitForCount("OnPing", 1));
  ASSERT_TRUE(node_->links.WaitForCount("OnPong", 1));
  ASSERT_TRUE(other.links.WaitForCount("OnPong", 1));
  const EngineCall ping = other.links.Calls("OnPing")[0];
  EXPECT_EQ(ping.id, node_->ctx.LocalNodeId());
  EXPECT_EQ(ping.ip, a);
  EXPECT_EQ(ping.port, node_->port);
  const EngineCall pong = node_->links.Calls("OnPong")[0];
  EXPECT_EQ(pong.id, node_->ctx.LocalNodeId());  // the echo carries the pinger's own id
  EXPECT_EQ(pong.ip, b);
  EXPECT_EQ(pong.port, other.port);
}

TEST_F(EngineLoopbackTest, AConnectRequestThroughTheServerMakesTheTargetPingTheRequester) {
  EngineNode other(&clock_, "127.0.0.3", *server_);
  ASSERT_TRUE(other.opened);
  LogIn(node_.get());
  LogIn(&other);
  const uint32_t a = ZqDns2UL("127.0.0.2");
  ASSERT_TRUE(node_->transport->SendConnectNodeByServer(other.ctx.LocalNodeId(), SwapU32(ZqDns2UL("127.0.0.3")),
                                                        other.port, node_->ctx.LocalNodeId(), SwapU32(a),
                                                        node_->port));
  ASSERT_TRUE(server_->WaitForCount(cmd::kConnectByServer, 1));
  ASSERT_TRUE(node_->links.WaitForCount("OnPing", 1));
  const EngineCall ping = node_->links.Calls("OnPing")[0];
  EXPECT_EQ(ping.id, other.ctx.LocalNodeId());
  EXPECT_EQ(ping.ip, ZqDns2UL("127.0.0.3"));
  EXPECT_EQ(ping.port, other.port);
}

}  // namespace
}  // namespace miravo
