// BlockPool: hands out memory blocks of one fixed size and takes them back, cheaply and
// without fragmenting the heap.
//
// Blocks live in chunks of at most 255 blocks. The free blocks of a chunk form a list
// threaded through their own first bytes:
//
//   chunk data:  [blk 0][blk 1][blk 2][blk 3]      first free = 2, free count = 2
//                         ^ in use     |  ^--- first byte of blk 2 holds 3
//                                      '------ (blk 3's first byte: end of list)
//
// Heap traffic happens only when a chunk is added or dropped. A chunk that becomes entirely
// free is moved to the end of the chunk array and at most one such spare chunk is kept, so
// alternating allocation and release at a chunk boundary does not allocate and free a
// chunk each time, and a burst leaves no more than one spare chunk behind.
//
// `Free` refuses pointers that no chunk contains, pointers off a block boundary and blocks
// that are already free (a bit per block says which are free), so a stray or repeated
// free can never corrupt the free list.
//
// Threading: none of its own; the owner serialises all calls (the packet file store under
// its lock, the peer transport under its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace miravo {

class BlockPool {
 public:
  // `block_size` bytes per block (at least 1), `blocks_per_chunk` blocks per chunk
  // (clamped to 1..255). No chunk is made until the first allocation.
  BlockPool(uint32_t block_size, uint32_t blocks_per_chunk);
  virtual ~BlockPool();

  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // Takes a free block, adding a chunk when none is free. The block's content is
  // undefined. Null when the heap cannot supply a new chunk.
  [[nodiscard]] virtual void* Allocate();

  // Gives a block back; its first byte is overwritten. False, with nothing changed, when
  // the pointer is not the start of a block of this pool or the block is already free.
  virtual bool Free(void* block);

  // Gives every chunk's memory back to the heap. Blocks handed out become invalid.
  void Clear();

  uint32_t block_size() const { return block_size_; }
  uint32_t blocks_per_chunk() const { return blocks_per_chunk_; }
  size_t ChunkCount() const { return chunks_.size(); }
  // Number of chunk allocations and chunk releases since construction: lets a caller
  // check that a steady state makes no heap call.
  uint64_t HeapCalls() const { return heap_calls_; }

  // Checks that every chunk's free list is consistent with its free count and free bits
  // and that only the last chunk may be entirely free; false on the first inconsistency. Linear in the number of blocks: tests and debug only.
  bool CheckInvariant() const;

 private:
  static constexpr uint32_t kBitWords = 4;  // 4 × 64 bits cover 255 blocks
  static constexpr size_t kNone = static_cast<size_t>(-1);

  struct Chunk {
    uint8_t* data = nullptr;
    uint8_t first_free = 0;
    uint8_t free_count = 0;
    uint64_t free_bits[kBitWords] = {};  // bit i set = block i is free

    bool IsFree(uint32_t i) const { return (free_bits[i / 64] >> (i % 64)) & 1u; }
    void SetFree(uint32_t i, bool free) {
      if (free) {
        free_bits[i / 64] |= uint64_t{1} << (i % 64);
      } else {
        free_bits[i / 64] &= ~(uint64_t{1} << (i % 64));
      }
    }
  };

  bool AddChunk();
  bool Contains(const Chunk& chunk, const uint8_t* p) const;
  size_t FindOwner(const uint8_t* p) const;
  void DropChunk(size_t index);

  const uint32_t block_size_;
  const uint32_t blocks_per_chunk_;
  std::vector<Chunk> chunks_;
  size_t alloc_chunk_ = kNone;    // tried first by the next allocation
  size_t release_chunk_ = kNone;  // where the last freed block was found
  uint64_t heap_calls_ = 0;
};

}  // namespace miravo
