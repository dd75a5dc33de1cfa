/*
 * Moves fixed-size message blocks between memory and one temporary file. NewSlot, Write and Read
 * first run the write-out, which takes slots from the old end of the use order, gives them file
 * offsets where needed and frees their blocks. Write and Read then look the slot up, load it back
 * if necessary, and copy under the same lock. Between public calls a slot is in the use order
 * exactly while it holds a block, and blocks_in_memory_ counts that same set. Slots can only be
 * made after a successful Open, which fixes the block size until the store is closed.
 */
#include "engine/store/packet_file_store.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace miravo {

// --- UseOrder ---------------------------------------------------------------------------

void PacketFileStore::UseOrder::MarkUsed(uint32_t slot) {
  auto it = position_.find(slot);
  if (it != position_.end()) {
    // Splicing relinks the node, so the iterator kept in position_ stays valid.
    order_.splice(order_.end(), order_, it->second);  // no allocation
    return;
  }
  order_.push_back(slot);
  position_.emplace(slot, std::prev(order_.end()));
}

void PacketFileStore::UseOrder::Drop(uint32_t slot) {
  auto it = position_.find(slot);
  if (it == position_.end()) return;
  order_.erase(it->second);
  position_.erase(it);
}

// Taken slots are no longer in the use order, so the caller must either free their blocks or mark
// them used again.
void PacketFileStore::UseOrder::TakeOldest(uint32_t n, std::vector<uint32_t>* out) {
  out->clear();
  while (n-- > 0 && !order_.empty()) {
    const uint32_t slot = order_.front();
    order_.pop_front();
    position_.erase(slot);
    out->push_back(slot);
  }
}

void PacketFileStore::UseOrder::Clear() {
  order_.clear();
  position_.clear();
}

// --- PacketFileStore --------------------------------------------------------------------

PacketFileStore::PacketFileStore(PacketFileIo* io, std::string temp_folder)
    : io_(io != nullptr ? io : PacketFileIo::Default()),
      temp_folder_(temp_folder.empty() ? TempFolder() : std::move(temp_folder)),
      pool_(std::make_unique<BlockPool>(kPoolBlockSize, kPoolBlocksPerChunk)) {}

PacketFileStore::~PacketFileStore() { Close(); }

bool PacketFileStore::Open(uint32_t block_size, uint32_t blocks_per_chunk, uint32_t memory_limit) {
  MutexLock lock(&mu_);
  if (open_ || block_size == 0 || block_size > kMaxBlockSize) return false;
  if (blocks_per_chunk == 0 || blocks_per_chunk > 255) return false;
  // Kept across Close and sized for the largest block (100 × 1536 = 153600 bytes), so a later Open
  // with another block size can use it as it is.
  if (read_buffer_ == nullptr) {
    read_buffer_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(kReadAheadBlocks) * kMaxBlockSize]);
    if (read_buffer_ == nullptr) return false;
  }
  // The pool is empty while closed; larger slots need larger pool blocks.
  if (pool_->block_size() < block_size) {
    pool_ = std::make_unique<BlockPool>(block_size, kPoolBlocksPerChunk);
  }
  const int fd = io_->CreateTemp(temp_folder_);
  if (fd < 0) return false;
  // Fields change only once the file exists, so a failure to create it leaves the store closed.
  fd_ = fd;
  block_size_ = block_size;
  blocks_per_chunk_ = blocks_per_chunk;
  memory_limit_ = memory_limit;
  next_offset_ = 0;
  blocks_in_memory_ = 0;
  last_slot_ = 0;
  open_ = true;
  return true;
}

// Forgets the slots and frees their blocks together, since a surviving slot would point into a
// cleared pool. The file is not truncated: offsets restart at 0 and overwrite the old bytes.
// last_slot_ is left alone, so old slot numbers are not handed out again before the next Open.
void PacketFileStore::DropAllLocked() {
  use_order_.Clear();
  slots_.clear();
  free_offsets_.clear();
  pool_->Clear();
  next_offset_ = 0;
  blocks_in_memory_ = 0;
}

void PacketFileStore::Close() {
  MutexLock lock(&mu_);
  DropAllLocked();
  if (fd_ >= 0) {
    io_->Close(fd_);  // the file has no name: closing deletes it
    fd_ = -1;
  }
  open_ = false;
}

void PacketFileStore::Reset() {
  MutexLock lock(&mu_);
  if (!open_) return;
  DropAllLocked();
}

bool PacketFileStore::IsOpen() const {
  MutexLock lock(&mu_);
  return open_;
}

uint32_t PacketFileStore::BlocksInMemory() const {
  MutexLock lock(&mu_);
  return blocks_in_memory_;
}

uint64_t PacketFileStore::FileLength() const {
  MutexLock lock(&mu_);
  return next_offset_;
}

uint32_t PacketFileStore::NewSlot() {
  MutexLock lock(&mu_);
  // Stopping at the largest number keeps the next one from wrapping to 0, which means failure.
  if (!open_ || last_slot_ == 0xFFFFFFFFu) return 0;
  // Runs before the new block is counted, so memory can end one above the limit: with limit 10 and
  // 10 blocks held, nothing is written out and the count becomes 11.
  WriteOutLocked();
  auto* block = static_cast<uint8_t*>(pool_->Allocate());
  if (block == nullptr) return 0;
  const uint32_t slot = last_slot_ + 1;
  Slot record;
  record.block = block;
  try {
    slots_.emplace_hint(slots_.end(), slot, record);
    use_order_.MarkUsed(slot);
  } catch (...) {
    slots_.erase(slot);
    use_order_.Drop(slot);
    (void)pool_->Free(block);
    return 0;
  }
  // Advanced only after both inserts, so a failed call uses up no number.
  last_slot_ = slot;
  blocks_in_memory_ += 1;
  return slot;
}

uint32_t PacketFileStore::Write(uint32_t slot, const void* data, uint32_t length) {
  MutexLock lock(&mu_);
  if (!open_ || length > block_size_) return 0;
  // Must come before the lookup: run afterwards, it could free the very block that s points to.
  WriteOutLocked();
  // Loading first matters for a short write too, because the bytes past length must keep their old
  // values.
  Slot* s = FindLoadedLocked(slot);
  if (s == nullptr || s->block == nullptr) return 0;
  if (length > 0) std::memcpy(s->block, data, length);
  s->dirty = true;
  return length;
}

uint32_t PacketFileStore::Read(uint32_t slot, void* data, uint32_t length) {
  MutexLock lock(&mu_);
  if (!open_ || length > block_size_) return 0;
  WriteOutLocked();
  Slot* s = FindLoadedLocked(slot);
  if (s == nullptr || s->block == nullptr) return 0;
  if (length > 0) std::memcpy(data, s->block, length);
  return length;
}

void PacketFileStore::Remove(uint32_t slot) {
  MutexLock lock(&mu_);
  if (!open_) return;
  auto it = slots_.find(slot);
  if (it != slots_.end()) {
    if (it->second.block != nullptr) {
      blocks_in_memory_ -= 1;
      (void)pool_->Free(it->second.block);
    }
    // The offset becomes reusable at once, while the old bytes stay in the file until another slot
    // overwrites them.
    if (it->second.offset != kNotWritten) free_offsets_.insert(it->second.offset);
    slots_.erase(it);
  }
  use_order_.Drop(slot);
}

bool PacketFileStore::TakeOffsetLocked(uint32_t* offset) {
  if (!free_offsets_.empty()) {
    *offset = *free_offsets_.begin();
    free_offsets_.erase(free_offsets_.begin());
    return true;
  }
  // Offsets are u32 with all bits set meaning "not written": the file stops growing
  // before it would reach that value.
  if (next_offset_ + block_size_ > kNotWritten) return false;
  *offset = static_cast<uint32_t>(next_offset_);
  next_offset_ += block_size_;
  return true;
}

void PacketFileStore::GiveBackOffsetLocked(uint32_t offset) {
  // Also true for a reused offset that is the last block; it has already left the free set, so
  // shrinking keeps the set below next_offset_. With 64-byte blocks, giving back 128 when
  // next_offset_ is 192 sets it to 128.
  if (offset + static_cast<uint64_t>(block_size_) == next_offset_) {
    next_offset_ = offset;  // it was just appended: shrink the file back
  } else {
    free_offsets_.insert(offset);
  }
}

// Each call handles one batch: limit 100 gives 10 slots, limits 0 to 19 give one. After a large
// read-ahead the count can therefore stay above the limit for several calls.
void PacketFileStore::WriteOutLocked() {
  if (blocks_in_memory_ <= memory_limit_) return;
  // A tenth of the limit at a time, and at least one slot so that small limits hold.
  use_order_.TakeOldest(std::max<uint32_t>(memory_limit_ / 10, 1), &batch_);
  for (const uint32_t number : batch_) {
    auto it = slots_.find(number);
    if (it == slots_.end() || it->second.block == nullptr) continue;
    Slot& s = it->second;
    bool new_in_file = false;
    if (s.offset == kNotWritten) {
      if (!TakeOffsetLocked(&s.offset)) {
        use_order_.MarkUsed(number);  // the file is full: stay in memory
        continue;
      }
      new_in_file = true;
    }
    // A clean slot already in the file just loses its block. A slot that was created but never
    // written is not dirty, yet it needs this write, since a reused offset still holds another
    // slot's bytes.
    if (s.dirty || new_in_file) {
      const ssize_t wrote = io_->PWrite(fd_, s.block, block_size_, s.offset);
      // A short write counts as failure. A slot that had an offset before keeps it and stays
      // dirty, so its block is not freed until a full rewrite succeeds.
      if (wrote != static_cast<ssize_t>(block_size_)) {
        // Keep the block in memory. An offset given just now goes back: the file does
        // not hold this slot's bytes there, and a later load must not read them.
        if (new_in_file) {
          GiveBackOffsetLocked(s.offset);
          s.offset = kNotWritten;
        }
        use_order_.MarkUsed(number);
        continue;
      }
    }
    blocks_in_memory_ -= 1;
    (void)pool_->Free(s.block);
    s.block = nullptr;
    s.dirty = false;
  }
}

// Returns null for an unknown slot or a failed read, and a slot without a block when too little
// was read or no block could be had; callers must check both. The pointer is good only while the
// lock is held.
PacketFileStore::Slot* PacketFileStore::FindLoadedLocked(uint32_t number) {
  auto it = slots_.find(number);
  if (it == slots_.end()) return nullptr;
  Slot& slot = it->second;
  if (slot.block != nullptr) {
    use_order_.MarkUsed(number);
    return &slot;
  }
  if (slot.offset == kNotWritten) return nullptr;

  // Read-ahead span: this slot, then following slots (ascending number) that lie in the
  // file right after it and are not in memory.
  uint32_t count = 1;
  uint64_t span_end = static_cast<uint64_t>(slot.offset) + block_size_;
  // Follows map order, so gaps left by removed numbers do not end the span. With 64-byte blocks, a
  // slot at 128 followed by slots at 192, 256 and 64 gives count 3 and a 192-byte read.
  for (auto next = std::next(it); next != slots_.end() && count < kReadAheadBlocks; ++next, ++count) {
    const Slot& n = next->second;
    if (n.offset == kNotWritten || n.block != nullptr || n.offset != span_end) break;
    span_end += block_size_;
  }
  const size_t want = static_cast<size_t>(count) * block_size_;
  size_t got = 0;
  // pread may return less than asked, so reading continues until the span is full or the file
  // ends.
  while (got < want) {
    const ssize_t r = io_->PRead(fd_, read_buffer_.get() + got, want - got, slot.offset + got);
    if (r < 0) return nullptr;
    if (r == 0) break;  // end of file
    got += static_cast<size_t>(r);
  }
  if (got < block_size_) return &slot;  // without a block: the caller's copy fails

  // Load every slot of the span that was read whole.
  uint64_t position = slot.offset;
  size_t used = 0;
  auto load = it;
  // Partial blocks are left out: 150 bytes read with 64-byte blocks load two slots and ignore the
  // last 22 bytes. used never passes got, so the unsigned subtraction cannot wrap.
  for (uint32_t i = 0; i < count && got - used >= block_size_; ++i, ++load) {
    Slot& s = load->second;
    if (s.offset != position || s.block != nullptr) break;
    auto* block = static_cast<uint8_t*>(pool_->Allocate());
    // Slots not reached stay in the file only, unchanged, and can be loaded by a later call.
    if (block == nullptr) break;
    try {
      use_order_.MarkUsed(load->first);
    } catch (...) {
      (void)pool_->Free(block);
      break;
    }
    std::memcpy(block, read_buffer_.get() + used, block_size_);
    s.block = block;
    // The block now equals the file, and the slot keeps its offset, so it can be dropped again
    // without a write.
    s.dirty = false;
    blocks_in_memory_ += 1;
    position += block_size_;
    used += block_size_;
  }
  return &slot;
}

bool PacketFileStore::CheckInvariant() const {
  MutexLock lock(&mu_);
  uint32_t in_memory = 0;
  std::set<uint32_t> offsets;
  for (const auto& [number, s] : slots_) {
    if (number == 0 || number > last_slot_) return false;
    if (s.block != nullptr) {
      ++in_memory;
      if (!use_order_.Contains(number)) return false;
    } else if (s.dirty || use_order_.Contains(number)) {
      return false;  // a dirty slot must keep its block until written
    }
    if (s.offset != kNotWritten) {
      // Offsets start at 0 and move by whole blocks, so each is a multiple of the block size. A
      // store that was never opened has no slots, so the division by a zero block size is not
      // reached.
      if (s.offset % block_size_ != 0 || s.offset + static_cast<uint64_t>(block_size_) > next_offset_) return false;
      if (!offsets.insert(s.offset).second || free_offsets_.count(s.offset) != 0) return false;
    } else if (s.block == nullptr) {
      return false;  // neither in memory nor in the file
    }
  }
  for (const uint32_t offset : free_offsets_) {
    if (offset % block_size_ != 0 || offset + static_cast<uint64_t>(block_size_) > next_offset_) return false;
  }
  // Every slot with a block was found in the use order above, so equal sizes also rule out
  // leftover entries for removed slots.
  return in_memory == blocks_in_memory_ && use_order_.size() == in_memory;
}

}  // namespace miravo
