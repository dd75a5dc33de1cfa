/*
 * Checks BlockPool through its public calls: the order blocks come out in, refused frees, the
 * single spare chunk and heap traffic at a chunk boundary. The small tests use four 64-byte blocks
 * per chunk, so addresses and chunk counts can be worked out by hand. Churn then mixes many
 * allocations and releases, filling each block with a tag when it is taken and checking the tag
 * before the block goes back.
 */
#include "engine/store/block_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <vector>

namespace miravo {
namespace {

constexpr uint32_t kBlock = 64;

uint8_t* At(void* p, ptrdiff_t offset) { return static_cast<uint8_t*>(p) + offset; }

TEST(BlockPoolTest, HandsOutBlocksInIndexOrderAndAddsChunksWhenFull) {
  BlockPool pool(kBlock, 4);
  EXPECT_EQ(pool.ChunkCount(), 0u);
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(pool.Allocate());
  EXPECT_EQ(pool.ChunkCount(), 1u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(blocks[i], At(blocks[0], i * kBlock));
  void* fifth = pool.Allocate();
  ASSERT_NE(fifth, nullptr);
  EXPECT_EQ(pool.ChunkCount(), 2u);
  EXPECT_TRUE(pool.CheckInvariant());
}

TEST(BlockPoolTest, FreedBlockIsTheNextHandedOutFromItsChunk) {
  BlockPool pool(kBlock, 4);
  void* a = pool.Allocate();
  void* b = pool.Allocate();
  void* c = pool.Allocate();
  ASSERT_TRUE(pool.Free(b));
  // A freed block goes to the head of its chunk's list: after b and then a the list reads 0, 1, 3.
  // So a comes out first, then b, then the unused block 3, which lies 64 bytes past c.
  ASSERT_TRUE(pool.Free(a));
  EXPECT_EQ(pool.Allocate(), a);
  EXPECT_EQ(pool.Allocate(), b);
  EXPECT_EQ(pool.Allocate(), At(c, kBlock));
  EXPECT_TRUE(pool.CheckInvariant());
}

TEST(BlockPoolTest, RefusesForeignOffBoundaryAndRepeatedFrees) {
  BlockPool pool(kBlock, 4);
  BlockPool other(kBlock, 4);
  void* a = pool.Allocate();
  void* b = pool.Allocate();
  // Same block size as `pool`, so only the address tells this block from one of its own.
  void* foreign = other.Allocate();
  uint8_t on_stack[kBlock];

  EXPECT_FALSE(pool.Free(nullptr));
  EXPECT_FALSE(pool.Free(foreign));
  EXPECT_FALSE(pool.Free(on_stack));
  EXPECT_FALSE(pool.Free(At(a, 1)));               // inside a block
  EXPECT_FALSE(pool.Free(At(b, kBlock - 1)));      // last byte of a block
  EXPECT_FALSE(pool.Free(At(a, 2 * kBlock)));      // a block that was never handed out
  EXPECT_FALSE(pool.Free(At(a, 4 * kBlock)));      // just past the chunk
  ASSERT_TRUE(pool.Free(a));
  EXPECT_FALSE(pool.Free(a));                      // twice
  EXPECT_TRUE(pool.CheckInvariant());

  // The free list is intact: the four blocks come out once each.
  std::set<void*> seen = {b};
  // Block a is free again and blocks 2 and 3 were never taken, so three allocations must fit in
  // the one chunk. A refused free that had still changed the list could show up here as a
  // duplicate or a second chunk.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(seen.insert(pool.Allocate()).second);
  EXPECT_EQ(pool.ChunkCount(), 1u);
  EXPECT_TRUE(pool.CheckInvariant());
}

TEST(BlockPoolTest, KeepsOneEntirelyFreeChunkAndReleasesTheRest) {
  BlockPool pool(kBlock, 4);
  std::vector<void*> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(pool.Allocate());
  ASSERT_EQ(pool.ChunkCount(), 2u);
  for (void* b : blocks) ASSERT_TRUE(pool.Free(b));
  EXPECT_EQ(pool.ChunkCount(), 1u);
  EXPECT_TRUE(pool.CheckInvariant());

  pool.Clear();
  EXPECT_EQ(pool.ChunkCount(), 0u);
  EXPECT_NE(pool.Allocate(), nullptr);
}

TEST(BlockPoolTest, AlternatingAtAChunkBoundaryMakesNoHeapCall) {
  BlockPool pool(kBlock, 4);
  for (int i = 0; i < 4; ++i) ASSERT_NE(pool.Allocate(), nullptr);
  void* p = pool.Allocate();  // second chunk
  ASSERT_TRUE(pool.Free(p));
  // Read once the second chunk exists and is the spare, so the 100 rounds below must reuse it.
  const uint64_t heap_calls = pool.HeapCalls();
  for (int i = 0; i < 100; ++i) {
    p = pool.Allocate();
    ASSERT_TRUE(pool.Free(p));
  }
  EXPECT_EQ(pool.HeapCalls(), heap_calls);
}

enum class Order { kFifo, kLifo, kRandom };

// Keeps `live` blocks allocated, each filled with its own pattern, and releases them in
// the given order; every block must come back with its pattern intact (no two live blocks
// overlap), and the pool's free lists stay consistent throughout.
void Churn(Order order, uint32_t blocks_per_chunk, size_t live, int steps) {
  BlockPool pool(kBlock, blocks_per_chunk);
  std::deque<std::pair<uint8_t*, uint8_t>> held;
  std::mt19937 rng(1234);
  uint8_t next_tag = 1;
  auto allocate = [&] {
    auto* p = static_cast<uint8_t*>(pool.Allocate());
    ASSERT_NE(p, nullptr);
    std::memset(p, next_tag, kBlock);
    // The tag wraps from 255 to 0, so two held blocks share a tag only when their allocations are
    // a multiple of 256 apart.
    held.emplace_back(p, next_tag++);
  };
  auto release = [&] {
    size_t i = 0;
    // Callers make sure `held` is not empty; otherwise size() - 1 would wrap and the modulo below
    // would divide by zero.
    if (order == Order::kLifo) i = held.size() - 1;
    if (order == Order::kRandom) i = rng() % held.size();
    auto [p, tag] = held[i];
    // Must come before Free, which overwrites the block's first byte.
    for (uint32_t k = 0; k < kBlock; ++k) ASSERT_EQ(p[k], tag) << "block overwritten";
    held.erase(held.begin() + static_cast<ptrdiff_t>(i));
    ASSERT_TRUE(pool.Free(p));
  };
  for (size_t i = 0; i < live; ++i) allocate();
  for (int s = 0; s < steps; ++s) {
    // Vary the population a little around `live` so chunks fill and empty.
    if (held.empty() || (held.size() < 2 * live && rng() % 2 == 0)) {
      allocate();
    } else {
      release();
    }
    if (s % 97 == 0) {
      ASSERT_TRUE(pool.CheckInvariant()) << "step " << s;
    }
  }
  while (!held.empty()) release();
  EXPECT_TRUE(pool.CheckInvariant());
  EXPECT_LE(pool.ChunkCount(), 1u);
}

TEST(BlockPoolTest, FifoChurnKeepsBlocksIntact) { Churn(Order::kFifo, 7, 50, 5000); }
TEST(BlockPoolTest, LifoChurnKeepsBlocksIntact) { Churn(Order::kLifo, 7, 50, 5000); }
TEST(BlockPoolTest, RandomChurnKeepsBlocksIntact) { Churn(Order::kRandom, 5, 40, 5000); }
// 600 live blocks need three chunks of 255, and indexes up to 254 reach all four words of the free
// bits.
TEST(BlockPoolTest, FullSizedChunksChurnKeepsBlocksIntact) { Churn(Order::kRandom, 255, 600, 5000); }

}  // namespace
}  // namespace miravo
