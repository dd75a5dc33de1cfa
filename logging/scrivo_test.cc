// libscrivo.so through its exported C interface, loaded with dlopen as any user would.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "logging/scrivo.h"
#include "testing/temp_dir/temp_dir.h"

#ifndef SCRIVO_LIBRARY_PATH
#error "SCRIVO_LIBRARY_PATH must name the built libscrivo.so"
#endif

namespace miravo {
namespace {

namespace fs = std::filesystem;

// Pointers filled by dlsym. decltype takes the signatures from the header without evaluating the
// names, so the test needs no link against the library.
struct ScrivoApi {
  decltype(&InitScrivo) init = nullptr;
  decltype(&CloseScrivo) close = nullptr;
  decltype(&FlushScrivo) flush = nullptr;
  decltype(&ScrivoString) string = nullptr;
  decltype(&ScrivoBinary) binary = nullptr;
  decltype(&SetScrivoExt) ext = nullptr;
  decltype(&SetScrivoRunning) running = nullptr;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Points `fd` at a temporary file until Finish(), which restores it and returns what was
// written.
class FdCapture {
 public:
  FdCapture(int fd, const fs::path& file) : fd_(fd), file_(file) {
    // Text still buffered by stdio belongs to the old output; without this flush it would land in
    // the capture file.
    if (fd == STDOUT_FILENO) std::fflush(stdout);
    saved_ = ::dup(fd);
    int tmp = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(tmp, fd);
    ::close(tmp);
  }
  // Puts the descriptor back even when a failed ASSERT leaves the test before Finish().
  ~FdCapture() { Restore(); }
  std::string Finish() {
    Restore();
    return ReadFile(file_);
  }

 private:
  void Restore() {
    // -1 marks the descriptor as already restored, so the destructor does nothing after Finish().
    if (saved_ < 0) return;
    if (fd_ == STDOUT_FILENO) std::fflush(stdout);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  fs::path file_;
  int saved_ = -1;
};

// The library is loaded once for the whole suite and its pointers are shared through static
// members; the temporary folder is a member of each test's own fixture object.
class ScrivoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The debugger sink writes to the debug channel, which tests read from fd 2.
    ::setenv("MIRAVO_DEBUG_CHANNEL", "1", 1);
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of a test; RTLD_LOCAL
    // keeps the library's names out of the global scope, so they are reached through dlsym.
    library_ = ::dlopen(SCRIVO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << ::dlerror();
    api_.init = reinterpret_cast<decltype(api_.init)>(::dlsym(library_, "InitScrivo"));
    api_.close = reinterpret_cast<decltype(api_.close)>(::dlsym(library_, "CloseScrivo"));
    api_.flush = reinterpret_cast<decltype(api_.flush)>(::dlsym(library_, "FlushScrivo"));
    api_.string = reinterpret_cast<decltype(api_.string)>(::dlsym(library_, "ScrivoString"));
    api_.binary = reinterpret_cast<decltype(api_.binary)>(::dlsym(library_, "ScrivoBinary"));
    api_.ext = reinterpret_cast<decltype(api_.ext)>(::dlsym(library_, "SetScrivoExt"));
    api_.running = reinterpret_cast<decltype(api_.running)>(::dlsym(library_, "SetScrivoRunning"));
  }

  void SetUp() override {
    // A failed load or a missing symbol leaves null pointers behind. Checking them here fails the
    // test cleanly before any call through null.
    ASSERT_TRUE(api_.init && api_.close && api_.flush && api_.string && api_.binary && api_.ext && api_.running);
  }

  static void* library_;
  static ScrivoApi api_;
  // Must stay declared before `dir_`, whose initialiser reads it.
  TempDir temp_{"scrivo_test"};
  fs::path dir_ = temp_.path();
};

void* ScrivoTest::library_ = nullptr;
ScrivoApi ScrivoTest::api_;

constexpr uint32_t kFile = SCRIVO_SINK_FILE << SCRIVO_SINK_SHIFT;
constexpr uint32_t kStdout = SCRIVO_SINK_STDOUT << SCRIVO_SINK_SHIFT;
constexpr uint32_t kDebugger = SCRIVO_SINK_DEBUGGER << SCRIVO_SINK_SHIFT;
// 4 matches none of the three sink values, so the writer opens without a sink and refuses each
// record.
constexpr uint32_t kNoSink = 4u << SCRIVO_SINK_SHIFT;
constexpr uint32_t kTruncate = 1u << SCRIVO_TRUNCATE_SHIFT;

const char kTime[] = "Time:\\d\\d-\\d\\d-\\d\\d-\\d\\d\\d ";
const char kDate[] = "Date:\\d{4}-\\d\\d-\\d\\d ";

// One row of the mode table. `expected` is a regex, so a literal "|" in the file's old content is
// written as "\\|".
struct ModeCase {
  const char* name;
  uint32_t mode;
  bool binary;           // write "abc" as a binary record instead of a text
  bool result;           // expected result of each of the two writes
  std::string expected;  // regex for the whole output of the two records
};

// One log per row: two records of "abc" into a file that already holds "old|", and the
// whole output compared with the row's pattern.
TEST_F(ScrivoTest, EveryModeWordWritesItsFieldsInOrder) {
  // std::string copies, because two string literals or arrays cannot be joined with `+` in the
  // rows below.
  const std::string t = kTime, d = kDate;
  // Mode 0x1000000A is sink 1 with bits 0x8 and 0x2, hence time and record newline but no date. In
  // the ignored bits row the truncate field is 0xF; only the value 1 empties the file, so "old|"
  // stays.
  const ModeCase cases[] = {
      {"file, no header", kFile, false, true, "old\\|abcabc"},
      {"sequence", kFile | SCRIVO_SHOW_SEQUENCE, false, true, "old\\|SEQ:0000000 abcSEQ:0000001 abc"},
      {"date", kFile | SCRIVO_SHOW_DATE, false, true, "old\\|" + d + "abc" + d + "abc"},
      {"time", kFile | SCRIVO_SHOW_TIME, false, true, "old\\|" + t + "abc" + t + "abc"},
      {"header newline", kFile | SCRIVO_HEADER_NEWLINE, false, true, "old\\|\r\nabc\r\nabc"},
      {"record newline", kFile | SCRIVO_RECORD_NEWLINE, false, true, "old\\|abc\r\nabc\r\n"},
      {"data tag", kFile | SCRIVO_SHOW_DATA_TAG, false, true, "old\\|Data:abcData:abc"},
      {"every field", kFile | 0x3F, false, true,
       "old\\|SEQ:0000000 " + d + t + "\r\nData:abc\r\nSEQ:0000001 " + d + t + "\r\nData:abc\r\n"},
      {"engine mode", 0x1000000A, false, true, "old\\|" + t + "abc\r\n" + t + "abc\r\n"},
      {"truncate on open", kFile | kTruncate | SCRIVO_RECORD_NEWLINE, false, true, "abc\r\nabc\r\n"},
      {"truncate value 2 appends", kFile | (2u << SCRIVO_TRUNCATE_SHIFT), false, true, "old\\|abcabc"},
      {"binary to file", kFile | SCRIVO_SHOW_SEQUENCE, true, true, "old\\|SEQ:0000000 abcSEQ:0000001 abc"},
      {"no binary refuses binary", kFile | SCRIVO_NO_BINARY | SCRIVO_SHOW_SEQUENCE, true, false, "old\\|"},
      {"no binary keeps text", kFile | SCRIVO_NO_BINARY | SCRIVO_SHOW_SEQUENCE, false, true,
       "old\\|SEQ:0000000 abcSEQ:0000001 abc"},
      {"ignored bits", kFile | 0x0F0FFFC0u, false, true, "old\\|abcabc"},
      {"stdout", kStdout | SCRIVO_SHOW_SEQUENCE | SCRIVO_RECORD_NEWLINE, false, true,
       "SEQ:0000000 abc\r\nSEQ:0000001 abc\r\n"},
      {"stdout binary writes only the trailer", kStdout | SCRIVO_RECORD_NEWLINE, true, false, "\r\n\r\n"},
      {"debugger", kDebugger | SCRIVO_SHOW_SEQUENCE, false, true, "SEQ:0000000 abcSEQ:0000001 abc"},
      {"debugger binary", kDebugger | SCRIVO_SHOW_SEQUENCE | SCRIVO_RECORD_NEWLINE, true, false,
       "SEQ:0000000 \r\nSEQ:0000001 \r\n"},
      {"no sink", kNoSink | SCRIVO_SHOW_SEQUENCE | SCRIVO_RECORD_NEWLINE, false, false, "old\\|"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row writes this file anew. The row before has closed its log by then, so the lock on it
    // is free again.
    fs::path file = dir_ / "log.txt";
    { std::ofstream(file, std::ios::binary) << "old|"; }
    uint32_t sink = c.mode >> SCRIVO_SINK_SHIFT;
    std::unique_ptr<FdCapture> capture;
    // The capture has to start before the log opens: a stdout log duplicates fd 1 at open and
    // would otherwise keep writing to the real output.
    if (sink == SCRIVO_SINK_STDOUT) capture = std::make_unique<FdCapture>(STDOUT_FILENO, dir_ / "out");
    if (sink == SCRIVO_SINK_DEBUGGER) capture = std::make_unique<FdCapture>(STDERR_FILENO, dir_ / "out");
    ScrivoLog* log = api_.init(c.mode, file.c_str());
    ASSERT_NE(log, nullptr);
    for (int i = 0; i < 2; ++i) {
      uint8_t ok = c.binary ? api_.binary(log, "abc", 3) : api_.string(log, "abc");
      EXPECT_EQ(ok, c.result ? 1 : 0);
    }
    // Closing cuts a file at the current position, so the output is read only afterwards and
    // covers that step too.
    api_.close(log);
    std::string output = capture ? capture->Finish() : ReadFile(file);
    // regex_match must cover the whole output, so stray text before or after the two records fails
    // the row.
    EXPECT_TRUE(std::regex_match(output, std::regex(c.expected))) << "output: [" << output << "]";
    if (capture) {
      EXPECT_EQ(ReadFile(file), "old|") << "a sink other than a file leaves the file alone";
    }
  }
}

// The number advances only while a header is formatted, and refused calls return before that. The
// two dropped records therefore leave no gap between 0 and 1.
TEST_F(ScrivoTest, DisabledLogRefusesRecordsWithoutUsingSequenceNumbers) {
  fs::path file = dir_ / "seq.txt";
  ScrivoLog* log = api_.init(kFile | SCRIVO_SHOW_SEQUENCE | SCRIVO_RECORD_NEWLINE, file.c_str());
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(api_.string(log, "one"), 1);
  api_.running(log, 0);
  EXPECT_EQ(api_.string(log, "dropped"), 0);
  EXPECT_EQ(api_.binary(log, "dropped", 7), 0);
  api_.running(log, 1);
  EXPECT_EQ(api_.string(log, "two"), 1);
  // Null text or data is refused just as early, so "three" still gets number 2.
  EXPECT_EQ(api_.string(log, nullptr), 0);
  EXPECT_EQ(api_.binary(log, nullptr, 3), 0);
  EXPECT_EQ(api_.string(log, "three"), 1);
  api_.close(log);
  EXPECT_EQ(ReadFile(file), "SEQ:0000000 one\r\nSEQ:0000001 two\r\nSEQ:0000002 three\r\n");
}

TEST_F(ScrivoTest, NullHandleCallsDoNothing) {
  EXPECT_EQ(api_.string(nullptr, "x"), 0);
  EXPECT_EQ(api_.binary(nullptr, "x", 1), 0);
  api_.flush(nullptr);
  api_.running(nullptr, 1);
  api_.close(nullptr);
  api_.ext();
}

TEST_F(ScrivoTest, SecondOpenOfAnOpenFileFailsUntilTheFirstCloses) {
  fs::path file = dir_ / "shared.txt";
  ScrivoLog* first = api_.init(kFile, file.c_str());
  ASSERT_NE(first, nullptr);
  // The lock belongs to the open file description and not to the process, so a second open from
  // the same process is refused as well.
  EXPECT_EQ(api_.init(kFile, file.c_str()), nullptr);
  // The writer takes the lock before it truncates, so a refused open never gets as far as emptying
  // the file.
  EXPECT_EQ(api_.init(kFile | kTruncate, file.c_str()), nullptr);
  EXPECT_EQ(api_.string(first, "kept"), 1);
  EXPECT_EQ(ReadFile(file), "kept") << "each record reaches the file at once, before any flush";
  api_.flush(first);
  api_.close(first);
  // Closing the first log's descriptor released the lock. Without the truncate value the new log
  // starts at the end, so "+more" follows "kept".
  ScrivoLog* again = api_.init(kFile, file.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(api_.string(again, "+more"), 1);
  api_.close(again);
  EXPECT_EQ(ReadFile(file), "kept+more");
}

TEST_F(ScrivoTest, OpenFailsForAMissingFolderAndAnOverlongName) {
  // Creating a file does not create its folders, so both the plain open and the creating one fail.
  EXPECT_EQ(api_.init(kFile, (dir_ / "no" / "such" / "log.txt").c_str()), nullptr);
  std::string overlong = (dir_ / std::string(5000, 'x')).string();
  EXPECT_EQ(api_.init(kFile, overlong.c_str()), nullptr);
}

TEST_F(ScrivoTest, ClosingAStdoutLogLeavesStandardOutputOpen) {
  // Started before the log opens, so that the log's duplicate of fd 1 refers to the capture file.
  FdCapture capture(STDOUT_FILENO, dir_ / "out");
  ScrivoLog* log = api_.init(kStdout | SCRIVO_RECORD_NEWLINE, nullptr);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(api_.string(log, "from log"), 1);
  api_.close(log);
  ASSERT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1) << "standard output was closed";
  // A raw write skips stdio buffering, which keeps this text between the two logs' records. The
  // log's duplicate shares fd 1's file offset, so nothing is overwritten.
  ASSERT_EQ(::write(STDOUT_FILENO, "after\n", 6), 6);
  ScrivoLog* second = api_.init(kStdout, nullptr);
  ASSERT_NE(second, nullptr) << "a later stdout log finds standard output";
  EXPECT_EQ(api_.string(second, "second"), 1);
  api_.close(second);
  EXPECT_EQ(capture.Finish(), "from log\r\nafter\nsecond");
}

TEST_F(ScrivoTest, StdoutLogFailsWhenThereIsNoStandardOutput) {
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ::close(STDOUT_FILENO);
  // With fd 1 closed there is nothing to duplicate, so the open fails. Standard output is restored
  // before the first check, since a failure report needs it.
  ScrivoLog* log = api_.init(kStdout, nullptr);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // EXPECT and not ASSERT, so that a log opened against expectation is still closed below.
  EXPECT_EQ(log, nullptr);
  if (log != nullptr) api_.close(log);
}

// `how` 0 asks whether SIGPIPE is pending; other values ask whether the calling thread blocks it.
// A null new set makes pthread_sigmask only report the current mask.
bool SigpipeIn(int how) {
  sigset_t set;
  sigemptyset(&set);
  if (how == 0) {
    ::sigpending(&set);
  } else {
    ::pthread_sigmask(SIG_BLOCK, nullptr, &set);
  }
  return sigismember(&set, SIGPIPE) == 1;
}

// A standard output or standard error whose reader has gone is a failed write: the
// process goes on, and neither a pending SIGPIPE nor a changed signal mask stays behind.
TEST_F(ScrivoTest, PipeWithoutAReaderFailsTheWriteInsteadOfEndingTheProcess) {
  struct Case {
    const char* name;
    uint32_t mode;
    int fd;
    uint8_t result;  // debugger output has no result: always 1
  };
  const Case cases[] = {
      {"stdout", kStdout | SCRIVO_SHOW_SEQUENCE | SCRIVO_RECORD_NEWLINE, STDOUT_FILENO, 0},
      {"debugger", kDebugger | SCRIVO_SHOW_SEQUENCE | SCRIVO_RECORD_NEWLINE, STDERR_FILENO, 1},
  };
  // Were SIGPIPE blocked from the start, the mask check at the end of each row would fail without
  // any fault of the writer.
  ASSERT_FALSE(SigpipeIn(1)) << "the test expects SIGPIPE unblocked";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
    // Buffered test output written while fd 1 is the broken pipe would raise SIGPIPE outside the
    // writer's protection and could end the process.
    std::fflush(stdout);
    const int saved = ::dup(c.fd);
    ::dup2(pipe_fds[1], c.fd);
    ::close(pipe_fds[1]);
    ScrivoLog* log = api_.init(c.mode, nullptr);
    // 2 is a result neither call returns, so it cannot pass for a real one.
    uint8_t first = 2, second = 2;
    // No assertion runs until the descriptor is back: its message could go to the broken pipe, and
    // an early return would leave the redirection in place.
    if (log != nullptr) {
      first = api_.string(log, "abc");
      // The second record shows that the log survives the first failure and handles the signal
      // again.
      second = api_.string(log, "def");
      api_.close(log);
    }
    ::dup2(saved, c.fd);
    ::close(saved);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(first, c.result);
    EXPECT_EQ(second, c.result);
    EXPECT_FALSE(SigpipeIn(0)) << "a SIGPIPE was left pending";
    EXPECT_FALSE(SigpipeIn(1)) << "SIGPIPE was left blocked";
  }
}

TEST_F(ScrivoTest, DefaultFileNameIsMadeInTheCurrentDirectory) {
  // The current directory is shared by the whole process, so it is put back before any assertion
  // can leave the test.
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);
  ScrivoLog* log = api_.init(kFile, "");
  // The first log is still open and holds its lock. If both names come out the same, the second
  // log moves on to the next number.
  ScrivoLog* log2 = api_.init(kFile, nullptr);
  fs::current_path(old_cwd);
  ASSERT_NE(log, nullptr);
  ASSERT_NE(log2, nullptr);
  EXPECT_EQ(api_.string(log, "x"), 1);
  api_.close(log);
  api_.close(log2);
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    std::string name = entry.path().filename().string();
    // Date and time parts are not zero-padded: 09:05:07 gives "957" and 23:59:59 gives "235959",
    // hence three to six digits.
    EXPECT_TRUE(std::regex_match(name, std::regex("Scrivo-\\d{5,8}-\\d{3,6}-\\d{1,2}\\.log"))) << name;
    ++count;
  }
  EXPECT_GE(count, 1);
}

// The library's dynamic symbol table holds the seven functions and nothing else.
TEST(ScrivoExports, SharedLibraryExportsExactlyTheSevenFunctions) {
  // `--defined-only` leaves out the symbols the library imports. Error text is joined to the
  // output, so it also meets the line check below.
  std::string command = std::string("nm -D --defined-only '") + SCRIVO_LIBRARY_PATH + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << "cannot run nm";
  std::set<std::string> symbols;
  char line[512];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    // "<address> <type> <name>"
    char address[64], type[8], name[256];
    // Each width is one less than its buffer, leaving room for the terminating zero. A line with
    // fewer than three fields fails the test.
    ASSERT_EQ(std::sscanf(line, "%63s %7s %255s", address, type, name), 3) << "unexpected nm line: " << line;
    symbols.insert(name);
  }
  // popen succeeds even when the shell cannot find nm; that shows only in the exit status returned
  // here.
  ASSERT_EQ(::pclose(pipe), 0) << "nm failed";
  const std::set<std::string> expected = {"InitScrivo",   "CloseScrivo",  "FlushScrivo",     "ScrivoString",
                                          "ScrivoBinary", "SetScrivoExt", "SetScrivoRunning"};
  // Comparing whole sets catches a missing function as well as an extra symbol.
  EXPECT_EQ(symbols, expected);
}

}  // namespace
}  // namespace miravo
