#include "mediaserver/mmst_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "testing/media_server/mmst_request.h"

namespace miravo {
namespace {

class RecordingOwner : public MmstSessionOwner {
 public:
  void MmstSend(const uint8_t* d, uint32_t n) override { sends.emplace_back(d, d + n); }
  bool MmstSendData(const uint8_t* d, uint32_t n) override {
    if (queue_full) return false;
    MmstSend(d, n);
    return true;
  }
  void OpenMmstFile(const std::string& name) override { opened.push_back(name); }
  void StartMmstPlay(double position) override { plays.push_back(position); }
  void StopMmst() override { ++stops; }
  std::vector<std::vector<uint8_t>> sends;
  std::vector<std::string> opened;
  std::vector<double> plays;
  int stops = 0;
  bool queue_full = false;
};

uint32_t U32(const std::vector<uint8_t>& m, size_t at) {
  return static_cast<uint32_t>(m[at]) | (static_cast<uint32_t>(m[at + 1]) << 8) |
         (static_cast<uint32_t>(m[at + 2]) << 16) | (static_cast<uint32_t>(m[at + 3]) << 24);
}

// A request of `total` bytes with message number `number`, written from the layout.
std::vector<uint8_t> Request(uint32_t number, uint32_t total) {
  const std::string m = MmstRequest(number, total);
  return {m.begin(), m.end()};
}

bool Feed(MmstSession* s, const std::vector<uint8_t>& bytes) {
  return s->Feed(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

TEST(MmstSessionTest, ConnectAndFunnelRepliesCarryTheirSequenceNumbers) {
  RecordingOwner owner;
  MmstSession session(&owner);
  ASSERT_TRUE(Feed(&session, Request(0x01, 64)));
  ASSERT_EQ(owner.sends.size(), 1u);
  const auto& connect = owner.sends[0];
  ASSERT_EQ(connect.size(), 128u);
  EXPECT_EQ(U32(connect, 8), 112u);
  EXPECT_EQ(std::string(connect.begin() + 12, connect.begin() + 16), "MMS ");
  EXPECT_EQ(U32(connect, 16), 14u);
  EXPECT_EQ(U32(connect, 20), 0u);
  EXPECT_EQ(U32(connect, 32), 12u);
  EXPECT_EQ(U32(connect, 36), 0x00040001u);
  const uint8_t version[] = {'4', 0, '.', 0, '1', 0, '.', 0, '0', 0, '.', 0, '3', 0, '9', 0, '3', 0, '0', 0, 0, 0};
  EXPECT_EQ(std::memcmp(connect.data() + 96, version, sizeof(version)), 0);
  EXPECT_EQ(connect[124], 0x45);

  // A packet-pair funnel request and connect funnel in one read: the funnel reports
  // count three numbers.
  auto two = Request(0x18, 64);
  StoreLe32(two.data() + 40, kMmsPacketPairRequest);
  const auto funnel = Request(0x02, 64);
  two.insert(two.end(), funnel.begin(), funnel.end());
  ASSERT_TRUE(Feed(&session, two));
  ASSERT_EQ(owner.sends.size(), 5u);
  const uint32_t sizes[] = {512, 512, 1056};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(owner.sends[1 + i].size(), sizes[i]);
    EXPECT_EQ(U32(owner.sends[1 + i], 20), static_cast<uint32_t>(1 + i));
    EXPECT_EQ(U32(owner.sends[1 + i], 32), (sizes[i] - 16) / 8 - 2);
    EXPECT_EQ(U32(owner.sends[1 + i], 36), 0x00040015u);
  }
  EXPECT_EQ(U32(owner.sends[4], 20), 4u);
  EXPECT_EQ(U32(owner.sends[4], 36), 0x00040002u);
  EXPECT_EQ(session.sequence(), 5u);
}

// A funnel request that does not ask for the packet-pair test (a player's timing request)
// gets the final report alone: with all three, the player takes the second as the answer
// to its next request.
TEST(MmstSessionTest, AFunnelRequestWithoutPacketPairGetsOneReport) {
  RecordingOwner owner;
  MmstSession session(&owner);
  auto timing = Request(0x18, 64);
  StoreLe32(timing.data() + 40, 0x00F0F0F0);
  ASSERT_TRUE(Feed(&session, timing));
  ASSERT_TRUE(Feed(&session, Request(0x02, 64)));
  ASSERT_EQ(owner.sends.size(), 2u);
  EXPECT_EQ(owner.sends[0].size(), 1056u);
  EXPECT_EQ(U32(owner.sends[0], 36), 0x00040015u);
  EXPECT_EQ(U32(owner.sends[1], 36), 0x00040002u);
  EXPECT_EQ(U32(owner.sends[1], 20), 1u);
}

TEST(MmstSessionTest, SplitMessagesWaitAndOversizedOnesAreRefused) {
  RecordingOwner owner;
  MmstSession session(&owner);
  const auto connect = Request(0x01, 64);
  ASSERT_TRUE(Feed(&session, std::vector<uint8_t>(connect.begin(), connect.begin() + 50)));
  EXPECT_TRUE(owner.sends.empty());
  ASSERT_TRUE(Feed(&session, std::vector<uint8_t>(connect.begin() + 50, connect.end())));
  EXPECT_EQ(owner.sends.size(), 1u);
  auto huge = Request(0x01, 64);
  huge[8] = 0xFF;
  huge[9] = 0xFF;
  huge[10] = 0xFF;
  EXPECT_FALSE(Feed(&session, huge));
}

// The message id sits at offset 36 of a 40-byte head: a message that declares fewer bytes
// would take it from whatever follows, so it is refused (no reply, nothing more read).
TEST(MmstSessionTest, AMessageShorterThanItsHeadIsRefused) {
  for (uint32_t total : {16u, 24u, 32u, 39u}) {
    RecordingOwner owner;
    MmstSession session(&owner);
    auto bytes = Request(0x01, 64);
    StoreLe32(bytes.data() + 8, total - 16);
    EXPECT_FALSE(Feed(&session, bytes)) << total;
    EXPECT_TRUE(owner.sends.empty()) << total;
  }
  // A 40-byte message (no body) is whole and answered without waiting for more bytes.
  RecordingOwner owner;
  MmstSession session(&owner);
  auto bare = Request(0x01, 40);
  ASSERT_TRUE(Feed(&session, bare));
  EXPECT_EQ(owner.sends.size(), 1u);
}

// A player's messages cut into two pieces at every byte are answered exactly as in one
// piece, the held open-file request included.
TEST(MmstSessionTest, MessagesSplitAtEveryByteGetTheSameReplies) {
  std::vector<uint8_t> text;
  auto open = Request(0x05, 96);
  const char16_t name[] = u"/abc.asf";
  std::memcpy(open.data() + 56, name, sizeof(name));
  for (const auto& m : {Request(0x01, 64), Request(0x18, 48), Request(0x02, 56), open, Request(0x15, 88),
                        Request(0x07, 72)}) {
    text.insert(text.end(), m.begin(), m.end());
  }
  const std::vector<uint8_t> header(5000, 0x5A);
  auto run = [&](size_t cut, RecordingOwner* owner) {
    MmstSession session(owner);
    EXPECT_TRUE(Feed(&session, std::vector<uint8_t>(text.begin(), text.begin() + static_cast<long>(cut))));
    EXPECT_TRUE(Feed(&session, std::vector<uint8_t>(text.begin() + static_cast<long>(cut), text.end())));
    session.SetHeader(header.data(), static_cast<uint32_t>(header.size()), 64000);
  };
  RecordingOwner whole;
  run(text.size(), &whole);
  ASSERT_EQ(whole.plays.size(), 1u);
  ASSERT_FALSE(whole.opened.empty());  // asked again at every feed while held
  EXPECT_EQ(whole.opened.back(), "/abc.asf");
  for (size_t cut = 0; cut < text.size(); ++cut) {
    RecordingOwner owner;
    run(cut, &owner);
    EXPECT_EQ(owner.sends, whole.sends) << cut;
    EXPECT_EQ(owner.plays, whole.plays) << cut;
    ASSERT_FALSE(owner.opened.empty()) << cut;
    EXPECT_EQ(owner.opened.back(), "/abc.asf") << cut;
  }
}

// A held open-file request keeps what follows it; a peer that keeps sending is refused
// once the held bytes pass their bound, instead of growing the buffer without end.
TEST(MmstSessionTest, BytesHeldBehindAWaitingOpenFileAreBounded) {
  RecordingOwner owner;
  MmstSession session(&owner);
  ASSERT_TRUE(Feed(&session, Request(0x05, 96)));
  ASSERT_EQ(owner.opened.size(), 1u);
  const auto ping = Request(0x1B, 48);
  uint32_t held = 96;
  while (held + ping.size() <= kMaxMmsHeldBytes) {
    ASSERT_TRUE(Feed(&session, ping)) << held;
    held += static_cast<uint32_t>(ping.size());
  }
  EXPECT_TRUE(owner.sends.empty());
  EXPECT_FALSE(Feed(&session, ping));
  // The buffer is gone: a header arriving now answers nothing.
  const std::vector<uint8_t> header(100, 0x5A);
  session.SetHeader(header.data(), 100, 64000);
  EXPECT_TRUE(owner.sends.empty());
}

TEST(MmstSessionTest, OpenFileWaitsForTheHeaderAndReadBlockSendsItInPieces) {
  struct Case {
    uint32_t header;
    std::vector<uint32_t> pieces;
  } cases[] = {{10000, {4367, 4367, 1266}}, {8734, {4367, 4367}}, {100, {100}}};
  for (const Case& c : cases) {
    RecordingOwner owner;
    MmstSession session(&owner);
    auto open = Request(0x05, 96);
    const char16_t name[] = u"/abc.asf";
    std::memcpy(open.data() + 56, name, sizeof(name));
    auto stream_switch = Request(0x33, 48);
    auto both = open;
    both.insert(both.end(), stream_switch.begin(), stream_switch.end());
    ASSERT_TRUE(Feed(&session, both));
    EXPECT_TRUE(owner.sends.empty());  // held, and the one behind it too
    EXPECT_EQ(owner.opened, std::vector<std::string>{"/abc.asf"});
    const std::vector<uint8_t> header(c.header, 0x5A);
    session.SetHeader(header.data(), c.header, 64000);
    ASSERT_EQ(owner.sends.size(), 2u);
    EXPECT_EQ(owner.sends[0].size(), 152u);
    EXPECT_EQ(U32(owner.sends[0], 92), kMmsPacketSize);
    EXPECT_EQ(U32(owner.sends[0], 104), 64000u);
    EXPECT_EQ(U32(owner.sends[0], 108), c.header);
    EXPECT_EQ(owner.sends[0][63], 0x02);
    EXPECT_EQ(U32(owner.sends[1], 36), 0x00040021u);

    auto read_block = Request(0x15, 88);
    read_block[80] = 9;
    ASSERT_TRUE(Feed(&session, read_block));
    ASSERT_EQ(owner.sends.size(), 3 + 2 * c.pieces.size());
    EXPECT_EQ(owner.sends[2].size(), 56u);
    EXPECT_EQ(U32(owner.sends[2], 44), 9u);
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const auto& head = owner.sends[3 + 2 * i];
      ASSERT_EQ(head.size(), 8u);
      EXPECT_EQ(U32(head, 0), i);
      EXPECT_EQ(head[4], kMmsHeaderIncarnation);
      EXPECT_EQ(head[5], i + 1 == c.pieces.size() ? kMmsFlagLastPiece : kMmsFlagPiece);
      EXPECT_EQ(head[6] | (head[7] << 8), static_cast<int>(c.pieces[i] + 8));
      EXPECT_EQ(owner.sends[4 + 2 * i].size(), c.pieces[i]);
    }
  }
}

TEST(MmstSessionTest, StartPlayingSetsTheIncarnationStampedIntoData) {
  RecordingOwner owner;
  MmstSession session(&owner);
  auto start = Request(0x07, 72);
  const double position = 12.5;
  std::memcpy(start.data() + 48, &position, 8);
  start[68] = 5;
  ASSERT_TRUE(Feed(&session, start));
  ASSERT_EQ(owner.plays, std::vector<double>{12.5});
  EXPECT_EQ(U32(owner.sends[0], 44), 5u);
  EXPECT_EQ(U32(owner.sends[0], 68), 0x408D7E64u);
  std::vector<uint8_t> packet = {1, 0, 0, 0, 0, 0x04, 10, 0, 'a', 'b'};
  owner.queue_full = true;
  EXPECT_FALSE(session.SendData(packet.data(), static_cast<uint32_t>(packet.size())));
  owner.queue_full = false;
  ASSERT_TRUE(session.SendData(packet.data(), static_cast<uint32_t>(packet.size())));
  EXPECT_EQ(owner.sends.back()[4], 5);
  ASSERT_TRUE(Feed(&session, Request(0x09, 48)));
  EXPECT_EQ(owner.stops, 1);
  EXPECT_EQ(U32(owner.sends.back(), 44), 0x0001FFFFu);
  ASSERT_TRUE(Feed(&session, Request(0x1B, 48)));  // pong: no answer
  EXPECT_EQ(owner.sends.size(), 3u);
}

}  // namespace
}  // namespace miravo
