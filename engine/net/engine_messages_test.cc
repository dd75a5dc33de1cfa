/*
 * Checks the engine's message builders and decoders against the byte layouts used by the fake
 * tracking server. Builder tests compare whole messages with ones assembled by TrackerWriter and
 * TrackerMessage, or look at single bytes where position and size limits matter. Decoder tests go
 * the other way: the fake server's writer produces a message, and the decoded fields are compared
 * with expected values, including bodies that are short or whose counts promise more than they
 * hold. The tests share no state, only the small id and address helpers, so they can run in any
 * order.
 */
#include "engine/net/engine_messages.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"

namespace miravo {
namespace {

// Filling all 16 bytes with one value shows where an id lands in a message, but not whether the
// bytes inside it keep their order. Use the same value in TId when the two sides must match.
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

// The engine form of a.b.c.d: the first octet in the lowest byte.
constexpr uint32_t EngineAddr(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a | b << 8 | c << 16 | d << 24; }

// One row of the builder table. The message is built while the table is being initialised, so the
// loop over the rows only compares finished bytes.
struct BuilderCase {
  const char* name;
  EngineMessage built;
  TrackerBytes expected;
};

// Every builder against the fake server's own writer (or literal bytes).
TEST(EngineMessagesTest, EveryBuilderWritesTheBytesOfItsLayout) {
  const Id16 me = IdOf(0x11);
  const Id16 ch = IdOf(0xC1);
  const uint8_t extra[] = {0xEE, 0xFF};
  // Spelled out by hand so that this row does not depend on the fake server's writer. The header
  // takes bytes 0 to 11, with byte 10 its only non-zero one, and the id fills bytes 12 to 27.
  TrackerBytes login_literal(28, 0);
  login_literal[10] = 7;
  for (int i = 12; i < 28; ++i) login_literal[i] = 0x11;

  // In the range rows the byte after the channel counts values, not runs: the single run 100 to
  // 250 is written with a count of 2. The packet list row passes its offsets out of order and
  // expects them ascending, because a std::set iterates in sorted order.
  const BuilderCase cases[] = {
      {"login is 28 bytes", BuildLogin(me), login_literal},
      {"ping", BuildPing(me, 0x01020304, nullptr, 0),
       TrackerMessage(3, 0, TrackerWriter().Id(TId(0x11)).U32(0x01020304))},
      {"ping with extra bytes", BuildPing(me, 5, extra, 2),
       TrackerMessage(3, 0, TrackerWriter().Id(TId(0x11)).U32(5).U8(0xEE).U8(0xFF))},
      {"ping with a null extra pointer", BuildPing(me, 5, nullptr, 2),
       TrackerMessage(3, 0, TrackerWriter().Id(TId(0x11)).U32(5))},
      {"address query", BuildMapIp(me), TrackerMessage(5, 0, TrackerWriter().Id(TId(0x11)))},
      {"log-off", BuildLogoff(me), TrackerMessage(11, 0, TrackerWriter().Id(TId(0x11)))},
      {"registration", BuildRegAddr(me, "<addrs/>"),
       TrackerMessage(13, 0, TrackerWriter().Id(TId(0x11)).Str("<addrs/>"))},
      {"cache registration", BuildRegisterChannelCache(me, ch, 2, 100, 250),
       TrackerMessage(17, 0, TrackerWriter().Id(TId(0x11)).Id(TId(0xC1)).U16(2).U32(100).U32(250))},
      {"node query", BuildQueryChannelNodes(ch, 3, 4, 77),
       TrackerMessage(19, 0, TrackerWriter().Id(TId(0xC1)).U16(3).U16(4).U32(77))},
      {"channel info", BuildReadChannelInfo(ch), TrackerMessage(21, 0, TrackerWriter().Id(TId(0xC1)))},
      {"range query", BuildQueryDataRange(ch, 9), TrackerMessage(23, 0, TrackerWriter().Id(TId(0xC1)).U32(9))},
      {"range reply with one run", BuildDataRange(ch, 0, 2, {100, 250}),
       TrackerMessage(24, 0, TrackerWriter().Id(TId(0xC1)).U8(2).U32(100).U32(250))},
      {"range reply of another channel", BuildDataRange(ch, 2, 0, {}),
       TrackerMessage(24, 2, TrackerWriter().Id(TId(0xC1)).U8(0))},
      {"packet request", BuildRequestPackets(ch, 7, 9),
       TrackerMessage(25, 0, TrackerWriter().Id(TId(0xC1)).U32(7).U32(9))},
      {"packet error", BuildPacketError(ch, 3, 42),
       TrackerMessage(26, 3, TrackerWriter().Id(TId(0xC1)).U32(42).U32(0).U32(0))},
      {"connect by server, node layout",
       BuildConnectNodeByServer(IdOf(0x22), SwapU32(EngineAddr(192, 168, 1, 20)), 8000, me,
                                SwapU32(EngineAddr(10, 0, 0, 5)), 4000),
       TrackerMessage(27, 0,
                      TrackerWriter()
                          .Id(TId(0x22))
                          .Raw(NodeAddressBytes("192.168.1.20", 8000))
                          .Id(TId(0x11))
                          .Raw(NodeAddressBytes("10.0.0.5", 4000)))},
      {"media description", BuildReadChannelSdp(ch), TrackerMessage(33, 0, TrackerWriter().Id(TId(0xC1)))},
      {"tag head", BuildReadTagHead(ch, 'H'), TrackerMessage(35, 0, TrackerWriter().Id(TId(0xC1)).U8('H'))},
      {"packet list", BuildRequestPacketList(ch, 5, {2048, 0, 1024}),
       TrackerMessage(37, 0, TrackerWriter().Id(TId(0xC1)).U32(5).U32(3).U32(0).U32(1024).U32(2048))},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every row that differs,
  // each by its name.
  for (const BuilderCase& c : cases) {
    EXPECT_EQ(c.built.ToVector(), c.expected) << c.name;
  }
}

TEST(EngineMessagesTest, NodeLayoutBytesOfTheProtocolExample) {
  // EngineAddr(192, 168, 1, 20) is 0x1401A8C0, with 192 in the lowest byte. The builder takes the
  // swapped value 0xC0A80114, whose highest byte is the first octet.
  const EngineMessage m = BuildConnectNodeByServer(IdOf(1), SwapU32(EngineAddr(192, 168, 1, 20)), 8000, IdOf(2), 0, 0);
  // Bytes 28 to 33 follow the 12-byte header and the first 16-byte id: four address octets in
  // reading order, then the port with its high byte first (8000 is 0x1F40).
  EXPECT_EQ(TrackerBytes(m.bytes.begin() + 28, m.bytes.begin() + 34), (TrackerBytes{192, 168, 1, 20, 0x1F, 0x40}));
}

TEST(EngineMessagesTest, FieldsThatDoNotFitAreLeftOut) {
  // 55 offsets fill the 256 bytes exactly; a longer set sends its first 55.
  std::set<uint32_t> offsets;
  for (uint32_t i = 0; i < 60; ++i) offsets.insert(i * 1024);
  // Header 12, id 16, packet id 4 and count 4 put the first offset at byte 36, and 55 offsets of 4
  // bytes end at 256. The set is ascending, so the five highest offsets, 55 * 1024 to 59 * 1024,
  // are the ones dropped.
  const EngineMessage list = BuildRequestPacketList(IdOf(1), 9, offsets);
  EXPECT_EQ(list.length, 256u);
  EXPECT_EQ(list.bytes[35], kMaxPacketListOffsets);  // the count's low byte
  EXPECT_EQ(list.bytes[252], 0);                     // last offset 54 * 1024 = 0x0000D800
  EXPECT_EQ(list.bytes[253], 0);
  EXPECT_EQ(list.bytes[254], 0xD8);

  // A record of 1051 characters is the longest message 13 carries (1072-byte body).
  const std::string fits(kMaxRegAddrRecord, 'x');
  EXPECT_EQ(BuildRegAddr(IdOf(1), fits).length, 12u + 16 + 2 + 1051 + 1);
  // One character more drops the whole record instead of cutting it short: only the header and the
  // id remain, 28 bytes.
  EXPECT_EQ(BuildRegAddr(IdOf(1), fits + "x").length, 12u + 16);
}

TEST(EngineMessagesTest, ObservedLayoutReadsAsEngineAddressAndPort) {
  const TrackerBytes login_reply =
      TrackerMessage(8, 0, TrackerWriter().Id(TId(0x11)).Raw(ObservedAddressBytes("192.168.1.20", 8000)));
  const LoginReplyBody reply = DecodeLoginReply(login_reply.data(), static_cast<uint32_t>(login_reply.size()));
  EXPECT_EQ(reply.id, IdOf(0x11));
  EXPECT_EQ(reply.address.addr, EngineAddr(192, 168, 1, 20));
  EXPECT_EQ(reply.address.port, 8000);

  // This layout is the reverse of the node layout: the last octet comes first and the port's low
  // byte leads, so 0x40, 0x1F is 8000. Decoding must still give the same engine address.
  const TrackerBytes map_reply = TrackerMessage(6, 0, TrackerWriter().Raw(TrackerBytes{20, 1, 168, 192, 0x40, 0x1F}));
  const ObservedAddress a = DecodeMapIpReply(map_reply.data(), static_cast<uint32_t>(map_reply.size()));
  EXPECT_EQ(a.addr, EngineAddr(192, 168, 1, 20));
  EXPECT_EQ(a.port, 8000);

  // Both addresses here use the node layout, octets in reading order and the port high byte first.
  // The target comes before the requester, and distinct ids, addresses and ports make a swap of
  // the two visible.
  const TrackerBytes connect = TrackerMessage(29, 0,
                                              TrackerWriter()
                                                  .Id(TId(0x11))
                                                  .Raw(NodeAddressBytes("10.0.0.5", 4000))
                                                  .Id(TId(0x22))
                                                  .Raw(TrackerBytes{192, 168, 1, 20, 0x1F, 0x40}));
  const ConnectRequestBody c = DecodeConnectRequest(connect.data(), static_cast<uint32_t>(connect.size()));
  EXPECT_EQ(c.target, IdOf(0x11));
  EXPECT_EQ(c.target_addr, EngineAddr(10, 0, 0, 5));
  EXPECT_EQ(c.target_port, 4000);
  EXPECT_EQ(c.requester, IdOf(0x22));
  EXPECT_EQ(c.requester_addr, EngineAddr(192, 168, 1, 20));
  EXPECT_EQ(c.requester_port, 8000);
}

TEST(EngineMessagesTest, RangeRepliesKeepOnlyWellFormedRuns) {
  // hand_on is checked apart from values because an empty list does not settle it: a count of 0
  // with return code 0 is not handed on, while the same count with code 2 is.
  struct Case {
    const char* name;
    TrackerBytes message;
    bool hand_on;
    std::vector<uint32_t> values;
    uint8_t ret;
  };
  // A run is kept only if its first value is non-zero and not above its last: 250 to 100 and 0 to
  // 5 both leave the list empty.
  const Case cases[] = {
      {"one run", TrackerMessage(24, 0, TrackerWriter().Id(TId(1)).U8(2).U32(100).U32(250)), true, {100, 250}, 0},
      {"reversed run", TrackerMessage(24, 0, TrackerWriter().Id(TId(1)).U8(2).U32(250).U32(100)), false, {}, 0},
      {"zero first", TrackerMessage(24, 0, TrackerWriter().Id(TId(1)).U8(2).U32(0).U32(5)), false, {}, 0},
      {"count 0", TrackerMessage(24, 0, TrackerWriter().Id(TId(1)).U8(0)), false, {}, 0},
      {"another channel", TrackerMessage(24, 2, TrackerWriter().Id(TId(1)).U8(0)), true, {}, 2},
      {"two runs, count 4",
       TrackerMessage(24, 0, TrackerWriter().Id(TId(1)).U8(4).U32(1).U32(2).U32(7).U32(9)), true, {1, 2, 7, 9}, 0},
  };
  for (const Case& c : cases) {
    const DataRangeBody body = DecodeDataRange(c.message.data(), static_cast<uint32_t>(c.message.size()));
    EXPECT_EQ(body.hand_on, c.hand_on) << c.name;
    EXPECT_EQ(body.values, c.values) << c.name;
    EXPECT_EQ(body.ret, c.ret) << c.name;
  }
  // A body shorter than an id reads the null channel and the fields from the body's start.
  const TrackerBytes short_body = TrackerMessage(24, 0, TrackerWriter().U8(1).U32(3).U32(4));
  // The body is 9 bytes, less than the 16 of an id, so its first byte is taken as the count. That
  // count is 1, yet both ends of the run, 3 and 4, are expected.
  const DataRangeBody body = DecodeDataRange(short_body.data(), static_cast<uint32_t>(short_body.size()));
  EXPECT_TRUE(body.channel.IsNull());
  EXPECT_EQ(body.values, (std::vector<uint32_t>{3, 4}));
}

TEST(EngineMessagesTest, ListRequestsCollapseDuplicatesAndStopAtTheBodyEnd) {
  // The count claims 1000000 offsets but only three follow, so the decoder has to stop at the
  // message's end, not at the count. The repeated 2048 then merges in the set, leaving two.
  const TrackerBytes m =
      TrackerMessage(37, 0, TrackerWriter().Id(TId(1)).U32(5).U32(1000000).U32(2048).U32(0).U32(2048));
  const PacketListBody body = DecodeRequestPacketList(m.data(), static_cast<uint32_t>(m.size()));
  EXPECT_EQ(body.packet_id, 5u);
  EXPECT_EQ(body.offsets, (std::set<uint32_t>{0, 2048}));
}

TEST(EngineMessagesTest, NodeListsReadEveryRecordTheBodyHolds) {
  // The count says 3 while only two records are present; the decoder returns those two instead of
  // rejecting the message.
  const TrackerBytes m =
      TrackerMessage(20, 0, TrackerWriter().Id(TId(1)).U32(9).U16(1).U16(3).Str("<addrs/>").Str("<addrs n=\"r\"/>"));
  const ChannelNodesBody body = DecodeChannelNodes(m.data(), static_cast<uint32_t>(m.size()));
  EXPECT_EQ(body.value, 9u);
  EXPECT_EQ(body.flag, 1);
  EXPECT_EQ(body.records, (std::vector<std::string>{"<addrs/>", "<addrs n=\"r\"/>"}));

  const TrackerBytes tag = TrackerMessage(36, 0, TrackerWriter().Id(TId(1)).U8('H').Block({1, 2, 3}));
  const TagHeadBody head = DecodeTagHead(tag.data(), static_cast<uint32_t>(tag.size()));
  EXPECT_EQ(head.type, 'H');
  EXPECT_EQ(head.head, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(EngineMessagesTest, CommandTablesOfHandlingAndTracing) {
  const std::set<uint16_t> accepted = {3, 4, 6, 8, 14, 20, 22, 23, 24, 25, 26, 29, 34, 36, 37, 38};
  // Each of these is also in the accepted set, but the two tables are not complements: command 5
  // is expected to be traced although it is not accepted.
  const std::set<uint16_t> untraced = {3, 4, 23, 24, 25, 26, 37, 38};
  // Covers commands 0 to 44, so numbers in neither set are checked too: they must be refused, yet
  // traced. A newly accepted or untraced command in this span needs its set above updated.
  for (uint16_t cmd = 0; cmd < 45; ++cmd) {
    EXPECT_EQ(IsAcceptedCommand(cmd), accepted.count(cmd) == 1) << cmd;
    EXPECT_EQ(IsTracedCommand(cmd), untraced.count(cmd) == 0) << cmd;
  }
}

}  // namespace
}  // namespace miravo
