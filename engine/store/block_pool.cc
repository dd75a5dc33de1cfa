#include "engine/store/block_pool.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>
#include <utility>

namespace miravo {

BlockPool::BlockPool(uint32_t block_size, uint32_t blocks_per_chunk)
    : block_size_(std::max<uint32_t>(block_size, 1)),
      blocks_per_chunk_(std::clamp<uint32_t>(blocks_per_chunk, 1, 255)) {}

BlockPool::~BlockPool() { Clear(); }

bool BlockPool::AddChunk() {
  Chunk chunk;
  chunk.data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(block_size_) * blocks_per_chunk_));
  if (chunk.data == nullptr) return false;
  ++heap_calls_;
  for (uint32_t i = 0; i < blocks_per_chunk_; ++i) {
    chunk.data[static_cast<size_t>(i) * block_size_] = static_cast<uint8_t>(i + 1);
    chunk.SetFree(i, true);
  }
  chunk.first_free = 0;
  chunk.free_count = static_cast<uint8_t>(blocks_per_chunk_);
  try {
    chunks_.push_back(chunk);
  } catch (...) {
    std::free(chunk.data);
    return false;
  }
  return true;
}

void BlockPool::DropChunk(size_t index) {
  std::free(chunks_[index].data);
  ++heap_calls_;
  chunks_.erase(chunks_.begin() + static_cast<ptrdiff_t>(index));
}

void* BlockPool::Allocate() {
  size_t c = alloc_chunk_;
  if (c >= chunks_.size() || chunks_[c].free_count == 0) {
    c = kNone;
    for (size_t i = 0; i < chunks_.size(); ++i) {
      if (chunks_[i].free_count > 0) {
        c = i;
        break;
      }
    }
    if (c == kNone) {
      if (!AddChunk()) return nullptr;
      c = chunks_.size() - 1;
      release_chunk_ = 0;
    }
    alloc_chunk_ = c;
  }
  Chunk& chunk = chunks_[c];
  const uint32_t index = chunk.first_free;
  uint8_t* block = chunk.data + static_cast<size_t>(index) * block_size_;
  chunk.SetFree(index, false);
  chunk.first_free = block[0];
  chunk.free_count -= 1;
  return block;
}

bool BlockPool::Contains(const Chunk& chunk, const uint8_t* p) const {
  const auto begin = reinterpret_cast<uintptr_t>(chunk.data);
  const auto at = reinterpret_cast<uintptr_t>(p);
  return at >= begin && at - begin < static_cast<uintptr_t>(block_size_) * blocks_per_chunk_;
}

// Searches outwards from the release chunk: freed blocks usually lie in or next to it.
size_t BlockPool::FindOwner(const uint8_t* p) const {
  const size_t n = chunks_.size();
  if (n == 0) return kNone;
  const size_t start = release_chunk_ < n ? release_chunk_ : 0;
  size_t down = start + 1;  // next to test is down - 1
  size_t up = start + 1;
  while (down > 0 || up < n) {
    if (down > 0) {
      --down;
      if (Contains(chunks_[down], p)) return down;
    }
    if (up < n) {
      if (Contains(chunks_[up], p)) return up;
      ++up;
    }
  }
  return kNone;
}

bool BlockPool::Free(void* block) {
  auto* p = static_cast<uint8_t*>(block);
  if (p == nullptr) return false;
  const size_t c = FindOwner(p);
  if (c == kNone) return false;
  Chunk& chunk = chunks_[c];
  const size_t offset = static_cast<size_t>(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(chunk.data));
  if (offset % block_size_ != 0) return false;  // inside a block, not its start
  const auto index = static_cast<uint32_t>(offset / block_size_);
  if (chunk.IsFree(index)) return false;  // given back twice
  release_chunk_ = c;
  p[0] = chunk.first_free;
  chunk.first_free = static_cast<uint8_t>(index);
  chunk.free_count += 1;
  chunk.SetFree(index, true);
  if (chunk.free_count < blocks_per_chunk_) return true;

  // The chunk is entirely free: keep at most one such chunk, at the end of the array.
  const size_t last = chunks_.size() - 1;
  if (c == last) {
    if (chunks_.size() >= 2 && chunks_[last - 1].free_count == blocks_per_chunk_) {
      DropChunk(last);
      alloc_chunk_ = 0;
      release_chunk_ = 0;
    }
  } else {
    // Drop the spare chunk kept so far, then move this one to the end, so that spare
    // chunks never pile up in the middle of the array after a burst.
    size_t end = last;
    if (chunks_[last].free_count == blocks_per_chunk_) {
      DropChunk(last);
      end = last - 1;
    }
    if (c != end) std::swap(chunks_[c], chunks_[end]);
    alloc_chunk_ = end;
  }
  return true;
}

void BlockPool::Clear() {
  for (Chunk& chunk : chunks_) {
    std::free(chunk.data);
    ++heap_calls_;
  }
  chunks_.clear();
  alloc_chunk_ = kNone;
  release_chunk_ = kNone;
}

bool BlockPool::CheckInvariant() const {
  const size_t n = chunks_.size();
  if (alloc_chunk_ != kNone && alloc_chunk_ >= n) return false;
  if (release_chunk_ != kNone && release_chunk_ >= n) return false;
  for (size_t c = 0; c < n; ++c) {
    const Chunk& chunk = chunks_[c];
    if (chunk.data == nullptr || chunk.free_count > blocks_per_chunk_) return false;
    // The only entirely free chunk kept is the last one.
    if (chunk.free_count == blocks_per_chunk_ && c + 1 != n) return false;
    uint32_t bits = 0;
    for (uint64_t word : chunk.free_bits) bits += static_cast<uint32_t>(std::popcount(word));
    if (bits != chunk.free_count) return false;
    // Walk the free list: every entry in range, marked free, and seen once.
    uint64_t seen[kBitWords] = {};
    uint32_t index = chunk.first_free;
    for (uint32_t i = 0; i < chunk.free_count; ++i) {
      if (index >= blocks_per_chunk_ || !chunk.IsFree(index)) return false;
      if ((seen[index / 64] >> (index % 64)) & 1u) return false;
      seen[index / 64] |= uint64_t{1} << (index % 64);
      index = chunk.data[static_cast<size_t>(index) * block_size_];
    }
  }
  return true;
}

}  // namespace miravo
