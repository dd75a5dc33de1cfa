/*
 * Checks the tracking server's message layouts, its replies and recorded state, the two parsers
 * that build channels, and the server program itself. Most server tests send real UDP datagrams
 * through a small client socket and compare the reply byte for byte with a message built by the
 * same writer. The node listing test has no socket: it hands messages straight to the server and
 * reads the replies from the return value. The last test spawns the program, polls it until it
 * answers and ends it with SIGTERM. Since UDP gives no sign of delivery, tests wait for a reply or
 * a message count before they check what the server recorded.
 */
#include "testing/fake_tracking_server/fake_tracking_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fake_tracking_server/asf_channel.h"
#include "testing/fake_tracking_server/tracker_channel_file.h"
#include "testing/media/media_files.h"
#include "testing/temp_dir/temp_dir.h"

// POSIX expects the program to declare this itself. The spawn at the end passes it on, so the
// child runs with the test's environment.
extern char** environ;

namespace miravo {
namespace {

// A plain client socket on 127.0.0.1 that talks to the server.
class Client {
 public:
  Client() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The zeroed sin_port asks the system for a free port, so several clients can exist side by
    // side.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    // The port is known only after the bind, so it is read back here; tests need it to predict the
    // address the server observes.
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Client() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // The result of sendto is not checked: a datagram that did not go out shows up later as an empty
  // Receive().
  void Send(const TrackerBytes& bytes, uint16_t to) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(to);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  }
  // The next datagram, or empty after 10 s.
  TrackerBytes Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return {};
    // Larger than any UDP payload over IPv4 (65507 bytes), so recv never cuts a datagram short.
    TrackerBytes buf(70000);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // A failed recv gives -1, which must not reach resize as a huge size; it comes out as empty,
    // the same as a timeout.
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
  }
  // Nothing arrives within `ms`.
  bool Quiet(int ms) {
    // Only a timeout gives 0, so a poll error counts as not quiet. The poll leaves a waiting
    // datagram in the socket, and a following Receive() still gets it.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Every byte of the id gets the same value. This differs from TrackerIdFromHex("c1"), which sets
// only the last byte, so the two forms never name the same channel here.
TrackerId IdOf(uint8_t v) {
  TrackerId id{};
  id.fill(v);
  return id;
}

// The command is big-endian in bytes 9 and 10 of the 12-byte header: 0x00 0x16 gives 22. Anything
// shorter than a header gives 0, which no test expects as a command.
uint16_t Cmd(const TrackerBytes& m) { return m.size() < 12 ? 0 : static_cast<uint16_t>(m[9] << 8 | m[10]); }

TEST(TrackerLayoutTest, AddressLayoutsMatchTheProtocolExamples) {
  // The two layouts are byte-reversed forms of each other within address and port: 8000 is 0x1F40,
  // so the observed form ends 40 1F and the node form 1F 40.
  EXPECT_EQ(ObservedAddressBytes("192.168.1.20", 8000), (TrackerBytes{20, 1, 168, 192, 0x40, 0x1F}));
  EXPECT_EQ(NodeAddressBytes("192.168.1.20", 8000), (TrackerBytes{192, 168, 1, 20, 0x1F, 0x40}));
}

TEST(TrackerLayoutTest, FragmentsCarryIdOffsetAndTotal) {
  TrackerWriter body;
  for (int i = 0; i < 10; ++i) body.U8(static_cast<uint8_t>(i));
  // Each body byte equals its own offset, so the content of a piece shows where it was cut from.
  const TrackerBytes message = TrackerMessage(22, 0, body);
  const auto pieces = TrackerFragments(message, IdOf(7), 4);
  ASSERT_EQ(pieces.size(), 3u);
  // Ten body bytes in pieces of 4 give 4, 4 and 2. The 36 bytes in front are the 12-byte header,
  // the 16-byte message id, and 4 bytes each for offset and total.
  EXPECT_EQ(pieces[2].size(), 36u + 2);
  EXPECT_EQ(pieces[2][8], 1);                              // fragment bit
  EXPECT_EQ(Cmd(pieces[2]), 22);
  EXPECT_EQ(pieces[2][12], 7);                             // message id
  EXPECT_EQ((TrackerBytes(pieces[2].begin() + 28, pieces[2].begin() + 36)),
            (TrackerBytes{0, 0, 0, 8, 0, 0, 0, 10}));      // offset 8, total 10
  EXPECT_EQ(pieces[2][36], 8);
}

class FakeTrackingServerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use server_ without a
  // null check.
  void SetUp() override {
    server_ = FakeTrackingServer::Start();
    ASSERT_NE(server_, nullptr);
    TrackerChannel channel;
    channel.id = IdOf(0xC1);
    channel.info = "<channel name=\"one\"/>";
    channel.nodes = {"<addrs n=\"p\"/>", "<addrs n=\"r\"/>"};
    // 1500 bytes is more than the 1024 of one piece, so serving this packet takes two replies.
    channel.packets[100] = GeneratedPacket(100, 1500);
    server_->SetChannel(channel);
  }
  std::unique_ptr<FakeTrackingServer> server_;
  Client client_;
};

TEST_F(FakeTrackingServerTest, EchoesPingsAndReportsTheObservedAddressOnLogin) {
  TrackerWriter ping;
  ping.Id(IdOf(0xAA)).U32(1234).U8(9);
  const TrackerBytes sent = TrackerMessage(3, 0, ping);
  client_.Send(sent, server_->port());
  TrackerBytes echo = client_.Receive();
  TrackerBytes expected = sent;
  // Only the low command byte changes, from 3 to 4; the whole body, id and numbers included, has
  // to come back as sent.
  expected[10] = 4;
  EXPECT_EQ(echo, expected);

  TrackerWriter login;
  login.Id(IdOf(0xAA));
  client_.Send(TrackerMessage(7, 0, login), server_->port());
  TrackerWriter reply;
  // The login body holds no address, so the one in the reply can only come from the datagram's
  // source, which is this client's own port on loopback.
  reply.Id(IdOf(0xAA)).Raw(ObservedAddressBytes("127.0.0.1", client_.port()));
  EXPECT_EQ(client_.Receive(), TrackerMessage(8, 0, reply));
}

TEST_F(FakeTrackingServerTest, AnswersChannelRequestsAndServesPacketsInPieces) {
  TrackerWriter query;
  // The second U16 is the number of nodes asked for. Asking for 4 when the channel holds 2 must
  // give a count of 2.
  query.Id(IdOf(0xC1)).U16(0).U16(4).U32(0);
  client_.Send(TrackerMessage(19, 0, query), server_->port());
  TrackerWriter nodes;
  nodes.Id(IdOf(0xC1)).U32(0).U16(0).U16(2).Str("<addrs n=\"p\"/>").Str("<addrs n=\"r\"/>");
  EXPECT_EQ(client_.Receive(), TrackerMessage(20, 0, nodes));

  TrackerWriter request;
  request.Id(IdOf(0xC1)).U32(100).U32(101);
  client_.Send(TrackerMessage(25, 0, request), server_->port());
  // One request brings three datagrams, read in the order they are sent: bytes 0 to 1023 of packet
  // 100, its remaining 476, then one answer for packet 101.
  const TrackerBytes first = client_.Receive();
  const TrackerBytes second = client_.Receive();
  const TrackerBytes missing = client_.Receive();
  // The 40 bytes before the data are the 12-byte header, the 16-byte channel id, and 4 bytes each
  // for packet id, offset and packet size.
  ASSERT_EQ(first.size(), 40u + 1024);
  EXPECT_EQ(Cmd(first), 38);
  EXPECT_EQ(second.size(), 40u + 476);
  EXPECT_EQ(second[36 + 3], 1500 & 0xFF);  // size field, low byte
  EXPECT_EQ(Cmd(missing), 38);
  EXPECT_EQ(missing[11], 3);  // packet 101 is not held
}

TEST_F(FakeTrackingServerTest, AnswersEveryRequestWithTheBytesOfItsReplyLayout) {
  TrackerChannel channel;
  channel.id = IdOf(0xC1);
  channel.sdp = "v=0";
  channel.tag_head = {0x30, 0x26, 0xB2};
  channel.packets[100] = GeneratedPacket(100, 1500);
  server_->SetChannel(channel);
  // The initialisers below read the expected packet bytes through this reference, so the local
  // channel must keep its packet while the table is built.
  const TrackerBytes& packet = channel.packets[100];
  const TrackerId other = IdOf(0xC2);
  const struct {
    const char* name;
    TrackerBytes request;
    TrackerBytes reply;
  } cases[] = {
      {"5 -> 6", TrackerMessage(5, 0, TrackerWriter().Id(IdOf(0xAA))),
       TrackerMessage(6, 0, TrackerWriter().Raw(ObservedAddressBytes("127.0.0.1", client_.port())))},
      {"13 -> 14", TrackerMessage(13, 0, TrackerWriter().Id(IdOf(0xAA)).Str("<addrs/>")),
       TrackerMessage(14, 0, TrackerWriter())},
      {"33 -> 34", TrackerMessage(33, 0, TrackerWriter().Id(IdOf(0xC1))),
       TrackerMessage(34, 0, TrackerWriter().Id(IdOf(0xC1)).Str("v=0"))},
      {"33 for another channel", TrackerMessage(33, 0, TrackerWriter().Id(other)),
       TrackerMessage(34, 1, TrackerWriter().Id(other).Str(""))},
      {"35 -> 36", TrackerMessage(35, 0, TrackerWriter().Id(IdOf(0xC1)).U8('H')),
       TrackerMessage(36, 0, TrackerWriter().Id(IdOf(0xC1)).U8('H').Block({0x30, 0x26, 0xB2}))},
      {"23 -> 24", TrackerMessage(23, 0, TrackerWriter().Id(IdOf(0xC1)).U32(0)),
       TrackerMessage(24, 0, TrackerWriter().Id(IdOf(0xC1)).U8(2).U32(100).U32(100))},
      {"23 for another channel", TrackerMessage(23, 0, TrackerWriter().Id(other).U32(0)),
       TrackerMessage(24, 2, TrackerWriter().Id(other).U8(0))},
      {"37 -> 38", TrackerMessage(37, 0, TrackerWriter().Id(IdOf(0xC1)).U32(100).U32(1).U32(1024)),
       TrackerMessage(38, 0,
                      TrackerWriter().Id(IdOf(0xC1)).U32(100).U32(1024).U32(1500).Raw(packet.data() + 1024, 476))},
  };
  // Each reply is read before the next request goes out, so a reply can be matched to its case
  // without any id in it.
  for (const auto& c : cases) {
    client_.Send(c.request, server_->port());
    EXPECT_EQ(client_.Receive(), c.reply) << c.name;
  }
  // The one registration is the record sent by the "13 -> 14" case, so this check depends on that
  // row having run.
  EXPECT_EQ(server_->Registrations(), std::vector<std::string>{"<addrs/>"});

  // Log-off and cache registration are only recorded; a failing ret set for 37 marks its
  // pieces.
  client_.Send(TrackerMessage(11, 0, TrackerWriter().Id(IdOf(0xAA))), server_->port());
  client_.Send(TrackerMessage(17, 0, TrackerWriter().Id(IdOf(0xAA)).Id(IdOf(0xC1)).U16(0).U32(0).U32(0)),
               server_->port());
  server_->SetFailingRet(37, 3);
  client_.Send(TrackerMessage(37, 0, TrackerWriter().Id(IdOf(0xC1)).U32(100).U32(1).U32(0)), server_->port());
  // Commands 11 and 17 give no reply to wait for, so their counts are checked only after this
  // later request has been answered.
  const TrackerBytes failed = client_.Receive();
  ASSERT_GE(failed.size(), 12u);
  EXPECT_EQ(Cmd(failed), 38);
  EXPECT_EQ(failed[11], 3);
  EXPECT_EQ(server_->Count(11), 1u);
  EXPECT_EQ(server_->Count(17), 1u);
}

TEST_F(FakeTrackingServerTest, SilenceFailingRetAndFragmentsAreUnderTheTestsControl) {
  TrackerWriter read;
  read.Id(IdOf(0xC1));
  server_->SetSilentFor(21, true);
  client_.Send(TrackerMessage(21, 0, read), server_->port());
  // Without this wait the silence below could just mean that the server had not yet read the
  // request.
  ASSERT_TRUE(server_->WaitForCount(21, 1));
  EXPECT_TRUE(client_.Quiet(100));

  server_->SetSilentFor(21, false);
  server_->SetFailingRet(21, 1);
  client_.Send(TrackerMessage(21, 0, read), server_->port());
  EXPECT_EQ(client_.Receive()[11], 1);

  server_->SetFailingRet(21, 0);
  // The reply body is a 16-byte id plus a description of 21 characters, at least 37 bytes, so
  // pieces of 8 make five or more and the last one starts well above offset 0.
  server_->SetFragmentReplies(8, /*reversed=*/true);
  client_.Send(TrackerMessage(21, 0, read), server_->port());
  const TrackerBytes last_piece = client_.Receive();
  ASSERT_GE(last_piece.size(), 36u);
  EXPECT_EQ(last_piece[8], 1);
  // Reversed: the first piece to arrive is the one at the highest offset.
  const uint32_t offset = static_cast<uint32_t>(last_piece[28] << 24 | last_piece[29] << 16 |
                                                last_piece[30] << 8 | last_piece[31]);
  EXPECT_GT(offset, 0u);
  EXPECT_EQ(offset % 8, 0u);
}

TEST_F(FakeTrackingServerTest, ForwardsConnectRequestsToTheTargetNode) {
  Client target;
  TrackerWriter login;
  login.Id(IdOf(0xBB));
  target.Send(TrackerMessage(7, 0, login), server_->port());
  // Takes the login reply off the socket, so that the next datagram read from target is the
  // forwarded request.
  ASSERT_FALSE(target.Receive().empty());

  TrackerWriter connect;
  // The node to reach comes first in the body, then the node that asks. The server passes the body
  // on unchanged and only the command turns from 27 into 29.
  connect.Id(IdOf(0xBB)).Raw(NodeAddressBytes("127.0.0.1", target.port()));
  connect.Id(IdOf(0xAA)).Raw(NodeAddressBytes("192.168.1.20", 8000));
  client_.Send(TrackerMessage(27, 0, connect), server_->port());
  EXPECT_EQ(target.Receive(), TrackerMessage(29, 0, connect));
}

// A channel that lists its caches names the nodes that registered one (type 1 or 2, with
// data or not), by their registration records, never the asker; an unregistered cache
// (type 0) leaves the list. As a tracker answers: at most the count the query asks for,
// the latest to register first. The other policy: the latest that fit one datagram, shown
// oldest first.
TEST(FakeTrackingServerListingTest, NodeListsNameTheNodesThatRegisteredACacheOfTheChannel) {
  // The node number in the record lets the expected lists below be read as node numbers.
  const auto record = [](int node) { return "<addrs id=\"n" + std::to_string(node) + "\"/>"; };
  // Records of 200 bytes: five fit one datagram (36 bytes before the records, 3 around each).
  const auto long_record = [](int node) { return std::string(200 - 6, 'x') + "n" + std::to_string(node + 100); };
  using Names = std::vector<std::string>;
  // Each field is the answer to one query, in the order asked: node 4 asking for four, node 2
  // asking for four, node 4 asking for one, node 4 again after node 2 unregistered, and node 4
  // once ten long records were added.
  struct Case {
    NodeListPolicy policy;
    Names to_4, to_2, one_asked, after_unregister, long_ones;
  };
  const Case cases[] = {
      {NodeListPolicy::kCountAsked, {record(3), record(2), record(1)}, {record(3), record(1)}, {record(3)},
       {record(3), record(1)}, {long_record(19), long_record(18), long_record(17), long_record(16)}},
      {NodeListPolicy::kAsManyAsFit, {record(1), record(2), record(3)}, {record(1), record(3)},
       {record(1), record(2), record(3)}, {record(1), record(3)},
       {long_record(15), long_record(16), long_record(17), long_record(18), long_record(19)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy == NodeListPolicy::kCountAsked ? "the count asked" : "as many as fit");
    auto server = FakeTrackingServer::CreateOffline();
    TrackerChannel channel;
    channel.id = IdOf(0xC1);
    // This fixed node must not show up in any list: with nodes_from_caches set, names come from
    // cache registrations instead.
    channel.nodes = {"<addrs n=\"never\"/>"};
    channel.nodes_from_caches = true;
    channel.node_list_policy = c.policy;
    server->SetChannel(channel);
    const auto from = [](int node) { return static_cast<uint16_t>(7000 + node); };
    const auto send = [&](int node, uint16_t cmd, const TrackerWriter& body) {
      // Both temporary messages live until the full expression ends, so the pointer stays valid
      // throughout the call to Handle.
      return server->Handle(TrackerMessage(cmd, 0, body).data(), TrackerMessage(cmd, 0, body).size(), "127.0.0.1",
                            from(node));
    };
    // Nodes 1..4 log in and register; 1, 2 and 3 register caches (2 of another channel
    // too), 4 never does.
    for (int node = 1; node <= 4; ++node) {
      TrackerWriter login, reg;
      login.Id(IdOf(static_cast<uint8_t>(node)));
      (void)send(node, 7, login);
      reg.Id(IdOf(static_cast<uint8_t>(node))).Str(record(node));
      (void)send(node, 13, reg);
    }
    const auto cache = [&](int node, uint8_t channel_byte, uint16_t type) {
      TrackerWriter w;
      // The body is node id, channel id, type and two numbers; type 2, a cache with data, carries
      // 500 in the last one.
      w.Id(IdOf(static_cast<uint8_t>(node))).Id(IdOf(channel_byte)).U16(type).U32(0).U32(type == 2 ? 500 : 0);
      EXPECT_TRUE(send(node, 17, w).empty());  // no reply
    };
    cache(1, 0xC1, 1);
    cache(2, 0xC2, 1);
    cache(2, 0xC1, 1);
    cache(3, 0xC1, 1);
    // If this counted as a new registration, node 1 would move to the front and the first list
    // would read 1, 3, 2 instead of 3, 2, 1.
    cache(1, 0xC1, 2);  // a later registration keeps node 1's place
    const auto listed = [&](int asker, uint16_t asked) {
      TrackerWriter q;
      q.Id(IdOf(0xC1)).U16(0).U16(asked).U32(0);
      const auto replies = send(asker, 19, q);
      EXPECT_EQ(replies.size(), 1u);
      Names names;
      // The EXPECT above does not stop the lambda, so this return keeps the read of replies[0]
      // from running on an empty result.
      if (replies.empty()) return names;
      TrackerReader r(replies[0].bytes.data() + kTrackerHeaderSize, replies[0].bytes.size() - kTrackerHeaderSize);
      (void)r.Id();
      (void)r.U32();
      (void)r.U16();
      // The count follows the channel id, a U32 and a U16, and that many strings come after it.
      for (uint16_t n = r.U16(); n > 0; --n) names.push_back(r.Str());
      return names;
    };
    EXPECT_EQ(listed(4, 4), c.to_4);
    EXPECT_EQ(listed(2, 4), c.to_2);
    EXPECT_EQ(listed(4, 1), c.one_asked);
    // Type 0 withdraws node 2's cache of this channel, leaving nodes 1 and 3.
    cache(2, 0xC1, 0);
    EXPECT_EQ(listed(4, 4), c.after_unregister);

    // These ten register after nodes 1 and 3, so the latest are 19, 18 and so on. The count policy
    // stops at the 4 asked for; the other fills the datagram with five, 15 to 19, although 4 were
    // asked for.
    for (int node = 10; node < 20; ++node) {
      TrackerWriter reg;
      reg.Id(IdOf(static_cast<uint8_t>(node))).Str(long_record(node));
      (void)send(node, 13, reg);
      cache(node, 0xC1, 1);
    }
    EXPECT_EQ(listed(4, 4), c.long_ones);
  }
}

TEST(TrackerChannelFileTest, ReadsEveryKeyAndRefusesBadLines) {
  TrackerChannel channel;
  std::string error;
  // The sdp value itself contains '=' signs, so only the first one on a line separates key from
  // value, and a written \n becomes a line break.
  ASSERT_TRUE(ParseTrackerChannel("# a channel\nid=c1\ninfo=<channel/>\nsdp=v=0\\ns=x\ntaghead=0aFF\n"
                                  "node=<addrs/>\nnodes_flag=3\npackets=5-6:3\n",
                                  &channel, &error))
      << error;
  EXPECT_EQ(channel.id[15], 0xC1);
  EXPECT_EQ(channel.id[0], 0);
  EXPECT_EQ(channel.sdp, "v=0\ns=x");
  EXPECT_EQ(channel.tag_head, (TrackerBytes{0x0A, 0xFF}));
  EXPECT_EQ(channel.nodes_flag, 3);
  ASSERT_EQ(channel.packets.size(), 2u);
  // Generated packet bytes count up from the packet id: packet 6 with 3 bytes is 6, 7, 8.
  EXPECT_EQ(channel.packets[6], (TrackerBytes{6, 7, 8}));

  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"oops", "line 1: no '='"},
      {"\ncolour=red", "line 2: unknown key 'colour'"},
      {"taghead=abc", "line 1: odd number of hex digits"},
      {"packets=9-3:10", "line 1: packets wants <first>-<last>:<bytes> with 0 < first <= last"},
      {"nodes_flag=70000", "line 1: bad flag"},
  };
  for (const auto& c : bad) {
    // A preset field shows that a failed parse leaves the caller's channel as it was.
    TrackerChannel untouched;
    untouched.info = "kept";
    EXPECT_FALSE(ParseTrackerChannel(c.text, &untouched, &error)) << c.text;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(untouched.info, "kept");
  }
}

// The forms of a channel made from an ffmpeg-made ASF file, and the packet size asked for:
// an on-demand HTTP channel is the file cut at that size; the other kinds hold the file's
// own data packets and refuse another size.
TEST(AsfChannelTest, CutsTheFileAsItsKindPublishesIt) {
  std::string error;
  std::vector<uint8_t> file;
  {
    // The directory is needed only until the file is in memory; everything after this block works
    // on the bytes.
    const TempDir dir("miravo-media");
    ASSERT_TRUE(MakeTestAsf(dir / "c.asf", &error)) << error;
    ASSERT_TRUE(ReadBinaryFile(dir / "c.asf", &file));
  }
  AsfLayout layout;
  ASSERT_TRUE(ReadAsfLayout(file, &layout));
  const std::string own = std::to_string(layout.packet_size);

  // Each row gives a kind and packet size, whether the channel can be made, and what to look for
  // in it. The packet count of the second row is rounded up, as the last packet may be short: 2500
  // bytes at 1000 would give 3.
  struct Case {
    const char* kind;
    uint32_t packet_bytes;
    bool ok;
    std::string info_part;  // a piece of the description
    uint32_t packets;       // 0: the file's data packet count
  } cases[] = {
      {"vod", 0, true, "ptl=\"http\" ptlimpl=\"wm\" vod=\"1\"", 0},
      {"vod", 1000, true, "avgpacksize=\"1000\"", static_cast<uint32_t>((file.size() + 999) / 1000)},
      {"vod", 100, false, "", 0},
      {"vod-wms", 0, true, "ptl=\"http\" ptlimpl=\"ms_wms\" vod=\"1\"", 0},
      {"live", layout.packet_size, true, "vod=\"0\" avgpacksize=\"" + std::to_string(layout.packet_size + 12), 0},
      {"live-mmst", 0, true, "ptl=\"mmst\" ptlimpl=\"ms_wms\" vod=\"0\"", 0},
      {"vod-mmst", 1000, false, "", 0},
  };
  for (const Case& c : cases) {
    AsfChannelKind kind;
    ASSERT_TRUE(ParseAsfChannelKind(c.kind, &kind)) << c.kind;
    TrackerChannel channel;
    // Emptied for each case, so that a refusal has to supply its own message to pass the check
    // below.
    error.clear();
    ASSERT_EQ(MakeAsfChannel(file, kind, "c1", 0, &channel, &error, c.packet_bytes), c.ok) << c.kind << " " << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_NE(channel.info.find(c.info_part), std::string::npos) << c.kind << ": " << channel.info;
    if (kind == AsfChannelKind::kOnDemandHttp) {
      // The packets, one after the other, are the file.
      std::vector<uint8_t> joined;
      // Joining in iteration order works because the packets are visited by ascending id, which is
      // their order in the file.
      for (const auto& [id, bytes] : channel.packets) joined.insert(joined.end(), bytes.begin(), bytes.end());
      EXPECT_EQ(joined, file) << c.kind;
      EXPECT_TRUE(channel.tag_head.empty());
      // For on-demand HTTP a count of 0 skips this check; the joined bytes have already been
      // compared with the file.
      if (c.packets != 0) {
        EXPECT_EQ(channel.packets.size(), c.packets);
      }
    } else {
      EXPECT_EQ(channel.packets.size(), layout.packet_count) << c.kind;
      // An ASSERT, since the next line indexes into the header.
      ASSERT_GT(channel.tag_head.size(), 12u);
      EXPECT_EQ(channel.tag_head[1], 'H');
      // MMS over HTTP stores '$D' frames (12 framing bytes), MMS over TCP data packets (8).
      const bool mmst = std::string(c.kind).find("mmst") != std::string::npos;
      // With data packets of 3200 bytes, for example, a stored packet would be 3208 bytes over TCP
      // and 3212 over HTTP.
      EXPECT_EQ(channel.packets.begin()->second.size(), layout.packet_size + (mmst ? 8u : 12u)) << c.kind;
    }
  }
  AsfChannelKind unused;
  EXPECT_FALSE(ParseAsfChannelKind("rtsp", &unused));
}

TEST(FakeTrackingServerProgramTest, ServesTheDescribedChannelUntilTerminated) {
  const TempDir dir("tracker_channel");
  const std::string path = dir / "channel.txt";
  {
    // The stream closes at the end of this block, which puts the text on disk before the program
    // is started to read it.
    std::ofstream f(path);
    f << "id=c1\ninfo=<channel name=\"prog\"/>\n";
  }
  // A free port: bind, read it, close, hand it to the program.
  uint16_t port = 0;
  {
    Client probe;
    port = probe.port();
  }
  const std::string port_text = std::to_string(port);
  // posix_spawn wants non-const pointers and a null at the end of the list. The strings behind
  // port_text and path have to outlive the call.
  char* argv[] = {const_cast<char*>(MIRAVO_FAKE_TRACKING_SERVER), const_cast<char*>("127.0.0.1"),
                  const_cast<char*>(port_text.c_str()), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, MIRAVO_FAKE_TRACKING_SERVER, nullptr, nullptr, argv, environ), 0);

  Client client;
  TrackerWriter read;
  // The description file goes through the same short hex form, which fills only the last byte;
  // IdOf(0xC1) would ask for a different channel.
  read.Id(TrackerIdFromHex("c1"));
  TrackerBytes reply;
  // The program needs a moment to bind: ask again until it answers (bounded).
  for (int i = 0; i < 100 && reply.empty(); ++i) {
    // A request sent before the program has bound its port is lost, so every round sends a new
    // one. A hundred rounds of 100 ms bound the wait at about 10 s.
    client.Send(TrackerMessage(21, 0, read), port);
    if (!client.Quiet(100)) reply = client.Receive();
  }
  TrackerWriter expected;
  expected.Id(TrackerIdFromHex("c1")).Str("<channel name=\"prog\"/>");
  EXPECT_EQ(reply, TrackerMessage(22, 0, expected));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A normal exit shows that the program's handler took the signal and its main loop ended by
  // itself; a process killed by SIGTERM would fail here. waitpid also reaps the child.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace miravo
