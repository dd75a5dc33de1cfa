#include "engine/channel/channel_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/file_ops.h"
#include "core/bus/component_bus.h"
#include "engine/api/engine_ids.h"
#include "engine/net/engine_messages.h"
#include "testing/fake_engine_components/data_message.h"
#include "testing/fake_engine_components/recording_components.h"

namespace miravo {
namespace {

using ScriptedLinks = ScriptedNodeLinks;

Id16 IdOf(char c) { return Id16::FromString(std::string(32, c)); }

std::string Record(const Id16& id) { return "<addrs id=\"" + id.ToString() + "\" />"; }

// Sets one tuning field of the fixture's engine.
template <class F>
void Tune(EngineContext* ctx, F change) {
  EngineTuning t = ctx->tuning();
  change(&t);
  ctx->SetTuning(t);
}

class ChannelManagerTest : public ::testing::Test {
 protected:
  ChannelManagerTest() {
    ctx_.SetLocalNodeId(IdOf('1'));
    ctx_.SelfStatus().store(kStatusOnline);
    transport_.SetServer(0x0100000A, 7000);
    links_.address[ctx_.TempServerId()] = {0x0100000A, 7000};  // the links report the server's address
    cm_ = std::make_unique<ChannelManager>(&ctx_);
    for (BusClient* c : std::initializer_list<BusClient*>{&transport_, &links_, cm_.get()}) c->AttachTo(&bus_);
  }
  ~ChannelManagerTest() override { EXPECT_TRUE(cm_->CheckInvariant()); }

  void Advance(uint32_t seconds) { clock_.AdvanceMs(seconds * 1000); }

  // Selects the channel and answers its information with `attrs`.
  void SelectWithInfo(const std::string& attrs) {
    cm_->SelectChannel(channel_);
    cm_->OnChannelInfo("<channel " + attrs + " />");
  }

  // Adds a node with a connected link at ip:port and makes its first range reply.
  void AddRangedNode(const Id16& id, uint32_t ip, uint16_t port, uint32_t first, uint32_t last) {
    links_.state[id] = LinkState::kConnected;
    links_.address[id] = {ip, port};
    cm_->AddNodes({Record(id)});
    cm_->SelectMaster();
    cm_->OnDataRange(channel_, 0, {first, last}, ip, port, 0);
  }

  void MarkCached(uint32_t first, uint32_t last) {
    for (uint32_t id = first; id <= last; ++id) cm_->cache_ranges().MarkOk(id);
  }

  // A fresh manager in place of the fixture's (request cycles start over).
  void Restart() {
    cm_ = std::make_unique<ChannelManager>(&ctx_);
    cm_->AttachTo(&bus_);
  }

  // A request asked of `node` once (at the clock's start unless `now`), and planted in the
  // request window as outstanding for `id`.
  PacketRequest AskedOnce(const Id16& node, bool now = false) {
    PacketRequest r;
    r.tries = 1;
    r.node = node;
    if (now) r.sent_at = r.assigned_at = ctx_.NowSeconds();
    return r;
  }
  void Plant(uint32_t id, const PacketRequest& r) { cm_->request_window().SetRequestForTest(id, r); }

  void Receive(const std::vector<uint8_t>& m, uint32_t ip, uint16_t port) {
    cm_->OnPacketMessage(m.data(), static_cast<uint32_t>(m.size()), ip, port, 0);
  }

  FakeClock clock_;
  RecordingOutput output_;
  EngineContext ctx_{&clock_, &output_};
  ComponentBus bus_;
  RecordingPeerTransport transport_;
  ScriptedLinks links_;
  std::unique_ptr<ChannelManager> cm_;
  const Id16 channel_ = IdOf('c');
  const Id16 node_a_ = IdOf('a');
  const Id16 node_b_ = IdOf('b');
};

// ---- selection and node lists ----

TEST_F(ChannelManagerTest, SelectingUnregistersTheOldChannelAndAsksForInformation) {
  cm_->SelectChannel(channel_);
  EXPECT_EQ(transport_.Count("SendRegisterChannelCache"), 0u);
  EXPECT_EQ(transport_.Count("SendReadChannelInfo"), 1u);
  EXPECT_EQ(cm_->Flags(), kInfoPending);
  EXPECT_EQ(ctx_.CurrentChannelId(), channel_);

  cm_->SelectChannel(channel_);  // the same id again: unregistered and asked anew
  ASSERT_EQ(transport_.Count("SendRegisterChannelCache"), 1u);
  EXPECT_EQ(transport_.Count("SendReadChannelInfo"), 2u);

  transport_.Clear();
  cm_->SelectChannel(Id16::Null());
  auto reg = transport_.Calls("SendRegisterChannelCache");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].id, channel_);
  EXPECT_EQ(reg[0].a, 0u);
  EXPECT_EQ(transport_.Count("SendReadChannelInfo"), 0u);
  EXPECT_EQ(output_.CountLog("Select Channel:" + std::string(32, '0')), 1u);
  EXPECT_EQ(cm_->Flags(), 0u);
  transport_.Clear();
  cm_->OnTick(0);
  EXPECT_TRUE(transport_.Calls().empty());
}

TEST_F(ChannelManagerTest, NodeListsAreTakenOnlyWhilePendingAndWithoutThisNode) {
  SelectWithInfo("ptl=\"udp\"");
  ASSERT_NE(cm_->Flags() & kNodesPending, 0u);
  cm_->OnChannelNodes(0, 1, {Record(IdOf('1')), "not xml", Record(node_a_)});
  EXPECT_EQ(output_.CountLog("Recv Channel Nodes:1"), 1u);
  ASSERT_EQ(links_.connected.size(), 1u);
  EXPECT_EQ(links_.connected[0], node_a_);
  ASSERT_EQ(cm_->Nodes().size(), 1u);
  EXPECT_EQ(cm_->Nodes()[0].state, ChannelNodeState::kNew);

  cm_->OnChannelNodes(0, 0, {Record(node_b_)});  // no longer pending
  EXPECT_EQ(cm_->Nodes().size(), 1u);
}

TEST_F(ChannelManagerTest, EmptyNodeListWithFlagZeroAddsTheServerAsBackup) {
  SelectWithInfo("");
  cm_->OnChannelNodes(0, 0, {Record(IdOf('1'))});
  EXPECT_EQ(output_.CountLog("Recv Channel Nodes:0"), 1u);
  EXPECT_TRUE(cm_->ServerBackupAdded());
  ASSERT_EQ(cm_->Nodes().size(), 1u);
  const ChannelNode server = cm_->Nodes()[0];
  EXPECT_EQ(server.id, ctx_.TempServerId());
  EXPECT_EQ(server.state, ChannelNodeState::kLinked);
  EXPECT_EQ(server.ip, 0x0100000Au);
  EXPECT_EQ(server.port, 7000);
}

TEST_F(ChannelManagerTest, NodeBeingQueriedIsNotHandedToTheLinksAgain) {
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 1, 50);
  links_.connected.clear();
  Advance(10);
  cm_->AddNodes({Record(node_a_)});
  EXPECT_TRUE(links_.connected.empty());
  Advance(25);  // the cycle began 35 s ago
  cm_->AddNodes({Record(node_a_)});
  EXPECT_EQ(links_.connected.size(), 1u);
}

// ---- channel information, media description, tag head ----

TEST_F(ChannelManagerTest, ChannelInformationDecidesWhatIsFetchedNext) {
  struct Case {
    const char* attrs;
    double fps;
    uint32_t header_packet;
    size_t sdp, tag_head, node_query;
    const char* stored_part;  // text expected in the stored element, or ""
  };
  const Case cases[] = {
      {"", 1.0, 0, 0, 0, 1, ""},
      {"fps=\"0.5\"", 1.0, 0, 0, 0, 1, ""},
      {"fps=\"29.97\"", 29.97, 0, 0, 0, 1, ""},
      {"ptl=\"http\" ptlimpl=\"ms_wms\" havesdp=\"1\" taghpos=\"17\"", 1.0, 17, 0, 1, 0, "havesdp=\"0\""},
      {"havesdp=\"1\" sdppos=\"3\"", 1.0, 3, 1, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    transport_.Clear();
    SelectWithInfo(c.attrs);
    EXPECT_DOUBLE_EQ(cm_->Fps(), c.fps);
    EXPECT_EQ(cm_->HeaderPacket(), c.header_packet);
    EXPECT_EQ(transport_.Count("SendReadChannelSdp"), c.sdp);
    EXPECT_EQ(transport_.Count("SendReadTagHead"), c.tag_head);
    EXPECT_EQ(transport_.Count("SendQueryChannelNodes"), c.node_query);
    auto reg = transport_.Calls("SendRegisterChannelCache");
    ASSERT_FALSE(reg.empty());
    EXPECT_EQ(reg.back().a, 1u);
    std::string xml;
    cm_->GetChannelInfoXml(&xml);
    if (*c.stored_part != '\0') {
      EXPECT_NE(xml.find(c.stored_part), std::string::npos) << xml;
    }
  }
}

TEST_F(ChannelManagerTest, SdpAndTagHeadAreTakenOnceAndThenNodesAreQueried) {
  SelectWithInfo("havesdp=\"1\"");
  cm_->OnChannelSdp("v=0");
  cm_->OnChannelSdp("v=1");  // late duplicate
  std::string sdp;
  EXPECT_EQ(cm_->GetSdp(&sdp), "v=0");
  EXPECT_EQ(transport_.Count("SendQueryChannelNodes"), 1u);

  transport_.Clear();
  SelectWithInfo("ptlimpl=\"ms_wms\" byterate=\"777\"");
  const uint8_t small[] = {'$', 'H', 1, 2, 3};
  cm_->OnChannelTagHead('E', small, sizeof(small));  // wrong type: still pending
  EXPECT_NE(cm_->Flags() & kTagHeadPending, 0u);
  cm_->OnChannelTagHead('H', small, sizeof(small));
  EXPECT_EQ(cm_->GetByteRate(), 777u);
  EXPECT_EQ(transport_.Count("SendQueryChannelNodes"), 1u);
  ByteBuffer out;
  EXPECT_FALSE(cm_->GetTagHead('E', &out));
  EXPECT_EQ(out.Length(), 0u);
  ASSERT_TRUE(cm_->GetTagHead('H', &out));
  EXPECT_EQ(std::vector<uint8_t>(out.Data(), out.Data() + out.Length()),
            std::vector<uint8_t>(small, small + sizeof(small)));
}

TEST_F(ChannelManagerTest, TagHeadWithAsfHeaderGivesTheByteRate) {
  SelectWithInfo("ptlimpl=\"ms_wms\"");
  // 12 bytes of framing, then a header object with a File Properties Object whose
  // maximum bit rate is 1000000.
  std::vector<uint8_t> head(12, 0);
  head[0] = '$';
  head[1] = 'H';
  const uint8_t header_guid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                   0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  const uint8_t props_guid[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                  0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
  head.insert(head.end(), header_guid, header_guid + 16);
  head.resize(head.size() + 14, 0);
  head.insert(head.end(), props_guid, props_guid + 16);
  head.push_back(104);  // object size 24 + 80
  head.resize(head.size() + 7, 0);
  std::vector<uint8_t> body(80, 0);
  const uint32_t rate = 1000000;
  for (int i = 0; i < 4; ++i) body[76 + i] = static_cast<uint8_t>(rate >> (8 * i));
  head.insert(head.end(), body.begin(), body.end());
  cm_->OnChannelTagHead('H', head.data(), static_cast<uint32_t>(head.size()));
  EXPECT_EQ(cm_->GetByteRate(), 125000u);
}

// Reads of the description and the node list are sent again while unanswered: after
// fetch_resend_ms, or (as first built, 0) every resend interval, the media description
// every two; once answered, the node list is asked again a minute later.
TEST_F(ChannelManagerTest, UnansweredRequestsAreRepeatedOnTheirSchedule) {
  struct Case {
    uint32_t resend_ms;
    size_t info_in_4s, sdp_in_8s;  // sends, the first included
  };
  for (const Case& c : {Case{0, 3, 2}, Case{500, 9, 16}}) {
    SCOPED_TRACE(c.resend_ms);
    Tune(&ctx_, [&](EngineTuning* t) { t->fetch_resend_ms = c.resend_ms; });
    transport_.Clear();
    const auto tick_for = [&](int seconds) {
      for (int t = 0; t < 10 * seconds; ++t) {
        clock_.AdvanceMs(100);
        cm_->Timers();
      }
    };
    cm_->SelectChannel(channel_);
    tick_for(4);
    EXPECT_EQ(transport_.Count("SendReadChannelInfo"), c.info_in_4s);
    cm_->OnChannelInfo("<channel havesdp=\"1\" />");
    transport_.Clear();
    tick_for(8);
    EXPECT_EQ(transport_.Count("SendReadChannelSdp"), c.sdp_in_8s);
    cm_->OnChannelSdp("v=0");
    cm_->OnChannelNodes(0, 1, {Record(node_a_)});
    transport_.Clear();
    Advance(60);
    cm_->Timers();
    EXPECT_EQ(transport_.Count("SendQueryChannelNodes"), 0u);
    Advance(1);
    cm_->Timers();
    auto q = transport_.Calls("SendQueryChannelNodes");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_LT(q[0].a, 4u);
    EXPECT_EQ(q[0].b, 4u);
  }
}

// ---- node ranges ----

TEST_F(ChannelManagerTest, RangeRepliesAreRecordedWithTheLiveAdjustment) {
  struct Case {
    const char* attrs;
    uint32_t first, last, want_first;
  };
  const Case cases[] = {
      {"", 101, 201, 111},
      {"", 100, 200, 100},
      {"vod=\"1\"", 101, 201, 101},
      {"", 200, 0xF0000000u, 200 + (0xF0000000u - 200) / 10},  // span x 10 % overflows 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.attrs << " " << c.first);
    SelectWithInfo(c.attrs);
    AddRangedNode(node_a_, 0x0200000A, 8000, c.first, c.last);
    ASSERT_EQ(cm_->Ranges().size(), 1u);
    EXPECT_EQ(cm_->Ranges()[0].first, c.want_first);
    EXPECT_EQ(cm_->Ranges()[0].last, c.last);
    EXPECT_EQ(cm_->Master(), node_a_);
    EXPECT_NE(cm_->Flags() & kMasterRangeKnown, 0u);
  }
  EXPECT_GE(output_.CountLog("Select New Master Of Null To Init"), 3u);
}

TEST_F(ChannelManagerTest, RepliesForAnotherChannelOrAddressChangeNothing) {
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 10, 50);
  cm_->OnDataRange(IdOf('d'), 0, {10, 90}, 0x0200000A, 8000, 0);
  cm_->OnDataRange(channel_, 0, {10, 90}, 0x0300000A, 8000, 0);
  cm_->OnDataRange(channel_, 0, {10}, 0x0200000A, 8000, 0);  // no last
  cm_->OnDataRange(channel_, 0, {90, 10}, 0x0200000A, 8000, 0);  // first above last
  EXPECT_EQ(cm_->Ranges()[0].last, 50u);
  cm_->OnDataRange(Id16::Null(), 0, {10, 90}, 0x0200000A, 8000, 0);
  EXPECT_EQ(cm_->Ranges()[0].last, 90u);
}

TEST_F(ChannelManagerTest, SilentNodeIsAskedEveryThreeSecondsWithinOneCycle) {
  SelectWithInfo("");
  links_.state[node_a_] = LinkState::kConnected;
  links_.address[node_a_] = {0x0200000A, 8000};
  cm_->AddNodes({Record(node_a_)});
  transport_.Clear();
  const uint32_t start = ctx_.NowSeconds();
  for (int s = 0; s <= 6; ++s) {
    cm_->SelectMaster();
    Advance(1);
  }
  EXPECT_EQ(transport_.Count("SendQueryDataRange"), 6u);  // at t, t+3, t+6; two each
  EXPECT_EQ(cm_->Nodes()[0].cycle_start, start);
}

TEST_F(ChannelManagerTest, RangeQueriesAreAnsweredFromTheOwnCache) {
  SelectWithInfo("");
  cm_->OnQueryDataRange(IdOf('d'), 0x0500000A, 9000, 0);
  cm_->OnQueryDataRange(channel_, 0x0500000A, 9000, 0);  // live, no master range
  AddRangedNode(node_a_, 0x0200000A, 8000, 889, 2000);  // live: recorded as 1000..2000
  MarkCached(500, 1900);
  cm_->OnQueryDataRange(channel_, 0x0500000A, 9000, 0);
  auto r = transport_.Calls("SendDataRange");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].a, 2u);
  EXPECT_EQ(r[0].id, IdOf('d'));
  EXPECT_EQ(r[1].a, 5u);
  EXPECT_EQ(output_.CountLog("Refuse Query Range 10.0.0.5:9000,Reason:no range yet"), 1u);
  EXPECT_EQ(r[2].a, 0u);
  EXPECT_EQ(r[2].values, (std::vector<uint32_t>{900, 1900}));  // (1900-1000)/9 = 100 below the master
  EXPECT_EQ(r[2].ip, 0x0500000Au);

  SelectWithInfo("vod=\"1\"");
  MarkCached(1, 500);
  transport_.Clear();
  cm_->OnQueryDataRange(channel_, 0x0500000A, 9000, 0);
  r = transport_.Calls("SendDataRange");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].values, (std::vector<uint32_t>{1, 500}));
}

// A node that feeds as many nodes as it may answers another's range query without a
// range (it looks for another master); its followers keep getting the range, and once one
// has gone quiet for 2 s there is room again.
TEST_F(ChannelManagerTest, RangeGoesOnlyToFollowersOnceThereAreEnough) {
  for (const uint32_t max : {3u, 0u}) {
    SCOPED_TRACE(max);
    output_.Clear();
    Tune(&ctx_, [&](EngineTuning* t) { t->max_followers = max; });
    SelectWithInfo("");
    AddRangedNode(node_a_, 0x0200000A, 8000, 889, 2000);  // the master
    MarkCached(1000, 1900);
    for (uint32_t f = 0; f < 3; ++f) cm_->OnPacketRequest(channel_, 1500, 1500, 0x0500000A + (f << 24), 9000, 0);
    const auto answer = [&](uint32_t ip) {
      transport_.Clear();
      cm_->OnQueryDataRange(channel_, ip, 9000, 0);
      auto r = transport_.Calls("SendDataRange");
      return r.size() == 1 ? r[0].a : 99;
    };
    EXPECT_EQ(answer(0x0900000A), max == 0 ? 0u : 5u) << "a fourth follower";
    EXPECT_EQ(output_.CountLog("Refuse Query Range 10.0.0.9:9000,Reason:followers full"), max == 0 ? 0u : 1u);
    EXPECT_EQ(answer(0x0500000A), 0u);  // a follower
    clock_.AdvanceMs(1500);
    cm_->OnPacketRequest(channel_, 1501, 1501, 0x0600000A, 9000, 0);  // one follows on
    clock_.AdvanceMs(600);  // the other two have been quiet for 2.1 s
    EXPECT_EQ(answer(0x0900000A), 0u);
  }
}

// A live node whose master trails the source's edge (the server node's range) by more than
// 3 s of the channel (30 packets at this channel's 10 a second) takes no new followers;
// one it feeds keeps the range. As first built every node took any number down a chain.
TEST_F(ChannelManagerTest, ANodeFarDownAChainTakesNoNewFollowers) {
  struct Case {
    const char* name;
    uint32_t server_last;  // the master a reports 1..500
    bool first_built = false;  // follower_lag_limit_ms 0, else as shipped
    uint8_t want_new;          // the range reply's ret to a new node
  };
  const Case cases[] = {
      {"3 s behind the source", 530, false, 0},
      {"more than 3 s behind", 531, false, 5},
      {"as first built", 560, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tune(&ctx_, [&](EngineTuning* t) {
      *t = EngineTuning{};
      if (c.first_built) t->follower_lag_limit_ms = 0;
    });
    Restart();
    SelectWithInfo("");
    AddRangedNode(node_a_, 0x0200000A, 8000, 1, 500);
    MarkCached(1, 500);
    cm_->AddServerBackupNode();
    cm_->OnDataRange(channel_, 0, {1, c.server_last}, 0x0100000A, 7000, 1);
    ASSERT_EQ(cm_->Master(), node_a_);
    cm_->OnPacketRequest(channel_, 400, 400, 0x0500000A, 9000, 0);  // a follower
    const auto answer = [&](uint32_t ip) {
      transport_.Clear();
      cm_->OnQueryDataRange(channel_, ip, 9000, 0);
      auto r = transport_.Calls("SendDataRange");
      return r.size() == 1 ? r[0].a : 99u;
    };
    output_.Clear();
    EXPECT_EQ(answer(0x0900000A), c.want_new);
    EXPECT_EQ(output_.CountLog("Refuse Query Range 10.0.0.9:9000,Reason:lag limit"), c.want_new == 5 ? 1u : 0u);
    EXPECT_EQ(answer(0x0500000A), 0u) << "a follower lost the range";
  }
}

TEST_F(ChannelManagerTest, NextRequestStartFollowsHeaderMasterAndCache) {
  SelectWithInfo("ptl=\"http\" ptlimpl=\"ms_wms\" taghpos=\"7\"");
  EXPECT_EQ(cm_->NextRequestStart(), 8u);
  AddRangedNode(node_a_, 0x0200000A, 8000, 100, 500);
  MarkCached(100, 250);
  EXPECT_EQ(cm_->NextRequestStart(), 251u);
  std::vector<Id16> nodes;
  EXPECT_TRUE(cm_->NodesCovering(600, 700, &nodes));
  EXPECT_EQ(nodes, std::vector<Id16>{node_a_});
}

// ---- master rules ----

TEST_F(ChannelManagerTest, RangeErrorOfTheMasterFallsBackToTheServer) {
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 10, 50);
  Plant(20, AskedOnce(node_a_));
  cm_->OnDataRange(channel_, 2, {}, 0x0200000A, 8000, 0);
  EXPECT_EQ(output_.CountLog("Select New Master Of Query Range Ret Error"), 1u);
  EXPECT_EQ(cm_->Master(), ctx_.TempServerId());
  EXPECT_EQ(output_.CountLog("Now Master Node Is Server."), 1u);
  EXPECT_EQ(cm_->Requests()[20].status, PacketRequestStatus::kNoChannel);
  cm_->SelectMaster();  // the failed node leaves the table, the server stays
  ASSERT_EQ(cm_->Nodes().size(), 1u);
  EXPECT_EQ(cm_->Nodes()[0].id, ctx_.TempServerId());
}

TEST_F(ChannelManagerTest, MasterRangeMovingBackChoosesAFreshCandidate) {
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 10, 1000);
  AddRangedNode(node_b_, 0x0300000A, 8000, 10, 1000);
  ASSERT_EQ(cm_->Master(), node_a_);
  cm_->traffic().SetNodeEndpoint(node_b_, 0x0300000A, 8000, LinkKind::kNodePub);
  cm_->traffic().CountReceived(0x0300000A, 8000, 100000);
  Plant(20, AskedOnce(node_a_));
  cm_->OnDataRange(channel_, 0, {10, 900}, 0x0200000A, 8000, 0);
  EXPECT_EQ(output_.CountLog("Select New Master Of Range Chaned"), 1u);
  const Id16 master = cm_->Master();
  EXPECT_TRUE(master == node_b_ || master == ctx_.TempServerId()) << master.ToString();
  EXPECT_EQ(cm_->Requests()[20].status, PacketRequestStatus::kNoCache);
}

TEST_F(ChannelManagerTest, SilentMasterIsReplacedAfterItsCycleRunsOut) {
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 10, 50);
  Advance(16);
  cm_->SelectMaster();
  EXPECT_EQ(output_.CountLog("Select New Master Of Node Not Ret Query Range"), 1u);
  EXPECT_EQ(cm_->Master(), ctx_.TempServerId());
}

TEST_F(ChannelManagerTest, NobodyReachableAfterANodeListFallsBackToTheServerOnce) {
  struct Case {
    uint32_t after_s;  // nobody_reachable_after_s (10: as first built)
  };
  for (const Case c : {Case{2}, Case{10}}) {
    SCOPED_TRACE(c.after_s);
    Tune(&ctx_, [&](EngineTuning* t) { t->nobody_reachable_after_s = c.after_s; });
    output_.Clear();
    SelectWithInfo("");
    cm_->OnChannelNodes(0, 1, {Record(node_a_)});
    Advance(c.after_s);
    cm_->Timers();
    EXPECT_EQ(output_.CountLog("Null Other Node Can Connect"), 0u) << "fell back before its time";
    Advance(1);
    cm_->Timers();
    cm_->Timers();
    EXPECT_EQ(output_.CountLog("Null Other Node Can Connect"), 1u);
    EXPECT_EQ(cm_->Master(), ctx_.TempServerId());
  }
}

// A node that joined a moment before this one answers without a range; it stays listed and
// is asked again until it holds the channel, and then leads. As first built it was dropped
// at once and this engine waited for the server.
TEST_F(ChannelManagerTest, NodeWithoutARangeYetIsAskedAgainUntilItHasOne) {
  for (const uint32_t retry_ms : {500u, 0u}) {
    SCOPED_TRACE(retry_ms);
    Tune(&ctx_, [&](EngineTuning* t) { t->rangeless_node_retry_ms = retry_ms; });
    Restart();
    SelectWithInfo("");
    links_.state[node_a_] = LinkState::kConnected;
    links_.address[node_a_] = {0x0200000A, 8000};
    cm_->AddNodes({Record(node_a_)});
    cm_->SelectMaster();  // linked and asked
    cm_->OnDataRange(channel_, 5, {}, 0x0200000A, 8000, 0);  // no range yet
    transport_.Clear();
    clock_.AdvanceMs(400);
    cm_->SelectMaster();
    EXPECT_EQ(transport_.Count("SendQueryDataRange"), 0u) << "asked again before its time";
    clock_.AdvanceMs(100);
    cm_->SelectMaster();
    if (retry_ms == 0) {
      EXPECT_EQ(transport_.Count("SendQueryDataRange"), 0u);
      EXPECT_TRUE(cm_->Nodes().empty());
      continue;
    }
    EXPECT_EQ(transport_.Count("SendQueryDataRange"), 2u);  // one query, two datagrams
    cm_->OnDataRange(channel_, 5, {}, 0x0200000A, 8000, 0);    // still nothing
    links_.state[node_a_] = LinkState::kLost;                   // and then it is gone
    transport_.Clear();
    clock_.AdvanceMs(500);
    cm_->SelectMaster();
    EXPECT_EQ(transport_.Count("SendQueryDataRange"), 0u) << "a node whose link is gone asked on";
    EXPECT_TRUE(cm_->Nodes().empty());
    links_.state[node_a_] = LinkState::kConnected;  // it comes back with a range
    cm_->AddNodes({Record(node_a_)});
    cm_->SelectMaster();
    cm_->OnDataRange(channel_, 0, {1, 30}, 0x0200000A, 8000, 0);
    EXPECT_EQ(cm_->Master(), node_a_);
  }
}

// An engine that fell back to the server rejoins the swarm: the first peer whose range
// reaches past this engine's own last packet, and which this engine does not serve (it
// could be following this engine), takes over from the server.
TEST_F(ChannelManagerTest, ServerMasterGivesWayToAPeerAheadOfThisNode) {
  struct Case {
    const char* name;
    bool yields;         // server_master_yields_to_peer_ahead
    uint32_t peer_last;  // the peer's reply 1..peer_last; this node holds 1..100
    bool served;         // this node sent the peer packets lately
    bool want_peer;      // the peer is the master after its reply
  };
  const Case cases[] = {
      {"ahead", true, 110, false, true},
      {"behind", true, 90, false, false},
      {"level", true, 100, false, false},
      {"served by this node", true, 130, true, false},
      {"as first built", false, 130, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tune(&ctx_, [&](EngineTuning* t) { t->server_master_yields_to_peer_ahead = c.yields; });
    Restart();
    SelectWithInfo("");
    cm_->AddServerBackupNode();
    cm_->OnDataRange(channel_, 0, {1, 120}, 0x0100000A, 7000, 1);  // the server leads
    ASSERT_EQ(cm_->Master(), ctx_.TempServerId());
    MarkCached(1, 100);
    if (c.served) cm_->traffic().CountSent(0x0200000A, 8000, 3000);
    AddRangedNode(node_a_, 0x0200000A, 8000, 1, c.peer_last);
    EXPECT_EQ(cm_->Master(), c.want_peer ? node_a_ : ctx_.TempServerId());
    EXPECT_EQ(output_.CountLog("Select New Master Of Server Gives Way"), c.want_peer ? 1u : 0u);
    output_.Clear();
  }
}

// An engine whose tracking server does not serve data (it never answers a range query or a
// packet request, or answers one range query and then falls silent) and one listed peer,
// a, that holds the whole channel and answers each range query a tick after it is sent.
// Whatever order the player's drag, the "nobody reachable" rule and a's first range come
// in, a leads soon after its first range and is asked for packets; unless this engine
// serves a (a may be following it), or a lacks the packets the drag asks for. Each row is
// played under five sets of the rules, each set the shipped tuning with the other rules
// switched off; `leads` says, per set, what happens: 'q' a leads within 0.5 s of its first
// range (and is asked within 3 s), 'p' a leads and is asked for packets within 3 s of its
// first range, 'l' it leads later (within 20 s: the whole fresh period of silence), 's' the
// server is still the master after 30 s. As first built an on-demand engine stayed on the
// silent server for as long as the player waited.
TEST_F(ChannelManagerTest, ASilentServerGivesWayToThePeerThatHoldsTheChannel) {
  struct RuleSet {
    const char* name;
    bool whole_period;  // silent_server_master_gives_way kept as shipped (else false)
    bool covering;      // silent_server_yields_to_covering_peer_ms kept as shipped (else 0)
    bool drag;          // drag_server_master_until_peer_answers kept as shipped (else false)
  };
  const RuleSet rule_sets[] = {
      {"as shipped", true, true, true},
      {"the drag rule alone", false, false, true},
      {"the covering peer rule alone", false, true, false},
      {"the whole fresh period alone", true, false, false},
      {"as first built", false, false, false},
  };
  enum class Server { kSilent, kAnswersOnce, kAnswers };
  struct Row {
    const char* name;
    bool vod;
    uint32_t list_ms;  // the node list naming a arrives
    uint32_t link_ms;  // a's link comes up
    uint32_t drag_ms;  // the player's drag to the channel's start (on demand)
    Server server;
    bool serves_peer;  // this engine sends a packets all along
    const char* leads;  // per rule set, in their order
    uint32_t peer_first = 1;  // a's range is peer_first..600 (the drag asks for packet 1)
  };
  const Row rows[] = {
      {"drag before the peer's first range", true, 0, 500, 600, Server::kSilent, false, "pppls"},
      {"nobody-reachable fires first", true, 0, 3500, 3200, Server::kSilent, false, "pppls"},
      {"the server answered once, then fell silent", true, 2000, 2500, 300, Server::kAnswersOnce, false, "pspls"},
      {"the server answers: the drag's peer leads at its first range", true, 0, 500, 600, Server::kAnswers, false,
       "qqsss"},
      {"the peer lacks the packets the drag asks for", true, 0, 500, 600, Server::kSilent, false, "sssss", 300},
      {"the peer follows this engine", true, 0, 500, 600, Server::kSilent, true, "sssss"},
      {"live: the server gives way to a peer ahead (control)", false, 0, 3500, 0, Server::kSilent, false, "ppppp"},
  };
  constexpr uint32_t kA = 0x0200000A, kServer = 0x0100000A;
  constexpr uint16_t kAPort = 8000;
  for (const Row& row : rows) {
    for (size_t set = 0; set < std::size(rule_sets); ++set) {
      const RuleSet& rules = rule_sets[set];
      SCOPED_TRACE(std::string(row.name) + ", " + rules.name);
      Tune(&ctx_, [&](EngineTuning* t) {
        *t = EngineTuning{};
        if (!rules.whole_period) t->silent_server_master_gives_way = false;
        if (!rules.covering) t->silent_server_yields_to_covering_peer_ms = 0;
        if (!rules.drag) t->drag_server_master_until_peer_answers = false;
      });
      Restart();
      transport_.Clear();
      links_.state.clear();
      links_.address[node_a_] = {kA, kAPort};
      SelectWithInfo(row.vod ? "vod=\"1\" ptl=\"http\" ptlimpl=\"std\" packnum=\"600\" avgpacksize=\"1000\""
                             : "ptl=\"http\" ptlimpl=\"std\"");
      const uint32_t start_ms = clock_.TickCount();
      size_t answered = 0;
      bool server_answered = false;
      int64_t first_range_ms = -1, led_ms = -1, asked_ms = -1;
      for (uint32_t t = 100; t <= 30000; t += 100) {
        clock_.AdvanceMs(100);
        if (t == row.list_ms + 100) cm_->OnChannelNodes(0, 1, {Record(node_a_)});
        if (t == row.link_ms) links_.state[node_a_] = LinkState::kConnected;
        if (row.serves_peer) cm_->traffic().CountSent(kA, kAPort, 1000);
        if (row.vod && t == row.drag_ms) (void)cm_->VodDragByBytes(0, 0, 1);
        // The replies to the range queries sent before this step.
        const std::vector<EngineCall> queries = transport_.Calls("SendQueryDataRange");
        for (; answered < queries.size(); ++answered) {
          const EngineCall& q = queries[answered];
          if (q.ip == kA) {
            cm_->OnDataRange(channel_, 0, {row.peer_first, 600}, kA, kAPort, 0);
            if (first_range_ms < 0) first_range_ms = t;
          } else if (q.ip == kServer && (row.server == Server::kAnswers ||
                                         (row.server == Server::kAnswersOnce && !server_answered))) {
            cm_->OnDataRange(channel_, 0, {1, 600}, kServer, 7000, 1);
            server_answered = true;
          }
        }
        cm_->OnTick(t / 100);
        if (led_ms < 0 && cm_->Master() == node_a_) led_ms = t;
        if (led_ms >= 0 && asked_ms < 0) {
          for (const EngineCall& c : transport_.Calls("SendRequestPackets")) {
            if (c.ip == kA) asked_ms = t;
          }
        }
      }
      ASSERT_EQ(clock_.TickCount() - start_ms, 30000u);
      ASSERT_GE(first_range_ms, 0) << "the peer was never asked for its range";
      switch (row.leads[set]) {
        case 'q':
        case 'p':
          EXPECT_GE(led_ms, 0) << "the peer never led";
          EXPECT_LE(led_ms, first_range_ms + (row.leads[set] == 'q' ? 500 : 3000)) << "the peer led late";
          EXPECT_GE(asked_ms, 0) << "nothing asked of the peer";
          EXPECT_LE(asked_ms, first_range_ms + 3000) << "the peer asked late";
          EXPECT_EQ(cm_->Master(), node_a_);
          break;
        case 'l':
          EXPECT_GT(led_ms, first_range_ms + 3000) << "the peer led before the server's fresh period ran out";
          EXPECT_LE(led_ms, first_range_ms + 20000) << "the peer led late";
          EXPECT_GE(asked_ms, 0) << "nothing asked of the peer";
          EXPECT_EQ(cm_->Master(), node_a_);
          break;
        default:
          EXPECT_EQ(led_ms, -1) << "the peer led";
          EXPECT_EQ(cm_->Master(), ctx_.TempServerId());
          break;
      }
    }
  }
}

// A live peer well ahead of the master stands nearer the source (fewer hops, each about half
// a second of lag) and becomes the master: reaching 1000 ms of the channel (10 packets at
// this channel's 10 a second) past the master's last, both projected to now, while it
// advances and holds the packets asked next, unless this node serves it or the master was
// chosen less than 3 s ago.
TEST_F(ChannelManagerTest, ALivePeerNearerTheSourceBecomesTheMaster) {
  struct Case {
    const char* name;
    uint32_t peer_last;       // b's last; the master a reports 530 now
    uint32_t peer_first = 1;  // b's first; the packet asked next is 401
    uint32_t peer_age_ms = 0;  // how long ago b reported it
    bool peer_stalled = false;  // b reported the same last twice
    bool served = false;        // this node sends b packets
    uint32_t master_age_s = 3;  // since a became the master
    bool first_built = false;   // nearer_source_master_ms 0, else as shipped
    bool vod = false;
    bool want_peer;
  };
  const Case cases[] = {
      {.name = "10 packets ahead", .peer_last = 540, .want_peer = true},
      {.name = "9 packets ahead", .peer_last = 539, .want_peer = false},
      {.name = "ahead as of 1 s ago", .peer_last = 530, .peer_age_ms = 1000, .want_peer = true},
      {.name = "not advancing", .peer_last = 560, .peer_stalled = true, .want_peer = false},
      {.name = "served by this node", .peer_last = 560, .served = true, .want_peer = false},
      {.name = "master chosen 2 s ago", .peer_last = 560, .master_age_s = 2, .want_peer = false},
      {.name = "as first built", .peer_last = 560, .first_built = true, .want_peer = false},
      {.name = "on demand", .peer_last = 560, .vod = true, .want_peer = false},
      {.name = "far ahead without the packets asked next", .peer_last = 900, .peer_first = 450, .want_peer = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tune(&ctx_, [&](EngineTuning* t) {
      *t = EngineTuning{};
      if (c.first_built) t->nearer_source_master_ms = 0;
    });
    Restart();
    output_.Clear();
    SelectWithInfo(c.vod ? "vod=\"1\" packnum=\"2000\"" : "ptl=\"http\" ptlimpl=\"std\"");
    AddRangedNode(node_a_, 0x0200000A, 8000, 1, 500);  // the master
    ASSERT_EQ(cm_->Master(), node_a_);
    cm_->request_window().SetRecentlyReqForTest(400);
    clock_.AdvanceMs(c.master_age_s * 1000 - c.peer_age_ms);
    if (c.served) cm_->traffic().CountSent(0x0300000A, 8000, 3000);
    AddRangedNode(node_b_, 0x0300000A, 8000, c.peer_first, c.peer_last);
    if (c.peer_stalled) {
      clock_.AdvanceMs(100);
      cm_->OnDataRange(channel_, 0, {c.peer_first, c.peer_last}, 0x0300000A, 8000, 0);
    }
    clock_.AdvanceMs(c.peer_age_ms);
    cm_->OnDataRange(channel_, 0, {1, 530}, 0x0200000A, 8000, 0);
    cm_->SelectMaster();
    EXPECT_EQ(cm_->Master(), c.want_peer ? node_b_ : node_a_);
    EXPECT_EQ(output_.CountLog("Select New Master Of Nearer Source"), c.want_peer ? 1u : 0u);
  }
}

// "Select master to normal": the server node, master for more than 120 s, gives way to a
// normal node once more than seven nodes serve, it carries little of the traffic and data
// flows faster than the channel needs. (The nodes here are all ahead of this one, which
// holds nothing: by default the first of them would take over at once, the rule below.)
TEST_F(ChannelManagerTest, ServerMasterGivesWayToANormalNodeOnceEnoughNodesServe) {
  Tune(&ctx_, [](EngineTuning* t) { t->server_master_yields_to_peer_ahead = false; });
  SelectWithInfo("");
  cm_->AddServerBackupNode();
  cm_->SetMasterNode(ctx_.TempServerId());
  Advance(121);
  cm_->OnDataRange(channel_, 0, {1, 2000}, 0x0100000A, 7000, 1);  // the server serves
  const std::string names = "2345678";  // hexadecimal ids, none of them this node's
  for (size_t i = 0; i < names.size(); ++i) {
    AddRangedNode(IdOf(names[i]), 0x0200000A + static_cast<uint32_t>(i << 24), 8000, 10, 1000);
  }
  for (int i = 0; i < 200; ++i) cm_->traffic().CountReceived(0x0200000A, 8000, 1000);
  ASSERT_GT(cm_->traffic().ReceivePacketRate(), cm_->ContFlow());
  cm_->SelectMaster();
  ASSERT_EQ(cm_->Master(), ctx_.TempServerId());  // seven usable nodes: it stays
  AddRangedNode(IdOf('9'), 0x0A00000A, 8000, 10, 1000);  // the eighth makes more than seven
  cm_->SelectMaster();
  EXPECT_EQ(output_.CountLog("Select Master To Normal"), 1u);
  EXPECT_EQ(cm_->Master(), IdOf('2'));  // the one that carried the traffic
}

// "Master range timeout": a master whose range record has not been renewed for more than
// 30 s (its node record gone) is replaced by a fresh candidate, else by the server node.
TEST_F(ChannelManagerTest, MasterWithAnAgedRangeRecordIsReplaced) {
  for (bool fresh_candidate : {true, false}) {
    SCOPED_TRACE(fresh_candidate);
    SelectWithInfo("");
    AddRangedNode(node_a_, 0x0200000A, 8000, 10, 1000);
    AddRangedNode(node_b_, 0x0300000A, 8000, 10, 1000);
    ASSERT_EQ(cm_->Master(), node_a_);
    cm_->node_table().EraseNodeForTest(node_a_);
    Advance(31);
    if (fresh_candidate) {
      cm_->traffic().CountReceived(0x0300000A, 8000, 100000);
      cm_->OnDataRange(channel_, 0, {10, 1000}, 0x0300000A, 8000, 0);
    }
    cm_->SelectMaster();
    if (fresh_candidate) {
      EXPECT_EQ(output_.CountLog("Select Master To Range Timeout"), 1u);
      EXPECT_EQ(cm_->Master(), node_b_);
    } else {
      EXPECT_EQ(output_.CountLog("Select Master(S) To Range Timeout"), 1u);
      EXPECT_EQ(cm_->Master(), ctx_.TempServerId());
    }
  }
}

TEST_F(ChannelManagerTest, FewNodesWithAKnownMasterRangeAddTheServerOnce) {
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 10, 50);
  cm_->Timers();
  cm_->Timers();
  EXPECT_EQ(output_.CountLog("Node Too Less, Add Server To Backup Node "), 1u);
  EXPECT_TRUE(cm_->ServerBackupAdded());
  EXPECT_EQ(cm_->Master(), node_a_);
}

TEST_F(ChannelManagerTest, ContFlowStaysWithinTheChannelsBounds) {
  struct Case {
    const char* attrs;
    uint32_t want;
  };
  const Case cases[] = {
      {"vod=\"1\"", 100},
      {"vod=\"1\" byterate=\"100000\" avgpacksize=\"1000\"", 101},
      {"vod=\"1\" byterate=\"1000000\" avgpacksize=\"1000\"", 200},
      {"vod=\"1\" byterate=\"1000\" avgpacksize=\"1000\"", 10},
      {"byterate=\"51200\" avgpacksize=\"1024\"", 51},
      {"fps=\"25\"", 26},
      {"byterate=\"10000000\" avgpacksize=\"1000\"", 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    SelectWithInfo(c.attrs);
    EXPECT_EQ(cm_->ContFlow(), c.want);
  }
}

// ---- reception and serving ----

TEST_F(ChannelManagerTest, PiecesAreJoinedStoredAndServedUnchanged) {
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 1, 100);
  const uint32_t ip = 0x0200000A;
  // Packet 10 whole in one message; packet 12 in three pieces (2500 bytes), the last first.
  Receive(PieceMessage(channel_, 10, 0, 300, 300), ip, 8000);
  Receive(PieceMessage(channel_, 12, 2048, 2500, 452), ip, 8000);
  std::set<uint32_t> missing;
  EXPECT_EQ(cm_->MissingPieces(12, &missing), 2u);
  EXPECT_EQ(missing, (std::set<uint32_t>{0, 1024}));
  EXPECT_EQ(cm_->MissingPieces(11, &missing), 1u);
  Receive(PieceMessage(channel_, 12, 0, 2500, 1024), ip, 8000);
  EXPECT_FALSE(cm_->HasPacket(12));
  Receive(PieceMessage(channel_, 12, 1024, 2500, 1024), ip, 8000);
  EXPECT_EQ(cm_->MissingPieces(12, &missing), 0u);
  ASSERT_TRUE(cm_->HasPacket(12));
  ByteBuffer out;
  ASSERT_TRUE(cm_->ReadPacket(12, &out));
  ASSERT_EQ(out.Length(), 2500u);
  for (uint32_t i = 0; i < 2500; ++i) ASSERT_EQ(out.Data()[i], static_cast<uint8_t>(i)) << i;
  EXPECT_EQ(cm_->cache_ranges().Find(12).state, RangeState::kInOk);

  transport_.Clear();
  cm_->OnPacketRequest(channel_, 10, 12, 0x0900000A, 9000, 0);
  auto sent = transport_.Calls();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].op, "SendPrepared");
  EXPECT_EQ(sent[0].bytes, PieceMessage(channel_, 10, 0, 300, 300));
  EXPECT_EQ(sent[1].op, "SendPacketError");
  EXPECT_EQ(sent[1].a, 3u);
  EXPECT_EQ(sent[1].b, 11u);
  EXPECT_EQ(sent[2].bytes, PieceMessage(channel_, 12, 0, 2500, 1024));
  EXPECT_EQ(sent[4].bytes, PieceMessage(channel_, 12, 2048, 2500, 452));

  transport_.Clear();
  cm_->OnPacketListRequest(channel_, 12, {1024, 5}, 0x0900000A, 9000, 0);
  cm_->OnPacketListRequest(channel_, 11, {0}, 0x0900000A, 9000, 0);
  cm_->OnPacketRequest(IdOf('d'), 7, 8, 0x0900000A, 9000, 0);
  sent = transport_.Calls();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, PieceMessage(channel_, 12, 1024, 2500, 1024));
  EXPECT_EQ(sent[1].op, "SendPacketError");
  EXPECT_EQ(sent[1].a, 2u);
  EXPECT_EQ(sent[1].b, 7u);

  // A peer's huge span is answered only for its first 256 ids.
  transport_.Clear();
  cm_->OnPacketRequest(channel_, 100, 0xFFFFFFFF, 0x0900000A, 9000, 0);
  sent = transport_.Calls("SendPacketError");
  ASSERT_EQ(sent.size(), 256u);
  EXPECT_EQ(sent.back().b, 355u);
}

TEST_F(ChannelManagerTest, MalformedOrForeignPiecesAreNotStored) {
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 1, 100);
  const uint32_t ip = 0x0200000A;
  std::vector<uint8_t> short_message = PieceMessage(channel_, 5, 0, 10, 10);
  short_message.resize(39);
  const std::vector<std::vector<uint8_t>> bad = {
      short_message,
      PieceMessage(channel_, 5, 0, 100, 200),    // payload beyond its total
      PieceMessage(channel_, 5, 100, 100, 10),   // offset at its total
      PieceMessage(IdOf('d'), 5, 0, 10, 10),     // another channel
      PieceMessage(channel_, 0, 0, 10, 10),      // packet id 0
      PieceMessage(channel_, 5, 0, 10, 10, 9),   // unknown ret
      PieceMessage(channel_, 5, 512, 2048, 512),  // offset off the piece grid
      PieceMessage(channel_, 5, 0, 2048, 1100),  // payload above one piece
  };
  for (const auto& m : bad) Receive(m, ip, 8000);
  Receive(PieceMessage(channel_, 6, 0, 10, 10), 0x0700000A, 8000);  // unknown sender
  EXPECT_EQ(cm_->PacketCount(), 0u);

  // A piece with another total restarts the packet.
  Receive(PieceMessage(channel_, 7, 0, 2000, 1024), ip, 8000);
  Receive(PieceMessage(channel_, 7, 1024, 1500, 476), ip, 8000);
  EXPECT_EQ(cm_->PacketCount(), 0u);
  EXPECT_EQ(output_.CountLog("Data Can't merge ,PackId,7"), 1u);

  // Overlapping pieces whose payloads add up to the total leave bytes 1536..2047 unfilled:
  // the packet must not count as whole.
  Receive(PieceMessage(channel_, 8, 0, 2048, 1024), ip, 8000);
  Receive(PieceMessage(channel_, 8, 512, 2048, 1024), ip, 8000);
  EXPECT_FALSE(cm_->HasPacket(8));
  std::set<uint32_t> missing;
  EXPECT_EQ(cm_->MissingPieces(8, &missing), 2u);
  EXPECT_EQ(missing, (std::set<uint32_t>{1024}));

  // A peer's total of gigabytes: the missing list stops at what one list request carries.
  Receive(PieceMessage(channel_, 9, 0, 0xFFFFFC00u, 1024), ip, 8000);
  EXPECT_EQ(cm_->MissingPieces(9, &missing), 2u);
  ASSERT_EQ(missing.size(), kMaxPacketListOffsets);
  EXPECT_EQ(*missing.begin(), 1024u);
  EXPECT_EQ(*missing.rbegin(), 1024u * kMaxPacketListOffsets);
}

TEST_F(ChannelManagerTest, ErrorAnswersMarkTheRequest) {
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 1, 100);
  Plant(5, AskedOnce(node_b_));
  Plant(6, AskedOnce(node_b_));
  Receive(PieceMessage(channel_, 5, 0, 0, 0, 3), 0x0200000A, 8000);
  EXPECT_EQ(cm_->Requests()[5].status, PacketRequestStatus::kNoCache);
  Receive(PieceMessage(channel_, 6, 0, 0, 0, 2), 0x0200000A, 8000);
  EXPECT_EQ(cm_->Requests()[6].status, PacketRequestStatus::kNoChannel);
  // The master serves another channel: with no other candidate the server node takes over.
  EXPECT_EQ(cm_->Master(), ctx_.TempServerId());
  ASSERT_EQ(cm_->Ranges().size(), 0u);
}

// A node of the table that floods answers fills only its share of the log: each answer
// for a low packet id would otherwise write a line.
TEST_F(ChannelManagerTest, AFloodOfAnswersFromOneNodeFillsOnlyItsShareOfTheLog) {
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 1, 100);
  AddRangedNode(node_b_, 0x0300000A, 8000, 1, 100);
  const std::string line = "Recv Pak Id:1,Err:4";
  for (int i = 0; i < 3000; ++i) Receive(PieceMessage(channel_, 1, 0, 0, 0, 4), 0x0200000A, 8000);
  const size_t logged = output_.CountLog(line);
  // The node's range reply took a little of its share already.
  const size_t share = PeerLogLimits{}.max_logged_bytes / line.size();
  EXPECT_LE(logged, share);
  EXPECT_GT(logged, share - 20);
  Receive(PieceMessage(channel_, 1, 0, 0, 0, 4), 0x0300000A, 8000);
  EXPECT_EQ(output_.CountLog(line), logged + 1);  // the other node keeps its own share
}

// A master that answers "another channel" is left for a fresh candidate at once, and its
// outstanding requests go there; it was kept and asked again and again.
TEST_F(ChannelManagerTest, MasterServingAnotherChannelIsReplaced) {
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 10, 1000);
  AddRangedNode(node_b_, 0x0300000A, 8000, 10, 1000);
  ASSERT_EQ(cm_->Master(), node_a_);
  cm_->traffic().CountReceived(0x0300000A, 8000, 100000);  // b has a weight
  Plant(500, AskedOnce(node_a_, /*now=*/true));
  Receive(PieceMessage(channel_, 500, 0, 0, 0, 2), 0x0200000A, 8000);
  EXPECT_EQ(cm_->Master(), node_b_);
  EXPECT_EQ(output_.CountLog("Select New Master Of No Channel"), 1u);
  transport_.Clear();
  uint32_t waiting = 0, re_requested = 0;
  cm_->ReRequestPackets(1, 1001, &waiting, &re_requested);
  EXPECT_EQ(cm_->Requests()[500].node, node_b_);
  const auto sent = transport_.Calls("SendRequestPackets");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ip, 0x0300000Au);
}

TEST_F(ChannelManagerTest, ByteOffsetsOfOnDemandFilesMapToPackets) {
  SelectWithInfo("vod=\"1\" avgpacksize=\"1000\"");
  AddRangedNode(node_a_, 0x0200000A, 8000, 1, 100);
  Receive(PieceMessage(channel_, 3, 0, 1000, 1000), 0x0200000A, 8000);
  Receive(PieceMessage(channel_, 4, 0, 1000, 1000), 0x0200000A, 8000);
  EXPECT_TRUE(cm_->HasByteOffset(2500));
  EXPECT_FALSE(cm_->HasByteOffset(500));
  ByteBuffer out;
  ASSERT_TRUE(out.Reserve(2000));
  ASSERT_TRUE(cm_->ReadBytesAt(2500, &out));
  ASSERT_EQ(out.Length(), 500u);
  EXPECT_EQ(out.Data()[0], static_cast<uint8_t>(500));
  ASSERT_TRUE(cm_->ReadBytesAt(3000, &out));
  EXPECT_EQ(out.Length(), 1000u);
  EXPECT_FALSE(cm_->ReadBytesAt(500, &out));
  EXPECT_EQ(out.Length(), 0u);
}

// Reads from every kind of offset of an on-demand file (packet start, inside the first
// and the second half, the short last packet's start, inside it, its last byte) with the
// media server's 2048-byte buffer, following the offset as a player does: the bytes equal
// the file's. A start inside a packet failed whenever the buffer was smaller than the
// packet's rest, and always inside a short last packet.
TEST_F(ChannelManagerTest, ReadsFromAnyByteOffsetEqualTheFile) {
  constexpr uint32_t kBuffer = 2048;
  for (uint32_t size : {1000u, 1024u, 2048u, 4096u, 8192u}) {
    SCOPED_TRACE(size);
    SelectWithInfo("vod=\"1\" avgpacksize=\"" + std::to_string(size) + "\"");
    AddRangedNode(node_a_, 0x0200000A, 8000, 1, 100);
    const uint32_t packets = 4;
    const uint32_t file_size = (packets - 1) * size + size / 2 + 3;  // a short last packet
    std::vector<uint8_t> file(file_size);
    for (uint32_t i = 0; i < file_size; ++i) file[i] = static_cast<uint8_t>((i * 7) ^ (i >> 8));
    for (uint32_t id = 1; id <= packets; ++id) {
      const uint32_t start = (id - 1) * size;
      const uint32_t total = std::min(size, file_size - start);
      for (uint32_t offset = 0; offset < total; offset += 1024) {
        const uint32_t n = std::min(1024u, total - offset);
        std::vector<uint8_t> m = PieceMessage(channel_, id, offset, total, n);
        std::copy_n(file.begin() + start + offset, n, m.begin() + 40);
        Receive(m, 0x0200000A, 8000);
      }
    }
    const uint32_t last_start = (packets - 1) * size;
    for (uint32_t from : {0u, 1u, size / 4 + 1, size * 3 / 4 + 5, size + size / 3, last_start, last_start + 7,
                          file_size - 1}) {
      SCOPED_TRACE(from);
      ByteBuffer out;
      ASSERT_TRUE(out.Reserve(kBuffer));
      std::vector<uint8_t> got;
      for (uint32_t at = from; at < file_size;) {
        ASSERT_TRUE(cm_->ReadBytesAt(at, &out)) << at;
        ASSERT_GT(out.Length(), 0u);
        got.insert(got.end(), out.Data(), out.Data() + out.Length());
        at += out.Length();
      }
      EXPECT_EQ(got, std::vector<uint8_t>(file.begin() + from, file.end()));
      // Past the file's end, and in a packet not held: nothing.
      EXPECT_FALSE(cm_->ReadBytesAt(file_size, &out));
      EXPECT_EQ(out.Length(), 0u);
      EXPECT_FALSE(cm_->ReadBytesAt(packets * size + 1, &out));
    }
  }
  // A packet not yet whole gives nothing, at its start and inside it.
  Receive(PieceMessage(channel_, 9, 0, 2048, 1024), 0x0200000A, 8000);
  ByteBuffer out;
  EXPECT_FALSE(cm_->ReadBytesAt(8 * 8192, &out));
  EXPECT_FALSE(cm_->ReadBytesAt(8 * 8192 + 5, &out));
  EXPECT_EQ(out.Length(), 0u);
}

// One small request, from an address anyone can forge, is answered with at most one
// second's serving budget of that address; other addresses have their own, and the budget
// comes back with time.
TEST_F(ChannelManagerTest, ServingIsBoundedPerRequestingAddress) {
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 1, 1000);
  for (uint32_t id = 1; id <= 120; ++id) {
    for (uint32_t offset = 0; offset < 4096; offset += 1024) {
      Receive(PieceMessage(channel_, id, offset, 4096, 1024), 0x0200000A, 8000);
    }
  }
  auto bytes_to = [&](uint32_t ip) {
    uint64_t n = 0;
    for (const EngineCall& c : transport_.Calls("SendPrepared")) n += c.ip == ip ? c.bytes.size() : 0;
    return n;
  };
  constexpr uint64_t kBudget = 256 * 1024;  // the floor, for a channel without a byte rate
  const uint32_t victim = 0x0500000A, other = 0x0600000A;
  cm_->OnPacketRequest(channel_, 1, 120, victim, 9000, 0);
  const uint64_t first = bytes_to(victim);
  EXPECT_GT(first, kBudget - 4 * 1064);
  EXPECT_LE(first, kBudget);
  cm_->OnPacketRequest(channel_, 1, 120, victim, 9000, 0);  // the same second: nothing more
  EXPECT_EQ(bytes_to(victim), first);
  cm_->OnPacketRequest(channel_, 1, 120, other, 9000, 0);
  EXPECT_EQ(bytes_to(other), first);
  clock_.AdvanceMs(500);  // half a second gives half the budget back
  cm_->OnPacketRequest(channel_, 1, 120, victim, 9000, 0);
  EXPECT_GT(bytes_to(victim) - first, kBudget / 2 - 4 * 1064);
  EXPECT_LE(bytes_to(victim) - first, kBudget / 2 + 4 * 1064);  // with what the first left
}

// Only packets held without a gap from the position count as buffered.
TEST_F(ChannelManagerTest, BufferedCountsStopAtTheFirstGap) {
  SelectWithInfo("vod=\"1\"");
  AddRangedNode(node_a_, 0x0200000A, 8000, 1, 5000);
  MarkCached(1, 1);
  MarkCached(300, 900);  // 2..299 is a gap
  EXPECT_EQ(cm_->PacketsAhead(50), 0u);
  EXPECT_EQ(cm_->PacketsAhead(300), 600u);
  EXPECT_EQ(cm_->PacketsAhead(950), 0u);
  EXPECT_TRUE(cm_->IsInPool(50));    // inside the gap: nothing buffered
  EXPECT_FALSE(cm_->IsInPool(300));  // 600 held from here
  EXPECT_TRUE(cm_->IsInPool(500));   // 400 from here, though the run is 600 long

  // Live: a gap at the master's first packet is an empty pool, however wide.
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 50, 5000);
  const uint32_t first = cm_->Ranges()[0].first;
  MarkCached(first - 10, first - 10);
  MarkCached(first + 400, first + 900);  // a 400-wide gap from the master's first
  EXPECT_TRUE(cm_->IsInPool(0));
  MarkCached(first - 10, first + 400);
  EXPECT_FALSE(cm_->IsInPool(0));
}

// Ids near the top of the id space: the master 5 packets ahead is not 100 ahead.
TEST_F(ChannelManagerTest, MasterAheadComparesWithoutWrapping) {
  SelectWithInfo("vod=\"1\"");
  AddRangedNode(node_a_, 0x0200000A, 8000, 0xFFFFFFF5u, 0xFFFFFFFEu);
  EXPECT_FALSE(cm_->IsMasterAhead(0xFFFFFFF0u));
  EXPECT_TRUE(cm_->IsMasterAhead(0xFFFFFF00u));
}

TEST_F(ChannelManagerTest, PlayerPositionsFollowMasterAndCache) {
  // A live stream starts at the oldest packet held inside the master's range, here 550
  // behind the end of what the engine holds, as long as nothing plays (a start may be
  // looked for before the stream asks: RTSP's request check). A later one, while a player
  // stands at 1200, starts 550 behind that end again (as first built: past the play
  // position, 20 packets held past it wanted).
  for (const bool after_play : {false, true}) {
    SCOPED_TRACE(after_play);
    Tune(&ctx_, [&](EngineTuning* t) { t->live_start_after_play_position = after_play; });
    SelectWithInfo("ptl=\"http\" ptlimpl=\"std\"");
    AddRangedNode(node_a_, 0x0200000A, 8000, 889, 2000);  // live: recorded as 1000..2000
    MarkCached(900, 1500);
    EXPECT_EQ(cm_->FindNoVodBegin(0), 1000u);
    MarkCached(1501, 1550);
    EXPECT_EQ(cm_->FindNoVodBegin(0), 1000u);
    cm_->SetPlayPosition(1200);
    EXPECT_EQ(cm_->FindNoVodBegin(0), after_play ? 1201u : 1000u);
    MarkCached(1551, 1650);
    EXPECT_EQ(cm_->FindNoVodBegin(0), after_play ? 1201u : 1100u);
    cm_->SetPlayPosition(1640);
    EXPECT_EQ(cm_->FindNoVodBegin(0), after_play ? 0u : 1100u);
    // The master's first moves up past 1100 (recorded as 1200..2000): never before the
    // engine's first packet, the master's.
    cm_->OnDataRange(channel_, 0, {1112, 2000}, 0x0200000A, 8000, 0);
    ASSERT_EQ(cm_->Ranges()[0].first, 1200u);
    EXPECT_EQ(cm_->FindNoVodBegin(0), after_play ? 0u : 1200u);
  }
  EXPECT_TRUE(cm_->IsMasterAhead(1100));  // 100 packets below the master's first, 1200
  EXPECT_FALSE(cm_->IsMasterAhead(1101));

  struct Case {
    uint32_t master_first, master_last;
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    uint32_t id, want;
  };
  const Case cases[] = {
      {100, 1000, {{100, 350}}, 50, 100},
      {100, 1000, {{100, 250}}, 50, 0},
      {100, 2000, {{100, 200}, {400, 650}}, 300, 400},
      {100, 1000, {{100, 200}, {400, 650}}, 300, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    SelectWithInfo("");
    AddRangedNode(node_a_, 0x0200000A, 8000, c.master_first, c.master_last);
    for (const auto& [f, l] : c.runs) MarkCached(f, l);
    EXPECT_EQ(cm_->NextPacket(c.id), c.want);
  }

  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 50, 5000);
  const uint32_t first = cm_->Ranges()[0].first;
  MarkCached(first, first + 150);
  EXPECT_TRUE(cm_->IsInPool(0));
  MarkCached(first, first + 200);
  EXPECT_FALSE(cm_->IsInPool(0));
}

TEST_F(ChannelManagerTest, CacheRegistrationTypeFollowsTheOwnRange) {
  struct Case {
    uint32_t cached_last;
    uint32_t want_type;
  };
  const Case cases[] = {{1200, 1}, {1300, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cached_last);
    SelectWithInfo("");
    AddRangedNode(node_a_, 0x0200000A, 8000, 889, 2000);  // live: recorded as 1000..2000
    MarkCached(1000, c.cached_last);
    Advance(1);
    // Enough data for the flowing mark and a first arrival after the master was set.
    for (uint32_t id = 1000; id < 1100; ++id) Receive(PieceMessage(channel_, id, 0, 1000, 1000), 0x0200000A, 8000);
    ASSERT_NE(cm_->Flags() & kDataFlowing, 0u);
    Advance(11);
    transport_.Clear();
    cm_->Timers();
    auto reg = transport_.Calls("SendRegisterChannelCache");
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].a, c.want_type);
    EXPECT_EQ(reg[0].b, 1000u);
    EXPECT_EQ(reg[0].c, c.cached_last);
  }
  // The same last for more than 15 s on a live channel registers as type 1.
  for (int i = 0; i < 2; ++i) {
    Advance(11);
    transport_.Clear();
    for (uint32_t id = 2000; id < 2003; ++id) Receive(PieceMessage(channel_, id + i * 5, 0, 1000, 1000), 0x0200000A, 8000);
    cm_->Timers();
  }
  auto reg = transport_.Calls("SendRegisterChannelCache");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].a, 1u);
}

TEST_F(ChannelManagerTest, LivePurgeDropsPacketsFarBelowTheMaster) {
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 1, 3000);
  for (uint32_t id = 1; id <= 5; ++id) Receive(PieceMessage(channel_, id, 0, 100, 100), 0x0200000A, 8000);
  cm_->OnDataRange(channel_, 0, {1000, 3000}, 0x0200000A, 8000, 0);  // recorded 1200..3000; limit 300
  ASSERT_EQ(cm_->PacketCount(), 5u);
  cm_->PurgeDirty(1);
  EXPECT_EQ(cm_->PacketCount(), 0u);
  EXPECT_EQ(cm_->cache_ranges().Find(3).state, RangeState::kBelowFirst);
}

// ---- packet requests ----

TEST_F(ChannelManagerTest, RequestCycleAsksConsecutivePacketsFromTheWindowStart) {
  // Past a master that stopped growing the bypass asks on; it has tests of its own.
  Tune(&ctx_, [](EngineTuning* t) { t->hole_bypass_after_ms = 0; });
  SelectWithInfo("");
  cm_->OnTick(2);  // no master range yet: nothing is asked
  EXPECT_EQ(transport_.Count("SendRequestPackets"), 0u);
  AddRangedNode(node_a_, 0x0200000A, 8000, 889, 2000);  // live: recorded as 1000..2000
  MarkCached(1000, 1004);
  cm_->RequestPackets();  // the first cycle has no elapsed time: one packet
  clock_.AdvanceMs(200);
  cm_->RequestPackets();
  auto requests = cm_->Requests();
  ASSERT_GE(requests.size(), 2u);
  uint32_t expect = 1005;  // the cached run is passed over
  for (const auto& [id, r] : requests) {
    EXPECT_EQ(id, expect++);
    EXPECT_EQ(r.status, PacketRequestStatus::kRequested);
    EXPECT_EQ(r.tries, 1u);
    EXPECT_EQ(r.node, node_a_);
  }
  EXPECT_EQ(transport_.Count("SendRequestPackets"), requests.size());
  EXPECT_TRUE(cm_->CheckRequestWindow());

  // Nothing new once the master's last packet was asked.
  cm_->request_window().SetRecentlyReqForTest(2000);
  transport_.Clear();
  clock_.AdvanceMs(200);
  cm_->RequestPackets();
  EXPECT_EQ(transport_.Count("SendRequestPackets"), 0u);
}

TEST_F(ChannelManagerTest, RequestWindowBoundsFollowTheMasterAndThePlayer) {
  struct Case {
    const char* attrs;
    uint32_t reply_first, reply_last, play_position;
    const char* dropped;  // "" when the request stays in the window
  };
  const Case cases[] = {
      {"", 889, 2000, 0, "Id:5000,Check:900"},  // recorded 1000..2000, 10 % below
      {"", 889, 2000, 950, "Id:5000,Check:950"},
      {"", 50, 150, 0, "Id:5000,Check:40"},
      {"", 5, 105, 0, "Id:5000,Check:1"},
      {"vod=\"1\"", 5, 105, 0, ""},  // no drag yet: the window is open upwards
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.reply_first << ".." << c.reply_last << " " << c.attrs);
    SelectWithInfo(c.attrs);
    AddRangedNode(node_a_, 0x0200000A, 8000, c.reply_first, c.reply_last);
    cm_->SetPlayPosition(c.play_position);
    Plant(5000, AskedOnce(node_a_, /*now=*/true));
    Advance(4);
    output_.Clear();
    cm_->RequestPackets();
    if (*c.dropped != '\0') {
      EXPECT_EQ(output_.CountLog(std::string("Re Req Pak,Time Out (Data Too Old),") + c.dropped), 1u);
      EXPECT_EQ(cm_->Requests().count(5000), 0u);
    } else {
      EXPECT_EQ(cm_->Requests().count(5000), 1u);
      EXPECT_EQ(cm_->Requests()[5000].tries, 2u);
    }
  }
}

TEST_F(ChannelManagerTest, SilentRequestIsAskedAgainThenHandedToTheMaster) {
  // The same node until 13 s from assignment (no hand-over to another holder on silence).
  EngineTuning t = ctx_.tuning();
  t.handover_after_silent_sends = 0;
  ctx_.SetTuning(t);
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 889, 2000);  // master, recorded 1000..2000
  links_.address[node_b_] = {0x0300000A, 8000};
  Plant(1500, AskedOnce(node_b_, /*now=*/true));
  uint32_t waiting = 0, re_requested = 0;
  const std::vector<uint32_t> want_tries = {2, 3, 4};
  for (uint32_t t : want_tries) {
    Advance(4);
    cm_->ReRequestPackets(900, 2001, &waiting, &re_requested);
    EXPECT_EQ(re_requested, 1u);
    EXPECT_EQ(cm_->Requests()[1500].tries, t);
    EXPECT_EQ(cm_->Requests()[1500].node, node_b_);
  }
  Advance(2);  // 14 s after assignment
  cm_->ReRequestPackets(900, 2001, &waiting, &re_requested);
  EXPECT_EQ(waiting, 1u);
  EXPECT_EQ(cm_->Requests()[1500].tries, 5u);
  EXPECT_EQ(cm_->Requests()[1500].node, node_a_);
  EXPECT_EQ(transport_.Count("SendRequestPackets"), 4u);
}

TEST_F(ChannelManagerTest, ReRequestsFollowTheAnswerOfTheAskedNode) {
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 889, 2000);
  PacketRequest req = AskedOnce(node_b_, /*now=*/true);
  req.status = PacketRequestStatus::kNoChannel;
  Plant(1500, req);  // another channel at b: to the master at once
  req.status = PacketRequestStatus::kRequested;
  Plant(950, req);  // below the window once it times out: dropped
  req.status = PacketRequestStatus::kNoCache;
  Plant(1600, req);  // not cached at b: to the master after 4 s
  uint32_t waiting = 0, re_requested = 0;
  cm_->ReRequestPackets(990, 2001, &waiting, &re_requested);
  EXPECT_EQ(cm_->Requests()[1500].node, node_a_);
  EXPECT_EQ(cm_->Requests()[1500].tries, 2u);
  EXPECT_EQ(cm_->Requests()[1600].node, node_b_);
  EXPECT_EQ(output_.CountLog("Re Req Pak,No Channel,Id:1500"), 1u);
  Advance(4);
  cm_->ReRequestPackets(990, 2001, &waiting, &re_requested);
  auto requests = cm_->Requests();
  EXPECT_EQ(requests.count(950), 0u);
  EXPECT_EQ(output_.CountLog("Re Req Pak,Time Out (Data Too Old),Id:950,Check:990"), 1u);
  EXPECT_EQ(requests[1600].node, node_a_);
  EXPECT_EQ(requests[1600].status, PacketRequestStatus::kRequested);
  EXPECT_EQ(output_.CountLog("Re Req Pak,No Cache,Id:1600"), 1u);
  EXPECT_EQ(waiting, 2u);
}

// ---- play side ----

TEST_F(ChannelManagerTest, StreamRequestsStartOnlyForTheDescribedChannel) {
  cm_->SelectChannel(channel_);
  EXPECT_EQ(cm_->CheckStreamRequest(channel_, "http", ""), StreamCheck::kNotReady);  // information awaited
  cm_->OnChannelInfo("<channel ptl=\"mms\" />");
  struct Case {
    Id16 channel;
    const char* protocol;
    StreamCheck want;
  };
  const Case cases[] = {
      {Id16::Null(), "mms", StreamCheck::kRefused},
      {IdOf('d'), "mms", StreamCheck::kRefused},
      {channel_, "http", StreamCheck::kOtherProtocol},
      {channel_, "mms", StreamCheck::kStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    EXPECT_EQ(cm_->CheckStreamRequest(c.channel, c.protocol, ""), c.want);
  }
  SelectWithInfo("ptl=\"rtsp\" ptlimpl=\"real\"");  // live RTSP needs a start packet
  EXPECT_EQ(cm_->CheckStreamRequest(channel_, "rtsp", ""), StreamCheck::kNotReady);
}

TEST_F(ChannelManagerTest, PacketsAheadCountsTheCachedRun) {
  struct Case {
    const char* attrs;
    uint32_t id, want;
  };
  const Case cases[] = {
      {"vod=\"1\" packnum=\"400\"", 100, 600},
      {"vod=\"1\" packnum=\"1000\"", 100, 300},
      {"vod=\"1\" packnum=\"1000\"", 700, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    SelectWithInfo(c.attrs);
    MarkCached(50, 400);
    EXPECT_EQ(cm_->PacketsAhead(c.id), c.want);
  }
}

TEST_F(ChannelManagerTest, DragsConvertTimesAndBytesToPackets) {
  struct Case {
    const char* attrs;
    double from, to;
    uint32_t want_first;
    const char* window;  // the log line of the packet drag
  };
  const Case cases[] = {
      {"vod=\"1\" packnum=\"3000\" timesize=\"300000\"", 60000, -1, 590, "VodDrag:Packet:590--1"},
      {"vod=\"1\" packnum=\"3000\" timesize=\"300000\"", 25000, -1, 1, "VodDrag:Packet:1--1"},
      {"vod=\"1\" fps=\"25\"", 60000, 120000, 1475, "VodDrag:Packet:1475-3000"},
      {"fps=\"25\"", 60000, 120000, 0, ""},
      // A player's stream time far past any int (stream-time=3000000000000) is logged as
      // it is, without an out-of-range conversion.
      {"vod=\"1\" packnum=\"3000\" timesize=\"300000\"", 3e12, -1, 0xFFFFFFFF, "VodDrag:Time:2999999999--1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    SelectWithInfo(c.attrs);
    EXPECT_EQ(cm_->VodDragByTime(c.from, c.to), c.want_first);
    if (*c.window != '\0') {
      EXPECT_EQ(output_.CountLog(c.window), 1u);
    }
    output_.Clear();
  }
  SelectWithInfo("vod=\"1\" avgpacksize=\"1024\"");
  EXPECT_EQ(cm_->VodDragByBytes(1048576, 0, 0), 1025u);
  EXPECT_EQ(output_.CountLog("VodDrag:Packet"), 0u);
  EXPECT_EQ(cm_->VodDragByBytes(1048576, 0, 1), 1025u);
  EXPECT_EQ(output_.CountLog("VodDrag:Packet:1025--1"), 1u);
  SelectWithInfo("vod=\"1\"");
  EXPECT_EQ(cm_->VodDragByBytes(1048576, 0, 1), 0u);
}

TEST_F(ChannelManagerTest, PacketDragKeepsACachedSpanAndOtherwiseMovesTheMaster) {
  SelectWithInfo("vod=\"1\" packnum=\"5000\"");
  AddRangedNode(node_a_, 0x0200000A, 8000, 1, 100);
  MarkCached(200, 400);
  Plant(50, AskedOnce(node_a_));
  EXPECT_EQ(cm_->VodDragByPacket(250, 300), 250u);
  EXPECT_EQ(output_.CountLog("VodDrag:Cache Hit"), 1u);
  EXPECT_EQ(cm_->Requests().size(), 1u);
  EXPECT_EQ(cm_->Master(), node_a_);

  EXPECT_EQ(cm_->VodDragByPacket(50, 80), 50u);  // inside the master's range
  EXPECT_EQ(output_.CountLog("VodDrag:Master Hit"), 1u);
  EXPECT_TRUE(cm_->Requests().empty());

  EXPECT_EQ(cm_->VodDragByPacket(3000, 0), 3000u);  // nobody has it
  EXPECT_EQ(output_.CountLog("Select New Master Of Vod Drag"), 1u);
  EXPECT_EQ(cm_->Master(), ctx_.TempServerId());
  EXPECT_EQ(cm_->NextRequestStart(), 3000u);
}

TEST_F(ChannelManagerTest, BusGivesTheInterfaceUnderItsIdentifier) {
  ChannelManagerApi* api = nullptr;
  ASSERT_TRUE(transport_.Query(kChannelManagerId, &api));
  EXPECT_EQ(api, static_cast<ChannelManagerApi*>(cm_.get()));
  void* other = nullptr;
  const InterfaceId instance1(10, 2, 1);
  EXPECT_FALSE(cm_->QueryIf(&instance1, &other));
}

// ---- tick schedule, probing, stale master ----

TEST_F(ChannelManagerTest, TickRunsRangeLogReportAndPurgeOnTheirTicks) {
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 889, 2000);
  struct Case {
    uint32_t tick;
    size_t range_lines, purges;
  };
  const Case cases[] = {{0, 1, 1}, {1, 0, 0}, {200, 1, 0}, {400, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tick);
    output_.Clear();
    cm_->OnTick(c.tick);
    size_t range_lines = 0;
    for (const std::string& line : output_.LogLines()) {
      if (line.find("Range:1000-2000") != std::string::npos && line.find("Range,Node") == std::string::npos) {
        ++range_lines;
      }
    }
    EXPECT_EQ(range_lines, c.range_lines);
    EXPECT_EQ(output_.CountLog("After Dirty Packet Buffer:"), c.purges);
  }
}

TEST_F(ChannelManagerTest, StreamHeaderPacketOfALiveWindowsMediaChannelBecomesTheTagHead) {
  std::string header;
  ASSERT_TRUE(ReadFileToString(std::string(MIRAVO_CHANNEL_TESTDATA) + "/video_header.bin", &header));
  SelectWithInfo("ptl=\"http\" ptlimpl=\"ms_wms\" byterate=\"5\"");
  const uint8_t none[] = {'$', 'H'};
  cm_->OnChannelTagHead('H', none, sizeof(none));
  AddRangedNode(node_a_, 0x0200000A, 8000, 1, 100);
  std::vector<uint8_t> payload = {'$', 'H'};
  payload.resize(12, 0);
  payload.insert(payload.end(), header.begin(), header.end());
  std::vector<uint8_t> m = PieceMessage(channel_, 42, 0, static_cast<uint32_t>(payload.size()),
                                        static_cast<uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), m.begin() + 40);
  Receive(m, 0x0200000A, 8000);
  EXPECT_EQ(cm_->HeaderPacket(), 42u);
  EXPECT_GT(cm_->GetByteRate(), 5u);
  ByteBuffer head;
  ASSERT_TRUE(cm_->GetTagHead('H', &head));
  EXPECT_EQ(std::vector<uint8_t>(head.Data(), head.Data() + head.Length()), payload);
  std::string xml;
  cm_->GetChannelInfoXml(&xml);
  EXPECT_NE(xml.find("byterate=\"" + std::to_string(cm_->GetByteRate()) + "\""), std::string::npos) << xml;
}

TEST_F(ChannelManagerTest, MasterWhoseRangeStopsAdvancingIsReplaced) {
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 1, 50);
  Receive(PieceMessage(channel_, 50, 0, 10, 10), 0x0200000A, 8000);
  cm_->request_window().SetRecentlyReqForTest(50);
  for (int s = 1; s <= 17; ++s) {
    Advance(1);
    cm_->SelectMaster();
    if (s % 3 == 0) cm_->OnDataRange(channel_, 0, {1, 50}, 0x0200000A, 8000, 0);
  }
  EXPECT_EQ(output_.CountLog("Select New Master Of Node Not Ret Query Range"), 0u);
  EXPECT_EQ(output_.CountLog("Select New Master Of Old Node Range Not Modify"), 1u);
  EXPECT_EQ(cm_->Master(), ctx_.TempServerId());
}


// ---- live continuity under loss ----

TEST_F(ChannelManagerTest, LostPieceIsAskedAgainOnTheRoundTripTimer) {
  struct Case {
    uint32_t rtt_factor;       // 0: the fixed 4 s timer
    uint32_t want_timer_ms;    // after a 40 ms round trip
  };
  const Case cases[] = {{4, 500}, {20, 800}, {0, 4000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtt_factor);
    Tune(&ctx_, [&](EngineTuning* t) { t->rerequest_rtt_factor = c.rtt_factor; });
    Restart();
    clock_.AdvanceMs(1000);
    SelectWithInfo("");
    AddRangedNode(node_a_, 0x0200000A, 8000, 889, 2000);  // master, recorded 1000..2000
    PacketRequest sent = AskedOnce(node_a_, /*now=*/true);  // 1000 asked once, now
    sent.sent_at_ms = ctx_.TickMs();
    Plant(1000, sent);
    EXPECT_EQ(cm_->ReRequestTimeoutMs(node_a_), 4000u);  // nothing measured yet
    clock_.AdvanceMs(40);
    Receive(PieceMessage(channel_, 1000, 0, 2048, 1024), 0x0200000A, 8000);  // its second piece is lost
    EXPECT_EQ(cm_->RoundTrip(node_a_).smoothed_ms, 40u);
    EXPECT_EQ(cm_->ReRequestTimeoutMs(node_a_), c.want_timer_ms);
    // A request sent once more is never measured: its answer could be to either send.
    PacketRequest silent = AskedOnce(node_a_, /*now=*/true);
    silent.tries = 2;
    silent.sent_at_ms = ctx_.TickMs();
    Plant(1001, silent);
    clock_.AdvanceMs(10);
    Receive(PieceMessage(channel_, 1001, 0, 2048, 1024, /*ret=*/3), 0x0200000A, 8000);
    EXPECT_EQ(cm_->RoundTrip(node_a_).samples, 1u);
    Plant(1001, silent);  // and it stays silent

    uint32_t waiting = 0, re_requested = 0;
    clock_.AdvanceMs(c.want_timer_ms - 100);
    transport_.Clear();
    cm_->ReRequestPackets(900, 2001, &waiting, &re_requested);
    EXPECT_EQ(re_requested, 0u) << "asked again before its timer";
    clock_.AdvanceMs(100);
    cm_->ReRequestPackets(900, 2001, &waiting, &re_requested);
    EXPECT_EQ(re_requested, 2u);
    EXPECT_EQ(transport_.Count("SendRequestPacketList"), 1u);  // the missing piece of 1000
    auto again = transport_.Calls("SendRequestPackets");
    ASSERT_EQ(again.size(), 1u);  // the whole of 1001, from the same node
    EXPECT_EQ(again[0].a, 1001u);
    EXPECT_EQ(again[0].port, 8000);
    EXPECT_EQ(cm_->Requests()[1000].tries, 2u);
  }
}

TEST_F(ChannelManagerTest, ReRequestsTakeTheQuotaOfNewPacketsOnlyWhenTold) {
  for (const bool take : {false, true}) {
    SCOPED_TRACE(take);
    Tune(&ctx_, [&](EngineTuning* t) {
      t->rerequests_take_quota = take;
      // Every request here waits on a silent master; its bound has a test of its own.
      t->silent_master_requests_per_s = 0;
    });
    Restart();
    clock_.AdvanceMs(1000);  // a tick count of 0 reads as "no cycle yet"
    SelectWithInfo("");
    AddRangedNode(node_a_, 0x0200000A, 8000, 889, 2000);
    cm_->RequestPackets();  // the first cycle: packet 1000
    for (uint32_t id = 1500; id < 1520; ++id) Plant(id, AskedOnce(node_a_, /*now=*/true));
    Advance(5);  // 21 silent requests are asked again
    transport_.Clear();
    cm_->RequestPackets();
    size_t fresh = 0, repeated = 0;
    for (const EngineCall& call : transport_.Calls("SendRequestPackets")) {
      ++(call.a > 1000 && call.a < 1500 ? fresh : repeated);
    }
    EXPECT_EQ(repeated, 21u);
    if (take) {
      EXPECT_EQ(fresh, 0u);  // four fifths of 21 exceed the quota
    } else {
      EXPECT_GE(fresh, 6u);  // the quota after a pause: at least 10 / 2 + 1
    }
  }
}

// Counts the range queries (two datagrams each) to node a (the master) and to the others
// over 10 s of ticks.
std::pair<size_t, size_t> RangeQueriesOver10s(ChannelManager* cm, RecordingPeerTransport* transport, FakeClock* clock) {
  transport->Clear();
  for (int t = 0; t < 100; ++t) {
    clock->AdvanceMs(100);
    cm->SelectMaster();
  }
  size_t to_a = 0, to_others = 0;
  for (const EngineCall& q : transport->Calls("SendQueryDataRange")) ++(q.ip == 0x0200000A ? to_a : to_others);
  return {to_a, to_others};
}

TEST_F(ChannelManagerTest, MasterIsAskedForItsRangeTwiceASecond) {
  struct Case {
    uint32_t interval_ms;
    size_t want_master, want_other;  // queries (two datagrams each) in 10 s
  };
  const Case cases[] = {{500, 20, 3}, {0, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval_ms);
    Tune(&ctx_, [&](EngineTuning* t) { t->master_range_query_interval_ms = c.interval_ms; });
    Restart();
    SelectWithInfo("");
    AddRangedNode(node_a_, 0x0200000A, 8000, 1, 50);  // the master
    AddRangedNode(node_b_, 0x0300000A, 8000, 1, 50);
    ASSERT_EQ(cm_->Master(), node_a_);
    const auto [to_a, to_b] = RangeQueriesOver10s(cm_.get(), &transport_, &clock_);
    // Calendar seconds make the resend interval's edges fall a second either way.
    EXPECT_NEAR(static_cast<double>(to_a), 2.0 * c.want_master, 2.0);
    EXPECT_NEAR(static_cast<double>(to_b), 2.0 * c.want_other, 2.0);
  }
}

// The loss rules as they ship (EngineTuning's defaults, nothing tuned here): the master's
// range is asked twice a second, not at the other nodes' 2-3 s; the server node, listed as
// a backup, is asked only for what no peer covers; a lost piece is asked again after
// max(4 x the round trip, 0.5 s), not after 4 s.
TEST_F(ChannelManagerTest, TheShippedDefaultsKeepTheLossRules) {
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 889, 2000);  // the master, recorded 1000..2000
  AddRangedNode(node_b_, 0x0300000A, 8000, 889, 2000);
  ASSERT_EQ(cm_->Master(), node_a_);
  const auto [to_a, to_b] = RangeQueriesOver10s(cm_.get(), &transport_, &clock_);
  EXPECT_GE(to_a, 2u * 18) << "the master's range at the other nodes' cadence";
  EXPECT_LE(to_b, 2u * 4);

  cm_->AddServerBackupNode();
  cm_->OnDataRange(channel_, 0, {889, 2400}, 0x0100000A, 7000, 1);
  std::vector<Id16> covering;
  cm_->NodesCovering(1500, 1550, &covering);
  ASSERT_FALSE(covering.empty());
  EXPECT_EQ(std::count(covering.begin(), covering.end(), ctx_.TempServerId()), 0) << "the server as a candidate";
  covering.clear();
  cm_->NodesCovering(2100, 2150, &covering);  // only the server has these
  EXPECT_EQ(covering, std::vector<Id16>(covering.size(), ctx_.TempServerId()));

  PacketRequest sent = AskedOnce(node_a_, /*now=*/true);
  sent.sent_at_ms = ctx_.TickMs();
  Plant(1500, sent);
  clock_.AdvanceMs(40);
  Receive(PieceMessage(channel_, 1500, 0, 2048, 1024), 0x0200000A, 8000);
  EXPECT_EQ(cm_->ReRequestTimeoutMs(node_a_), 500u);
}

// The join rules as they ship (EngineTuning's defaults, nothing tuned here): an unanswered
// read goes again after 0.5 s; a node without a range yet is asked again after 0.5 s; with
// nobody usable the server leads after 2 s, not 10; a peer ahead of this node takes over
// from the server; a node that feeds four others gives a fifth no range; a master stuck
// for 0.3 s is asked past.
TEST_F(ChannelManagerTest, TheShippedDefaultsKeepTheJoinRules) {
  cm_->SelectChannel(channel_);
  transport_.Clear();
  clock_.AdvanceMs(600);
  cm_->Timers();
  EXPECT_EQ(transport_.Count("SendReadChannelInfo"), 1u) << "a lost read waits for the resend interval";

  Restart();
  SelectWithInfo("");
  cm_->OnChannelNodes(0, 1, {Record(node_a_)});  // its link never comes up
  Advance(3);
  cm_->Timers();
  cm_->Timers();
  EXPECT_EQ(cm_->Master(), ctx_.TempServerId()) << "nobody reachable only after 10 s";

  Restart();
  SelectWithInfo("");
  links_.state[node_a_] = LinkState::kConnected;
  links_.address[node_a_] = {0x0200000A, 8000};
  cm_->AddNodes({Record(node_a_)});
  cm_->SelectMaster();
  cm_->OnDataRange(channel_, 5, {}, 0x0200000A, 8000, 0);  // no range yet
  transport_.Clear();
  clock_.AdvanceMs(500);
  cm_->SelectMaster();
  EXPECT_EQ(transport_.Count("SendQueryDataRange"), 2u) << "a node without a range yet forgotten";

  Restart();
  SelectWithInfo("");
  cm_->AddServerBackupNode();
  cm_->OnDataRange(channel_, 0, {1, 120}, 0x0100000A, 7000, 1);  // the server leads
  MarkCached(1, 100);
  AddRangedNode(node_b_, 0x0300000A, 8000, 1, 110);
  EXPECT_EQ(cm_->Master(), node_b_) << "the server kept a peer ahead of this node from leading";
  for (uint32_t f = 0; f < 4; ++f) cm_->OnPacketRequest(channel_, 50, 50, 0x0500000A + (f << 24), 9000, 0);
  transport_.Clear();
  cm_->OnQueryDataRange(channel_, 0x0900000A, 9000, 0);
  auto r = transport_.Calls("SendDataRange");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].a, 5u) << "a fifth follower got the range";

  Restart();
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 1, 1100);  // the master, its run stops at a hole
  AddRangedNode(node_b_, 0x0300000A, 8000, 1, 1300);
  cm_->request_window().SetRecentlyReqForTest(1100);
  cm_->RequestPackets();
  transport_.Clear();
  clock_.AdvanceMs(300);
  cm_->RequestPackets();
  auto asked = transport_.Calls("SendRequestPackets");
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const EngineCall& c) { return c.a > 1100; }))
      << "nothing asked past a master stuck for 0.3 s";
}

// Ids asked past what the master shows now (past a stuck master's last, or past a new
// master behind the old one) wait for their answers: they are not too old. (Dropped, they
// would never be asked again: 16 engines at 5 % loss lost hundreds of packets for good.)
TEST_F(ChannelManagerTest, RequestsAboveTheMastersLastAreNotDroppedAsTooOld) {
  SelectWithInfo("");
  AddRangedNode(node_a_, 0x0200000A, 8000, 889, 2000);  // the master, recorded 1000..2000
  cm_->request_window().SetRecentlyReqForTest(2100);     // asked up to 2100 before
  Plant(2090, AskedOnce(node_a_, /*now=*/true));
  Advance(4);
  output_.Clear();
  cm_->RequestPackets();
  EXPECT_EQ(output_.CountLog("Data Too Old"), 0u);
  ASSERT_EQ(cm_->Requests().count(2090), 1u);
  EXPECT_EQ(cm_->Requests()[2090].tries, 2u);  // asked again
}

TEST_F(ChannelManagerTest, HoleAtTheMasterNoLongerStallsTheDownstream) {
  struct Case {
    uint32_t bypass_after_ms;  // 0: never past the master's last
    bool peer_ahead;           // node b reports a range past the master's
    uint32_t want_ip;          // who is asked for 1101.. (0: nobody)
  };
  const Case cases[] = {{1000, true, 0x0300000A}, {0, true, 0}, {1000, false, 0x0100000A}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bypass_after_ms << " " << c.peer_ahead);
    Tune(&ctx_, [&](EngineTuning* t) {
      t->hole_bypass_after_ms = c.bypass_after_ms;
      t->stuck_master_asked_ahead = false;  // only the other nodes past the master here,
      t->hole_bypass_server_after_ms = 0;   // the server among them from the start
    });
    Restart();
    output_.Clear();
    SelectWithInfo("");
    clock_.AdvanceMs(1000);
    AddRangedNode(node_a_, 0x0200000A, 8000, 1, 1100);  // master, its run stops at a hole
    if (c.peer_ahead) AddRangedNode(node_b_, 0x0300000A, 8000, 1, 1300);
    cm_->request_window().SetRecentlyReqForTest(1100);
    cm_->RequestPackets();
    clock_.AdvanceMs(1200);  // the master's last stays where it was
    cm_->OnDataRange(channel_, 0, {1, 1100}, 0x0200000A, 8000, 0);
    if (!c.peer_ahead && c.bypass_after_ms != 0) {
      cm_->RequestPackets();  // no node reaches further: the server is listed and asked
      EXPECT_EQ(output_.CountLog("Master Range Stuck, Add Server To Backup Node"), 1u);
      cm_->OnDataRange(channel_, 0, {1, 1400}, 0x0100000A, 7000, 1);
      EXPECT_EQ(cm_->Master(), node_a_);
    }
    transport_.Clear();
    clock_.AdvanceMs(200);
    cm_->RequestPackets();
    auto asked = transport_.Calls("SendRequestPackets");
    if (c.want_ip == 0) {
      EXPECT_TRUE(asked.empty());
      continue;
    }
    ASSERT_FALSE(asked.empty());
    for (const EngineCall& call : asked) {
      EXPECT_GT(call.a, 1100u);
      EXPECT_EQ(call.ip, c.want_ip);
    }
    EXPECT_EQ(cm_->Master(), node_a_);  // the master stays; only what it cannot pass on goes elsewhere
  }
}

TEST_F(ChannelManagerTest, StuckMasterIsAskedItselfForWhatFollowsItsHole) {
  Tune(&ctx_, [&](EngineTuning* t) {
    t->hole_bypass_after_ms = 1000;
    t->hole_bypass_server_after_ms = 3000;
  });
  Restart();
  SelectWithInfo("");
  clock_.AdvanceMs(1000);
  AddRangedNode(node_a_, 0x0200000A, 8000, 1, 1100);  // master, its run stops at a hole
  cm_->AddServerBackupNode();
  cm_->OnDataRange(channel_, 0, {1, 1400}, 0x0100000A, 7000, 1);
  cm_->request_window().SetRecentlyReqForTest(1100);
  clock_.AdvanceMs(1500);
  cm_->OnDataRange(channel_, 0, {1, 1100}, 0x0200000A, 8000, 0);  // still stuck
  transport_.Clear();
  cm_->RequestPackets();
  auto asked = transport_.Calls("SendRequestPackets");
  ASSERT_FALSE(asked.empty());
  for (const EngineCall& call : asked) {
    EXPECT_GT(call.a, 1100u);
    EXPECT_LE(call.a, 1100u + 150u * 3 / 2 + 1);  // at most 1.5 s of the fastest channel
    EXPECT_EQ(call.ip, 0x0200000Au) << "the server's turn comes later";
  }
  EXPECT_EQ(cm_->Master(), node_a_);
}

TEST_F(ChannelManagerTest, SilentNodeHandsItsRequestToAnotherHolder) {
  struct Case {
    uint32_t handover;  // silent sends before the hand-over (0: never)
    bool server_last_resort;
    uint32_t want_ip;   // where the third send goes
  };
  const Case cases[] = {{2, true, 0x0300000A}, {0, true, 0x0200000A}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handover);
    Tune(&ctx_, [&](EngineTuning* t) {
      t->handover_after_silent_sends = c.handover;
      t->server_last_resort = c.server_last_resort;
    });
    Restart();
    SelectWithInfo("");
    AddRangedNode(node_a_, 0x0200000A, 8000, 1, 2000);  // the master, silent (over its send load)
    AddRangedNode(node_b_, 0x0300000A, 8000, 1, 2000);
    PacketRequest sent = AskedOnce(node_a_, /*now=*/true);
    sent.silent_sends = 1;
    Plant(1500, sent);
    uint32_t waiting = 0, re_requested = 0;
    transport_.Clear();
    for (int i = 0; i < 2; ++i) {
      Advance(4);
      cm_->ReRequestPackets(900, 2001, &waiting, &re_requested);
    }
    auto sends = transport_.Calls("SendRequestPackets");
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].ip, 0x0200000A);  // asked once more
    EXPECT_EQ(sends[1].ip, c.want_ip);
  }
}

TEST_F(ChannelManagerTest, ServerNodeServesOnlyWhatNoPeerCovers) {
  for (const bool last_resort : {true, false}) {
    SCOPED_TRACE(last_resort);
    Tune(&ctx_, [&](EngineTuning* t) { t->server_last_resort = last_resort; });
    Restart();
    SelectWithInfo("");
    AddRangedNode(node_a_, 0x0200000A, 8000, 1, 1100);
    cm_->AddServerBackupNode();
    cm_->OnDataRange(channel_, 0, {1, 1400}, 0x0100000A, 7000, 1);
    std::vector<Id16> covering;
    cm_->NodesCovering(1000, 1050, &covering);
    const bool server_listed = std::count(covering.begin(), covering.end(), ctx_.TempServerId()) > 0;
    EXPECT_EQ(server_listed, !last_resort);
    covering.clear();
    cm_->NodesCovering(1200, 1250, &covering);  // only the server has these
    ASSERT_FALSE(covering.empty());
    EXPECT_EQ(std::count(covering.begin(), covering.end(), ctx_.TempServerId()),
              static_cast<std::ptrdiff_t>(covering.size()));
  }
}

}  // namespace
}  // namespace miravo
