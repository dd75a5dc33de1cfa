// The writer behind the scrivo handles, with a fake clock for the dated parts.

#include "logging/scrivo_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "gtest/gtest.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

namespace fs = std::filesystem;

// Microseconds of a UTC calendar time.
int64_t Utc(int year, int month, int day, int hour, int minute, int second, int millis) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC whatever TZ says. The widening cast comes before the
  // multiplication, so the microsecond count is computed in 64 bits.
  return static_cast<int64_t>(timegm(&t)) * 1000000 + millis * 1000;
}

// Binary mode keeps each "\r\n" as written, so tests can compare exact bytes; a file that cannot
// be opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ScrivoWriterTest : public ::testing::Test {
 protected:
  // The writer formats local time while Utc() builds UTC instants; pinning the zone makes the two
  // agree on every machine.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  TempDir temp_{"scrivo_writer"};
  // Initialised from temp_, so it must stay declared after it.
  fs::path dir_ = temp_.path();
  FakeClock clock_{0, Utc(2023, 11, 2, 8, 5, 30, 7)};
};

TEST_F(ScrivoWriterTest, HeaderShowsTheClocksLocalDateAndTime) {
  fs::path file = dir_ / "t.log";
  auto writer = ScrivoWriter::Open(0x10000000 | SCRIVO_SHOW_DATE | SCRIVO_SHOW_TIME | SCRIVO_RECORD_NEWLINE,
                                   file.c_str(), &clock_);
  ASSERT_NE(writer, nullptr);
  EXPECT_TRUE(writer->WriteString("a"));
  // 30.007 s plus 0.999 s crosses into second 31, so broken-down time cached for second 30 would
  // show up here as a stale "08-05-30".
  clock_.AdvanceMs(999);  // 08:05:31.006
  EXPECT_TRUE(writer->WriteString("b"));
  clock_.SetNowMicros(Utc(2023, 12, 31, 23, 59, 59, 999));
  EXPECT_TRUE(writer->WriteString("c"));
  // Closing cuts the file at the current position, so it must come before the read that compares
  // the whole content.
  writer.reset();
  EXPECT_EQ(ReadFile(file),
            "Date:2023-11-02 Time:08-05-30-007 a\r\n"
            "Date:2023-11-02 Time:08-05-31-006 b\r\n"
            "Date:2023-12-31 Time:23-59-59-999 c\r\n");
}

TEST_F(ScrivoWriterTest, DefaultFileNameRunsUnpaddedFieldsTogether) {
  // Without padding, 2023, 11, 2 gives "2023112" and 8, 5, 30 gives "8530".
  EXPECT_EQ(ScrivoWriter::DefaultFileName(Utc(2023, 11, 2, 8, 5, 30, 0), 42), "Scrivo-2023112-8530-42.log");
  // A number above 99 keeps its last two digits: 123 becomes 23.
  EXPECT_EQ(ScrivoWriter::DefaultFileName(Utc(2024, 1, 15, 13, 45, 9, 0), 123), "Scrivo-2024115-13459-23.log");

  fs::path old_cwd = fs::current_path();
  // A default name is relative, so the log lands in the working directory. The old directory is
  // restored before the assertions, which could otherwise return with the process still inside the
  // temporary folder.
  fs::current_path(dir_);
  auto writer = ScrivoWriter::Open(0x10000000, nullptr, &clock_);
  fs::current_path(old_cwd);
  ASSERT_NE(writer, nullptr);
  std::string name = writer->file_name();
  // Only the prefix is compared, because the chosen number is not fixed.
  EXPECT_EQ(name.rfind("Scrivo-2023112-8530-", 0), 0u) << name;
  EXPECT_TRUE(fs::exists(dir_ / name));
}

// Default names of the same second that other logs hold are passed over: a default log
// opens while any of the 100 numbers is free, and fails only when all are held.
TEST_F(ScrivoWriterTest, DefaultFileNamePassesOverNamesThatOtherLogsHold) {
  const int64_t now = clock_.NowMicros();
  std::vector<int> holders;
  auto hold = [&](unsigned number) {
    std::string path = (dir_ / ScrivoWriter::DefaultFileName(now, number)).string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // The lock lasts as long as this descriptor stays open.
    holders.push_back(fd);
  };
  for (unsigned n = 0; n < 100; ++n) {
    if (n != 37) hold(n);
  }
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);
  auto writer = ScrivoWriter::Open(0x10000000, nullptr, &clock_);
  fs::current_path(old_cwd);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->file_name(), ScrivoWriter::DefaultFileName(now, 37));
  EXPECT_TRUE(writer->WriteString("x"));
  // Releases name 37 but leaves its file, which the open below relies on, having no O_CREAT.
  writer.reset();

  // Every name held: the open fails.
  fs::current_path(dir_);
  std::string free_path = (dir_ / ScrivoWriter::DefaultFileName(now, 37)).string();
  int fd = ::open(free_path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  holders.push_back(fd);
  auto none = ScrivoWriter::Open(0x10000000, nullptr, &clock_);
  fs::current_path(old_cwd);
  EXPECT_EQ(none, nullptr);
  for (int h : holders) ::close(h);
}

// Every record that passes the enabled test takes a sequence number, also when its
// payload fails or goes nowhere.
TEST_F(ScrivoWriterTest, SequenceCountsRecordsWhosePayloadFails) {
  struct Case {
    const char* name;
    uint32_t sink;
    const char* file;
  };
  // /dev/full opens normally and fails writes with ENOSPC, so Open succeeds and only the records
  // fail.
  const Case cases[] = {
      {"no sink", 4, nullptr},
      {"file on a full disk", 1, "/dev/full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink number sits in the top four bits of the mode: 1 becomes 0x10000000.
    auto writer = ScrivoWriter::Open((c.sink << 28) | SCRIVO_SHOW_SEQUENCE | SCRIVO_RECORD_NEWLINE, c.file, &clock_);
    ASSERT_NE(writer, nullptr);
    EXPECT_FALSE(writer->WriteString("x"));
    EXPECT_FALSE(writer->WriteBinary("x", 1));
    EXPECT_EQ(writer->sequence(), 2u);
    // A disabled writer turns the record away before numbering it, so the count stays at 2.
    writer->SetRunning(false);
    EXPECT_FALSE(writer->WriteString("x"));
    EXPECT_EQ(writer->sequence(), 2u);
  }
}

}  // namespace
}  // namespace miravo
