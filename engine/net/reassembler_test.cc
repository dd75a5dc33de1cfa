#include "engine/net/reassembler.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"

namespace miravo {
namespace {

constexpr uint32_t kA = 0x0100007F;  // 127.0.0.1
constexpr uint32_t kB = 0x0200007F;  // 127.0.0.2

TrackerId TId(uint8_t v) {
  TrackerId id{};
  id.fill(v);
  return id;
}

// The body of the whole message: byte i holds i mod 251.
TrackerBytes Body(uint32_t total) {
  TrackerBytes b(total);
  for (uint32_t i = 0; i < total; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

// One piece of message `id` (command 22, ret `ret`) covering [offset, offset + n).
TrackerBytes Piece(uint8_t id, uint32_t offset, uint32_t n, uint32_t total, uint8_t ret = 0) {
  const TrackerBytes body = Body(total);
  TrackerWriter w;
  w.Id(TId(id)).U32(offset).U32(total).Raw(body.data() + offset, n);
  TrackerBytes piece = TrackerMessage(22, ret, w);
  piece[8] = 1;
  return piece;
}

TrackerBytes Whole(uint32_t total, uint8_t ret = 0) { return TrackerMessage(22, ret, Body(total)); }

class ReassemblerTest : public ::testing::Test {
 protected:
  Reassembler::Result Add(const TrackerBytes& piece, uint32_t addr = kA, uint16_t port = 9000, uint32_t now = 100) {
    const Reassembler::Result r =
        reassembler_.Add(piece.data(), static_cast<uint32_t>(piece.size()), addr, port, now, &whole_);
    EXPECT_TRUE(reassembler_.CheckInvariant());
    return r;
  }
  Reassembler reassembler_;
  std::vector<uint8_t> whole_;
};

using R = Reassembler::Result;

TEST_F(ReassemblerTest, TwoPiecesSplitAtEveryByteJoinOnceInEitherOrder) {
  constexpr uint32_t kTotal = 300;
  for (uint32_t split = 0; split <= kTotal; ++split) {
    for (bool reversed : {false, true}) {
      const TrackerBytes low = Piece(1, 0, split, kTotal, /*ret=*/reversed ? 2 : 1);
      const TrackerBytes high = Piece(1, split, kTotal - split, kTotal, /*ret=*/reversed ? 1 : 2);
      const TrackerBytes& first = reversed ? high : low;
      const TrackerBytes& second = reversed ? low : high;
      const bool first_is_all = (reversed ? kTotal - split : split) == kTotal;
      ASSERT_EQ(Add(first), first_is_all ? R::kComplete : R::kPending) << split;
      if (!first_is_all) {
        ASSERT_EQ(Add(second), R::kComplete) << split;
      }
      // The piece that arrives first carries ret 1: its header is the message's, with the
      // fragment bit cleared.
      EXPECT_EQ(whole_, Whole(kTotal, 1)) << split << (reversed ? " reversed" : "");
      EXPECT_EQ(reassembler_.EntryCount(), 0u);
    }
  }
}

TEST_F(ReassemblerTest, OverlappingAndRepeatedPiecesCountTheirBytesOnce) {
  constexpr uint32_t kTotal = 1500;
  // 600 + 600 + 600 bytes arrive, more than the total, but only [0, 1000) is covered.
  EXPECT_EQ(Add(Piece(1, 0, 600, kTotal)), R::kPending);
  EXPECT_EQ(Add(Piece(1, 400, 600, kTotal)), R::kPending);
  EXPECT_EQ(Add(Piece(1, 200, 600, kTotal)), R::kPending);
  EXPECT_EQ(Add(Piece(1, 0, 600, kTotal)), R::kPending);
  EXPECT_EQ(Add(Piece(1, 1000, 500, kTotal)), R::kComplete);
  TrackerBytes expected = Whole(kTotal, 0);
  EXPECT_EQ(whole_, expected);

  // The protocol's example: 1000 + 500 of 1500, the first piece twice, dispatched once.
  EXPECT_EQ(Add(Piece(2, 0, 1000, kTotal)), R::kPending);
  EXPECT_EQ(Add(Piece(2, 0, 1000, kTotal)), R::kPending);
  EXPECT_EQ(Add(Piece(2, 1000, 500, kTotal)), R::kComplete);
  EXPECT_EQ(whole_.size(), 1512u);
  EXPECT_EQ(Add(Piece(2, 1000, 500, kTotal)), R::kPending);  // a late duplicate starts over
}

TEST_F(ReassemblerTest, PiecesFromAnotherSourceNeverJoinSomeoneElsesMessage) {
  EXPECT_EQ(Add(Piece(1, 0, 1000, 1500), kA, 9000), R::kPending);
  EXPECT_EQ(Add(Piece(1, 1000, 500, 1500), kB, 9000), R::kPending);   // other address
  EXPECT_EQ(Add(Piece(1, 1000, 500, 1500), kA, 9001), R::kPending);   // other port
  EXPECT_EQ(reassembler_.EntryCount(), 3u);
  EXPECT_EQ(Add(Piece(1, 1000, 500, 1500), kA, 9000), R::kComplete);
  EXPECT_EQ(whole_, Whole(1500));
}

TEST_F(ReassemblerTest, RefusesPiecesOutsideTheLimits) {
  TrackerBytes too_short = Piece(1, 0, 0, 10);
  too_short.resize(35);
  EXPECT_EQ(Add(too_short), R::kRefused);
  EXPECT_EQ(Add(Piece(1, 0, 100, 65537)), R::kRefused);
  EXPECT_EQ(Add(Piece(1, 1400, 100, 1500)), R::kPending);
  TrackerBytes past_total = Piece(2, 1400, 100, 1500);
  past_total.resize(past_total.size() + 100, 0);  // 200 bytes at 1400 under 1500
  EXPECT_EQ(Add(past_total), R::kRefused);
  // An existing entry keeps its total whatever a later piece claims.
  TrackerBytes claims_more = Piece(1, 0, 100, 1500);
  claims_more[35] = 0xFF;  // total field now 1791
  claims_more.resize(36 + 1501, 0);  // 1501 bytes at 0 end past the entry's 1500
  EXPECT_EQ(Add(claims_more), R::kRefused);
  EXPECT_EQ(reassembler_.EntryCount(), 1u);
  // A single piece as long as its total is complete at once; so is an empty message.
  EXPECT_EQ(Add(Piece(3, 0, 40, 40)), R::kComplete);
  EXPECT_EQ(whole_, Whole(40));
  EXPECT_EQ(Add(Piece(4, 0, 0, 0)), R::kComplete);
  EXPECT_EQ(whole_.size(), 12u);
}

TEST_F(ReassemblerTest, IncompleteMessagesExpireAfterTenSilentSeconds) {
  EXPECT_EQ(Add(Piece(1, 0, 1000, 1500), kA, 9000, 100), R::kPending);
  EXPECT_EQ(Add(Piece(1, 0, 10, 1500), kA, 9000, 110), R::kPending);  // refreshes: 10 s is not over
  reassembler_.Expire(120);
  EXPECT_EQ(reassembler_.EntryCount(), 1u);
  reassembler_.Expire(121);
  EXPECT_EQ(reassembler_.EntryCount(), 0u);
  // The rest of the message alone no longer completes it.
  EXPECT_EQ(Add(Piece(1, 1000, 500, 1500), kA, 9000, 121), R::kPending);
  EXPECT_EQ(reassembler_.HeldBytes(), 1500u);
}

TEST_F(ReassemblerTest, HoldsABoundedNumberOfMessagesAndBytes) {
  constexpr uint8_t kCount = Reassembler::kMaxEntries + 5;
  for (uint8_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(Add(Piece(i, 0, 10, 100)), R::kPending);
  }
  EXPECT_EQ(reassembler_.EntryCount(), Reassembler::kMaxEntries);
  // The oldest went first: message 0's rest starts a new entry, the newest one completes.
  EXPECT_EQ(Add(Piece(0, 10, 90, 100)), R::kPending);
  EXPECT_EQ(Add(Piece(kCount - 1, 10, 90, 100)), R::kComplete);

  Reassembler big;
  std::vector<uint8_t> whole;
  for (uint8_t i = 0; i < 20; ++i) {
    const TrackerBytes p = Piece(i, 0, 10, 65536);
    EXPECT_EQ(big.Add(p.data(), static_cast<uint32_t>(p.size()), kA, 9000, 100, &whole), R::kPending);
    EXPECT_LE(big.HeldBytes(), Reassembler::kMaxHeldBytes);
  }
  EXPECT_EQ(big.EntryCount(), Reassembler::kMaxHeldBytes / 65536);
  EXPECT_TRUE(big.CheckInvariant());
}

}  // namespace
}  // namespace miravo
