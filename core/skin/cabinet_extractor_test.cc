#include "core/skin/cabinet_extractor.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/cab/cab_archive.h"
#include "testing/cab/gcab_fixture.h"

namespace miravo {
namespace {

namespace fs = std::filesystem;
using cabtest::MakeCabinet;
using cabtest::PatchOnce;
using cabtest::ReadFile;
using cabtest::TempDir;
using cabtest::WriteFileAt;

constexpr time_t kTimeA = 1614834368;  // 2021-03-04 05:06:08 UTC (DOS times keep even seconds)
constexpr time_t kTimeB = 946684800;   // 2000-01-01 00:00:00 UTC

// Sets TZ for the life of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = ::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (had_) ::setenv("TZ", old_.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Everything observable about a folder tree: per path its type, bytes, mode, times and
// inode. Any write, replacement, chmod or touch changes the ctime or the inode.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    const std::string p = it->path().string();
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string d = std::to_string(st.st_mode) + " ino" + std::to_string(st.st_ino) + " m" +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " c" +
                    std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode)) d += " " + ReadFile(p);
    if (S_ISLNK(st.st_mode)) d += " -> " + fs::read_symlink(p).string();
    out[p.substr(root.size())] = d;
  }
  return out;
}

std::string Bytes(char seed, size_t n) {
  std::string s;
  uint32_t x = static_cast<uint8_t>(seed);
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    s.push_back(static_cast<char>('a' + (x >> 16) % 11));
  }
  return s;
}

struct InputFile {
  std::string path;    // relative, with "/"
  std::string stored;  // as the cabinet names it
  std::string bytes;
  time_t mtime;
};

class CabinetExtractorTest : public ::testing::Test {
 protected:
  CabinetExtractorTest() : tz_("UTC0") {}  // gcab writes universal time; we read local time

  void SetUp() override {
    ASSERT_TRUE(extractor_.Init());
    dest_ = root_ / "skin";
    // Version 2 of the skin: what the tests extract. The last entry spans several blocks, so
    // damage in its last block comes after the other entries decompressed fine.
    v2_ = {
        {"lmskin.xml", "lmskin.xml", "<skin v=\"2\"/>", kTimeA},
        {"usershow/1001.bmp", "usershow\\1001.bmp", "BM picture two", kTimeB},
        {"snd/user.wav", "snd\\user.wav", "RIFF sound", kTimeA},
        {"big.dat", "big.dat", Bytes('b', 90000), kTimeB},
    };
    v2_cab_ = Pack("v2", v2_);
    // Version 1: other bytes and times under the same names.
    std::vector<InputFile> v1 = v2_;
    for (auto& f : v1) {
      f.bytes = "old " + f.bytes.substr(0, 20);
      f.mtime -= 86400;
    }
    v1_cab_ = Pack("v1", v1);
  }

  // Writes the files into a fresh input folder and packs them with gcab (MSZIP); the read-
  // only attribute of "snd\user.wav" is set in the cabinet (gcab does not store it).
  std::string Pack(const std::string& name, const std::vector<InputFile>& files) {
    std::string in = root_ / ("in_" + name);
    std::vector<std::string> names;
    for (const auto& f : files) {
      WriteFileAt(in + "/" + f.path, f.bytes, f.mtime);
      names.push_back(f.path);
    }
    std::string cab = root_ / (name + ".cab");
    MakeCabinet(in, cab, names, /*mszip=*/true);
    std::string bytes = ReadFile(cab);
    cabtest::PatchAttributes(&bytes, "snd\\user.wav", kCabAttrReadOnly | kCabAttrArchive);
    WriteFileAt(cab, bytes, kTimeA);
    return cab;
  }

  void ExpectExtracted(const std::vector<InputFile>& files) {
    for (const auto& f : files) {
      std::string path = dest_ + "/" + f.path;
      struct stat st;
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
      EXPECT_EQ(ReadFile(path), f.bytes) << path;
      EXPECT_EQ(st.st_mtim.tv_sec, f.mtime) << path;
      EXPECT_EQ(st.st_mtim.tv_nsec, 0) << path;
      bool read_only = f.path == "snd/user.wav";
      EXPECT_EQ((st.st_mode & 0222) == 0, read_only) << path << " mode " << std::oct << st.st_mode;
    }
    for (const auto& e : fs::directory_iterator(dest_)) {
      EXPECT_EQ(e.path().filename().string().find(".unpack-"), std::string::npos) << "staging left behind";
    }
  }

  ScopedTz tz_;
  TempDir root_;
  CabinetExtractor extractor_;
  std::string dest_;
  std::vector<InputFile> v2_;
  std::string v2_cab_;
  std::string v1_cab_;
};

TEST_F(CabinetExtractorTest, UnpacksGcabCabinetWithBytesTimesAndReadOnlyThenTouchesNothingOnASecondRun) {
  ASSERT_TRUE(extractor_.Extract(v2_cab_, dest_));  // the folder does not exist yet
  ExpectExtracted(v2_);
  auto before = Snapshot(dest_);
  ASSERT_EQ(before.size(), 6u);  // four files, two folders

  ASSERT_TRUE(extractor_.Extract(v2_cab_, dest_));
  EXPECT_EQ(Snapshot(dest_), before);
}

TEST_F(CabinetExtractorTest, RewritesOnlyFilesWhoseSizeOrTimeDiffer) {
  ASSERT_TRUE(extractor_.Extract(v2_cab_, dest_));
  // Same size, other time; same time, other size; a read-only file with other bytes.
  WriteFileAt(dest_ + "/lmskin.xml", v2_[0].bytes, kTimeA + 2);
  WriteFileAt(dest_ + "/usershow/1001.bmp", "BM", kTimeB);
  std::string wav = dest_ + "/snd/user.wav";
  ASSERT_EQ(::chmod(wav.c_str(), 0644), 0);
  WriteFileAt(wav, "RIFF-sound", kTimeA + 2);  // same size
  ASSERT_EQ(::chmod(wav.c_str(), 0444), 0);
  auto before = Snapshot(dest_);

  ASSERT_TRUE(extractor_.Extract(v2_cab_, dest_));
  ExpectExtracted(v2_);
  auto after = Snapshot(dest_);
  EXPECT_NE(after["/lmskin.xml"], before["/lmskin.xml"]);
  EXPECT_NE(after["/usershow/1001.bmp"], before["/usershow/1001.bmp"]);
  EXPECT_NE(after["/snd/user.wav"], before["/snd/user.wav"]);
  EXPECT_EQ(after["/big.dat"], before["/big.dat"]) << "an unchanged file was written";
}

TEST_F(CabinetExtractorTest, DamagedOrMissingCabinetLeavesTheFolderAsItWas) {
  ASSERT_TRUE(extractor_.Extract(v1_cab_, dest_));
  WriteFileAt(dest_ + "/mine.txt", "not from the cabinet", kTimeB);
  const auto before = Snapshot(dest_);
  const std::string good = ReadFile(v2_cab_);

  std::string flipped = good;
  flipped[flipped.size() - 20] ^= 0x01;  // in the last data block of "big.dat"
  std::string truncated = good.substr(0, good.size() - 100);
  std::string header_only = good.substr(0, 80);
  for (const std::string* bytes : {&flipped, &truncated, &header_only}) {
    std::string cab = root_ / "damaged.cab";
    WriteFileAt(cab, *bytes, kTimeA);
    EXPECT_FALSE(extractor_.Extract(cab, dest_)) << bytes->size();
    EXPECT_EQ(Snapshot(dest_), before) << bytes->size();
    // Into a folder that does not exist: it is not left behind.
    std::string fresh = root_ / "fresh/skin";
    EXPECT_FALSE(extractor_.Extract(cab, fresh));
    EXPECT_FALSE(fs::exists(root_ / "fresh"));
  }
  EXPECT_FALSE(extractor_.Extract(root_ / "missing.cab", dest_));
  EXPECT_FALSE(extractor_.Extract(root_.path(), dest_));
  EXPECT_EQ(Snapshot(dest_), before);
}

// Cabinet bombs in small: gcab packs a megabyte of zeros into a kilobyte or two, as it
// packed 300 MB into 512 KB. An entry past its cap, or entries past the total together,
// refuse the whole cabinet before anything is written; within both caps it unpacks.
TEST_F(CabinetExtractorTest, RefusesCabinetsBeyondTheEntryOrTotalSizeWhole) {
  CabinetLimits limits;
  limits.max_entry_bytes = 1 << 20;
  limits.max_total_bytes = 2 << 20;
  CabinetExtractor capped(limits);
  ASSERT_TRUE(capped.Init());
  ASSERT_TRUE(capped.Extract(v1_cab_, dest_));
  const auto before = Snapshot(dest_);
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // bytes of zeros per entry
    bool unpacks;
  };
  const Case cases[] = {
      {"one entry past its cap", {(1 << 20) + 1}, false},
      {"three entries past the total", {900 << 10, 900 << 10, 900 << 10}, false},
      {"a small entry after a huge one", {(4 << 20), 10}, false},
      {"both caps met exactly", {1 << 20, 1 << 20}, true},
  };
  for (const Case& c : cases) {
    const std::string tag = "bomb" + std::to_string(&c - cases);
    std::vector<std::string> names;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      names.push_back("zeros" + std::to_string(i));
      WriteFileAt(root_ / (tag + "/" + names.back()), std::string(c.sizes[i], '\0'), kTimeA);
    }
    const std::string cab = root_ / (tag + ".cab");
    MakeCabinet(root_ / tag, cab, names, /*mszip=*/true);
    ASSERT_LT(ReadFile(cab).size(), size_t{64} << 10) << c.name;
    const std::string fresh = root_ / "fresh/skin";
    EXPECT_EQ(capped.Extract(cab, fresh), c.unpacks) << c.name;
    EXPECT_EQ(fs::exists(root_ / "fresh"), c.unpacks) << c.name;
    if (c.unpacks) {
      EXPECT_EQ(fs::file_size(fresh + "/zeros1"), size_t{1} << 20);
    } else {
      EXPECT_FALSE(capped.Extract(cab, dest_)) << c.name;
      EXPECT_EQ(Snapshot(dest_), before) << c.name;
    }
  }
}

// Names that leave the folder, and names that take the extractor's own staging name
// (".unpack-" then anything), refuse the whole cabinet.
TEST_F(CabinetExtractorTest, RefusesCabinetsWithNamesItMayNotWrite) {
  ASSERT_TRUE(extractor_.Extract(v1_cab_, dest_));
  const auto before = Snapshot(dest_);
  struct Case {
    const char* what;
    std::string file;    // packed under this name
    std::string stored;  // as gcab stores it
    std::string patched;
  };
  const Case cases[] = {
      {"parent", "xx/evil.txt", "xx\\evil.txt", "..\\evil.txt"},
      {"parent inside", "a/xx/evil.txt", "a\\xx\\evil.txt", "a\\..\\evil.txt"},
      {"absolute", "Xevil.txt", "Xevil.txt", "\\evil.txt"},
      {"absolute slash", "Xevil.txt", "Xevil.txt", "/evil.txt"},
      {"drive", "Cqevil.txt", "Cqevil.txt", "C:evil.txt"},
      {"entry under another new entry", "zz/new.txt", "zz\\new.txt", "new.txt\\x"},
      {"staging folder", ".unpack-Ab12Cd/evil.txt", ".unpack-Ab12Cd\\evil.txt", ".unpack-Ab12Cd\\evil.txt"},
      {"staging folder inside", "a/.unpack-/evil.txt", "a\\.unpack-\\evil.txt", "a\\.unpack-\\evil.txt"},
      {"staging name as a file", "a/.unpack-evil.txt", "a\\.unpack-evil.txt", "a\\.unpack-evil.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string in = root_ / "in_evil";
    fs::remove_all(in);
    // Good entries first: a reader that writes as it goes would have written them.
    WriteFileAt(in + "/lmskin.xml", v2_[0].bytes, kTimeA);
    WriteFileAt(in + "/big.dat", "new big", kTimeA);
    WriteFileAt(in + "/new.txt", "new file", kTimeA);
    WriteFileAt(in + "/" + c.file, "evil", kTimeA);
    std::string cab = root_ / "evil.cab";
    fs::remove(cab);
    MakeCabinet(in, cab, {"lmskin.xml", "big.dat", "new.txt", c.file}, /*mszip=*/false);
    std::string bytes = ReadFile(cab);
    std::string patched_name = c.patched.size() < c.stored.size()
                                   ? c.patched + std::string(1, '\0') + c.stored.substr(c.patched.size() + 1)
                                   : c.patched;
    PatchOnce(&bytes, c.stored, patched_name);
    WriteFileAt(cab, bytes, kTimeA);
    {
      // The crafted cabinet is readable and names the crafted entry.
      auto archive = CabArchive::OpenFile(cab);
      ASSERT_NE(archive, nullptr);
      ASSERT_EQ(archive->entries().size(), 4u);
      EXPECT_EQ(archive->entries()[3].name, c.patched);
    }
    EXPECT_FALSE(extractor_.Extract(cab, dest_));
    EXPECT_EQ(Snapshot(dest_), before);
    EXPECT_FALSE(fs::exists(root_ / "evil.txt"));
  }
}

// Tens of thousands of empty entries make a cabinet of a few megabytes that takes a
// minute to write out: past the entry cap the whole cabinet is refused.
TEST_F(CabinetExtractorTest, RefusesCabinetsWithMoreEntriesThanTheCap) {
  const auto pack_entries = [&](size_t count) {
    const std::string tag = "many" + std::to_string(count);
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
      names.push_back("f" + std::to_string(i));
      WriteFileAt(root_ / (tag + "/" + names.back()), "x", kTimeA);
    }
    const std::string cab = root_ / (tag + ".cab");
    MakeCabinet(root_ / tag, cab, names, /*mszip=*/true);
    return cab;
  };
  ASSERT_TRUE(extractor_.Extract(v1_cab_, dest_));
  const auto before = Snapshot(dest_);
  const std::string past_default = pack_entries(CabinetLimits().max_entries + 1);
  EXPECT_FALSE(extractor_.Extract(past_default, dest_));
  EXPECT_EQ(Snapshot(dest_), before);
  EXPECT_FALSE(extractor_.Extract(past_default, root_ / "fresh"));
  EXPECT_FALSE(fs::exists(root_ / "fresh"));

  CabinetLimits limits;
  limits.max_entries = 3;
  CabinetExtractor capped(limits);
  ASSERT_TRUE(capped.Init());
  EXPECT_FALSE(capped.Extract(pack_entries(4), root_ / "fresh"));
  EXPECT_FALSE(fs::exists(root_ / "fresh"));
  ASSERT_TRUE(capped.Extract(pack_entries(3), root_ / "fresh"));
  EXPECT_EQ(ReadFile(root_ / "fresh/f2"), "x");
}

TEST_F(CabinetExtractorTest, NeverWritesThroughSymbolicLinks) {
  ASSERT_TRUE(extractor_.Extract(v1_cab_, dest_));
  const std::string outside = root_ / "outside.txt";
  WriteFileAt(outside, "precious", kTimeB);

  // A link where a file belongs is replaced by the file; its target is untouched.
  fs::remove(dest_ + "/lmskin.xml");
  fs::create_symlink(outside, dest_ + "/lmskin.xml");
  ASSERT_TRUE(extractor_.Extract(v2_cab_, dest_));
  EXPECT_EQ(ReadFile(outside), "precious");
  ExpectExtracted(v2_);

  // A link where a folder belongs refuses the cabinet: nothing is written through it.
  const std::string outside_dir = root_ / "outside_dir";
  fs::create_directory(outside_dir);
  fs::remove_all(dest_ + "/usershow");
  fs::create_symlink(outside_dir, dest_ + "/usershow");
  const auto before = Snapshot(dest_);
  EXPECT_FALSE(extractor_.Extract(v2_cab_, dest_));
  EXPECT_TRUE(fs::is_empty(outside_dir));
  EXPECT_EQ(Snapshot(dest_), before);

  // So does a folder where a file belongs.
  fs::remove(dest_ + "/usershow");
  fs::create_directories(dest_ + "/usershow");
  fs::remove(dest_ + "/lmskin.xml");
  fs::create_directory(dest_ + "/lmskin.xml");
  const auto before_dir = Snapshot(dest_);
  EXPECT_FALSE(extractor_.Extract(v2_cab_, dest_));
  EXPECT_EQ(Snapshot(dest_), before_dir);
}

TEST_F(CabinetExtractorTest, ExtractNeedsInitAndArguments) {
  CabinetExtractor fresh;
  EXPECT_FALSE(fresh.Extract(v2_cab_, dest_));
  EXPECT_FALSE(extractor_.Init()) << "already initialised";
  EXPECT_FALSE(extractor_.Extract("", dest_));
  EXPECT_FALSE(extractor_.Extract(v2_cab_, ""));
  extractor_.Destroy();
  EXPECT_FALSE(extractor_.Extract(v2_cab_, dest_));
  EXPECT_FALSE(fs::exists(dest_));
  ASSERT_TRUE(extractor_.Init());
  EXPECT_TRUE(extractor_.Extract(v2_cab_, dest_));

  // The one-call form does the same.
  const std::string other = root_ / "other";
  EXPECT_TRUE(UnpackSkinPackage(v2_cab_, other));
  EXPECT_EQ(ReadFile(other + "/usershow/1001.bmp"), v2_[1].bytes);
  EXPECT_FALSE(UnpackSkinPackage(root_ / "missing.cab", other));
}

TEST(DosDateTimeToTime, ReadsTheStoredFieldsAsLocalTime) {
  // 2021-03-04 05:06:08 and 2000-01-01 00:00:00 as DOS date and time words.
  const uint16_t date_a = (41 << 9) | (3 << 5) | 4, time_a = (5 << 11) | (6 << 5) | 4;
  const uint16_t date_b = (20 << 9) | (1 << 5) | 1, time_b = 0;
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(DosDateTimeToTime(date_a, time_a), kTimeA);
    EXPECT_EQ(DosDateTimeToTime(date_b, time_b), kTimeB);
  }
  {
    ScopedTz tz("XST-8");  // eight hours east of UTC
    EXPECT_EQ(DosDateTimeToTime(date_a, time_a), kTimeA - 8 * 3600);
    EXPECT_EQ(DosDateTimeToTime(date_b, time_b), kTimeB - 8 * 3600);
  }
}

}  // namespace
}  // namespace miravo
