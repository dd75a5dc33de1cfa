#include "engine/store/packet_file_store.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

constexpr uint32_t kBlock = 64;
constexpr uint32_t kLimit = 10;

// Records every write and read, and fails writes or reads on request.
class ScriptedIo : public PacketFileIoWrapper {
 public:
  ScriptedIo() : PacketFileIoWrapper(PacketFileIo::Default()) {}
  ssize_t PWrite(int fd, const void* data, size_t size, uint64_t offset) override {
    if (fail_writes > 0) {
      --fail_writes;
      if (short_writes) return PacketFileIoWrapper::PWrite(fd, data, size / 2, offset);
      errno = ENOSPC;
      return -1;
    }
    write_offsets.push_back(offset);
    return PacketFileIoWrapper::PWrite(fd, data, size, offset);
  }
  ssize_t PRead(int fd, void* data, size_t size, uint64_t offset) override {
    ++reads;
    if (fail_reads) {
      errno = EIO;
      return -1;
    }
    return PacketFileIoWrapper::PRead(fd, data, size, offset);
  }
  int CreateTemp(const std::string& folder) override {
    last_fd = PacketFileIoWrapper::CreateTemp(folder);
    return last_fd;
  }

  int fail_writes = 0;       // the next n writes fail
  bool short_writes = false;  // ... by writing half the block instead of returning -1
  bool fail_reads = false;
  int reads = 0;
  int last_fd = -1;
  std::vector<uint64_t> write_offsets;  // successful writes only
};

std::vector<uint8_t> Payload(uint32_t seed, uint32_t size = kBlock) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed * 131 + i * 7 + 1);
  return bytes;
}

class PacketFileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.Open(kBlock, 100, kLimit)); }

  // A new slot holding Payload(seed).
  uint32_t Store(uint32_t seed) {
    const uint32_t slot = store_.NewSlot();
    EXPECT_NE(slot, 0u);
    const auto bytes = Payload(seed);
    EXPECT_EQ(store_.Write(slot, bytes.data(), kBlock), kBlock);
    return slot;
  }
  std::vector<uint8_t> ReadBack(uint32_t slot) {
    std::vector<uint8_t> out(kBlock);
    if (store_.Read(slot, out.data(), kBlock) != kBlock) return {};
    return out;
  }

  ScriptedIo io_;
  PacketFileStore store_{&io_};
};

struct OpenCase {
  uint32_t block_size;
  uint32_t blocks_per_chunk;
  bool ok;
};

TEST(PacketFileStoreOpenTest, ChecksItsArguments) {
  const OpenCase cases[] = {
      {1152, 100, true}, {1536, 255, true}, {1, 1, true},  {1537, 100, false},
      {0, 100, false},   {1152, 0, false},  {1152, 256, false},
  };
  for (const OpenCase& c : cases) {
    PacketFileStore store;
    EXPECT_EQ(store.Open(c.block_size, c.blocks_per_chunk, 10000), c.ok)
        << c.block_size << " " << c.blocks_per_chunk;
    EXPECT_EQ(store.IsOpen(), c.ok);
  }
}

TEST(PacketFileStoreOpenTest, ClosedStoreDoesNothing) {
  PacketFileStore store;
  uint8_t buf[8] = {};
  EXPECT_EQ(store.NewSlot(), 0u);
  EXPECT_EQ(store.Write(1, buf, 8), 0u);
  EXPECT_EQ(store.Read(1, buf, 8), 0u);
  store.Remove(1);
  store.Reset();
  EXPECT_FALSE(store.IsOpen());
}

TEST(PacketFileStoreOpenTest, TemporaryFileNeverHasAVisibleName) {
  TempDir temp("packet_store_test");
  const char* folder = temp.path().c_str();
  ScriptedIo io;
  {
    PacketFileStore store(&io, folder);
    ASSERT_TRUE(store.Open(kBlock, 100, 1));
    for (uint32_t i = 0; i < 5; ++i) ASSERT_NE(store.NewSlot(), 0u);
    EXPECT_GT(store.FileLength(), 0u);
    // The descriptor's file is already unlinked, and the folder stays empty.
    char link[64];
    char target[4096] = {};
    snprintf(link, sizeof(link), "/proc/self/fd/%d", io.last_fd);
    ASSERT_GT(::readlink(link, target, sizeof(target) - 1), 0);
    EXPECT_NE(std::string(target).find("(deleted)"), std::string::npos) << target;
    DIR* dir = ::opendir(folder);
    ASSERT_NE(dir, nullptr);
    int entries = 0;
    while (dirent* e = ::readdir(dir)) entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    ::closedir(dir);
    EXPECT_EQ(entries, 0);
  }
  EXPECT_EQ(::rmdir(folder), 0);
}

TEST_F(PacketFileStoreTest, NumbersSlotsFromOneAcrossResetAndAgainAfterReopen) {
  EXPECT_EQ(store_.NewSlot(), 1u);
  EXPECT_EQ(store_.NewSlot(), 2u);
  EXPECT_FALSE(store_.Open(kBlock, 100, kLimit));  // already open
  store_.Reset();
  EXPECT_TRUE(store_.IsOpen());
  EXPECT_EQ(ReadBack(1), std::vector<uint8_t>{});  // dropped
  EXPECT_EQ(store_.NewSlot(), 3u);
  store_.Close();
  ASSERT_TRUE(store_.Open(kBlock, 100, kLimit));
  EXPECT_EQ(store_.NewSlot(), 1u);
}

TEST_F(PacketFileStoreTest, RefusesLengthsAboveTheBlockSizeAndUnknownSlots) {
  const uint32_t slot = Store(1);
  std::vector<uint8_t> big(kBlock + 1);
  EXPECT_EQ(store_.Write(slot, big.data(), kBlock + 1), 0u);
  EXPECT_EQ(store_.Read(slot, big.data(), kBlock + 1), 0u);
  EXPECT_EQ(store_.Read(slot + 1, big.data(), kBlock), 0u);
  EXPECT_EQ(store_.Write(0, big.data(), kBlock), 0u);
  // A short read or write is fine and leaves the rest of the block alone.
  const uint8_t head[3] = {9, 9, 9};
  EXPECT_EQ(store_.Write(slot, head, 3), 3u);
  auto expected = Payload(1);
  std::fill(expected.begin(), expected.begin() + 3, 9);
  EXPECT_EQ(ReadBack(slot), expected);
}

TEST_F(PacketFileStoreTest, WritesOutTheLeastRecentlyUsedSlotPastTheLimit) {
  // Slots made without writing: the 12th NewSlot finds 11 blocks in memory and first writes
  // out the oldest slot at offset 0.
  for (uint32_t i = 1; i <= 11; ++i) ASSERT_EQ(store_.NewSlot(), i);
  EXPECT_TRUE(io_.write_offsets.empty());
  EXPECT_EQ(store_.BlocksInMemory(), 11u);
  ASSERT_EQ(store_.NewSlot(), 12u);
  EXPECT_EQ(io_.write_offsets, std::vector<uint64_t>({0}));
  EXPECT_EQ(store_.BlocksInMemory(), 11u);
  // The next write-out (run by this Write) appends the next oldest, slot 2, after it.
  const auto bytes = Payload(12);
  ASSERT_EQ(store_.Write(12, bytes.data(), kBlock), kBlock);
  EXPECT_EQ(io_.write_offsets, std::vector<uint64_t>({0, kBlock}));
  EXPECT_EQ(store_.BlocksInMemory(), 10u);
  EXPECT_TRUE(store_.CheckInvariant());
}

TEST_F(PacketFileStoreTest, EvictsInLeastRecentlyUsedOrderAndLoadsBack) {
  for (uint32_t i = 1; i <= 10; ++i) Store(i);
  EXPECT_TRUE(io_.write_offsets.empty());
  // Each further packet (NewSlot, then Write) pushes the oldest one out.
  Store(11);
  EXPECT_EQ(io_.write_offsets, std::vector<uint64_t>({0}));
  // Using slot 2 makes slot 3 the oldest; it goes next, appended after slot 1.
  EXPECT_EQ(ReadBack(2), Payload(2));
  Store(12);
  EXPECT_EQ(io_.write_offsets, std::vector<uint64_t>({0, kBlock}));
  EXPECT_EQ(store_.FileLength(), 2u * kBlock);
  // Slots 1 and 3 come back from the file, identical.
  EXPECT_EQ(ReadBack(1), Payload(1));
  EXPECT_EQ(ReadBack(3), Payload(3));
  EXPECT_TRUE(store_.CheckInvariant());
}

TEST_F(PacketFileStoreTest, ManyPacketsGrowTheFileAndReadBackIdentical) {
  std::mt19937 rng(7);
  std::map<uint32_t, uint32_t> seeds;  // slot -> payload seed
  for (uint32_t i = 0; i < 300; ++i) {
    const uint32_t slot = Store(i);
    seeds[slot] = i;
    if (i % 3 == 0) {  // touch an older packet now and then, as the media server does
      auto it = std::next(seeds.begin(), static_cast<long>(rng() % seeds.size()));
      ASSERT_EQ(ReadBack(it->first), Payload(it->second)) << "slot " << it->first;
    }
    ASSERT_TRUE(store_.CheckInvariant()) << "after slot " << slot;
  }
  EXPECT_GE(store_.FileLength(), 250u * kBlock);
  EXPECT_LE(store_.BlocksInMemory(), kLimit + PacketFileStore::kReadAheadBlocks);
  std::vector<uint32_t> order;
  for (auto& [slot, seed] : seeds) order.push_back(slot);
  std::shuffle(order.begin(), order.end(), rng);
  for (uint32_t slot : order) {
    ASSERT_EQ(ReadBack(slot), Payload(seeds[slot])) << "slot " << slot;
    ASSERT_TRUE(store_.CheckInvariant());
  }
  // Rewriting a packet that was in the file reaches the file on its next write-out.
  const auto fresh = Payload(999);
  ASSERT_EQ(store_.Write(order[0], fresh.data(), kBlock), kBlock);
  for (uint32_t i = 0; i < 30; ++i) Store(1000 + i);
  EXPECT_EQ(ReadBack(order[0]), fresh);
}

TEST(PacketFileStoreReadAheadTest, ReadLoadsFollowingSlotsInOneFileRead) {
  ScriptedIo io;
  PacketFileStore store(&io);
  ASSERT_TRUE(store.Open(kBlock, 100, 100));
  for (uint32_t i = 1; i <= 200; ++i) {
    const uint32_t slot = store.NewSlot();
    const auto bytes = Payload(slot);
    ASSERT_EQ(store.Write(slot, bytes.data(), kBlock), kBlock);
  }
  ASSERT_EQ(store.FileLength(), 100u * kBlock);  // slots 1..100 at consecutive offsets
  const int reads_before = io.reads;
  for (uint32_t slot = 1; slot <= 30; ++slot) {
    std::vector<uint8_t> out(kBlock);
    ASSERT_EQ(store.Read(slot, out.data(), kBlock), kBlock);
    ASSERT_EQ(out, Payload(slot));
  }
  // The first read brought them all in.
  EXPECT_EQ(io.reads - reads_before, 1);
  EXPECT_TRUE(store.CheckInvariant());
}

TEST_F(PacketFileStoreTest, RemovedOffsetsAreReusedBeforeTheFileGrows) {
  for (uint32_t i = 1; i <= 13; ++i) Store(i);  // slots 1..3 written out at 0, B, 2B
  ASSERT_EQ(io_.write_offsets, std::vector<uint64_t>({0, kBlock, 2 * kBlock}));
  store_.Remove(2);
  store_.Remove(1);
  EXPECT_EQ(ReadBack(2), std::vector<uint8_t>{});
  Store(14);
  Store(15);
  Store(16);
  // The two freed offsets go first, smallest first; then the file grows again.
  EXPECT_EQ(io_.write_offsets,
            std::vector<uint64_t>({0, kBlock, 2 * kBlock, 0, kBlock, 3 * kBlock}));
  for (uint32_t slot = 3; slot <= 16; ++slot) EXPECT_EQ(ReadBack(slot), Payload(slot)) << slot;
  EXPECT_TRUE(store_.CheckInvariant());
}

// A write-out that fails keeps the slot in memory and returns the offset it was given, so
// that no slot points at file bytes it never wrote (which a later load would hand out as
// this slot's packet).
struct FailedWriteCase {
  const char* name;
  bool written_before;  // the slot was filled with Write (dirty) or only created
  bool short_write;     // the failing write stores half a block instead of failing outright
};
void PrintTo(const FailedWriteCase& c, std::ostream* os) { *os << c.name; }


class PacketFileStoreFailedWriteTest : public PacketFileStoreTest,
                                       public ::testing::WithParamInterface<FailedWriteCase> {};

TEST_P(PacketFileStoreFailedWriteTest, CorruptsNothing) {
  const FailedWriteCase& c = GetParam();
  io_.short_writes = c.short_write;
  // Slots 1..3 go to the file at 0, B, 2B; removing slot 1 frees offset 0, which still
  // holds its bytes. Removing slot 13 leaves room for the victim without a write-out.
  for (uint32_t i = 1; i <= 13; ++i) Store(i);
  store_.Remove(1);
  store_.Remove(13);
  const uint32_t victim = store_.NewSlot();
  ASSERT_EQ(victim, 14u);
  std::vector<uint8_t> victim_bytes = ReadBack(victim);
  if (c.written_before) {
    victim_bytes = Payload(14);
    ASSERT_EQ(store_.Write(victim, victim_bytes.data(), kBlock), kBlock);
  }
  // Touch the others so that the victim is the oldest in memory.
  for (uint32_t slot = 4; slot <= 12; ++slot) ASSERT_EQ(ReadBack(slot), Payload(slot));
  ASSERT_EQ(io_.write_offsets.size(), 3u);
  const uint64_t length = store_.FileLength();

  io_.fail_writes = 1;
  Store(15);  // its Write tries to write the victim out at offset 0, and fails
  EXPECT_EQ(io_.write_offsets.size(), 3u);
  EXPECT_EQ(store_.FileLength(), length);
  EXPECT_TRUE(store_.CheckInvariant());
  EXPECT_EQ(ReadBack(victim), victim_bytes);  // this write-out puts slot 4 at offset 0

  // Later write-outs succeed; the victim reaches the file and reads back as itself.
  for (uint32_t i = 16; i <= 40; ++i) Store(i);
  EXPECT_TRUE(store_.CheckInvariant());
  EXPECT_EQ(ReadBack(victim), victim_bytes);
  EXPECT_EQ(ReadBack(13), std::vector<uint8_t>{});
  for (uint32_t slot = 2; slot <= 40; ++slot) {
    if (slot != victim && slot != 13) {
      EXPECT_EQ(ReadBack(slot), Payload(slot)) << slot;
    }
  }
}

const FailedWriteCase kFailedWriteCases[] = {
    {"DirtySlot", true, false},
    {"CreatedOnlySlot", false, false},
    {"CreatedOnlySlotShortWrite", false, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, PacketFileStoreFailedWriteTest, ::testing::ValuesIn(kFailedWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PacketFileStoreTest, FailedLoadFailsTheCallAndKeepsTheSlot) {
  for (uint32_t i = 1; i <= 13; ++i) Store(i);  // slots 1 and 2 in the file
  io_.fail_reads = true;
  uint8_t buf[kBlock];
  EXPECT_EQ(store_.Read(1, buf, kBlock), 0u);
  EXPECT_EQ(store_.Write(2, buf, kBlock), 0u);
  io_.fail_reads = false;
  EXPECT_EQ(ReadBack(1), Payload(1));
  EXPECT_EQ(ReadBack(2), Payload(2));
  EXPECT_TRUE(store_.CheckInvariant());
}

TEST(PacketFileStoreLargeBlockTest, SlotsLargerThanThePoolDefaultHoldWholeBlocks) {
  PacketFileStore store;
  ASSERT_TRUE(store.Open(1536, 100, 2));
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t slot = store.NewSlot();
    const auto bytes = Payload(i, 1536);
    ASSERT_EQ(store.Write(slot, bytes.data(), 1536), 1536u);
    slots.push_back(slot);
  }
  for (uint32_t i = 0; i < 8; ++i) {
    std::vector<uint8_t> out(1536);
    ASSERT_EQ(store.Read(slots[i], out.data(), 1536), 1536u);
    EXPECT_EQ(out, Payload(i, 1536));
  }
  EXPECT_TRUE(store.CheckInvariant());
}

TEST(PacketFileStoreThreadTest, ConcurrentWritersAndReadersSeeTheirOwnPackets) {
  PacketFileStore store;
  ASSERT_TRUE(store.Open(kBlock, 100, 20));
  std::atomic<int> mismatches{0};
  auto worker = [&](uint32_t base) {
    std::vector<std::pair<uint32_t, uint32_t>> mine;
    for (uint32_t i = 0; i < 300; ++i) {
      const uint32_t slot = store.NewSlot();
      const auto bytes = Payload(base + i);
      if (slot == 0 || store.Write(slot, bytes.data(), kBlock) != kBlock) ++mismatches;
      mine.emplace_back(slot, base + i);
      const auto& [old_slot, old_seed] = mine[i / 2];
      std::vector<uint8_t> out(kBlock);
      if (store.Read(old_slot, out.data(), kBlock) != kBlock || out != Payload(old_seed)) ++mismatches;
    }
  };
  std::thread a(worker, 0);
  std::thread b(worker, 10000);
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_TRUE(store.CheckInvariant());
}

}  // namespace
}  // namespace miravo
