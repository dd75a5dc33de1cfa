/*
 * Exercises the temporary folder against the real file system: its name, mode and place, its
 * removal, and its obedience to $TMPDIR. Destruction is the step under test in the second case, so
 * inner blocks decide when an object goes.
 */
#include "testing/temp_dir/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"

namespace miravo {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits, so a folder's mode compares directly with 0700.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(TempDirTest, MakesAPrivateFolderWithAUniqueNameUnderTheSystemTemporaryFolder) {
  TempDir a("temp_dir_test");
  TempDir b("temp_dir_test");
  EXPECT_NE(a.path(), b.path());
  EXPECT_TRUE(fs::is_directory(a.path()));
  EXPECT_EQ(ModeOf(a.path()), 0700u);
  // Compares the folders themselves, not their spelling, so a trailing '/' or a link in $TMPDIR
  // does not matter.
  EXPECT_TRUE(fs::equivalent(fs::path(a.path()).parent_path(), fs::temp_directory_path())) << a.path();
  EXPECT_EQ(fs::path(a.path()).filename().string().rfind("temp_dir_test.", 0), 0u) << a.path();
  EXPECT_EQ(a / "x/y.txt", a.path() + "/x/y.txt");
}

TEST(TempDirTest, RemovesEverythingInsideEvenWhatWasLeftReadOnly) {
  std::string path;
  {
    TempDir dir("temp_dir_test");
    path = dir.path();
    fs::create_directories(dir / "sub/deeper");
    std::ofstream(dir / "sub/deeper/file.txt") << "bytes";
    std::ofstream(dir / "top.txt") << "bytes";
    fs::create_symlink("/", dir / "sub/to_root");
    ASSERT_EQ(::chmod((dir / "sub/deeper/file.txt").c_str(), 0400), 0);
    // Unlinking an entry needs write permission on its folder, so 0500 makes an ordinary user's
    // plain removal fail here.
    ASSERT_EQ(::chmod((dir / "sub/deeper").c_str(), 0500), 0);
    ASSERT_EQ(::chmod((dir / "sub").c_str(), 0500), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0500), 0);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists("/"));  // the link was removed, not followed
}

TEST(TempDirTest, FollowsTmpdir) {
  TempDir outer("temp_dir_test");
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer getenv gave; `old` then serves only to tell
  // unset from empty.
  const std::string saved = old != nullptr ? old : "";
  ASSERT_EQ(::setenv("TMPDIR", outer.path().c_str(), 1), 0);
  {
    TempDir inner("inner");
    EXPECT_EQ(fs::path(inner.path()).parent_path().string(), outer.path());
  }
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace miravo
