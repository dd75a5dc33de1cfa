// The channel manager with the real transport, server session and node links over real
// sockets: it selects a channel the fake tracking server describes (21 -> 22, 19 -> 20),
// takes the server as its data node when the node list is empty (23 -> 24), requests the
// packets (25 -> 38) and stores them. Time is a fake clock, ticks are run by hand; the
// test waits (with a generous bound) only for datagrams and their handling.
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/channel/channel_manager.h"
#include "engine/net/node_link_manager.h"
#include "engine/net/peer_transport.h"
#include "engine/net/self_address_store.h"
#include "engine/net/server_session.h"
#include "gtest/gtest.h"
#include "platform/net/zq_net.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

namespace cmd = tracker_cmd;

constexpr char kChannelHex[] = "0123456789abcdef0123456789abcdef";

TrackerBytes Payload(uint32_t id, size_t size) {
  TrackerBytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(id * 7 + i);
  return b;
}

TEST(ChannelLoopbackTest, SelectsAChannelAndReceivesItsPacketsFromTheServerNode) {
  std::unique_ptr<FakeTrackingServer> server = FakeTrackingServer::Start("127.0.0.1");
  ASSERT_NE(server, nullptr);
  TrackerChannel channel;
  channel.id = TrackerIdFromHex(kChannelHex);
  channel.info = "<channel ptl=\"udp\" fps=\"25\" byterate=\"40000\" avgpacksize=\"1000\" />";
  channel.nodes_flag = 0;  // no nodes: the server serves as the data node
  for (uint32_t id = 1; id <= 6; ++id) channel.packets[id] = Payload(id, id == 3 ? 2500 : 700);
  server->SetChannel(channel);

  FakeClock clock;
  RecordingOutput output;
  EngineContext ctx(&clock, &output);
  ctx.SetLocalAddresses({ZqDns2UL("127.0.0.2")});
  ctx.SetLocalNodeId(Id16::New(&clock));
  ComponentBus bus;
  SelfAddressStore store;
  RecordingMediaServer media;
  NodeLinkManager links(&ctx);
  ChannelManager channels(&ctx);
  PeerTransportOptions options;
  options.bind_address = "127.0.0.2";
  auto transport = std::make_unique<PeerTransport>(&ctx, options);
  auto session = std::make_unique<ServerSession>(&ctx, ServerSessionOptions{.start_clock = false});
  for (BusClient* c : std::initializer_list<BusClient*>{transport.get(), session.get(), &store, &links, &channels,
                                                        &media}) {
    c->AttachTo(&bus);
  }
  ASSERT_TRUE(transport->Open(ZqDns2UL(server->address().c_str()), server->port()));
  session->Login();
  ASSERT_TRUE(testing::WaitUntil([&] { return ctx.HasStatus(kStatusOnline); }));

  const Id16 id = Id16::FromString(kChannelHex);
  channels.SelectChannel(id);
  ASSERT_TRUE(testing::WaitUntil([&] { return (channels.Flags() & kInfoPending) == 0; }));
  EXPECT_EQ(channels.GetByteRate(), 40000u);
  ASSERT_TRUE(server->WaitForCount(cmd::kQueryNodes, 1));
  ASSERT_TRUE(testing::WaitUntil([&] { return (channels.Flags() & kNodesPending) == 0; }));
  ASSERT_TRUE(testing::WaitUntil([&] { return channels.Master() == ctx.TempServerId(); }));
  EXPECT_NE(channels.Flags() & kMasterRangeKnown, 0u);
  const NodeRange m = channels.GetMasterRange();
  EXPECT_EQ(m.first, 1u);
  EXPECT_EQ(m.last, 6u);

  uint32_t tick = 0;
  auto all_here = [&] {
    for (uint32_t p = 1; p <= 6; ++p) {
      if (!channels.HasPacket(p)) return false;
    }
    return true;
  };
  // Request cycles every 200 ms of fake time until every packet arrived (bounded).
  for (int cycle = 0; cycle < 200 && !all_here(); ++cycle) {
    clock.AdvanceMs(200);
    tick += 2;
    channels.OnTick(tick);
    (void)testing::WaitUntil(all_here, std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(all_here());
  EXPECT_GE(server->Count(cmd::kRequestPackets), 6u);
  for (uint32_t p = 1; p <= 6; ++p) {
    ByteBuffer out;
    ASSERT_TRUE(channels.ReadPacket(p, &out)) << p;
    const TrackerBytes want = Payload(p, p == 3 ? 2500 : 700);
    EXPECT_EQ(TrackerBytes(out.Data(), out.Data() + out.Length()), want) << p;
  }
  EXPECT_TRUE(channels.CheckInvariant());
  EXPECT_EQ(channels.cache_ranges().Find(4).state, RangeState::kInOk);

  transport.reset();  // no reply may reach a session being destroyed
  session.reset();
}

}  // namespace
}  // namespace miravo
