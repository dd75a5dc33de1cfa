#include "engine/net/peer_transport.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "gtest/gtest.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"
#include "testing/fake_udp/fake_udp_client.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

constexpr uint32_t EngineAddr(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a | b << 8 | c << 16 | d << 24; }

const uint32_t kServer = EngineAddr(10, 1, 1, 1);
constexpr uint16_t kServerPort = 7000;
const uint32_t kPeer = EngineAddr(10, 2, 2, 2);
constexpr uint16_t kPeerPort = 7100;

Id16 IdOf(uint8_t v) {
  Id16 id;
  id.bytes.fill(v);
  return id;
}

TrackerId TId(uint8_t v) {
  TrackerId id{};
  id.fill(v);
  return id;
}

// Records the pacing pauses with the number of datagrams sent before each, and moves the
// fake clock by them.
class RecordingSleeper final : public PacingSleeper {
 public:
  RecordingSleeper(FakeClock* clock, FakeUdpFactory* factory) : clock_(clock), factory_(factory) {}
  void SleepMs(uint32_t ms) override {
    size_t sent = 0;
    for (FakeUdpClient* c : factory_->clients()) sent += c->sent().size();
    pauses.emplace_back(sent, ms);
    clock_->AdvanceMs(ms);
  }
  std::vector<std::pair<size_t, uint32_t>> pauses;  // (datagrams sent so far, ms)

 private:
  FakeClock* clock_;
  FakeUdpFactory* factory_;
};

class PeerTransportTest : public ::testing::Test {
 protected:
  PeerTransportTest() {
    ctx_.SetLocalNodeId(IdOf(0x11));
    PeerTransportOptions options;
    options.start_threads = false;
    options.sleeper = &sleeper_;
    transport_ = std::make_unique<PeerTransport>(&ctx_, options);
    transport_->AttachTo(&bus_);
    links_.AttachTo(&bus_);
    channels_.AttachTo(&bus_);
    session_.AttachTo(&bus_);
  }
  ~PeerTransportTest() override {
    transport_.reset();
  }

  void Open() {
    ASSERT_TRUE(transport_->Open(kServer, kServerPort));
    udp_ = factory_.last();
    handle_ = udp_->open_handles().at(0);
  }
  // Hands a datagram to the transport as the socket library would and dispatches it.
  void Receive(const TrackerBytes& bytes, uint32_t addr, uint16_t port) {
    ASSERT_TRUE(udp_->Deliver(handle_, addr, port, bytes));
    transport_->ReceivePass();
  }
  void FromServer(const TrackerBytes& bytes) { Receive(bytes, kServer, kServerPort); }
  void FromPeer(const TrackerBytes& bytes) { Receive(bytes, kPeer, kPeerPort); }
  std::vector<FakeUdpClient::Datagram> Sent() {
    transport_->SendPass();
    return udp_->TakeSent();
  }
  size_t HandedOn() { return links_.Calls().size() + channels_.Calls().size() + session_.Calls().size(); }

  FakeClock clock_;
  RecordingOutput output_;
  EngineContext ctx_{&clock_, &output_};
  FakeUdpFactory factory_;
  RecordingSleeper sleeper_{&clock_, &factory_};
  ComponentBus bus_;
  RecordingNodeLinkManager links_;
  RecordingChannelManager channels_{&ctx_};
  RecordingServerSession session_;
  std::unique_ptr<PeerTransport> transport_;
  FakeUdpClient* udp_ = nullptr;
  ZqSocket handle_ = 0;
};

TEST(SendPauseTest, PauseFollowsTheNumberStillWaiting) {
  const std::pair<size_t, uint32_t> table[] = {
      {0, 10}, {10, 10}, {11, 9}, {12, 8}, {13, 7}, {14, 7}, {15, 6}, {16, 6}, {17, 5}, {20, 5}, {21, 4},
      {25, 4}, {26, 3}, {33, 3}, {34, 2}, {50, 2}, {51, 1}, {100, 1}, {101, 0}, {5000, 0},
  };
  for (const auto& [waiting, ms] : table) EXPECT_EQ(SendPauseMs(waiting), ms) << waiting;
}

TEST_F(PeerTransportTest, BeforeOpenEveryBuilderFailsAndNothingReachesTheSocketLibrary) {
  const Id16 ch = IdOf(0xC1);
  const uint8_t msg[20] = {};
  EXPECT_FALSE(transport_->SendPing(1, nullptr, 0, 0, 0));
  EXPECT_FALSE(transport_->SendPing(1, nullptr, 0, kPeer, kPeerPort));
  EXPECT_FALSE(transport_->SendMapIp());
  EXPECT_FALSE(transport_->SendRegAddr("<addrs/>"));
  EXPECT_FALSE(transport_->SendLogin());
  EXPECT_FALSE(transport_->SendLogoff());
  EXPECT_FALSE(transport_->SendRegisterChannelCache(ch, 0, 0, 0));
  EXPECT_FALSE(transport_->SendQueryChannelNodes(ch, 0, 4, 0));
  EXPECT_FALSE(transport_->SendReadChannelInfo(ch));
  EXPECT_FALSE(transport_->SendReadChannelSdp(ch));
  EXPECT_FALSE(transport_->SendQueryDataRange(ch, 0, kPeer, kPeerPort));
  EXPECT_FALSE(transport_->SendRequestPackets(ch, 1, 2, kPeer, kPeerPort));
  EXPECT_FALSE(transport_->SendRequestPacketList(ch, 1, {0}, kPeer, kPeerPort));
  EXPECT_FALSE(transport_->SendConnectNodeByServer(ch, 1, 2, ch, 3, 4));
  EXPECT_FALSE(transport_->SendPacketError(ch, 3, 1, kPeer, kPeerPort));
  EXPECT_FALSE(transport_->SendPrepared(msg, sizeof(msg), kPeer, kPeerPort));
  EXPECT_FALSE(transport_->SendDataRange(ch, 0, 2, {1, 2}, kPeer, kPeerPort));
  EXPECT_FALSE(transport_->SendReadTagHead(ch, 'H'));
  EXPECT_TRUE(factory_.clients().empty());
  EXPECT_EQ(transport_->SendQueueLength(), 0u);
}

TEST_F(PeerTransportTest, OpenFailsWithoutASocketAndALaterOpenGetsANewPort) {
  factory_.FailNextCreates(1);
  EXPECT_FALSE(transport_->Open(kServer, kServerPort));
  EXPECT_FALSE(transport_->SendLogin());
  Open();
  const ZqSocket first_handle = handle_;
  uint16_t first = 0;
  ASSERT_TRUE(transport_->GetLocalPort(&first));
  EXPECT_NE(first, 0);
  Open();
  EXPECT_NE(handle_, first_handle);
  // The port is the one the socket library reports for the new socket.
  uint16_t bound = 0;
  ASSERT_TRUE(ZqGetSkName(handle_, nullptr, &bound));
  uint16_t second = 0;
  ASSERT_TRUE(transport_->GetLocalPort(&second));
  EXPECT_EQ(second, bound);
  uint32_t addr = 0;
  uint16_t port = 0;
  transport_->GetServer(&addr, &port);
  EXPECT_EQ(addr, kServer);
  EXPECT_EQ(port, kServerPort);
  // The old object was released with its sink cleared.
  EXPECT_TRUE(factory_.clients().front()->released());
}

TEST_F(PeerTransportTest, SendSizeLimitsAndTheOversizedDatagramIsReportedAsAFailure) {
  Open();
  const std::vector<uint8_t> big(2100, 0);
  const struct {
    uint32_t length;
    bool queued;
  } cases[] = {{0, false}, {1, true}, {1536, true}, {1537, false}, {1600, false}, {2048, false}, {2049, false}};
  size_t expected_sent = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(transport_->SendPrepared(big.data(), c.length, kPeer, kPeerPort), c.queued) << c.length;
    expected_sent += c.queued ? 1 : 0;
  }
  EXPECT_FALSE(transport_->SendPrepared(big.data(), 20, 0, kPeerPort));
  EXPECT_FALSE(transport_->SendPrepared(big.data(), 20, kPeer, 0));
  EXPECT_FALSE(transport_->SendPrepared(nullptr, 20, kPeer, kPeerPort));
  EXPECT_EQ(Sent().size(), expected_sent);
  EXPECT_EQ(output_.CountDebug("Send Packet Too Len 1600"), 1u);
  EXPECT_EQ(output_.CountDebug("Send Packet Too Len 1537"), 1u);
  EXPECT_EQ(output_.CountDebug("Send Packet Too Len 2048"), 1u);
}

TEST_F(PeerTransportTest, SendPassPacesByTheNumberStillQueued) {
  Open();
  const uint8_t msg[20] = {};
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(transport_->SendPrepared(msg, sizeof(msg), kPeer, kPeerPort));
  const uint32_t start = clock_.TickCount();
  transport_->SendPass();
  EXPECT_EQ(udp_->sent().size(), 60u);
  // Run lengths of the pauses after datagrams 10..60 (59..51 waiting: none).
  std::vector<std::pair<size_t, uint32_t>> expected;
  auto run = [&](int count, uint32_t ms) {
    for (int i = 0; i < count; ++i) expected.emplace_back(expected.size() + 10, ms);
  };
  run(17, 2);  // 50..34 waiting
  run(8, 3);   // 33..26
  run(5, 4);   // 25..21
  run(4, 5);   // 20..17
  run(2, 6);   // 16, 15
  run(2, 7);   // 14, 13
  run(1, 8);   // 12
  run(1, 9);   // 11
  run(11, 10); // 10..0
  EXPECT_EQ(sleeper_.pauses, expected);
  EXPECT_EQ(clock_.TickCount() - start, 17 * 2 + 8 * 3 + 5 * 4 + 4 * 5 + 2 * 6 + 2 * 7 + 8 + 9 + 11 * 10u);

  // A queue longer than 120 is reported after each datagram until it shrinks.
  sleeper_.pauses.clear();
  for (int i = 0; i < 125; ++i) ASSERT_TRUE(transport_->SendPrepared(msg, sizeof(msg), kPeer, kPeerPort));
  transport_->SendPass();
  EXPECT_EQ(output_.CountDebug("Send Packet Task,Size:"), 4u);  // 124..121 waiting
  EXPECT_EQ(output_.CountDebug("Send Packet Task,Size:121"), 1u);
}

// The send thread's passes: the pause after the last datagram is not slept through at
// once (the thread would wake 10 ms later only to find nothing); the next datagram waits
// what is left of it, so the pacing between datagrams stays.
TEST_F(PeerTransportTest, IdleSendPassLeavesItsLastPauseToTheNextDatagram) {
  Open();
  const uint8_t msg[20] = {};
  const auto send = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(transport_->SendPrepared(msg, sizeof(msg), kPeer, kPeerPort));
    transport_->SendPass(PeerTransport::IdlePause::kBeforeNext);
  };
  using Pauses = std::vector<std::pair<size_t, uint32_t>>;
  send(3);
  EXPECT_EQ(sleeper_.pauses, (Pauses{{1, 10}, {2, 10}}));  // none after the third
  send(1);  // at once: the third's pause first
  EXPECT_EQ(sleeper_.pauses, (Pauses{{1, 10}, {2, 10}, {3, 10}}));
  clock_.AdvanceMs(4);
  send(1);  // 4 ms later: what is left of it
  EXPECT_EQ(sleeper_.pauses.back(), (std::pair<size_t, uint32_t>{4, 6}));
  clock_.AdvanceMs(20);
  send(1);  // after the pause has passed: none
  EXPECT_EQ(sleeper_.pauses.size(), 4u);
  EXPECT_EQ(udp_->sent().size(), 6u);
}

// A driver in virtual time sends one datagram at a time and paces by what still waits,
// without the transport pausing.
TEST_F(PeerTransportTest, SendNextSendsOneDatagramAndTellsWhatWaits) {
  Open();
  const uint8_t msg[20] = {};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(transport_->SendPrepared(msg, sizeof(msg), kPeer, kPeerPort));
  for (size_t want = 2;; --want) {
    size_t waiting = 99;
    ASSERT_TRUE(transport_->SendNext(&waiting));
    EXPECT_EQ(waiting, want);
    EXPECT_EQ(udp_->sent().size(), 3 - want);
    if (want == 0) break;
  }
  size_t waiting = 99;
  EXPECT_FALSE(transport_->SendNext(&waiting));
  EXPECT_EQ(waiting, 99u);
  EXPECT_TRUE(sleeper_.pauses.empty());
}

// A flood at the port that faces remote peers, faster than the receive thread takes it:
// the queue keeps the newest kMaxReceiveQueue datagrams, its memory stays under the
// bound, the drops are counted and logged once, and the memory goes back when the flood
// has drained. The send queue is bounded the same way.
TEST_F(PeerTransportTest, FloodedQueuesStayBoundedAndGiveMemoryBack) {
  Open();
  constexpr size_t kFlood = kMaxReceiveQueue + 3000;
  const size_t bound = (kMaxReceiveQueue / kTransportBlocksPerChunk + 2) * kTransportBlocksPerChunk *
                       kTransportBlockSize;  // whole chunks, one spare
  for (uint32_t i = 0; i < kFlood; ++i) {
    TrackerBytes m = TrackerMessage(26, 0, TrackerWriter().Id(TId(0xC1)).U32(i + 1).U32(0).U32(5));
    ASSERT_TRUE(udp_->Deliver(handle_, kPeer, kPeerPort, m));
  }
  EXPECT_EQ(transport_->ReceiveQueueLength(), kMaxReceiveQueue);
  EXPECT_EQ(transport_->ReceiveDropped(), kFlood - kMaxReceiveQueue);
  EXPECT_LE(transport_->QueueMemoryBytes(), bound);
  transport_->ReceivePass();
  const auto handed = channels_.Calls("OnPacketMessage");
  ASSERT_EQ(handed.size(), kMaxReceiveQueue);
  // The oldest were dropped: the first one handed on is the first one kept.
  EXPECT_EQ(handed.front().bytes[31], static_cast<uint8_t>(kFlood - kMaxReceiveQueue + 1));
  EXPECT_EQ(output_.CountLog("Recv Packet Task Full,Dropped:3000"), 1u);
  EXPECT_LE(transport_->QueueMemoryBytes(), size_t{kTransportBlocksPerChunk} * kTransportBlockSize);

  const std::vector<uint8_t> ping(16, 0);
  for (size_t i = 0; i < kMaxSendQueue + 10; ++i) ASSERT_TRUE(transport_->SendTo(kPeer, kPeerPort, ping.data(), 16));
  EXPECT_EQ(transport_->SendQueueLength(), kMaxSendQueue);
  EXPECT_EQ(transport_->SendDropped(), 10u);
  EXPECT_EQ(Sent().size(), kMaxSendQueue);
  EXPECT_EQ(output_.CountLog("Send Packet Task Full,Dropped:10"), 1u);
  EXPECT_LE(transport_->QueueMemoryBytes(), 2 * size_t{kTransportBlocksPerChunk} * kTransportBlockSize);  // a spare each
}

TEST_F(PeerTransportTest, ReceivedDatagramSizeLimits) {
  Open();
  auto data_message = [](size_t length) {
    TrackerBytes m = TrackerMessage(26, 0, TrackerWriter().Id(TId(0xC1)).U32(1).U32(0).U32(5));
    m.resize(length, 0xAB);
    return m;
  };
  FromPeer(data_message(1085));
  FromPeer(data_message(11));
  EXPECT_EQ(channels_.Count("OnPacketMessage"), 0u);
  FromPeer(data_message(12));
  FromPeer(data_message(1084));
  ASSERT_EQ(channels_.Count("OnPacketMessage"), 2u);
  EXPECT_EQ(channels_.Calls("OnPacketMessage")[0].bytes.size(), 12u);
  EXPECT_EQ(channels_.Calls("OnPacketMessage")[1].bytes.size(), 1084u);
}

// Which commands are accepted from the server only, from peers only, or from anyone. The
// server's address with another port counts as a peer.
TEST_F(PeerTransportTest, SenderRulesDropMessagesFromTheWrongKindOfSender) {
  Open();
  ctx_.SetCurrentChannelId(IdOf(0xC1));
  struct Case {
    const char* name;
    TrackerBytes message;
    bool from_server;
    bool from_peer;
  };
  const TrackerId ch = TId(0xC1);
  const Case cases[] = {
      {"6 address reply", TrackerMessage(6, 0, TrackerWriter().U32(1).U16(2)), true, false},
      {"8 login reply", TrackerMessage(8, 0, TrackerWriter().Id(TId(0x11)).U32(1).U16(2)), true, false},
      {"14 registration reply", TrackerMessage(14, 0, TrackerWriter()), true, false},
      {"20 node list", TrackerMessage(20, 0, TrackerWriter().Id(ch).U32(0).U16(0).U16(0)), true, false},
      {"22 channel info", TrackerMessage(22, 0, TrackerWriter().Id(ch).Str("<channel/>")), true, false},
      {"34 media description", TrackerMessage(34, 0, TrackerWriter().Id(ch).Str("v=0")), true, false},
      {"36 tag head", TrackerMessage(36, 0, TrackerWriter().Id(ch).U8('H').Block({1})), true, false},
      {"23 range query", TrackerMessage(23, 0, TrackerWriter().Id(ch).U32(0)), true, true},
      {"24 range reply", TrackerMessage(24, 0, TrackerWriter().Id(ch).U8(2).U32(1).U32(2)), true, true},
      {"26 packet data", TrackerMessage(26, 0, TrackerWriter().Id(ch).U32(1).U32(0).U32(1).U8(7)), true, true},
      {"38 server packet data", TrackerMessage(38, 0, TrackerWriter().Id(ch).U32(1).U32(0).U32(1).U8(7)), true,
       true},
      {"25 packet request", TrackerMessage(25, 0, TrackerWriter().Id(ch).U32(1).U32(2)), false, true},
      {"37 list request", TrackerMessage(37, 0, TrackerWriter().Id(ch).U32(1).U32(1).U32(0)), false, true},
      {"3 ping", TrackerMessage(3, 0, TrackerWriter().Id(TId(0x22)).U32(1)), true, true},
      {"5 only sent", TrackerMessage(5, 0, TrackerWriter().Id(TId(0x22))), false, false},
      {"7 only sent", TrackerMessage(7, 0, TrackerWriter().Id(TId(0x22))), false, false},
      {"2 unknown", TrackerMessage(2, 0, TrackerWriter().Id(TId(0x22))), false, false},
      {"30 unused", TrackerMessage(30, 0, TrackerWriter().Id(TId(0x22))), false, false},
      {"39 unknown", TrackerMessage(39, 0, TrackerWriter().Id(TId(0x22))), false, false},
  };
  for (const Case& c : cases) {
    for (int from = 0; from < 3; ++from) {
      links_.Clear();
      channels_.Clear();
      session_.Clear();
      // 0: the server; 1: a peer; 2: the server's address from another port.
      const bool server = from == 0;
      Receive(c.message, from == 1 ? kPeer : kServer, from == 2 ? kServerPort + 1 : kServerPort);
      EXPECT_EQ(HandedOn() > 0, server ? c.from_server : c.from_peer)
          << c.name << (from == 0 ? " from the server" : from == 1 ? " from a peer" : " from the server's other port");
    }
  }
}

TEST_F(PeerTransportTest, PingsAreEchoedToTheirSourceAndRepliesGoWhereTheyBelong) {
  Open();
  const TrackerBytes ping = TrackerMessage(3, 0, TrackerWriter().Id(TId(0x22)).U32(77).U8(5));
  FromPeer(ping);
  // The echo was queued before the node links heard of the ping.
  EXPECT_EQ(transport_->SendQueueLength(), 1u);
  ASSERT_EQ(links_.Count("OnPing"), 1u);
  EXPECT_EQ(links_.Calls("OnPing")[0].id, IdOf(0x22));
  EXPECT_EQ(links_.Calls("OnPing")[0].ip, kPeer);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  TrackerBytes echo = ping;
  echo[10] = 4;
  EXPECT_EQ(sent[0].data, echo);
  EXPECT_EQ(sent[0].addr, kPeer);
  EXPECT_EQ(sent[0].port, kPeerPort);

  // A reply from the server refreshes the last contact; one from a node goes to the links.
  clock_.AdvanceMs(60000);
  const uint32_t now = ctx_.NowSeconds();
  FromServer(TrackerMessage(4, 0, TrackerWriter().Id(TId(0x11)).U32(now - 3)));
  EXPECT_EQ(ctx_.LastServerContact().load(), now);
  EXPECT_EQ(links_.Count("OnPong"), 0u);
  EXPECT_EQ(output_.CountDebug("Ping Rep From Server, Time:3"), 1u);
  FromPeer(TrackerMessage(4, 0, TrackerWriter().Id(TId(0x11)).U32(now)));
  ASSERT_EQ(links_.Count("OnPong"), 1u);
  EXPECT_EQ(links_.Calls("OnPong")[0].id, IdOf(0x11));
  EXPECT_EQ(links_.Calls("OnPong")[0].port, kPeerPort);
}

TEST_F(PeerTransportTest, LoginRepliesReachTheSessionOnlyForThisNodeWithResultZero) {
  Open();
  const TrackerBytes address = ObservedAddressBytes("192.168.1.20", 8000);
  FromServer(TrackerMessage(8, 1, TrackerWriter().Id(TId(0x11)).Raw(address)));
  FromServer(TrackerMessage(8, 0, TrackerWriter().Id(TId(0x12)).Raw(address)));
  EXPECT_EQ(session_.Count("OnLoginReply"), 0u);
  FromServer(TrackerMessage(8, 0, TrackerWriter().Id(TId(0x11)).Raw(TrackerBytes{20, 1, 168, 192, 0x40, 0x1F})));
  ASSERT_EQ(session_.Count("OnLoginReply"), 1u);
  EXPECT_EQ(session_.Calls("OnLoginReply")[0].ip, EngineAddr(192, 168, 1, 20));
  EXPECT_EQ(session_.Calls("OnLoginReply")[0].port, 8000);

  FromServer(TrackerMessage(6, 0, TrackerWriter().Raw(address)));
  ASSERT_EQ(session_.Count("RegisterAddress"), 1u);
  EXPECT_EQ(session_.Calls("RegisterAddress")[0].ip, EngineAddr(192, 168, 1, 20));
  FromServer(TrackerMessage(14, 7, TrackerWriter()));
  ASSERT_EQ(session_.Count("OnRegAddrReply"), 1u);
  EXPECT_EQ(session_.Calls("OnRegAddrReply")[0].a, 7u);  // handed on, not judged
}

TEST_F(PeerTransportTest, ConnectRequestsMakeThisNodePingTheRequester) {
  Open();
  auto request = [](uint8_t target) {
    return TrackerMessage(29, 0,
                          TrackerWriter()
                              .Id(TId(target))
                              .Raw(NodeAddressBytes("10.0.0.5", 4000))
                              .Id(TId(0x22))
                              .Raw(TrackerBytes{192, 168, 1, 20, 0x1F, 0x40}));
  };
  FromServer(request(0x33));
  EXPECT_TRUE(Sent().empty());
  FromServer(request(0x11));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].addr, EngineAddr(192, 168, 1, 20));
  EXPECT_EQ(sent[0].port, 8000);
  EXPECT_EQ(sent[0].data[10], 3);
  // A node without an id yet answers nobody.
  ctx_.SetLocalNodeId(Id16::Null());
  FromServer(TrackerMessage(29, 0, TrackerWriter().Id(TrackerId{}).U32(0).U16(0).Id(TId(0x22)).U32(1).U16(1)));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(PeerTransportTest, ChannelRepliesAreHandedOnOnlyForTheCurrentChannel) {
  Open();
  ctx_.SetCurrentChannelId(IdOf(0xC1));
  FromServer(TrackerMessage(22, 0, TrackerWriter().Id(TId(0xC2)).Str("<channel/>")));
  FromServer(TrackerMessage(22, 0, TrackerWriter().Id(TId(0xC1)).Str("")));
  FromServer(TrackerMessage(22, 1, TrackerWriter().Id(TId(0xC1)).Str("<channel/>")));
  FromServer(TrackerMessage(36, 1, TrackerWriter().Id(TId(0xC1)).U8('H').Block({1})));
  FromServer(TrackerMessage(20, 0, TrackerWriter().Id(TId(0xC2)).U32(0).U16(0).U16(0)));
  EXPECT_TRUE(channels_.Calls().empty());

  FromServer(TrackerMessage(22, 0, TrackerWriter().Id(TId(0xC1)).Str("<channel/>")));
  FromServer(TrackerMessage(34, 0, TrackerWriter().Id(TId(0xC1)).Str("v=0")));
  FromServer(TrackerMessage(36, 0, TrackerWriter().Id(TId(0xC1)).U8('H').Block({1, 2})));
  FromServer(TrackerMessage(36, 0, TrackerWriter().Id(TId(0xC1)).U8('H')));
  FromServer(TrackerMessage(20, 0, TrackerWriter().Id(TId(0xC1)).U32(5).U16(1).U16(0)));
  const auto calls = channels_.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].op, "OnChannelInfo");
  EXPECT_EQ(calls[0].texts, std::vector<std::string>{"<channel/>"});
  EXPECT_EQ(calls[1].op, "OnChannelSdp");
  EXPECT_EQ(calls[2].bytes, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(calls[3].b, 0u);  // absent block: no bytes
  EXPECT_EQ(calls[4].op, "OnChannelNodes");
  EXPECT_TRUE(calls[4].texts.empty());  // n = 0 still reaches the channel manager
  EXPECT_EQ(calls[4].flag, 1u);
}

TEST_F(PeerTransportTest, DataMessagesReachTheChannelManagerWithTheirSource) {
  Open();
  FromPeer(TrackerMessage(24, 0, TrackerWriter().Id(TId(0xC1)).U8(2).U32(100).U32(250)));
  FromPeer(TrackerMessage(24, 0, TrackerWriter().Id(TId(0xC1)).U8(2).U32(250).U32(100)));
  FromServer(TrackerMessage(24, 2, TrackerWriter().Id(TId(0xC1)).U8(0)));
  FromPeer(TrackerMessage(37, 0, TrackerWriter().Id(TId(0xC1)).U32(5).U32(3).U32(2048).U32(0).U32(2048)));
  FromPeer(TrackerMessage(25, 0, TrackerWriter().Id(TId(0xC1)).U32(7).U32(9)));
  FromServer(TrackerMessage(23, 0, TrackerWriter().Id(TId(0xC1)).U32(1)));
  const auto calls = channels_.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].values, (std::vector<uint32_t>{100, 250}));
  EXPECT_EQ(calls[0].flag, 0u);
  EXPECT_EQ(calls[1].a, 2u);  // ret 2 with an empty list, from the server
  EXPECT_TRUE(calls[1].values.empty());
  EXPECT_EQ(calls[1].flag, 1u);
  EXPECT_EQ(calls[2].op, "OnPacketListRequest");
  EXPECT_EQ(calls[2].values, (std::vector<uint32_t>{0, 2048}));
  EXPECT_EQ(calls[3].op, "OnPacketRequest");
  EXPECT_EQ(calls[3].a, 7u);
  EXPECT_EQ(calls[3].b, 9u);
  EXPECT_EQ(calls[3].ip, kPeer);
  EXPECT_EQ(calls[4].op, "OnQueryDataRange");
  EXPECT_EQ(calls[4].flag, 1u);
}

TEST_F(PeerTransportTest, FragmentedServerMessagesAreJoinedOnceFromTheirOwnSourceOnly) {
  Open();
  ctx_.SetCurrentChannelId(IdOf(0xC1));
  const std::string info(1500, 'x');
  const TrackerBytes whole = TrackerMessage(22, 0, TrackerWriter().Id(TId(0xC1)).Str(info));
  auto pieces = TrackerFragments(whole, TId(0x99), 1000);
  ASSERT_EQ(pieces.size(), 2u);
  FromServer(pieces[1]);
  Receive(pieces[0], kServer, kServerPort + 1);  // the same id from another port
  EXPECT_EQ(channels_.Count("OnChannelInfo"), 0u);
  FromServer(pieces[1]);  // a duplicate
  FromServer(pieces[0]);
  ASSERT_EQ(channels_.Count("OnChannelInfo"), 1u);
  EXPECT_EQ(channels_.Calls("OnChannelInfo")[0].texts[0], info);
  EXPECT_EQ(transport_->ReassemblyEntries(), 1u);  // the other port's piece still waits

  // A data message joined to more than 1084 bytes is dropped by its handler.
  const TrackerBytes data =
      TrackerMessage(38, 0, TrackerWriter().Id(TId(0xC1)).U32(1).U32(0).U32(1100).Raw(TrackerBytes(1100, 1)));
  for (const TrackerBytes& p : TrackerFragments(data, TId(0x98), 600)) FromServer(p);
  EXPECT_EQ(channels_.Count("OnPacketMessage"), 0u);
}

TEST_F(PeerTransportTest, TraceLinesForTracedCommandsOnly) {
  Open();
  ASSERT_TRUE(transport_->SendLogin());
  ASSERT_TRUE(transport_->SendPing(1, nullptr, 0, 0, 0));
  const auto lines = output_.DebugLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ip:10.1.1.1,port:7000,send:1,server:1,flag:0,cmd:7,ret:0,len:28");
  FromPeer(TrackerMessage(14, 0, TrackerWriter()));
  EXPECT_EQ(output_.CountDebug("ip:10.2.2.2,port:7100,send:0,server:0,flag:0,cmd:14,ret:0,len:12"), 1u);
}

TEST_F(PeerTransportTest, AFloodFromOneAddressFillsOnlyItsShareOfTheLog) {
  Open();
  const uint32_t other = EngineAddr(10, 3, 3, 3);
  auto bytes_from = [&](const std::string& ip) {
    size_t bytes = 0;
    for (const std::string& line : output_.DebugLines()) {
      if (line.rfind("ip:" + ip + ",", 0) == 0) bytes += line.size();
    }
    return bytes;
  };
  // Command 14 is traced and then dropped: from a peer it only reaches the log.
  constexpr size_t kFlood = 5000;
  for (size_t i = 0; i < kFlood; ++i) {
    ASSERT_TRUE(udp_->Deliver(handle_, kPeer, kPeerPort, TrackerMessage(14, 0, TrackerWriter())));
  }
  transport_->ReceivePass();
  const size_t line = std::string("ip:10.2.2.2,port:7100,send:0,server:0,flag:0,cmd:14,ret:0,len:12").size();
  const size_t logged = PeerLogLimits{}.max_logged_bytes / line;
  EXPECT_EQ(bytes_from("10.2.2.2"), logged * line);  // a flood of ~330 KB of lines, 16 KiB written
  EXPECT_EQ(output_.CountLog("Peer Log Limit"), 0u);  // the window still runs
  Receive(TrackerMessage(14, 0, TrackerWriter()), other, kPeerPort);
  EXPECT_EQ(output_.CountDebug("ip:10.3.3.3,port:7100,send:0"), 1u);

  clock_.AdvanceMs(PeerLogLimits{}.window_s * 1000);
  transport_->ReceivePass();  // drained: ended windows are summed up
  const std::string summary = "Peer Log Limit,IP:10.2.2.2,Logged:" + std::to_string(logged * line) +
                              ",Left Out Lines:" + std::to_string(kFlood - logged) +
                              ",Bytes:" + std::to_string((kFlood - logged) * line);
  EXPECT_EQ(output_.CountLog(summary), 1u);
  EXPECT_EQ(output_.CountLog("Peer Log Limit"), 1u);  // the other address left nothing out
  FromPeer(TrackerMessage(14, 0, TrackerWriter()));  // a fresh window
  EXPECT_EQ(bytes_from("10.2.2.2"), (logged + 1) * line);
}

TEST_F(PeerTransportTest, ARegistrationTooLongForItsMessageKeepsTheAddressesThatFit) {
  Open();
  std::string record = "<addrs n=\"r\" id=\"00\">";
  for (int i = 1; i <= 32; ++i) record += "<a i=\"172.16.200." + std::to_string(i) + "\" p=\"65000\"/>";
  record += "<a i=\"203.0.113.7\" p=\"52000\" m=\"1\"/></addrs>";
  ASSERT_GT(record.size(), kMaxRegAddrRecord);
  ASSERT_TRUE(transport_->SendRegAddr(record));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  TrackerReader r(sent[0].data.data() + 12, sent[0].data.size() - 12);
  (void)r.Id();
  const std::string carried = r.Str();
  EXPECT_FALSE(r.failed());
  EXPECT_LE(carried.size(), kMaxRegAddrRecord);
  EXPECT_NE(carried.find("<a i=\"203.0.113.7\" p=\"52000\" m=\"1\"/></addrs>"), std::string::npos);
  EXPECT_NE(carried.find("<a i=\"172.16.200.1\" p=\"65000\"/>"), std::string::npos);
}

TEST_F(PeerTransportTest, OpenAgainDiscardsWhatWasQueuedAndSendsOnTheNewSocket) {
  Open();
  FakeUdpClient* old = udp_;
  const uint8_t msg[20] = {};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(transport_->SendPrepared(msg, sizeof(msg), kPeer, kPeerPort));
  ASSERT_TRUE(old->Deliver(handle_, kPeer, kPeerPort, TrackerMessage(3, 0, TrackerWriter().Id(TId(2)).U32(1))));
  Open();
  EXPECT_EQ(transport_->SendQueueLength(), 0u);
  EXPECT_EQ(transport_->ReceiveQueueLength(), 0u);
  ASSERT_TRUE(transport_->SendLogin());
  transport_->SendPass();
  EXPECT_TRUE(old->sent().empty());
  EXPECT_EQ(udp_->sent().size(), 1u);
  EXPECT_EQ(udp_->sent()[0].handle, handle_);
}

// A node link manager that holds the receive pass inside its first ping handler until
// released, and notes what the transport's receive queue held at each ping.
class BlockingLinks final : public BusClient, public NodeLinkManagerApi {
 public:
  explicit BlockingLinks(const PeerTransport* transport) : transport_(transport) {}
  ~BlockingLinks() override { Detach(); }
  bool QueryIf(const InterfaceId* id, void** out) override {
    if (!(*id == InterfaceId{10, 5})) return false;
    *out = static_cast<NodeLinkManagerApi*>(this);
    return true;
  }
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override {
    ids[0] = InterfaceId{10, 5};
    *count = 1;
    return true;
  }
  bool OnPing(const Id16& sender, uint32_t, uint16_t) override {
    queued_at_ping.push_back(transport_->ReceiveQueueLength());
    seen.push_back(sender);
    if (seen.size() > 1) return true;
    entered = true;
    while (!release) std::this_thread::yield();
    done_order = ++order;
    return true;
  }
  void OnSecond(uint32_t) override {}
  void AddNode(const Id16&, const std::string&) override {}
  NodeInfo GetNode(const Id16&) override { return {}; }
  void GetNodeAddress(const Id16&, uint32_t*, uint16_t*) override {}
  LinkKind GetLinkKind(const Id16&) override { return LinkKind::kNoLink; }
  void OnPong(const Id16&, uint32_t, uint16_t) override {}
  bool ConnectNode(const Id16&) override { return false; }
  void MarkNodeFailed(const Id16&) override {}
  LinkState GetNodeState(const Id16&) override { return LinkState::kNoLink; }

  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<int> order{0};
  std::atomic<int> done_order{0};
  // Receive pass only (read after it ended).
  std::vector<Id16> seen;
  std::vector<size_t> queued_at_ping;

 private:
  const PeerTransport* const transport_;
};

TrackerBytes PingFrom(uint8_t id) { return TrackerMessage(3, 0, TrackerWriter().Id(TId(id)).U32(1)); }

// The receive pass takes everything queued (up to a batch) in one step and dispatches it
// without holding the queue: the socket library's thread, which must keep the socket from
// overflowing, finds the queue free for the whole batch.
TEST_F(PeerTransportTest, AReceivePassTakesEverythingQueuedAtOnce) {
  Open();
  links_.Detach();
  BlockingLinks links(transport_.get());
  links.release = true;
  links.AttachTo(&bus_);
  for (uint8_t id = 1; id <= 5; ++id) ASSERT_TRUE(udp_->Deliver(handle_, kPeer, kPeerPort, PingFrom(id)));
  transport_->ReceivePass();
  EXPECT_EQ(links.seen, (std::vector<Id16>{IdOf(1), IdOf(2), IdOf(3), IdOf(4), IdOf(5)}));
  EXPECT_EQ(links.queued_at_ping, (std::vector<size_t>{0, 0, 0, 0, 0}));

  // A longer queue goes a batch at a time: the blocks in flight stay few beside its bound.
  links.queued_at_ping.clear();
  for (size_t i = 0; i < kReceiveBatch + 3; ++i) ASSERT_TRUE(udp_->Deliver(handle_, kPeer, kPeerPort, PingFrom(7)));
  transport_->ReceivePass();
  ASSERT_EQ(links.queued_at_ping.size(), kReceiveBatch + 3);
  EXPECT_EQ(links.queued_at_ping.front(), 3u);
  EXPECT_EQ(links.queued_at_ping.back(), 0u);
}

// The blocks of a dispatched batch serve the next datagrams: while traffic lasts, the
// socket thread takes no new chunk from the heap (fresh pages, dear in a virtual machine)
// for a queue no longer than it was. After a flood they go back (see the flood test).
TEST_F(PeerTransportTest, BlocksOfADispatchedBatchServeTheNextDatagrams) {
  Open();
  auto deliver = [&](size_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_TRUE(udp_->Deliver(handle_, kPeer, kPeerPort,
                                TrackerMessage(26, 0, TrackerWriter().Id(TId(0xC1)).U32(i + 1).U32(0).U32(5))));
    }
  };
  deliver(100);
  const size_t held = transport_->QueueMemoryBytes();
  for (int round = 0; round < 3; ++round) {
    transport_->ReceivePass();
    EXPECT_EQ(transport_->QueueMemoryBytes(), held) << round;  // kept, not given back
    deliver(100);
    EXPECT_EQ(transport_->QueueMemoryBytes(), held) << round;  // and taken again
  }
  transport_->ReceivePass();
  EXPECT_EQ(channels_.Count("OnPacketMessage"), 400u);
}

// Open asks the system for the tuned receive buffer of the new socket; a system that
// grants less (its cap, for a process that may not force more) is named in the log.
TEST_F(PeerTransportTest, OpenAsksForTheTunedReceiveBufferAndLogsAShortfall) {
  struct Case {
    const char* name;
    int32_t tuned;
    int32_t system_cap;
    std::vector<int32_t> asked;
    int32_t granted;
    size_t shortfall_lines;
  } cases[] = {
      {"granted in full", 24 << 20, INT32_MAX, {24 << 20}, 24 << 20, 0},
      {"capped by the system", 24 << 20, 4 << 20, {24 << 20}, 4 << 20, 1},
      {"the socket library's own size", 0, INT32_MAX, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineTuning tuning;
    tuning.receive_buffer_bytes = c.tuned;
    ctx_.SetTuning(tuning);
    factory_.SetReceiveBufferCap(c.system_cap);
    output_.Clear();
    Open();
    EXPECT_EQ(udp_->receive_buffers_asked(), c.asked);
    EXPECT_EQ(transport_->ReceiveBufferBytes(), c.granted);
    EXPECT_EQ(output_.CountLog("Recv Buffer,Asked:25165824,Granted:4194304"), c.shortfall_lines);
  }
}

TEST_F(PeerTransportTest, OpenWaitsForAReceivePassThatHoldsABlock) {
  Open();
  links_.Detach();
  BlockingLinks blocking(transport_.get());
  blocking.AttachTo(&bus_);
  // Both are taken in one batch; the second comes from the socket that Open replaces.
  ASSERT_TRUE(udp_->Deliver(handle_, kPeer, kPeerPort, PingFrom(0x5A)));
  ASSERT_TRUE(udp_->Deliver(handle_, kPeer, kPeerPort, PingFrom(0x5B)));
  std::thread pass([&] { transport_->ReceivePass(); });
  ASSERT_TRUE(testing::WaitUntil([&] { return blocking.entered.load(); }));
  std::atomic<int> open_order{0};
  std::thread opener([&] {
    EXPECT_TRUE(transport_->Open(kServer, kServerPort));
    open_order = ++blocking.order;
  });
  // Open is waiting for the pass (it counts its waits) while the handler holds the block.
  ASSERT_TRUE(testing::WaitUntil([&] { return transport_->OpenWaitsForPass() > 0; }));
  blocking.release = true;
  pass.join();
  opener.join();
  // The block was intact when the handler read it, and nothing of the old socket was
  // handed on after Open.
  EXPECT_EQ(blocking.seen, std::vector<Id16>{IdOf(0x5A)});
  EXPECT_LT(blocking.done_order.load(), open_order.load());
}

}  // namespace
}  // namespace miravo
