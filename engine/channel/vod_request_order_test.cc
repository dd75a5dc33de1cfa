// On demand, the packets the player needs next come first after a switch to a peer that
// serves only so many requests a second (a peer over its send limit drops the rest without
// a word), while the tracking server, master before the switch, has fallen silent with a
// range that still counts as fresh.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/bus/component_bus.h"
#include "engine/channel/channel_manager.h"
#include "testing/fake_engine_components/data_message.h"
#include "testing/fake_engine_components/recording_components.h"

namespace miravo {
namespace {

constexpr uint32_t kServerIp = 0x0100000A, kPeerIp = 0x0200000A;
constexpr uint16_t kServerPort = 7000, kPeerPort = 8000;
constexpr uint32_t kPackets = 739;      // the channel's packets, 1000 bytes each
constexpr uint32_t kSwitchAfterMs = 10000;  // the peer is listed once the server's range is this old
constexpr uint32_t kFarAhead = 150;     // what the media server holds back for below

class VodRequestOrderTest : public ::testing::Test {
 protected:
  VodRequestOrderTest() {
    ctx_.SetLocalNodeId(Id16::FromString(std::string(32, '1')));
    ctx_.SelfStatus().store(kStatusOnline);
    clock_.AdvanceMs(1000);  // a tick of 0 reads as "not known"
    transport_.SetServer(kServerIp, kServerPort);
    links_.address[ctx_.TempServerId()] = {kServerIp, kServerPort};
    links_.address[peer_] = {kPeerIp, kPeerPort};
    cm_ = std::make_unique<ChannelManager>(&ctx_);
    for (BusClient* c : std::initializer_list<BusClient*>{&transport_, &links_, cm_.get()}) c->AttachTo(&bus_);
  }
  ~VodRequestOrderTest() override { cm_->Detach(); }

  // The on-demand channel (739 packets of 1000 bytes) selected, the server its master with
  // the whole range, and the drag to its start.
  void StartOnDemandFromTheServer() {
    cm_->SelectChannel(channel_);
    cm_->OnChannelInfo("<channel vod=\"1\" ptl=\"http\" ptlimpl=\"std\" packnum=\"739\" avgpacksize=\"1000\" "
                       "byterate=\"8000\" />");
    cm_->AddServerBackupNode();
    cm_->OnDataRange(channel_, 0, {1, kPackets}, kServerIp, kServerPort, 1);
    ASSERT_EQ(cm_->Master(), ctx_.TempServerId());
    (void)cm_->VodDragByBytes(0, 0, 1);
  }

  void Deliver(uint32_t id, uint32_t ip, uint16_t port, uint8_t from_server) {
    const std::vector<uint8_t> m = PieceMessage(channel_, id, 0, 1000, 1000);
    cm_->OnPacketMessage(m.data(), static_cast<uint32_t>(m.size()), ip, port, from_server);
  }

  FakeClock clock_;
  RecordingOutput output_;
  EngineContext ctx_{&clock_, &output_};
  ComponentBus bus_;
  RecordingPeerTransport transport_;
  ScriptedNodeLinks links_;
  std::unique_ptr<ChannelManager> cm_;
  const Id16 channel_ = Id16::FromString(std::string(32, 'c'));
  const Id16 peer_ = Id16::FromString(std::string(32, 'a'));
};

// The engine holds 1..held_last and the player stands at `play`; the server, master, gave
// its range once and answers nothing after. 10 s later the peer, which holds the whole
// channel and answers at most `per_second` packet requests in each second (the rest are
// dropped unanswered), is listed and takes over. The first id past the held run is
// complete within two re-request timers of the switch and before any id more than 150
// past it, and no packet request goes to the silent server after the switch.
TEST_F(VodRequestOrderTest, TheNextPacketsComeFirstFromAPeerUnderItsSendLimit) {
  struct Row {
    uint32_t per_second;
    uint32_t held_last;
    uint32_t play;
  };
  const Row rows[] = {{10, 174, 30}, {28, 174, 30}, {20, 120, 100}, {40, 300, 200}};
  for (const Row& row : rows) {
    SCOPED_TRACE("N=" + std::to_string(row.per_second) + ", held 1.." + std::to_string(row.held_last) +
                 ", play " + std::to_string(row.play));
    cm_->Detach();
    cm_ = std::make_unique<ChannelManager>(&ctx_);
    cm_->AttachTo(&bus_);
    transport_.Clear();
    links_.state.clear();
    ASSERT_NO_FATAL_FAILURE(StartOnDemandFromTheServer());
    for (uint32_t id = 1; id <= row.held_last; ++id) Deliver(id, kServerIp, kServerPort, 1);
    cm_->SetPlayPosition(row.play);

    const uint32_t next = row.held_last + 1;
    const uint32_t start_ms = clock_.TickCount();
    size_t seen = 0;
    std::map<uint32_t, uint32_t> served;  // second -> requests the peer answered in it
    int64_t switch_ms = -1, next_ms = -1, far_ms = -1;
    uint32_t timer_ms = 0;
    int to_server_after_switch = 0;
    for (uint32_t t = 100; t <= 40000; t += 100) {
      clock_.AdvanceMs(100);
      if (t == kSwitchAfterMs) {
        links_.state[peer_] = LinkState::kConnected;
        cm_->AddNodes({"<addrs id=\"" + peer_.ToString() + "\" />"});
      }
      // The answers to what was sent before this step.
      const std::vector<EngineCall> calls = transport_.Calls();
      for (; seen < calls.size(); ++seen) {
        const EngineCall& c = calls[seen];
        const bool request = c.op == "SendRequestPackets" || c.op == "SendRequestPacketList";
        if (request && c.ip == kServerIp && switch_ms >= 0) ++to_server_after_switch;
        if (c.ip != kPeerIp) continue;
        if (c.op == "SendQueryDataRange") cm_->OnDataRange(channel_, 0, {1, kPackets}, kPeerIp, kPeerPort, 0);
        if (!request || served[t / 1000] >= row.per_second) continue;
        ++served[t / 1000];
        Deliver(c.a, kPeerIp, kPeerPort, 0);
        if (far_ms < 0 && c.a > next + kFarAhead) far_ms = t;
      }
      cm_->OnTick(t / 100);
      if (switch_ms < 0 && cm_->Master() == peer_) {
        switch_ms = t;
        timer_ms = cm_->ReRequestTimeoutMs(peer_);
      }
      if (next_ms < 0 && cm_->HasPacket(next)) next_ms = t;
    }
    ASSERT_EQ(clock_.TickCount() - start_ms, 40000u);
    ASSERT_GE(switch_ms, 0) << "the peer never led";
    EXPECT_LE(switch_ms, kSwitchAfterMs + 2000) << "the peer led late";
    ASSERT_GE(next_ms, 0) << "the next packet never came";
    EXPECT_LE(next_ms, switch_ms + 2 * timer_ms) << "the next packet came late (timer " << timer_ms << " ms)";
    if (far_ms >= 0) {
      EXPECT_LT(next_ms, far_ms) << "a packet far ahead came first";
    }
    EXPECT_EQ(to_server_after_switch, 0) << "requests went to the silent server";
    EXPECT_TRUE(cm_->CheckInvariant());
  }
}

// A master that answers nothing (the tracking server whose data role stopped, here) is
// asked at most silent_master_requests_per_s (15) times a second once it has left a request
// unanswered for its re-request timer; it is still asked (as first built: ~30 a second here,
// ~500 on real sockets).
TEST_F(VodRequestOrderTest, ASilentMasterIsAskedAtMostFifteenTimesASecond) {
  ASSERT_NO_FATAL_FAILURE(StartOnDemandFromTheServer());
  // The first re-request timer (4 s: nothing measured) runs out, then 20 s are counted.
  for (uint32_t t = 100; t <= 24000; t += 100) {
    clock_.AdvanceMs(100);
    if (t == 4000) transport_.Clear();
    cm_->OnTick(t / 100);
  }
  size_t total = 0;
  for (const EngineCall& c : transport_.Calls()) {
    if (c.op != "SendRequestPackets" && c.op != "SendRequestPacketList") continue;
    EXPECT_EQ(c.ip, kServerIp);
    ++total;
  }
  EXPECT_LE(total, 15u * 20 + 15) << "one second's worth at once, then 15 a second";
  EXPECT_GE(total, 15u * 20 - 15) << "a silent master is still asked";
  EXPECT_EQ(cm_->Master(), ctx_.TempServerId());
}

}  // namespace
}  // namespace miravo
