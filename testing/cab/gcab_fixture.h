// Test helpers shared by the tests of the cabinet reader and of the skin extraction:
// private temporary folders, files with a chosen modification time, cabinets made by the
// real gcab tool, and byte patches that craft damaged cabinets from them.
//
// gcab must be installed: a test that needs it fails (it never skips) when it is missing.
//
// Threading: test thread only.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "gtest/gtest.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo::cabtest {

// A private temporary folder, removed with everything in it at the end of the scope.
using ::miravo::TempDir;

// Writes `bytes` to `path` (making its folders) and sets its modification time.
inline void WriteFileAt(const std::string& path, const std::string& bytes, time_t mtime) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(WriteFileAtomic(path, bytes)) << path;
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline std::string ReadFile(const std::string& path) {
  std::string bytes;
  EXPECT_TRUE(ReadFileToString(path, &bytes)) << path;
  return bytes;
}

// Runs `gcab -c [-z] <cabinet> <names...>` in folder `dir` (names are relative to it and
// use "/"; gcab stores them with "\"). Fails the test when gcab is missing or fails.
inline void MakeCabinet(const std::string& dir, const std::string& cabinet, const std::vector<std::string>& names,
                        bool mszip) {
  std::vector<std::string> args = {"gcab", "-c"};
  if (mszip) args.push_back("-z");
  args.push_back(cabinet);
  args.insert(args.end(), names.begin(), names.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, 1);
    ::execvp("gcab", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 127) << "gcab is not installed: it is required for these tests (apt-get install gcab)";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "gcab failed";
}

// Replaces the one occurrence of `from` in `bytes` by `to` (same length).
inline void PatchOnce(std::string* bytes, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  size_t at = bytes->find(from);
  ASSERT_NE(at, std::string::npos) << from;
  ASSERT_EQ(bytes->find(from, at + 1), std::string::npos) << from << " occurs twice";
  bytes->replace(at, from.size(), to);
}

// Sets the attribute word of the entry stored as `stored_name` (the two bytes in front of
// the name in its file record).
inline void PatchAttributes(std::string* bytes, const std::string& stored_name, uint16_t attributes) {
  std::string key = stored_name + std::string(1, '\0');
  size_t at = bytes->find(key);
  ASSERT_NE(at, std::string::npos) << stored_name;
  ASSERT_GE(at, 2u);
  (*bytes)[at - 2] = static_cast<char>(attributes & 0xFF);
  (*bytes)[at - 1] = static_cast<char>(attributes >> 8);
}

// The DOS date and time words that gcab stores for a modification time (gcab writes the
// universal time).
inline uint16_t DosDateOf(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  return static_cast<uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
}
inline uint16_t DosTimeOf(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  return static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
}

}  // namespace miravo::cabtest
