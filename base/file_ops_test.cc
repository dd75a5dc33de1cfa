/*
 * Exercises atomic replacement on real files in a temporary folder. Two wrappers around the real
 * operations inject a failing write or rename; the test then reads the target back and counts
 * folder entries, so a leftover temporary file shows up as a second entry.
 */
#include "base/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

size_t EntryCount(const TempDir& dir) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++n;
  return n;
}

// Fails the write call number `fail_at` (0-based) after writing half of what it was given.
class FailingWrites : public FileOpsWrapper {
 public:
  FailingWrites(int fail_at) : FileOpsWrapper(FileOps::Default()), fail_at_(fail_at) {}
  ssize_t Write(int fd, const void* data, size_t size) override {
    // The counter runs on across saves made through one object, so with `fail_at` 0 only the first
    // write of its lifetime fails.
    if (calls_++ == fail_at_) {
      (void)FileOpsWrapper::Write(fd, data, size / 2);
      // Set after the real write, which may change errno itself. It must not be EINTR, which the
      // save would retry.
      errno = ENOSPC;
      return -1;
    }
    return FileOpsWrapper::Write(fd, data, size);
  }

 private:
  int fail_at_;
  int calls_ = 0;
};

// Fails only the last step, when the complete temporary file already exists and has to be removed.
class FailingRename : public FileOpsWrapper {
 public:
  FailingRename() : FileOpsWrapper(FileOps::Default()) {}
  int Rename(const std::string&, const std::string&) override {
    errno = EIO;
    return -1;
  }
};

TEST(WriteFileAtomicTest, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string path = dir / "local.cfg";
  ASSERT_TRUE(WriteFileAtomic(path, "old"));
  ASSERT_TRUE(WriteFileAtomic(path, "new content"));
  std::string got;
  ASSERT_TRUE(ReadFileToString(path, &got));
  EXPECT_EQ(got, "new content");
  EXPECT_EQ(EntryCount(dir), 1u);
}

TEST(WriteFileAtomicTest, FailuresLeaveTheOldFileIntact) {
  TempDir dir;
  std::string path = dir / "uid.cfg";
  ASSERT_TRUE(WriteFileAtomic(path, "precious"));
  FailingWrites failing_write(0);
  FailingRename failing_rename;
  for (FileOps* ops : {static_cast<FileOps*>(&failing_write), static_cast<FileOps*>(&failing_rename)}) {
    EXPECT_FALSE(WriteFileAtomic(path, std::string(100000, 'x'), 0644, ops));
    std::string got;
    ASSERT_TRUE(ReadFileToString(path, &got));
    EXPECT_EQ(got, "precious");
    EXPECT_EQ(EntryCount(dir), 1u);
  }
}

TEST(WriteFileAtomicTest, NewSecretFilesAreOwnerOnlyAndKeepThatMode) {
  TempDir dir;
  std::string path = dir / "secret.cfg";
  // With the mask cleared, the 0600 seen at the end can come only from the mode handling of the
  // save.
  mode_t old_mask = umask(0);
  ASSERT_TRUE(WriteFileAtomic(path, "a", 0600));
  // 0600 & (0644 | 0600) is 0600, so the wider request does not open up the existing file.
  ASSERT_TRUE(WriteFileAtomic(path, "b", 0644));
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ReadFileToStringTest, MissingFileLeavesOutputUnchanged) {
  std::string out = "keep";
  EXPECT_FALSE(ReadFileToString("/nonexistent/miravo/file", &out));
  EXPECT_EQ(out, "keep");
}

}  // namespace
}  // namespace miravo
