/*
 * Drives the process-wide log against real files in a temporary folder and checks what lands
 * there. Time comes from a fake clock or fixed instants, with the zone set to UTC, so file names,
 * purge decisions and budget windows are known in advance. The log state outlives a single test,
 * so the fixture closes the log and resets clock and folder after each one. Tests that open a log
 * set the clock and folder first, because Init reads both, and those that compare its contents
 * close it before reading.
 */
#include "engine/log/engine_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "logging/debug/debug_channel.h"
#include "logging/scrivo.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

namespace fs = std::filesystem;

// Gives microseconds since the epoch, the unit of PurgeOld's `now_micros`. timegm ignores TZ while
// the log converts with localtime_r; the two agree because SetUp sets the zone to UTC.
int64_t Utc(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int64_t>(timegm(&t)) * 1000000;
}

// Binary mode keeps the "\r\n" ends as written. A file that cannot be opened reads as an empty
// string, so it shows up as a failed comparison.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Touch(const fs::path& path) { std::ofstream(path, std::ios::binary) << "x"; }

class EngineLogTest : public ::testing::Test {
 protected:
  // Log names and purge dates use local time, so the expected ones hold on every machine only with
  // a fixed zone. tzset is called because localtime_r need not reread TZ by itself.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    // A FakeClock local to the test body is already destroyed here. Closing asks the log's clock
    // for nothing, and the null clock then replaces the borrowed pointer before the next test can
    // log.
    EngineLog::Close();
    EngineLog::SetClock(nullptr);
    EngineLog::SetFolder("");
  }

  TempDir temp_{"engine_log"};
  // Initialised from temp_, which must therefore stay declared above it.
  fs::path dir_ = temp_.path();
};

// Records written by the engine: "Time:hh-mm-ss-mmm <text>\r\n".
const char kRecord[] = "Time:\\d\\d-\\d\\d-\\d\\d-\\d\\d\\d ";

TEST_F(EngineLogTest, PurgeDeletesOnlyOlderEngineLogs) {
  struct Case {
    const char* file;
    int64_t now;
    bool deleted;
  };
  // The year has to count in the month comparison: for the file of 7 November 2022, 2022 * 12 + 11
  // = 24275 is below the 24287 of November 2023, so it goes although its day is only one back.
  const Case cases[] = {
      {"2023-11-05 10.00.00.txt", Utc(2023, 11, 8), true},    // 8 > 5 + 2
      {"2023-11-05 10.00.00.txt", Utc(2023, 11, 7), false},   // 7 > 5 + 2 does not hold
      {"2023-10-30 23.59.59.txt", Utc(2023, 11, 1), true},    // an earlier month, whatever the day
      {"2022-12-20 08.00.00.txt", Utc(2023, 1, 10), true},    // an earlier year counts as earlier
      {"2022-11-07 08.00.00.txt", Utc(2023, 11, 8), true},    // same month and day a year back
      {"2024-01-01 00.00.00.txt", Utc(2023, 11, 8), false},   // a date ahead of the clock
      {"2023-11-20 00.00.00.txt", Utc(2023, 11, 8), false},
      {"notes.txt", Utc(2023, 11, 8), false},                 // not an engine log name
      {"2023-01-01.txt", Utc(2023, 11, 8), false},
      {"2023-01-01 00.00.00.txt.bak", Utc(2023, 11, 8), false},
      {"x2023-01-01 00.00.00.txt", Utc(2023, 11, 8), false},
      {"2023-01-01 00.00.00.TXT", Utc(2023, 11, 8), false},
      {"2023-01-01_00.00.00.txt", Utc(2023, 11, 8), false},
      {"2023-13-01 00.00.00.txt", Utc(2023, 11, 8), false},   // no month 13
  };
  // Each case has a fresh folder with a single file, so the count is exactly 0 or 1 and no case
  // affects the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::path folder = dir_ / "purge";
    fs::create_directories(folder);
    Touch(folder / c.file);
    EXPECT_EQ(EngineLog::PurgeOld(folder.string(), c.now), c.deleted ? 1 : 0);
    EXPECT_EQ(fs::exists(folder / c.file), !c.deleted);
    fs::remove_all(folder);
  }
}

TEST_F(EngineLogTest, PurgeKeepsFoldersAndLogsThatAreStillOpen) {
  const int64_t now = Utc(2023, 11, 8);
  // A folder with an old log's name can be opened but fails the regular-file test, so it is never
  // counted.
  fs::create_directories(dir_ / "2023-01-01 00.00.00.txt");
  fs::path held = dir_ / "2023-01-02 00.00.00.txt";
  // Opened in the engine log's own mode, so the file is held as a running log holds it; by its
  // date alone it would be deleted.
  ScrivoLog* log = InitScrivo(kEngineLogScrivoMode, held.c_str());
  ASSERT_NE(log, nullptr);
  Touch(dir_ / "2023-01-03 00.00.00.txt");
  EXPECT_EQ(EngineLog::PurgeOld(dir_.string(), now), 1);
  EXPECT_TRUE(fs::is_directory(dir_ / "2023-01-01 00.00.00.txt"));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_FALSE(fs::exists(dir_ / "2023-01-03 00.00.00.txt"));
  CloseScrivo(log);
  // The same call now deletes the file, which shows that the open log had kept it. The count is 1
  // again because the third file is already gone.
  EXPECT_EQ(EngineLog::PurgeOld(dir_.string(), now), 1);
  EXPECT_FALSE(fs::exists(held));
}

TEST_F(EngineLogTest, LogLifecycle) {
  // Holds only while nothing earlier in the process has called Init, since the path survives
  // Close.
  EXPECT_EQ(EngineLog::FileName(), "") << "no path before the first start";

  // The clock is not advanced in this test, so both starts arrive at the same file name.
  FakeClock clock(0, Utc(2023, 11, 2, 8, 5, 30));
  EngineLog::SetClock(&clock);
  fs::path folder = dir_ / "state" / "logs";
  EngineLog::SetFolder(folder.string());
  fs::create_directories(folder);
  Touch(folder / "2023-10-01 00.00.00.txt");

  EngineLog::Init("/opt/engine");
  const fs::path file = folder / "2023-11-02 08.05.30.txt";
  EXPECT_EQ(EngineLog::FileName(), file.string());
  EXPECT_FALSE(fs::exists(folder / "2023-10-01 00.00.00.txt")) << "start-up purges old logs";
  EngineLog::Printf("count=%d name=%s", 7, "ab");
  EngineLog::Printf(nullptr);
  // The "%d" must come out unchanged: Print passes its text as an argument, not as the format.
  EngineLog::Print("plain %d");
  EngineLog::Binary("\x01\x02", 2);
  EngineLog::Binary("\x01\x02", 0);
  EngineLog::Binary(nullptr, 2);
  EngineLog::Close();
  EngineLog::Printf("after close");
  EngineLog::Binary("zz", 2);
  EXPECT_EQ(EngineLog::FileName(), file.string()) << "the path stays after close";

  // A start within the same second appends to the same file.
  EngineLog::Init("/opt/engine");
  EngineLog::Printf("second start");
  EngineLog::Close();

  const std::string t = kRecord;
  std::string expected = t + "Version------------->20061102\r\n" + t + "Install Path:/opt/engine\r\n" + t +
                         "count=7 name=ab\r\n" + t + "plain %d\r\n" + t + "\x01\x02\r\n" + t +
                         "Version------------->20061102\r\n" + t + "Install Path:/opt/engine\r\n" + t +
                         "second start\r\n";
  std::string content = ReadFile(file);
  // The expected text is a pattern that leaves only the time digits open. regex_match must cover
  // the entire file, so a record from the null, zero-length or after-close calls would fail it,
  // and so would a second start that overwrote the first.
  EXPECT_TRUE(std::regex_match(content, std::regex(expected))) << content;
  EXPECT_EQ(EngineLog::InstallPath("\\data\\setup.reg"), "/opt/engine/data/setup.reg");
}

TEST_F(EngineLogTest, WithoutALogFileRecordsAreDroppedAndThePathIsStillReported) {
  FakeClock clock(0, Utc(2023, 11, 2, 8, 5, 30));
  EngineLog::SetClock(&clock);
  Touch(dir_ / "file");
  fs::path folder = dir_ / "file" / "logs";  // below a file: cannot be made
  EngineLog::SetFolder(folder.string());
  // The folder cannot be made, so the open gets no file, but the path is set before the open is
  // tried and stays readable.
  EngineLog::Init("/opt/engine");
  EngineLog::Printf("dropped");
  EngineLog::Binary("dropped", 7);
  EXPECT_EQ(EngineLog::FileName(), (folder / "2023-11-02 08.05.30.txt").string());
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(EngineLogTest, LongLinesAreCutToTheBuffer) {
  FakeClock clock(0, Utc(2023, 11, 2, 8, 5, 30));
  EngineLog::SetClock(&clock);
  EngineLog::SetFolder(dir_.string());
  EngineLog::Init("/i");
  std::string huge(20000, 'x');
  EngineLog::Printf("%s", huge.c_str());
  EngineLog::Close();
  std::string content = ReadFile(EngineLog::FileName());
  // Neither the time header nor the banner contains an 'x', so the first one starts the long
  // record. Of its 20000 characters 8191 remain, the buffer less its terminator, and the line end
  // must follow directly.
  size_t first = content.find('x');
  ASSERT_NE(first, std::string::npos);
  size_t end = content.find_first_not_of('x', first);
  EXPECT_EQ(end - first, kEngineLogLineBufferSize - 1);
  EXPECT_EQ(content.substr(end), "\r\n");
}

TEST_F(EngineLogTest, LinesFromManyThreadsStayWhole) {
  FakeClock clock(0, Utc(2023, 11, 2, 8, 5, 30));
  EngineLog::SetClock(&clock);
  EngineLog::SetFolder(dir_.string());
  EngineLog::Init("/i");
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i] {
      for (int j = 0; j < kLines; ++j) EngineLog::Printf("thread %d line %d %s", i, j, "payload-payload-payload");
    });
  }
  for (auto& th : threads) th.join();
  EngineLog::Close();
  std::istringstream in(ReadFile(EngineLog::FileName()));
  std::string line;
  int lines = 0;
  // getline removes only the "\n", so the pattern ends in "\r". It has no alternative for a budget
  // summary, so the limits in force must admit all 800 lines; a line mixed from two threads fails
  // as well.
  std::regex pattern(std::string(kRecord) + "(Version.*|Install Path:/i|thread \\d line \\d+ payload-payload-payload)\r");
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, pattern)) << line;
    ++lines;
  }
  EXPECT_EQ(lines, 2 + kThreads * kLines);
}

// A connection flood as the log sees it: 200 connections a second for 30 s, each writing
// its 16 KiB of lines (16 lines of 1 KiB), which wrote 96 MB before. Each 10 s window
// writes its budget and one summary of what it left out; the file stops at its cap.
TEST_F(EngineLogTest, AConnectionFloodStaysWithinTheWindowBudgetAndTheFileCap) {
  FakeClock clock(0, Utc(2023, 11, 2, 8, 5, 30));
  EngineLog::SetClock(&clock);
  EngineLog::SetFolder(dir_.string());
  EngineLogLimits limits;
  limits.max_window_bytes = 64 << 10;
  limits.window_ms = 10000;
  limits.max_file_bytes = 1 << 20;
  EngineLog::SetLimits(limits);
  const std::string payload(1000, 'g');
  auto flood = [&](int seconds) {
    // Each connection moves the clock 5 ms, so 200 make a second. In the 30 s run the last of 6000
    // connections logs 29995 ms after the start, still inside the third window, which leaves that
    // window's summary to Close.
    for (int c = 0; c < 200 * seconds; ++c) {
      for (int line = 0; line < 16; ++line) EngineLog::Printf("conn %d garbage %s", c, payload.c_str());
      clock.AdvanceMs(5);
    }
  };

  EngineLog::Init("/i");
  flood(30);
  EngineLog::Close();
  const std::string content = ReadFile(EngineLog::FileName());
  // Three windows' budgets, their summaries and the banner.
  EXPECT_LE(content.size(), 3 * limits.max_window_bytes + 1024);
  // A record with its time header and line end takes at most 1038 bytes, and a window may leave
  // less than one record of its budget unused; 1100 allows for that.
  EXPECT_GE(content.size(), 3 * (limits.max_window_bytes - 1100));
  const std::regex summary("Log Limit,Logged:\\d+,Left Out Lines:(\\d+),Bytes:\\d+\r\n");
  uint64_t left_out = 0;
  int summaries = 0;
  for (auto it = std::sregex_iterator(content.begin(), content.end(), summary); it != std::sregex_iterator(); ++it) {
    left_out += std::stoull((*it)[1]);
    ++summaries;
  }
  EXPECT_EQ(summaries, 3);  // two when the next window began, one at the close
  const size_t written = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
  // 96000 lines were offered. The file's lines less two for the banner and three summaries are the
  // ones written, and the summaries must account for the rest.
  EXPECT_EQ(written - 2 - summaries + left_out, 200u * 30 * 16) << "every line written or counted";

  // With larger windows the flood meets the file cap: one last line, then nothing more.
  limits.max_window_bytes = 600 << 10;
  EngineLog::SetLimits(limits);
  clock.AdvanceMs(1000);
  EngineLog::Init("/i");
  // 25 s span three windows of 600 KiB each, and two of them already exceed 1 MiB, so the cap is
  // met during the second.
  flood(25);
  EngineLog::Close();
  const std::string capped = ReadFile(EngineLog::FileName());
  EXPECT_LE(capped.size(), limits.max_file_bytes);
  EXPECT_GE(capped.size(), limits.max_file_bytes - 2048);
  const std::string tail = capped.substr(capped.size() - std::min<size_t>(capped.size(), 200));
  // The pattern is anchored at the end, so Close must not add a summary behind the last line.
  EXPECT_TRUE(std::regex_search(tail, std::regex("Log File Full,Bytes:\\d+,Later Lines Left Out\r\n$"))) << tail;
}

TEST_F(EngineLogTest, DebugPrintfReachesTheDebugChannelWithoutALog) {
  SetDebugChannelEnabled(true);
  fs::path out = dir_ / "stderr";
  // The debug channel's output is caught by pointing standard error at a file; the duplicate is
  // what brings the real one back before the check.
  int saved = ::dup(STDERR_FILENO);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  EngineLog::DebugPrintf("peer %s:%d", "10.0.0.1", 9906);
  EngineLog::DebugPrintf(nullptr);
  std::string huge(9000, 'y');
  // 9000 characters are cut to 8191 and still get their line end. The null format before it must
  // leave no line, not even an empty one.
  EngineLog::DebugPrintf("%s", huge.c_str());
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  SetDebugChannelEnabled(false);
  EXPECT_EQ(ReadFile(out), "peer 10.0.0.1:9906\n" + std::string(kEngineLogLineBufferSize - 1, 'y') + "\n");
}

TEST_F(EngineLogTest, DefaultFolderFollowsTheStateDirectory) {
  struct Case {
    const char* state_home;  // null: unset
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/var/state", "/home/u", "/var/state/miravo/logs"},
      {nullptr, "/home/u", "/home/u/.local/state/miravo/logs"},
      {"relative/dir", "/home/u", "/home/u/.local/state/miravo/logs"},  // must be absolute
      {"", "/home/u", "/home/u/.local/state/miravo/logs"},
  };
  // The values are copied because setenv and unsetenv may invalidate what getenv returned. After
  // the loop old_state only tells whether the variable was set.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* old_state = std::getenv("XDG_STATE_HOME");
  std::string saved_state = old_state ? old_state : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.state_home) {
      ::setenv("XDG_STATE_HOME", c.state_home, 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(EngineLog::DefaultFolder(), c.expected);
    // Needs an empty folder setting, which the TearDown of earlier tests restores.
    EXPECT_EQ(EngineLog::Folder(), c.expected) << "the default applies while no folder is set";
  }
  ::setenv("HOME", old_home.c_str(), 1);
  if (old_state) {
    ::setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
}

}  // namespace
}  // namespace miravo
