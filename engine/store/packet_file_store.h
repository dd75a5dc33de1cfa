// PacketFileStore: keeps the channel's received messages (each up to one block) in numbered
// slots, in memory blocks while they are in use and in a temporary file otherwise.
//
// Every stored message lives in a slot whose number the store hands out (1, 2, 3, ...; 0
// means failure). A slot's bytes sit in a memory block from the store's `BlockPool`. When
// more than `memory limit` slots hold a block, the next NewSlot, Write or Read first writes
// out the tenth of the limit that was used least recently:
//
//   use order: oldest [s4][s9][s2] ... [s17] newest
//                      |   |   |
//                      v   v   v     write-out: smallest free offset, else append
//   temporary file: [blk @0][blk @B][blk @2B] ...     (B = block size; no header)
//
// A written-out slot is loaded again when it is read or written, together with up to 99
// following slots (ascending slot number) that lie at the next file offsets, in one read.
// Offsets of removed slots are reused before the file grows.
//
// A slot that fails to be written out keeps its memory block and goes back to the newest
// end of the use order; an offset it had just been given is returned, so no slot ever
// points at file bytes it did not write.
//
// The temporary file is created anonymously in the temporary folder and never has a
// visible name (see PacketFileIo).
//
// Threading: any; every public operation holds the store lock. Callers: the engine clock
// thread, the peer transport's receive thread and the media server's connection threads,
// all through the channel manager, whose lock is taken before this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "engine/store/block_pool.h"
#include "engine/store/packet_file_io.h"

namespace miravo {

class PacketFileStore {
 public:
  static constexpr uint32_t kMaxBlockSize = 1536;      // bytes; the largest engine message
  static constexpr uint32_t kReadAheadBlocks = 100;    // blocks loaded by one file read
  static constexpr uint32_t kPoolBlockSize = 1152;     // bytes; the engine's slot size
  static constexpr uint32_t kPoolBlocksPerChunk = 128;

  // `io` is borrowed for the store's lifetime; null means the machine's file operations.
  // `temp_folder` empty means TempFolder().
  explicit PacketFileStore(PacketFileIo* io = nullptr, std::string temp_folder = "");
  ~PacketFileStore();

  PacketFileStore(const PacketFileStore&) = delete;
  PacketFileStore& operator=(const PacketFileStore&) = delete;

  // Creates the temporary file. False when already open, when `block_size` is 0 or above
  // kMaxBlockSize, when `blocks_per_chunk` is not 1..255, or when the file cannot be made.
  // Slot numbers start again from 1.
  [[nodiscard]] bool Open(uint32_t block_size, uint32_t blocks_per_chunk, uint32_t memory_limit);
  // Drops all slots and closes (and so deletes) the file. The slot numbering stays.
  void Close();
  // Drops all slots and keeps the file open; new slots continue the numbering.
  void Reset();

  // A new empty slot with a memory block; 0 when closed or out of memory.
  [[nodiscard]] uint32_t NewSlot();
  // Copies `length` bytes into the start of the slot's block and marks it dirty. Returns
  // `length`, or 0 when closed, `length` exceeds the block size, the slot does not exist,
  // or its block cannot be loaded from the file.
  uint32_t Write(uint32_t slot, const void* data, uint32_t length);
  // Copies the first `length` bytes of the slot's block out. Same results as Write.
  uint32_t Read(uint32_t slot, void* data, uint32_t length);
  // Drops the slot; its file block is reused by a later write-out.
  void Remove(uint32_t slot);

  bool IsOpen() const;
  // Number of slots holding a memory block.
  uint32_t BlocksInMemory() const;
  // File offset at which the next new file block would be appended (the file's length in
  // blocks × block size).
  uint64_t FileLength() const;

  // Checks the bookkeeping (blocks in memory, use order, offsets unique and not free,
  // free offsets below the file length); false on the first inconsistency. Linear in the
  // number of slots: tests and debug only.
  bool CheckInvariant() const;

 private:
  static constexpr uint32_t kNotWritten = 0xFFFFFFFFu;

  struct Slot {
    uint32_t offset = kNotWritten;  // file offset of the slot's block
    uint8_t* block = nullptr;       // memory block, or null while only in the file
    bool dirty = false;             // the memory block differs from the file
  };

  // Least-recently-used order of the slots that hold a memory block.
  class UseOrder {
   public:
    void MarkUsed(uint32_t slot);
    void Drop(uint32_t slot);
    // Moves up to `n` oldest slot numbers, oldest first, into `out` (cleared first).
    void TakeOldest(uint32_t n, std::vector<uint32_t>* out);
    void Clear();
    size_t size() const { return position_.size(); }
    bool Contains(uint32_t slot) const { return position_.count(slot) != 0; }

   private:
    std::list<uint32_t> order_;  // front = oldest
    std::unordered_map<uint32_t, std::list<uint32_t>::iterator> position_;
  };

  using SlotMap = std::map<uint32_t, Slot>;

  void DropAllLocked() REQUIRES(mu_);
  void WriteOutLocked() REQUIRES(mu_);
  bool TakeOffsetLocked(uint32_t* offset) REQUIRES(mu_);
  void GiveBackOffsetLocked(uint32_t offset) REQUIRES(mu_);
  Slot* FindLoadedLocked(uint32_t slot) REQUIRES(mu_);

  mutable Mutex mu_;
  PacketFileIo* const io_;
  const std::string temp_folder_;
  uint32_t block_size_ GUARDED_BY(mu_) = 0;
  uint32_t blocks_per_chunk_ GUARDED_BY(mu_) = 0;
  uint32_t memory_limit_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
  int fd_ GUARDED_BY(mu_) = -1;
  uint64_t next_offset_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<BlockPool> pool_ GUARDED_BY(mu_);
  SlotMap slots_ GUARDED_BY(mu_);
  std::set<uint32_t> free_offsets_ GUARDED_BY(mu_);
  uint32_t last_slot_ GUARDED_BY(mu_) = 0;
  uint32_t blocks_in_memory_ GUARDED_BY(mu_) = 0;
  UseOrder use_order_ GUARDED_BY(mu_);
  std::unique_ptr<uint8_t[]> read_buffer_ GUARDED_BY(mu_);  // kReadAheadBlocks × kMaxBlockSize
  std::vector<uint32_t> batch_ GUARDED_BY(mu_);             // slots of one write-out
};

}  // namespace miravo
