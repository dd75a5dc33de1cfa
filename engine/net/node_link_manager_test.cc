/*
 * Checks the link kind decision and the per-link state machine without sockets or real waiting.
 * The first tests call DecideLinkKindFromRecords directly with record texts. The fixture tests put
 * a manager, a recording transport and a self-address store on one bus, advance a fake clock by
 * hand and tick OnSecond. Replies are played by calling OnPong and OnPing directly, and results
 * are read from the link records, the calls the transport recorded and the captured log. Many
 * expected times follow from ConnectNode sending its first ping at once, with the link's start set
 * one second earlier.
 */
#include "engine/net/node_link_manager.h"

#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/api/engine_ids.h"
#include "engine/net/packet_codec.h"
#include "engine/net/self_address_store.h"
#include "gtest/gtest.h"
#include "platform/net/zq_net.h"
#include "testing/fake_engine_components/recording_components.h"

namespace miravo {
namespace {

// Address and port are kept as text so that a case can write values no real node could use, such
// as "localhost", "x" or port "70000".
struct Child {
  std::string ip;
  std::string port;
  bool seen = false;  // m="1"
};

// An address record as nodes write it: n, id, then the children in order.
std::string Rec(const std::string& n, const std::vector<Child>& children) {
  // The id is the same in every record because the decision reads only n and the children's i, p
  // and m.
  std::string text = "<addrs n=\"" + n + "\" id=\"00000000000000000000000000000001\">";
  for (const Child& c : children) {
    text += "<a i=\"" + c.ip + "\" p=\"" + c.port + "\"" + (c.seen ? " m=\"1\"" : "") + "/>";
  }
  return text + "</addrs>";
}

// Gives the address in network byte order, the form in which links store it, so it compares
// directly with a link's ip. Message 27 needs SwapU32 on top.
uint32_t Ip(const char* dotted) { return ZqDns2UL(dotted); }

// ---- the link kind decision ----

TEST(DecideLinkKindTest, ChoosesTheKindAndTheAddressFromBothRecords) {
  const std::string own_pub = Rec("p", {{"1.1.1.1", "4000", true}});
  const std::string own_nat = Rec("r", {{"192.168.1.2", "4000"}, {"9.9.9.9", "6000", true}});
  struct Case {
    const char* what;
    std::string own, node;
    LinkKind kind;
    const char* ip;
    uint16_t port;
  } cases[] = {
      {"own record empty", "", Rec("p", {{"2.2.2.2", "5000", true}}), LinkKind::kNull, nullptr, 0},
      {"public node, public self: NodePub, never BothPub", own_pub, Rec("p", {{"10.0.0.1", "1"}, {"2.2.2.2", "5000", true}}),
       LinkKind::kNodePub, "2.2.2.2", 5000},
      {"public node, self behind a translator", own_nat, Rec("p", {{"2.2.2.2", "5000", true}}), LinkKind::kNodePub,
       "2.2.2.2", 5000},
      {"public node without a marked child", own_pub, Rec("p", {{"2.2.2.2", "5000"}}), LinkKind::kNull, nullptr, 0},
      {"self public, node behind a translator", own_pub,
       Rec("r", {{"10.0.0.7", "4001"}, {"3.3.3.3", "7000", true}}), LinkKind::kLocalPub, "3.3.3.3", 7000},
      {"self public, node without a marked child", own_pub, Rec("r", {{"10.0.0.7", "4001"}}), LinkKind::kNull,
       nullptr, 0},
      {"different public addresses", own_nat, Rec("r", {{"10.0.0.7", "4001"}, {"3.3.3.3", "7000", true}}),
       LinkKind::k2InnerNet, "3.3.3.3", 7000},
      {"same public address: first child not marked, in document order", own_nat,
       Rec("r", {{"9.9.9.9", "6001", true}, {"192.168.1.9", "4100"}, {"192.168.1.10", "4200"}}),
       LinkKind::kInSameInner, "192.168.1.9", 4100},
      {"same public address, only the server-seen child", own_nat, Rec("r", {{"9.9.9.9", "6001", true}}),
       LinkKind::kNull, nullptr, 0},
      {"no marked child on either side compares equal", Rec("r", {{"192.168.1.2", "4000"}}),
       Rec("r", {{"172.16.0.3", "4300"}}), LinkKind::kInSameInner, "172.16.0.3", 4300},
      {"node text does not parse, self public", own_pub, "<addrs n=\"r\"", LinkKind::kNull, nullptr, 0},
      {"node text does not parse, self behind a translator", own_nat, "garbage", LinkKind::kNull, nullptr, 0},
      {"own text does not parse", "<<", Rec("r", {{"3.3.3.3", "7000", true}}), LinkKind::k2InnerNet, "3.3.3.3",
       7000},
      // Records come from other nodes: only usable dotted addresses and ports count.
      {"a host name is never looked up", own_pub, Rec("r", {{"localhost", "7000", true}}), LinkKind::kNull,
       nullptr, 0},
      {"address 0.0.0.0 would reach the tracking server", own_pub, Rec("r", {{"0.0.0.0", "7000", true}}),
       LinkKind::kNull, nullptr, 0},
      {"port 0", own_pub, Rec("r", {{"3.3.3.3", "0", true}}), LinkKind::kNull, nullptr, 0},
      {"port above 65535 does not wrap", own_pub, Rec("r", {{"3.3.3.3", "70000", true}}), LinkKind::kNull, nullptr,
       0},
      {"inner child with a bad address", own_nat, Rec("r", {{"9.9.9.9", "6001", true}, {"x", "4100"}}),
       LinkKind::kNull, nullptr, 0},
  };
  for (const Case& c : cases) {
    // 77 is a marker that no case expects as a result: after kNull both outputs must still hold
    // it, since the decision writes them only together with a usable address.
    uint32_t ip = 77;
    uint16_t port = 77;
    EXPECT_EQ(DecideLinkKindFromRecords(c.own, c.node, &ip, &port), c.kind) << c.what;
    if (c.ip == nullptr) {
      EXPECT_EQ(ip, 77u) << c.what;
      EXPECT_EQ(port, 77) << c.what;
    } else {
      EXPECT_EQ(ip, Ip(c.ip)) << c.what;
      EXPECT_EQ(port, c.port) << c.what;
    }
  }
}

// Tries every proper prefix of three records, one for each kind this own record can yield. A cut
// inside a port is the delicate place: "41000" shortened to "4100" is still a valid port, so
// reading an unfinished attribute would give a wrong address instead of kNull.
TEST(DecideLinkKindTest, ARecordCutAtAnyByteGivesNullOrTheWholeRecordsAnswer) {
  const std::string own = Rec("r", {{"192.168.1.2", "4000"}, {"9.9.9.9", "6000", true}});
  for (const std::string& node : {Rec("r", {{"10.0.0.7", "4001"}, {"3.3.3.3", "7000", true}}),
                                  Rec("r", {{"9.9.9.9", "6001", true}, {"192.168.1.9", "41000"}}),
                                  Rec("p", {{"10.0.0.7", "4001"}, {"2.2.2.2", "50000", true}})}) {
    uint32_t whole_ip = 0;
    uint16_t whole_port = 0;
    const LinkKind whole = DecideLinkKindFromRecords(own, node, &whole_ip, &whole_port);
    // Without this a record that gives kNull when whole would let the loop pass while comparing
    // nothing.
    ASSERT_NE(whole, LinkKind::kNull) << node;
    for (size_t cut = 0; cut < node.size(); ++cut) {
      uint32_t ip = 0;
      uint16_t port = 0;
      const LinkKind kind = DecideLinkKindFromRecords(own, node.substr(0, cut), &ip, &port);
      // On kNull the outputs were not written, so there is no address to compare.
      if (kind == LinkKind::kNull) continue;
      EXPECT_EQ(kind, whole) << node.substr(0, cut);
      EXPECT_EQ(ip, whole_ip) << node.substr(0, cut);
      EXPECT_EQ(port, whole_port) << node.substr(0, cut);
    }
  }
}

// 0 and 2 to 6 have names. 1 is the value of kNoLink and lands in the default branch, as do 7 and
// the largest 32-bit value.
TEST(LinkKindNameTest, NamesTheKindsAndCallsEverythingElseUnknown) {
  const std::pair<uint32_t, const char*> cases[] = {{0, "Null"},        {1, "Cnn_Unknow"},  {2, "BothPub"},
                                                    {3, "LocalPub"},    {4, "NodePub"},     {5, "InSameInner"},
                                                    {6, "2InnerNet"},   {7, "Cnn_Unknow"},  {0xFFFFFFFF, "Cnn_Unknow"}};
  for (const auto& [kind, name] : cases) EXPECT_STREQ(NodeLinkManager::LinkKindName(kind), name) << kind;
}

// ---- the manager on a fake clock with a recording transport ----

constexpr uint16_t kOwnPublicPort = 4000;

class NodeLinkManagerTest : public ::testing::Test {
 protected:
  // The local id must be set before any reply is played, because OnPong compares the reply's id
  // with it to recognise the echo of this node's own ping. The default own record is public, so
  // tests that keep it get NodePub or LocalPub links.
  NodeLinkManagerTest() {
    ctx_.SetLocalNodeId(Id16::FromString("5e1f"));
    for (BusClient* c : std::initializer_list<BusClient*>{&links_, &transport_, &store_}) c->AttachTo(&bus_);
    transport_.SetServer(Ip("8.8.4.4"), 9000);
    SetOwn(Rec("p", {{"1.1.1.1", "4000", true}}));
  }

  void SetOwn(const std::string& text) {
    store_.SetText(text);
    store_.SetAddress(Ip("1.2.3.4"), kOwnPublicPort);
  }
  uint32_t Now() { return ctx_.NowSeconds(); }
  // The clock moves first because OnSecond takes the time from the context and ignores its
  // argument. In the other order each step would see the previous second.
  void Second() {
    clock_.AdvanceMs(1000);
    links_.OnSecond(0);
  }
  void Seconds(int n) {
    for (int i = 0; i < n; ++i) Second();
  }
  // A missing link marks the test as failed but does not stop it; the caller then gets a default
  // record.
  NodeLinkRecord Link(const Id16& id) {
    NodeLinkRecord r;
    EXPECT_TRUE(links_.GetLinkRecord(id, &r));
    return r;
  }
  // Adds a node and connects to it.
  void Connect(const Id16& id, const std::string& record) {
    // The node must be known before ConnectNode, which refuses an id that AddNode has not stored.
    // A failed ASSERT here leaves only this helper, and the calling test runs on.
    links_.AddNode(id, record);
    ASSERT_TRUE(links_.ConnectNode(id));
  }
  // Connects a public node at 2.2.2.2:5000 and answers its first ping.
  void ConnectAndAnswer(const Id16& id) {
    Connect(id, Rec("p", {{"2.2.2.2", "5000", true}}));
    links_.OnPong(ctx_.LocalNodeId(), Ip("2.2.2.2"), 5000);
    ASSERT_EQ(links_.GetNodeState(id), LinkState::kConnected);
  }

  // Declaration order matters: the context borrows the clock and the output, and the manager
  // borrows the context. Members are destroyed in reverse, so the manager detaches while the bus
  // and the context still exist.
  FakeClock clock_;
  RecordingOutput output_;
  EngineContext ctx_{&clock_, &output_};
  ComponentBus bus_;
  RecordingPeerTransport transport_;
  SelfAddressStore store_;
  NodeLinkManager links_{&ctx_};
  const Id16 node_ = Id16::FromString("a1");
};

TEST_F(NodeLinkManagerTest, EachKindConnectsInItsStateAndAttemptsOnceASecondUntilTenSecondsPass) {
  struct Case {
    const char* own;
    std::string node;
    LinkKind kind;
    LinkState state;
    const char* ip;
    uint16_t port;
  } cases[] = {
      {"pub", Rec("r", {{"10.0.0.7", "4001"}, {"3.4.5.6", "7000", true}}), LinkKind::kLocalPub,
       LinkState::kConnectingByServer, "3.4.5.6", 7000},
      {"pub", Rec("p", {{"2.2.2.2", "5000", true}}), LinkKind::kNodePub, LinkState::kConnectingDirect, "2.2.2.2",
       5000},
      {"nat", Rec("r", {{"192.168.1.9", "4100"}, {"9.9.9.9", "6001", true}}), LinkKind::kInSameInner,
       LinkState::kConnectingDirect, "192.168.1.9", 4100},
      {"nat", Rec("r", {{"10.0.0.7", "4001"}, {"3.4.5.6", "7000", true}}), LinkKind::k2InnerNet,
       LinkState::kConnectingByServer, "3.4.5.6", 7000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(NodeLinkManager::LinkKindName(static_cast<uint32_t>(c.kind)));
    // The fixture's own manager stays on the bus too, but it has no links and is not ticked here,
    // so every recorded ping comes from this one.
    NodeLinkManager links(&ctx_);  // a fresh manager per kind, on the same bus
    links.AttachTo(&bus_);
    SetOwn(std::string(c.own) == "pub" ? Rec("p", {{"1.1.1.1", "4000", true}})
                                       : Rec("r", {{"192.168.1.2", "4000"}, {"9.9.9.9", "6000", true}}));
    // The transport and the output are shared by all cases, so they are emptied before the exact
    // counts below.
    transport_.Clear();
    output_.Clear();
    const bool by_server = c.state == LinkState::kConnectingByServer;
    const uint32_t t0 = Now();

    links.AddNode(node_, c.node);
    ASSERT_TRUE(links.ConnectNode(node_));
    EXPECT_EQ(links.GetLinkKind(node_), c.kind);
    EXPECT_EQ(links.GetNodeState(node_), c.state);
    uint32_t ip = 0;
    uint16_t port = 0;
    links.GetNodeAddress(node_, &ip, &port);
    EXPECT_EQ(ip, Ip(c.ip));
    EXPECT_EQ(port, c.port);
    const std::string where = std::string(c.ip) + ":" + std::to_string(c.port);
    // The two spaces after "Connect Node" belong to the manager's format string; the attempt lines
    // have a single space.
    EXPECT_EQ(output_.CountLog("Connect Node  " + where + ",CnnType:" + NodeLinkManager::LinkKindName(static_cast<uint32_t>(c.kind))),
              1u);

    // The first attempt leaves inside ConnectNode; then one a second while under 10 s from
    // a start set one second before the first attempt: nine in all.
    for (int s = 1; s <= 12; ++s) {
      clock_.AdvanceMs(1000);
      links.OnSecond(0);
      // Start is t0 - 1. At s = 8 the link is 9 s old and still pings; at s = 9 it is 10 s old,
      // and the time check returns before the ping is reached. The last attempt is therefore at t0
      // + 8.
      EXPECT_EQ(links.GetNodeState(node_), s < 9 ? c.state : LinkState::kConnectTimedOut) << s;
    }
    const std::vector<EngineCall> pings = transport_.Calls("SendPing");
    ASSERT_EQ(pings.size(), 9u);
    for (size_t i = 0; i < pings.size(); ++i) {
      EXPECT_EQ(pings[i].ip, Ip(c.ip));
      EXPECT_EQ(pings[i].port, c.port);
      EXPECT_EQ(pings[i].a, t0 + i);
      EXPECT_TRUE(pings[i].bytes.empty());
    }
    const std::vector<EngineCall> asks = transport_.Calls("SendConnectNodeByServer");
    // Direct kinds never ask the server, while the by-server kinds send the request along with
    // every ping.
    ASSERT_EQ(asks.size(), by_server ? 9u : 0u);
    for (const EngineCall& a : asks) {
      EXPECT_EQ(a.id, node_);
      // Pings take the address in engine form, whereas the request to the server carries it
      // byte-swapped. The port is passed as a plain number in both.
      EXPECT_EQ(a.ip, SwapU32(Ip(c.ip)));
      EXPECT_EQ(a.port, c.port);
      EXPECT_EQ(a.texts, std::vector<std::string>{ctx_.LocalNodeId().ToString()});
      EXPECT_EQ(a.values, (std::vector<uint32_t>{SwapU32(Ip("1.2.3.4")), kOwnPublicPort}));
    }
    const char* line = by_server ? "Connect Node By Server " : "Connect Node Direct ";
    EXPECT_EQ(output_.CountLog(line + where), 9u);
    // Attempt lines go out through PrintfBoth, so the ordinary log and the debug log must show the
    // same count.
    EXPECT_EQ(output_.CountDebug(line + where), 9u);
    links.Detach();
  }
}

TEST_F(NodeLinkManagerTest, AReplyConnectsTheLinkWhichIsKeptAliveAndLostAfterMoreThan40SilentSeconds) {
  Connect(node_, Rec("p", {{"2.2.2.2", "5000", true}}));
  // Start is one second before the connection was made. The reply does not change it, so the first
  // keepalive is counted from here and not from the moment the link came up.
  const uint32_t start = Link(node_).start;
  Seconds(2);
  links_.OnPong(ctx_.LocalNodeId(), Ip("2.2.2.2"), 5000);
  EXPECT_EQ(links_.GetNodeState(node_), LinkState::kConnected);
  EXPECT_EQ(Link(node_).alive, Now());
  EXPECT_EQ(output_.CountLog("Connect Node Succ 2.2.2.2:5000,CnnType:NodePub"), 1u);
  // The debug line has two spaces after "Succ" and the log line has one; they come from two
  // separate format strings.
  EXPECT_EQ(output_.CountDebug("Connect Node Succ  2.2.2.2:5000,CnnType:NodePub"), 1u);
  links_.OnPong(ctx_.LocalNodeId(), Ip("2.2.2.2"), 5000);  // already connected: no second line
  EXPECT_EQ(output_.CountLog("Connect Node Succ"), 1u);
  const uint32_t alive = Now();

  // Keepalive: two pings at the first step at least 5 s after `start`, then every 5 s.
  transport_.Clear();
  std::vector<uint32_t> ping_times;
  // The reply came 3 s after start, so the first keepalive falls on the second step. The silence
  // limit is strict: at 40 s the link is still Connected, and the 41st step, the last one here,
  // turns it Lost.
  for (int s = 0; s < 41; ++s) {
    Second();
    for (const EngineCall& c : transport_.Calls("SendPing")) ping_times.push_back(c.a);
    transport_.Clear();
    EXPECT_EQ(links_.GetNodeState(node_), Now() - alive > 40 ? LinkState::kLost : LinkState::kConnected)
        << Now() - alive;
  }
  ASSERT_GE(ping_times.size(), 2u);
  EXPECT_EQ(ping_times[0], start + 5);
  EXPECT_EQ(ping_times[1], start + 5);
  // Keepalives leave in pairs, so entry i is compared with entry i - 2, the same ping of the
  // previous round.
  for (size_t i = 2; i < ping_times.size(); ++i) EXPECT_EQ(ping_times[i], ping_times[i - 2] + 5);
  EXPECT_EQ(links_.GetNodeState(node_), LinkState::kLost);

  // Lost is inert; a late reply revives it.
  Seconds(10);
  EXPECT_EQ(transport_.Count("SendPing"), 0u);
  // OnPong looks links up by address whatever their state, which is why a Lost link can come back
  // without another ConnectNode.
  links_.OnPong(ctx_.LocalNodeId(), Ip("2.2.2.2"), 5000);
  EXPECT_EQ(links_.GetNodeState(node_), LinkState::kConnected);
}

TEST_F(NodeLinkManagerTest, ConnectNodeKeepsAConnectedLinkAndRenewsAnInertOne) {
  ConnectAndAnswer(node_);
  transport_.Clear();
  // ConnectNode returns true before it builds or steps a link, hence no ping.
  EXPECT_TRUE(links_.ConnectNode(node_));
  EXPECT_EQ(transport_.Count("SendPing"), 0u);
  EXPECT_EQ(links_.GetNodeState(node_), LinkState::kConnected);

  // The cases depend on their order: each ends with a renewed link in ConnectingDirect, which the
  // next one either answers or replaces.
  struct Case {
    const char* what;
    std::function<void()> make_inert;
    LinkState inert;
  } cases[] = {
      {"failed", [&] { links_.MarkNodeFailed(node_); }, LinkState::kFailed},
      {"lost", [&] { Seconds(41); }, LinkState::kLost},
      {"timed out", [&] { Seconds(12); }, LinkState::kConnectTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.inert == LinkState::kConnectTimedOut) {
      ASSERT_TRUE(links_.ConnectNode(node_));  // a fresh link that nobody answers
    } else {
      links_.OnPong(ctx_.LocalNodeId(), Ip("2.2.2.2"), 5000);
    }
    c.make_inert();
    ASSERT_EQ(links_.GetNodeState(node_), c.inert);
    if (c.inert == LinkState::kFailed) {
      EXPECT_EQ(Link(node_).start, Now());
    }
    transport_.Clear();
    Seconds(3);
    EXPECT_EQ(transport_.Count("SendPing"), 0u);  // inert states send nothing

    ASSERT_TRUE(links_.ConnectNode(node_));
    const NodeLinkRecord r = Link(node_);
    EXPECT_EQ(r.state, LinkState::kConnectingDirect);
    // The renewed record replaces the old one whole, so start is 0 when it is first stepped. That
    // step sets start and last_ping to one second ago, which makes a ping due at once, and then
    // moves last_ping to now. Alive stays 0 until a reply arrives.
    EXPECT_EQ(r.start, Now() - 1);
    EXPECT_EQ(r.alive, 0u);
    EXPECT_EQ(r.last_ping, Now());
    EXPECT_EQ(transport_.Count("SendPing"), 1u);
  }
}

TEST_F(NodeLinkManagerTest, ConnectNodeRefusesWithoutAUsableWayAndChangesNothing) {
  const Id16 unknown = Id16::FromString("b2");
  const Id16 empty = Id16::FromString("b3");
  const Id16 no_way = Id16::FromString("b4");
  links_.AddNode(empty, "");
  // The own record is public and this node is not, so the link would need the node's m="1" child,
  // which is missing.
  links_.AddNode(no_way, Rec("r", {{"10.0.0.7", "4001"}}));
  for (const Id16& id : {unknown, empty, no_way, Id16::Null()}) {
    EXPECT_FALSE(links_.ConnectNode(id)) << id.ToString();
    EXPECT_EQ(links_.GetNodeState(id), LinkState::kNoLink);
  }
  // No own record yet (not registered), or no self-address store on the bus.
  links_.AddNode(node_, Rec("p", {{"2.2.2.2", "5000", true}}));
  // An empty own text and an absent store have the same effect: the decision sees no own record
  // and gives kNull even for a public node.
  store_.SetText("");
  EXPECT_FALSE(links_.ConnectNode(node_));
  SetOwn(Rec("p", {{"1.1.1.1", "4000", true}}));
  store_.Detach();
  EXPECT_FALSE(links_.ConnectNode(node_));
  EXPECT_EQ(transport_.Count("SendPing"), 0u);
  // The refusal comes before the connect line is written, so the log stays empty as well.
  EXPECT_EQ(output_.CountLog("Connect Node"), 0u);

  // A refused renewal keeps the earlier link and its record.
  store_.AttachTo(&bus_);
  ASSERT_TRUE(links_.ConnectNode(node_));
  Seconds(12);
  ASSERT_EQ(links_.GetNodeState(node_), LinkState::kConnectTimedOut);
  links_.AddNode(node_, Rec("r", {{"10.0.0.7", "4001"}}));
  // ConnectNode builds the new link in a local variable and stores it only after a kind was found.
  // The timed-out link and its copy of the old record are therefore untouched, although the node's
  // stored record has already changed.
  EXPECT_FALSE(links_.ConnectNode(node_));
  EXPECT_EQ(links_.GetNodeState(node_), LinkState::kConnectTimedOut);
  EXPECT_EQ(Link(node_).node.addresses, Rec("p", {{"2.2.2.2", "5000", true}}));
}

TEST_F(NodeLinkManagerTest, WithoutATransportTimesStillAdvanceAndNothingIsSent) {
  transport_.Detach();
  Connect(node_, Rec("p", {{"2.2.2.2", "5000", true}}));
  const Id16 other = Id16::FromString("a2");
  Connect(other, Rec("r", {{"3.3.3.3", "7000", true}}));
  // The direct branch logs whether or not a transport was found; the by-server branch logs inside
  // its transport check. Both set last_ping, so attempts stay a second apart either way.
  EXPECT_EQ(output_.CountLog("Connect Node Direct 2.2.2.2:5000"), 1u);  // logged even unsent
  EXPECT_EQ(output_.CountLog("Connect Node By Server"), 0u);            // only when sent
  EXPECT_EQ(Link(node_).last_ping, Now());
  EXPECT_EQ(Link(other).last_ping, Now());
  Seconds(9);
  EXPECT_EQ(links_.GetNodeState(node_), LinkState::kConnectTimedOut);
  EXPECT_EQ(links_.GetNodeState(other), LinkState::kConnectTimedOut);
  // Starting from 1 shows that zeros are written when the transport cannot be asked, and that the
  // outputs are not simply left alone.
  uint32_t ip = 1;
  uint16_t port = 1;
  links_.GetNodeAddress(ctx_.TempServerId(), &ip, &port);
  EXPECT_EQ(ip, 0u);
  EXPECT_EQ(port, 0);
}

TEST_F(NodeLinkManagerTest, WithoutTheStoreAtTheAttemptTheServerIsNotAsked) {
  Connect(node_, Rec("r", {{"3.3.3.3", "7000", true}}));
  // The store has to be present for ConnectNode, which needs the own record to choose the kind.
  // Taken away afterwards, it leaves the attempt without an own address to send, so the request is
  // dropped while the ping still goes out.
  store_.Detach();
  transport_.Clear();
  Second();
  EXPECT_EQ(transport_.Count("SendPing"), 1u);
  EXPECT_EQ(transport_.Count("SendConnectNodeByServer"), 0u);
}

TEST_F(NodeLinkManagerTest, AnswersForTheTrackingServerAndForNodesWithoutALink) {
  const Id16 server = ctx_.TempServerId();
  EXPECT_EQ(links_.GetNodeState(server), LinkState::kConnectingDirect);
  ctx_.SelfStatus() = kStatusOnline | kStatusAddressRegistered;
  EXPECT_EQ(links_.GetNodeState(server), LinkState::kConnected);
  // The online bit alone decides: being registered without being online counts as not connected.
  ctx_.SelfStatus() = kStatusAddressRegistered;
  EXPECT_EQ(links_.GetNodeState(server), LinkState::kConnectingDirect);
  EXPECT_EQ(links_.GetLinkKind(server), LinkKind::kNodePub);
  uint32_t ip = 0;
  uint16_t port = 0;
  links_.GetNodeAddress(server, &ip, &port);
  // The server has no link record; its address comes from the transport, where the fixture set it.
  EXPECT_EQ(ip, Ip("8.8.4.4"));
  EXPECT_EQ(port, 9000);

  links_.AddNode(node_, Rec("p", {{"2.2.2.2", "5000", true}}));  // known, not linked
  for (const Id16& id : {node_, Id16::FromString("ff")}) {
    // An address record alone makes no link. The answer is kNoLink and not kNull, which stands for
    // a decision that found no way.
    EXPECT_EQ(links_.GetLinkKind(id), LinkKind::kNoLink);
    EXPECT_EQ(links_.GetNodeState(id), LinkState::kNoLink);
    ip = 1;
    port = 1;
    links_.GetNodeAddress(id, &ip, &port);
    EXPECT_EQ(ip, 0u);
    EXPECT_EQ(port, 0);
  }
  EXPECT_EQ(links_.GetNode(node_).addresses, Rec("p", {{"2.2.2.2", "5000", true}}));
  const NodeInfo none = links_.GetNode(Id16::FromString("ff"));
  EXPECT_TRUE(none.id.IsNull());
  EXPECT_TRUE(none.addresses.empty());
}

// A ping names its sender's id but proves nothing: one from another address, with a linked
// node's id, must not move the link, and the forger's echo then connects nothing. The
// address changes through the tracking server's record; while connecting by server, the
// node's own ping from its recorded address may name the translator's port.
TEST_F(NodeLinkManagerTest, APingFromAnotherAddressNeverMovesALink) {
  Connect(node_, Rec("r", {{"3.3.3.3", "7000", true}}));
  const NodeLinkRecord before = Link(node_);
  ASSERT_EQ(before.state, LinkState::kConnectingByServer);
  EXPECT_TRUE(links_.OnPing(node_, Ip("6.6.6.6"), 7123));  // a stranger naming the node
  EXPECT_TRUE(links_.OnPing(Id16::FromString("b9"), Ip("4.4.4.4"), 1));
  // Pings from unknown or null senders are also answered with true and create no link.
  EXPECT_TRUE(links_.OnPing(Id16::Null(), Ip("4.4.4.4"), 1));
  EXPECT_EQ(Link(node_).ip, Ip("3.3.3.3"));
  EXPECT_EQ(Link(node_).port, 7000);
  EXPECT_EQ(links_.GetNodeState(Id16::FromString("b9")), LinkState::kNoLink);
  // The forger's echo, with our id or the node's, connects nothing; attempts stay on the
  // recorded address.
  links_.OnPong(ctx_.LocalNodeId(), Ip("6.6.6.6"), 7123);
  links_.OnPong(node_, Ip("6.6.6.6"), 7123);
  EXPECT_EQ(links_.GetNodeState(node_), before.state);
  transport_.Clear();
  Second();
  ASSERT_EQ(transport_.Count("SendPing"), 1u);
  EXPECT_EQ(transport_.Calls("SendPing")[0].ip, Ip("3.3.3.3"));
  EXPECT_EQ(transport_.Calls("SendPing")[0].port, 7000);

  // A new record from the tracking server moves it.
  links_.AddNode(node_, Rec("r", {{"5.5.5.5", "7001", true}}));
  // The link is still connecting, so ConnectNode rebuilds it from the new record. A Connected link
  // would have been kept with its old address.
  ASSERT_TRUE(links_.ConnectNode(node_));
  EXPECT_EQ(Link(node_).ip, Ip("5.5.5.5"));
  EXPECT_EQ(Link(node_).port, 7001);
  // The node's ping from its own address through a translator: the port follows it.
  EXPECT_TRUE(links_.OnPing(node_, Ip("5.5.5.5"), 7123));
  EXPECT_EQ(Link(node_).port, 7123);
  // The echo is matched against the updated port: with 7001 still in the link, this reply would
  // have found nothing.
  links_.OnPong(ctx_.LocalNodeId(), Ip("5.5.5.5"), 7123);
  ASSERT_EQ(links_.GetNodeState(node_), LinkState::kConnected);
  // Once connected, not even its own address moves it.
  EXPECT_TRUE(links_.OnPing(node_, Ip("5.5.5.5"), 7999));
  EXPECT_EQ(Link(node_).port, 7123);
}

// Nodes whose link is gone (timed out, lost, failed) or was never made are forgotten after
// ten minutes; a connected node and a node named again stay.
TEST_F(NodeLinkManagerTest, NodesGoneForTenMinutesAreForgotten) {
  const Id16 silent = Id16::FromString("01");
  const Id16 alive = Id16::FromString("02");
  const Id16 unlinked = Id16::FromString("03");
  Connect(silent, Rec("p", {{"2.2.2.2", "5000", true}}));
  // The addresses must differ: replies are matched by address in key order, so with a shared one
  // the echoes meant for this node would revive the silent node instead.
  Connect(alive, Rec("p", {{"2.2.2.3", "5000", true}}));
  links_.AddNode(unlinked, Rec("p", {{"2.2.2.4", "5000", true}}));
  ASSERT_EQ(links_.NodeCount(), 3u);
  // Nobody has answered yet, so the other link times out as well, 9 s after connecting. The first
  // reply in keep_alive brings it back to Connected, and a link in that state is not forgotten.
  Seconds(11);  // the silent node's link times out
  ASSERT_EQ(links_.GetNodeState(silent), LinkState::kConnectTimedOut);
  auto keep_alive = [&](int seconds) {  // the live node answers its keepalives
    for (int s = 0; s < seconds; s += 5) {
      links_.OnPong(ctx_.LocalNodeId(), Ip("2.2.2.3"), 5000);
      Seconds(5);
    }
  };
  keep_alive(585);                    // 596 s after the start
  EXPECT_EQ(links_.NodeCount(), 3u);  // not ten minutes gone yet
  // This reaches 616 s. The unlinked node is dropped once more than 600 s have passed since
  // AddNode, at 601 s. The silent one counts from the later of AddNode and its timeout at 9 s, so
  // it goes at 610 s.
  keep_alive(20);
  EXPECT_EQ(links_.NodeCount(), 1u);
  EXPECT_EQ(links_.GetNodeState(silent), LinkState::kNoLink);
  EXPECT_TRUE(links_.GetNode(silent).id.IsNull());
  EXPECT_TRUE(links_.GetNode(unlinked).id.IsNull());
  EXPECT_EQ(links_.GetNodeState(alive), LinkState::kConnected);
}

TEST_F(NodeLinkManagerTest, RepliesConnectOnlyTheLinkTheyProve) {
  const Id16 low = Id16::FromString("01");
  const Id16 high = Id16::FromString("02");
  // The higher id is connected first, so that a lookup by order of creation would pick the wrong
  // link in the last case.
  Connect(high, Rec("p", {{"2.2.2.2", "5000", true}}));
  Connect(low, Rec("p", {{"2.2.2.2", "5000", true}}));
  // The cases run on the same two links and build on each other: high is connected by the fifth
  // and must still be so after the sixth, which connects low.
  struct Case {
    const char* what;
    Id16 id;
    uint32_t ip;
    uint16_t port;
    LinkState low_state, high_state;
  } cases[] = {
      {"null id", Id16::Null(), Ip("2.2.2.2"), 5000, LinkState::kConnectingDirect, LinkState::kConnectingDirect},
      {"own id from an address of no link", ctx_.LocalNodeId(), Ip("2.2.2.2"), 5001, LinkState::kConnectingDirect,
       LinkState::kConnectingDirect},
      {"another node's id from elsewhere", high, Ip("6.6.6.6"), 5000, LinkState::kConnectingDirect,
       LinkState::kConnectingDirect},
      {"unknown id from the links' address", Id16::FromString("77"), Ip("2.2.2.2"), 5000,
       LinkState::kConnectingDirect, LinkState::kConnectingDirect},
      {"another node's id from its link's address", high, Ip("2.2.2.2"), 5000, LinkState::kConnectingDirect,
       LinkState::kConnected},
      {"own id: the first link in key order with that address", ctx_.LocalNodeId(), Ip("2.2.2.2"), 5000,
       LinkState::kConnected, LinkState::kConnected},
  };
  for (const Case& c : cases) {
    links_.OnPong(c.id, c.ip, c.port);
    EXPECT_EQ(links_.GetNodeState(low), c.low_state) << c.what;
    EXPECT_EQ(links_.GetNodeState(high), c.high_state) << c.what;
  }
  // Only the echo of our own ping writes the success line.
  EXPECT_EQ(output_.CountLog("Connect Node Succ"), 1u);
}

TEST_F(NodeLinkManagerTest, AddNodeReplacesTheRecordWhileTheLinkKeepsItsCopyUntilTheNextConnect) {
  Connect(node_, Rec("p", {{"2.2.2.2", "5000", true}}));
  links_.AddNode(node_, Rec("p", {{"2.2.2.3", "5003", true}}));
  EXPECT_EQ(links_.GetNode(node_).addresses, Rec("p", {{"2.2.2.3", "5003", true}}));
  EXPECT_EQ(Link(node_).node.addresses, Rec("p", {{"2.2.2.2", "5000", true}}));
  EXPECT_EQ(Link(node_).port, 5000);
  // A link that is still connecting is no reason to refuse: a fresh record replaces it, with the
  // new address and a new start.
  ASSERT_TRUE(links_.ConnectNode(node_));  // still connecting: renewed
  EXPECT_EQ(Link(node_).port, 5003);
  EXPECT_EQ(Link(node_).node.addresses, Rec("p", {{"2.2.2.3", "5003", true}}));
}

TEST_F(NodeLinkManagerTest, MarkNodeFailedActsOnLinkedNodesOnly) {
  // The link is looked up and not created, so marking an unlinked node leaves no entry behind.
  links_.MarkNodeFailed(node_);
  EXPECT_EQ(links_.GetNodeState(node_), LinkState::kNoLink);
  ConnectAndAnswer(node_);
  links_.MarkNodeFailed(node_);
  EXPECT_EQ(links_.GetNodeState(node_), LinkState::kFailed);
  links_.OnPong(ctx_.LocalNodeId(), Ip("2.2.2.2"), 5000);
  EXPECT_EQ(links_.GetNodeState(node_), LinkState::kConnected);
}

TEST_F(NodeLinkManagerTest, AnswersOnItsOwnBusIdentifierOnly) {
  void* out = nullptr;
  const InterfaceId ids[] = {kNodeLinkManagerId, InterfaceId(10, 5, 1), kPeerTransportId};
  EXPECT_TRUE(links_.QueryIf(&ids[0], &out));
  // The pointer must be the NodeLinkManagerApi part of the object. With two base classes it can
  // differ from the address of the object or of its BusClient part, hence the cast.
  EXPECT_EQ(out, static_cast<NodeLinkManagerApi*>(&links_));
  out = nullptr;
  // The same component number with instance 1 is refused, because the whole identifier is
  // compared.
  EXPECT_FALSE(links_.QueryIf(&ids[1], &out));
  EXPECT_FALSE(links_.QueryIf(&ids[2], &out));
  EXPECT_EQ(out, nullptr);
  NodeLinkManagerApi* api = nullptr;
  // The query starts at another component, so this also shows that the manager is found over the
  // bus.
  ASSERT_TRUE(transport_.Query(kNodeLinkManagerId, &api));
  EXPECT_EQ(api, static_cast<NodeLinkManagerApi*>(&links_));
}

}  // namespace
}  // namespace miravo
