// The connector's shared push loop against an output that tells what the player has not
// taken yet: one send per tick, nothing read while the last tick's bytes are still on
// their way, refused bytes held in order, a player that takes nothing closed after the
// stall time; and the server's own push thread.
#include "mediaserver/connector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "mediaserver/media_server.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/fake_tcp/fake_tcp.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

using miravo::testing::WaitUntil;

const Id16 kChannel = Id16::FromString("c0");
const std::string kPath = "/" + Id16::FromString("c0").ToString() + ".asf";
constexpr uint32_t kSocket = 21;

// An output that keeps every send, can refuse them, and reports `pending` bytes not yet
// taken by the player.
class FakeOutput final : public ConnectorOutput {
 public:
  bool Send(uint32_t, const uint8_t* data, uint32_t length) override {
    if (refuse) return false;
    sends.emplace_back(reinterpret_cast<const char*>(data), length);
    return true;
  }
  void Close(uint32_t) override { closed = true; }
  size_t PendingBytes(uint32_t) override { return pending; }

  std::string All() const {
    std::string all;
    for (const std::string& s : sends) all += s;
    return all;
  }

  std::vector<std::string> sends;
  size_t pending = 0;
  bool refuse = false;
  bool closed = false;
};

class ConnectorTest : public ::testing::Test {
 protected:
  ConnectorTest() : ctx_(&clock_, &log_), cm_(&ctx_) {
    cm_.AttachTo(&bus_);
    ctx_.SetCurrentChannelId(kChannel);
  }

  // An on-demand plain HTTP channel of `packets` packets of 1000 bytes each, at
  // `byte_rate` bytes per second (0: not known).
  void ServeHttp(uint32_t packets, uint32_t byte_rate = 0) {
    ChannelMediaAnswers a;
    a.channel_info_xml = "<channel ptl=\"http\" ptlimpl=\"wm\" vod=\"1\" avgpacksize=\"1000\"/>";
    a.vod = true;
    a.check_stream_result = 0;
    a.packet_size = 1000;
    a.packets_ahead = 1000;
    a.byte_rate = byte_rate;
    for (uint32_t id = 1; id <= packets; ++id) a.packets[id] = std::vector<uint8_t>(1000, static_cast<uint8_t>(id));
    cm_.SetMediaAnswers(a);
  }
  // A live MMS-over-HTTP channel whose frames are "f1" ... "f5" behind an 8-byte head.
  void ServeWms() {
    ChannelMediaAnswers a;
    a.channel_info_xml = "<channel ptl=\"http\" ptlimpl=\"ms_wms\" byterate=\"0\"/>";
    a.check_stream_result = 0;
    a.tag_head = {'$', 'H', 4, 0, 0, 0, 0, 0, 'h', 'e', 'a', 'd'};
    a.no_vod_begin = 1;
    a.drag_first_packet = 1;
    a.master_ahead = true;
    for (uint32_t id = 1; id <= 5; ++id) a.packets[id] = Frame(id);
    cm_.SetMediaAnswers(a);
  }
  static std::vector<uint8_t> Frame(uint32_t id) {
    return {'$', 'D', 2, 0, static_cast<uint8_t>(id), 0, 0, 0, 'f', static_cast<uint8_t>('0' + id)};
  }
  void Open(const std::string& request) {
    connector_ = std::make_unique<Connector>(kSocket, &bus_, &ctx_, &out_, &limits_);
    connector_->OnData(reinterpret_cast<const uint8_t*>(request.data()), static_cast<uint32_t>(request.size()));
  }
  void Tick() { connector_->Push(tick_ += 3); }
  // Plain HTTP body bytes received so far.
  std::string Body() const {
    const std::string all = out_.All();
    const size_t at = all.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : all.substr(at + 4);
  }
  static std::string Expected(uint32_t bytes) {
    std::string s;
    for (uint32_t i = 0; i < bytes; ++i) s.push_back(static_cast<char>(i / 1000 + 1));
    return s;
  }

  FakeClock clock_;
  RecordingOutput log_;
  EngineContext ctx_;
  ComponentBus bus_;
  RecordingChannelManager cm_;
  FakeOutput out_;
  ConnectorLimits limits_;
  std::unique_ptr<Connector> connector_;
  uint32_t tick_ = 0;
};

TEST_F(ConnectorTest, EveryFrameOfATickGoesToThePlayerInOneSend) {
  ServeWms();
  Open("GET " + kPath + " HTTP/1.1\r\nPragma: stream-switch-count=1\r\n\r\n");
  Tick();  // the play reply
  Tick();  // the stream
  // The reply head, the stream header, then every frame of the tick in one send.
  ASSERT_EQ(out_.sends.size(), 3u);
  EXPECT_EQ(out_.sends[0].substr(0, 15), "HTTP/1.1 200 \r\n");
  EXPECT_EQ(out_.sends[1], std::string("$H\x04\0\0\0\0\0head", 12));
  std::string frames;
  for (uint32_t id = 1; id <= 5; ++id) frames.append(reinterpret_cast<const char*>(Frame(id).data()), 10);
  EXPECT_EQ(out_.sends[2], frames);
  EXPECT_EQ(connector_->current_packet_id(), 6u);
}

TEST_F(ConnectorTest, NothingIsReadWhileThePlayerHasNotTakenTheLastTick) {
  ServeHttp(400);
  Open("GET " + kPath + " HTTP/1.1\r\n\r\n");
  Tick();
  const size_t first = Body().size();
  EXPECT_EQ(first, 103000u);  // the tick's bound plus the rest of one packet

  out_.pending = 1;  // the player has not taken it all yet
  const size_t reads = cm_.Count("ReadBytesAt");
  Tick();
  Tick();
  EXPECT_EQ(Body().size(), first);
  EXPECT_EQ(cm_.Count("ReadBytesAt"), reads);

  out_.pending = 0;
  Tick();
  EXPECT_EQ(Body().size(), 2 * first);
  EXPECT_EQ(Body(), Expected(static_cast<uint32_t>(Body().size())));
}

TEST_F(ConnectorTest, RefusedTickBytesAreHeldAndGoFirstNextTick) {
  ServeHttp(400);
  Open("GET " + kPath + " HTTP/1.1\r\n\r\n");
  Tick();
  out_.refuse = true;
  Tick();  // read, counted, and held whole
  const size_t sends = out_.sends.size();
  out_.refuse = false;
  Tick();  // the held bytes go first, then the tick's own
  ASSERT_EQ(out_.sends.size(), sends + 2);
  EXPECT_EQ(out_.sends[sends].size(), 103000u);
  EXPECT_EQ(Body().size(), 3u * 103000);
  EXPECT_EQ(Body(), Expected(static_cast<uint32_t>(Body().size())));
}

TEST_F(ConnectorTest, APlayerThatTakesNothingIsClosedAfterTheStallTime) {
  ServeHttp(400);
  Open("GET " + kPath + " HTTP/1.1\r\n\r\n");
  Tick();
  out_.pending = 5000;
  for (int i = 0; i < 20; ++i) {
    Tick();
    clock_.AdvanceMs(1000);
  }
  EXPECT_FALSE(out_.closed);
  clock_.AdvanceMs(1000);
  Tick();
  EXPECT_TRUE(out_.closed);
  EXPECT_EQ(log_.CountLog("send queue full for 21 s"), 1u);
}

TEST_F(ConnectorTest, APlayerThatTookEverythingIsNotStalledWhileTheChannelHasNothingNew) {
  ServeHttp(1);  // one packet, then the engine has nothing more
  Open("GET " + kPath + " HTTP/1.1\r\n\r\n");
  Tick();
  EXPECT_EQ(Body().size(), 1000u);
  out_.pending = 1;
  Tick();  // not taken yet
  out_.pending = 0;
  for (int i = 0; i < 30; ++i) {
    Tick();
    clock_.AdvanceMs(1000);
  }
  EXPECT_FALSE(out_.closed);
  EXPECT_EQ(log_.CountLog("send queue full"), 0u);
}

// Many players at once: a push sends about what they are due (here far less than each
// one's tick bound), so each gets an equal share of the push's floor budget, and the next
// push goes on where it stopped, in order.
TEST_F(ConnectorTest, ManyPlayersShareOnePushAndEachGetsItsBytesInOrder) {
  ServeHttp(400, 10000);  // 50 players at 10,000 bytes per second are due far less than the floor
  constexpr uint32_t kPlayers = 50;
  auto* tcp = new FakeTcp();
  {
    MediaServer server(&bus_, &ctx_, [tcp] { return tcp; });
    ASSERT_TRUE(server.Start(9906, 0));
    const std::string request = "GET " + kPath + " HTTP/1.1\r\n\r\n";
    for (uint32_t socket = 100; socket < 100 + kPlayers; ++socket) {
      server.OnAccept(socket, FakeTcp::kListenSocket);
      server.OnReceive(socket, reinterpret_cast<const uint8_t*>(request.data()), static_cast<uint32_t>(request.size()));
    }
    // The share: the floor budget over the players; the piece that crosses it still goes.
    const uint32_t share = static_cast<uint32_t>(push_pacing::kPushBudgetFloorBytes / kPlayers);
    const size_t first = (share / 1000 + 1) * 1000;
    server.Push(3);
    EXPECT_EQ(server.PushStats().shared, 1u);
    server.Push(6);
    for (uint32_t socket = 100; socket < 100 + kPlayers; ++socket) {
      const std::string sent = tcp->Sent(socket);
      const std::string body = sent.substr(sent.find("\r\n\r\n") + 4);
      ASSERT_EQ(body.size(), 2 * first) << socket;
      EXPECT_EQ(body, Expected(static_cast<uint32_t>(body.size()))) << socket;
    }
  }
  delete tcp;
}

// The server's own push thread: the caller's Push returns at once and the push runs there.
TEST_F(ConnectorTest, PushesOnTheServersOwnThreadServeThePlayer) {
  ServeHttp(400);
  auto* tcp = new FakeTcp();
  {
    MediaServer server(&bus_, &ctx_, [tcp] { return tcp; }, kDefaultListenAddress, MediaServerLimits{},
                       MediaServerPush::kOwnThread);
    ASSERT_TRUE(server.Start(9906, 0));
    server.OnAccept(kSocket, FakeTcp::kListenSocket);
    const std::string request = "GET " + kPath + " HTTP/1.1\r\n\r\n";
    server.OnReceive(kSocket, reinterpret_cast<const uint8_t*>(request.data()), static_cast<uint32_t>(request.size()));
    server.Push(3);
    // The stats are read under the server's lock: once they show the push, its sends are done.
    ASSERT_TRUE(WaitUntil([&] { return server.PushStats().pushes >= 1; }));
    const std::string sent = tcp->Sent(kSocket);
    EXPECT_EQ(sent.substr(0, 15), "HTTP/1.1 200 \r\n");
    EXPECT_EQ(sent.size() - (sent.find("\r\n\r\n") + 4), 103000u);
  }  // the thread ends with the server
  delete tcp;
}

}  // namespace
}  // namespace miravo
