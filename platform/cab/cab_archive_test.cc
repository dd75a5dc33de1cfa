#include "platform/cab/cab_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/cab/gcab_fixture.h"

namespace miravo {
namespace {

using cabtest::MakeCabinet;
using cabtest::ReadFile;
using cabtest::TempDir;
using cabtest::WriteFileAt;

constexpr time_t kTimeA = 1614834368;  // 2021-03-04 05:06:08 UTC (even seconds: DOS keeps 2 s steps)
constexpr time_t kTimeB = 946684800;   // 2000-01-01 00:00:00 UTC

// Bytes that do not compress to nothing and span several 32 KiB blocks.
std::string BigContent() {
  std::string s;
  uint32_t x = 12345;
  for (int i = 0; i < 100000; ++i) {
    x = x * 1103515245 + 12345;
    s.push_back(static_cast<char>('a' + (x >> 16) % 7));
  }
  return s;
}

struct Expected {
  std::string file;    // relative to the input folder, with "/"
  std::string stored;  // as the cabinet stores it
  std::string bytes;
  time_t mtime;
};

class CabArchiveTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    files_ = {
        {"lmskin.xml", "lmskin.xml", "<skin version=\"1\"/>", kTimeA},
        {"usershow/1001.bmp", "usershow\\1001.bmp", "BM fake picture", kTimeB},
        {"empty.txt", "empty.txt", "", kTimeA},
        {"big.dat", "big.dat", BigContent(), kTimeB},
    };
    std::vector<std::string> names;
    for (const auto& f : files_) {
      WriteFileAt(in_ / f.file, f.bytes, f.mtime);
      names.push_back(f.file);
    }
    cabinet_ = dir_ / "test.cab";
    MakeCabinet(in_.path(), cabinet_, names, /*mszip=*/GetParam());
  }

  TempDir dir_;
  TempDir in_;
  std::string cabinet_;
  std::vector<Expected> files_;
};

TEST_P(CabArchiveTest, ListsAndExtractsWhatGcabPacked) {
  auto archive = CabArchive::OpenFile(cabinet_);
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(archive->entries().size(), files_.size());
  for (size_t i = 0; i < files_.size(); ++i) {
    const CabEntry& e = archive->entries()[i];
    const Expected& f = files_[i];
    EXPECT_EQ(e.name, f.stored);
    EXPECT_EQ(e.size, f.bytes.size()) << f.file;
    EXPECT_EQ(e.dos_date, cabtest::DosDateOf(f.mtime)) << f.file;
    EXPECT_EQ(e.dos_time, cabtest::DosTimeOf(f.mtime)) << f.file;
    EXPECT_EQ(e.attributes & kCabAttrReadOnly, 0) << f.file;
  }
  // Out of order, and twice, to show that each extraction starts where it must.
  for (size_t i : {3u, 0u, 2u, 1u, 3u, 0u}) {
    std::string bytes = "old";
    ASSERT_TRUE(archive->ExtractToBytes(i, &bytes)) << files_[i].file;
    EXPECT_EQ(bytes, files_[i].bytes) << files_[i].file;
  }
  // Onto a descriptor.
  std::string out_path = dir_ / "out.bin";
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(archive->ExtractToFd(3, fd));
  ::close(fd);
  EXPECT_EQ(ReadFile(out_path), files_[3].bytes);

  // The same cabinet held in memory.
  auto in_memory = CabArchive::OpenBytes(ReadFile(cabinet_));
  ASSERT_NE(in_memory, nullptr);
  ASSERT_EQ(in_memory->entries().size(), files_.size());
  std::string bytes;
  ASSERT_TRUE(in_memory->ExtractToBytes(1, &bytes));
  EXPECT_EQ(bytes, files_[1].bytes);
}

TEST_P(CabArchiveTest, RefusesBadIndexesAndEntriesOverTheCap) {
  auto archive = CabArchive::OpenFile(cabinet_);
  ASSERT_NE(archive, nullptr);
  std::string bytes = "unchanged";
  EXPECT_FALSE(archive->ExtractToBytes(files_.size(), &bytes));
  EXPECT_FALSE(archive->ExtractToBytes(3, &bytes, files_[3].bytes.size() - 1));
  EXPECT_EQ(bytes, "unchanged");
  EXPECT_TRUE(archive->ExtractToBytes(3, &bytes, files_[3].bytes.size()));
  EXPECT_FALSE(archive->ExtractToFd(files_.size(), 1));
  EXPECT_FALSE(archive->ExtractToFd(0, -1));
  // Onto a descriptor the cap holds too, before a byte is written.
  const std::string out_path = dir_ / "capped.bin";
  const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(archive->ExtractToFd(3, fd, files_[3].bytes.size() - 1));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  EXPECT_TRUE(archive->ExtractToFd(3, fd, files_[3].bytes.size()));
  ::close(fd);
  EXPECT_EQ(ReadFile(out_path), files_[3].bytes);
}

TEST_P(CabArchiveTest, DamagedCabinetsAnswerFalse) {
  // Cut at every length a cabinet of the small files: either the header is refused or some
  // entry fails; never does every entry come out whole.
  const std::string small_cab = dir_ / "small.cab";
  MakeCabinet(in_.path(), small_cab, {"lmskin.xml", "usershow/1001.bmp", "empty.txt"}, GetParam());
  const std::string small = ReadFile(small_cab);
  for (size_t cut = 0; cut < small.size(); ++cut) {
    auto archive = CabArchive::OpenBytes(std::string_view(small).substr(0, cut));
    if (archive == nullptr) continue;
    bool all = archive->entries().size() == 3;
    for (size_t i = 0; i < archive->entries().size(); ++i) {
      std::string bytes;
      all = archive->ExtractToBytes(i, &bytes) && all;
    }
    EXPECT_FALSE(all) << "cut at " << cut << " of " << small.size();
  }
  // A flipped byte in the data of the last block is caught by its checksum.
  std::string flipped = ReadFile(cabinet_);
  flipped[flipped.size() - 10] ^= 0x40;
  auto archive = CabArchive::OpenBytes(flipped);
  ASSERT_NE(archive, nullptr);
  std::string bytes;
  EXPECT_FALSE(archive->ExtractToBytes(3, &bytes));
}

INSTANTIATE_TEST_SUITE_P(StoredAndMszip, CabArchiveTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Mszip" : "Stored"; });

TEST(CabArchiveOpen, RefusesWhatIsNotACabinet) {
  TempDir dir;
  cabtest::WriteFileAt(dir / "text.cab", "this is not a cabinet at all, just some text", kTimeA);
  EXPECT_EQ(CabArchive::OpenFile(dir / "text.cab"), nullptr);
  EXPECT_EQ(CabArchive::OpenFile(dir / "missing.cab"), nullptr);
  EXPECT_EQ(CabArchive::OpenFile(dir.path()), nullptr);
  EXPECT_EQ(CabArchive::OpenBytes(""), nullptr);
  EXPECT_EQ(CabArchive::OpenBytes("MSCF"), nullptr);
}

}  // namespace
}  // namespace miravo
