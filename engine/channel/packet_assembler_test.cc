#include "engine/channel/packet_assembler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_engine_components/data_message.h"

namespace miravo {
namespace {

// A scenario is the pieces of one packet as they arrive, one token each:
//   "offset+payload/total"   e.g. "2048+452/2500": bytes 2048..2499 of a 2500-byte packet
// and the results they give, one letter each:
//   R refused, F store failed, P partial, C completed, W surplus (the packet was whole),
//   S surplus (that piece was here), X restarted (another total: the packet was dropped)
// then what the index says of the packet: the offsets still missing ("-" none, "absent"
// when the packet is not held at all), and whether it reads whole.
struct Scenario {
  const char* what;
  const char* pieces;
  const char* results;
  const char* missing;
  bool complete;
};

const Scenario kScenarios[] = {
    {"a packet in one piece", "0+300/300", "C", "-", true},
    {"pieces in any order, the last first", "2048+452/2500 0+1024/2500 1024+1024/2500", "PPC", "-", true},
    {"a piece twice", "0+1024/2048 0+1024/2048", "PS", "1024", false},
    {"a piece after the packet is whole", "0+100/100 0+100/100", "CW", "-", true},
    {"another total drops the packet", "0+1024/2000 1024+476/1500", "PX", "absent", false},
    {"an empty packet is whole", "0+0/0", "C", "-", true},
    {"a piece off the 1024-byte grid", "512+512/2048", "R", "absent", false},
    {"a payload above one grid step", "0+1100/2048", "R", "absent", false},
    {"a payload beyond the total", "0+200/100", "R", "absent", false},
    {"an offset at the total", "100+10/100", "R", "absent", false},
    // Overlapping payloads that add up to the total would leave bytes 1536..2047 empty:
    // the off-grid piece is refused, so the packet never counts as whole.
    {"overlapping pieces", "0+1024/2048 512+1024/2048", "PR", "1024", false},
    {"the gaps of a partial packet", "1024+1024/4096", "P", "0,2048,3072", false},
};

class PacketAssemblerTest : public ::testing::Test {
 protected:
  PacketAssemblerTest() { EXPECT_TRUE(packets_.Open()); }
  ~PacketAssemblerTest() override {
    EXPECT_TRUE(packets_.CheckInvariant());
    packets_.Close();
  }

  // Adds one piece of packet `id` given as "offset+payload/total"; the result's letter.
  char Add(uint32_t id, const std::string& token) {
    uint32_t offset = 0, payload = 0, total = 0;
    if (std::sscanf(token.c_str(), "%u+%u/%u", &offset, &payload, &total) != 3) return '?';
    const std::vector<uint8_t> m = PieceMessage(channel_, id, offset, total, payload);
    PieceHeader h;
    if (!DecodePiece(m.data(), static_cast<uint32_t>(m.size()), &h)) return '?';
    switch (packets_.Add(h, m.data(), static_cast<uint32_t>(m.size()), /*now=*/7)) {
      case PacketAssembler::AddResult::kRefused: return 'R';
      case PacketAssembler::AddResult::kStoreFailed: return 'F';
      case PacketAssembler::AddResult::kPartial: return 'P';
      case PacketAssembler::AddResult::kCompleted: return 'C';
      case PacketAssembler::AddResult::kSurplusWhole: return 'W';
      case PacketAssembler::AddResult::kSurplusPiece: return 'S';
      case PacketAssembler::AddResult::kRestarted: return 'X';
    }
    return '?';
  }

  std::string Run(uint32_t id, const char* pieces) {
    std::istringstream in(pieces);
    std::string token, results;
    while (in >> token) results += Add(id, token);
    return results;
  }

  std::string Missing(uint32_t id) {
    std::set<uint32_t> out;
    const uint32_t says = packets_.MissingPieces(id, 100, &out);
    if (says == 1) return "absent";
    std::string text;
    for (uint32_t o : out) text += (text.empty() ? "" : ",") + std::to_string(o);
    return text.empty() ? "-" : text;
  }

  PacketAssembler packets_{nullptr, ""};
  const Id16 channel_ = Id16::FromString(std::string(32, 'c'));
};

TEST_F(PacketAssemblerTest, PiecesJoinIntoPacketsAsTheScenariosSay) {
  uint32_t id = 1;
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(Run(id, s.pieces), s.results);
    EXPECT_EQ(Missing(id), s.missing);
    EXPECT_EQ(packets_.IsComplete(id), s.complete);
    ++id;
  }
}

TEST_F(PacketAssemblerTest, AWholePacketReadsBackItsPayloadAndServesItsMessagesUnchanged) {
  ASSERT_EQ(Run(12, "2048+452/2500 0+1024/2500 1024+1024/2500"), "PPC");
  EXPECT_EQ(packets_.Total(12), 2500u);
  ByteBuffer out;
  ASSERT_TRUE(packets_.Read(12, &out));
  ASSERT_EQ(out.Length(), 2500u);
  for (uint32_t i = 0; i < 2500; ++i) ASSERT_EQ(out.Data()[i], static_cast<uint8_t>(i)) << i;

  ByteBuffer part;
  ASSERT_TRUE(part.Reserve(100));
  ASSERT_TRUE(packets_.ReadBytes(12, 1000, 100, &part));  // across the first grid step
  ASSERT_EQ(part.Length(), 100u);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(part.Data()[i], static_cast<uint8_t>(1000 + i)) << i;
  EXPECT_FALSE(packets_.ReadBytes(12, 2450, 100, &part));  // past the total

  std::vector<std::vector<uint8_t>> stored;
  ASSERT_TRUE(packets_.StoredPieces(12, nullptr, &stored));
  ASSERT_EQ(stored.size(), 3u);  // in offset order, headers included
  EXPECT_EQ(stored[0], PieceMessage(channel_, 12, 0, 2500, 1024));
  EXPECT_EQ(stored[2], PieceMessage(channel_, 12, 2048, 2500, 452));
  const std::set<uint32_t> wanted = {1024, 5};
  ASSERT_TRUE(packets_.StoredPieces(12, &wanted, &stored));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], PieceMessage(channel_, 12, 1024, 2500, 1024));
}

TEST_F(PacketAssemblerTest, APartialPacketReadsAndServesNothing) {
  ASSERT_EQ(Run(8, "0+1024/2048"), "P");
  ByteBuffer out;
  EXPECT_FALSE(packets_.Read(8, &out));
  EXPECT_EQ(out.Length(), 0u);
  EXPECT_EQ(packets_.Total(8), 0u);
  std::vector<std::vector<uint8_t>> stored;
  EXPECT_FALSE(packets_.StoredPieces(8, nullptr, &stored));
  EXPECT_TRUE(packets_.Has(8));
}

TEST_F(PacketAssemblerTest, AHugeTotalListsOnlyTheMissingPiecesOneRequestCarries) {
  ASSERT_EQ(Run(9, "0+1024/4294966272"), "P");
  std::set<uint32_t> missing;
  EXPECT_EQ(packets_.MissingPieces(9, 55, &missing), 2u);
  ASSERT_EQ(missing.size(), 55u);
  EXPECT_EQ(*missing.begin(), 1024u);
  EXPECT_EQ(*missing.rbegin(), 1024u * 55);
}

TEST_F(PacketAssemblerTest, DropsTakeThePacketsUpToTheLimitOrAll) {
  for (uint32_t id = 1; id <= 5; ++id) ASSERT_EQ(Run(id, "0+10/10"), "C");
  packets_.DropUpTo(3);
  EXPECT_EQ(packets_.Count(), 2u);
  EXPECT_FALSE(packets_.Has(3));
  EXPECT_TRUE(packets_.Has(4));
  packets_.Drop(4);
  EXPECT_FALSE(packets_.Has(4));
  packets_.Clear();
  EXPECT_EQ(packets_.Count(), 0u);
  EXPECT_EQ(Run(5, "0+10/10"), "C");  // the store takes pieces again after a clear
}

}  // namespace
}  // namespace miravo
