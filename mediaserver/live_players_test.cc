// Live players of one engine: the engine's real channel manager, fed a live MMS-over-HTTP
// channel by the tracking server as its master, under the real media server on a fake
// socket object, on a hand-driven clock. A second player that joins while the first plays
// at the live edge starts as the first did and gets every packet from its start; the first
// plays on undisturbed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/clock.h"
#include "core/bus/component_bus.h"
#include "engine/channel/channel_manager.h"
#include "engine/net/engine_context.h"
#include "mediaserver/media_server.h"
#include "testing/fake_engine_components/data_message.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/fake_tcp/fake_tcp.h"

namespace miravo {
namespace {

// 20 packets of 1000 bytes a second, each a '$D' frame that carries its packet id as its
// sequence number and in its last four bytes.
constexpr uint32_t kRate = 20000;
constexpr uint32_t kSize = 1000;
constexpr uint32_t kPps = kRate / kSize;
constexpr uint32_t kPushMs = 300;  // the engine clock's push
constexpr uint32_t kPushPackets = kPps * kPushMs / 1000;  // what the source brings in a push
constexpr uint32_t kServerIp = 0x0100000A;
constexpr uint16_t kServerPort = 7000;
const Id16 kChannel = Id16::FromString("11fe");

class LivePlayersTest : public ::testing::Test {
 protected:
  LivePlayersTest() {
    ctx_.SetLocalNodeId(Id16::FromString(std::string(32, '1')));
    ctx_.SelfStatus().store(kStatusOnline);
    transport_.SetServer(kServerIp, kServerPort);
    for (BusClient* c : std::initializer_list<BusClient*>{&transport_, &links_, &cm_}) c->AttachTo(&bus_);
    server_ = std::make_unique<MediaServer>(&bus_, &ctx_, [this] { return tcp_; });
    EXPECT_TRUE(server_->Start(kDefaultStreamPort, 1));
    cm_.SelectChannel(kChannel);
    cm_.OnChannelInfo("<channel ptl=\"http\" ptlimpl=\"ms_wms\" byterate=\"" + std::to_string(kRate) + "\" />");
    const std::vector<uint8_t> head(64, 0x11);
    cm_.OnChannelTagHead('H', head.data(), static_cast<uint32_t>(head.size()));
    cm_.AddServerBackupNode();  // the tracking server serves the channel as a data node
  }
  ~LivePlayersTest() override {
    server_.reset();
    delete tcp_;
  }

  // The source publishes packet `id`: it reaches the engine from the server.
  void Publish(uint32_t id) {
    std::vector<uint8_t> m = PieceMessage(kChannel, id, 0, kSize, kSize);
    uint8_t* p = m.data() + 40;
    p[0] = '$';
    p[1] = 'D';
    StoreLe16(p + 2, kSize - 4);
    StoreLe32(p + 4, id);
    StoreLe32(p + kSize - 4, id);
    cm_.OnPacketMessage(m.data(), static_cast<uint32_t>(m.size()), kServerIp, kServerPort, 1);
  }

  // A player on `socket` asks to play; the reply and the stream header are taken.
  void Play(ZqSocket socket) {
    server_->OnAccept(socket, FakeTcp::kListenSocket);
    const std::string get = "GET /11fe.asf HTTP/1.1\r\nPragma: stream-switch-count=1,stream-time=0\r\n\r\n";
    server_->OnReceive(socket, reinterpret_cast<const uint8_t*>(get.data()), static_cast<uint32_t>(get.size()));
  }

  // The packet ids the player on `socket` received since the last call, in order.
  std::vector<uint32_t> Received(ZqSocket socket) {
    const std::string bytes = tcp_->Take(socket);
    EXPECT_EQ(bytes.size() % kSize, 0u);
    std::vector<uint32_t> ids;
    for (size_t at = 0; at + kSize <= bytes.size(); at += kSize) {
      ids.push_back(LoadLe32(reinterpret_cast<const uint8_t*>(bytes.data() + at + kSize - 4)));
    }
    return ids;
  }

  FakeClock clock_;
  RecordingOutput output_;
  EngineContext ctx_{&clock_, &output_};
  ComponentBus bus_;
  RecordingPeerTransport transport_;
  StubNodeLinks links_;
  ChannelManager cm_{&ctx_};
  FakeTcp* tcp_ = new FakeTcp();  // owned; freed after the server
  std::unique_ptr<MediaServer> server_;
};

// Two live players, the second started 10 s after the first. Each gets every packet from
// its start, in order; each starts as far behind the engine's newest packet and gets its
// first frames at the first push after its request was answered; each reaches the edge
// and then stays within a push of it (the first while the second joins too). As first
// built the second started after the engine's play position, which the first kept at the
// edge, and got nothing.
TEST_F(LivePlayersTest, ASecondLivePlayerGetsEveryPacketFromItsStartAndTheFirstPlaysOn) {
  struct Player {
    ZqSocket socket;
    uint32_t start_ms;  // its request
    uint32_t first = 0, last = 0;  // packets it got
    uint32_t first_at_ms = 0;
    uint32_t behind = 0;  // the engine's newest packet - its first, when it got that
    bool at_edge = false;    // it has been within a push of the edge
    uint32_t worst_lag = 0;  // packets behind the edge after a push, from then on
  };
  Player players[] = {{3, 2100}, {4, 12000}};
  uint32_t edge = 0;  // the newest packet the engine holds
  uint32_t tick = 0;
  for (uint32_t ms = 100; ms <= 30000; ms += 100) {
    clock_.AdvanceMs(100);
    for (; edge < ms * kPps / 1000; ++edge) Publish(edge + 1);
    if (ms % 500 == 0) cm_.OnDataRange(kChannel, 0, {1, edge}, kServerIp, kServerPort, 1);
    if (ms % kPushMs != 0) continue;
    for (Player& p : players) {
      if (ms == p.start_ms) Play(p.socket);
    }
    server_->Push(tick += 3);
    for (Player& p : players) {
      if (ms < p.start_ms) continue;
      if (ms == p.start_ms) {
        (void)tcp_->Take(p.socket);  // the reply and the stream header
        continue;
      }
      for (const uint32_t id : Received(p.socket)) {
        if (p.first == 0) {
          p.first = id;
          p.first_at_ms = ms;
          p.behind = edge - id;
        } else {
          ASSERT_EQ(id, p.last + 1) << "player " << p.socket << " at " << ms << " ms";
        }
        p.last = id;
      }
      if (p.first != 0 && edge - p.last <= kPushPackets) p.at_edge = true;
      if (p.at_edge) p.worst_lag = std::max(p.worst_lag, edge - p.last);
    }
  }
  for (const Player& p : players) {
    SCOPED_TRACE(p.socket);
    EXPECT_NE(p.first, 0u) << "the player got no packet";
    EXPECT_EQ(p.first_at_ms, p.start_ms + kPushMs) << "the first frames came late";
    EXPECT_EQ(p.last, edge) << "the player did not reach the edge";
    EXPECT_TRUE(p.at_edge);
    EXPECT_LE(p.worst_lag, kPushPackets) << "the player fell behind the edge";
  }
  EXPECT_EQ(players[1].behind, players[0].behind) << "the second started elsewhere than the first did";
  EXPECT_GE(players[0].behind, 20u);  // a live start waits for a short run held
}

}  // namespace
}  // namespace miravo
