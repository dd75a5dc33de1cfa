#include "core/util/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file_ops.h"
#include "base/user_dirs.h"
#include "testing/temp_dir/temp_dir.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace miravo {
namespace {

namespace fs = std::filesystem;

TEST(JoinPathTest, BackslashNamesMapToSlashes) {
  struct {
    const char* folder;
    const char* relative;
    const char* joined;
  } const kCases[] = {
      {"/opt/app", "\\local.cfg", "/opt/app/local.cfg"},
      {"/opt/app", "\\snd\\user.wav", "/opt/app/snd/user.wav"},
      {"/opt/app", "\\usershow\\%u.bmp", "/opt/app/usershow/%u.bmp"},
      {"/opt/app", "\\listctrl\\", "/opt/app/listctrl/"},  // a trailing separator is kept
      {"/opt/app", "", "/opt/app"},                        // the folder itself
      {"/opt/app/", "\\local.cfg", "/opt/app/local.cfg"},  // one separator between
      {"/opt/app", "local.cfg", "/opt/app/local.cfg"},
      {"/opt/app", "/local.cfg", "/opt/app/local.cfg"},
      {"/opt/app", "\\1234\\syslog\\2024-03-05.xml", "/opt/app/1234/syslog/2024-03-05.xml"},
      {"/", "\\local.cfg", "/local.cfg"},
      {"", "\\local.cfg", "/local.cfg"},  // unknown folder: the name alone
      {"", "", ""},
      {"/a\\b", "\\c", "/a\\b/c"},  // a backslash in the folder is a Linux name character
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(JoinPath(c.folder, c.relative), c.joined) << c.folder << " + " << c.relative;
  }
}

// Saves an environment variable and puts it back at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    if (old != nullptr) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dir_ + "/app";
    root_ = dir_ + "/root";
    fs::create_directory(app_);
    fs::create_directory(root_);
    chmod(root_.c_str(), 0700);
  }
  void TearDown() override {
    InitPaths(PathOptions{app_, root_, nullptr, ""});  // leave no hook pointing at this test
  }

  PathOptions Options(const std::string& root) {
    PathOptions options;
    options.app_folder = app_;
    options.shipped_folder = dir_ + "/shipped";
    options.skin_root = root;
    options.unpack = [this](const std::string& cabinet, const std::string& folder) {
      unpacks_.fetch_add(1);
      last_cabinet_ = cabinet;
      last_folder_ = folder;
      // The unpack runs under the path lock; asking for paths from inside must not block.
      EXPECT_EQ(SkinPath(""), folder);
      return false;  // a failed unpack is not reported
    };
    return options;
  }

  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  TempDir temp_{"miravo_paths"};
  std::string dir_ = temp_.path();
  std::string app_, root_;
  std::atomic<int> unpacks_{0};
  std::string last_cabinet_, last_folder_;
};

TEST_F(PathsTest, FoldersComeFromOptionsAndTheSkinIsUnpackedOnce) {
  InitPaths(Options(root_));
  const std::string skin = root_ + "/miravo/quibskin";
  EXPECT_EQ(AppPath(""), app_);
  EXPECT_EQ(AppPath("\\local.cfg"), app_ + "/local.cfg");
  EXPECT_EQ(SkinPath(""), skin);
  EXPECT_EQ(SkinPath("\\lmskin.xml"), skin + "/lmskin.xml");
  EXPECT_EQ(Mode(root_ + "/miravo"), 0700u);
  EXPECT_EQ(Mode(skin), 0700u);
  EXPECT_EQ(unpacks_.load(), 1);
  EXPECT_EQ(last_cabinet_, dir_ + "/shipped/bin.skn");
  EXPECT_EQ(last_folder_, skin);

  // Once per process start: InitPaths again stands for the next start.
  InitPaths(Options(root_));
  EXPECT_EQ(unpacks_.load(), 2);
  EXPECT_EQ(SkinPath(""), skin);
  EXPECT_EQ(unpacks_.load(), 2);
}

// The skin package's problem, start by start (each InitPaths stands for one): a package
// that does not unpack is forgiven only when the folder holds a whole unpack of that very
// file; a missing, replaced or garbage package is named with its reason.
TEST_F(PathsTest, AFailedUnpackLeavesAUsableFolderOnlyForTheSamePackageFile) {
  const std::string package = dir_ + "/shipped/bin.skn";
  const std::string named = "the skin package " + package;
  fs::create_directory(dir_ + "/shipped");
  bool unpacks = true;
  PathOptions options = Options(root_);
  options.unpack = [&unpacks](const std::string&, const std::string&) { return unpacks; };
  const struct {
    const char* step;
    const char* bytes;  // the package's new bytes; null: as it is; "": removed
    bool unpacks;
    std::string problem;
  } steps[] = {
      {"missing", "", false, named + " cannot be read: No such file or directory"},
      {"unpacked", "MSCF one", true, ""},
      {"same file fails", nullptr, false, ""},
      {"replaced and fails", "MSCF two", false, named + " is damaged or holds entries that are refused"},
      {"garbage", "<html/>", false, named + " is not a cabinet file"},
      {"removed after an unpack", "", false, named + " cannot be read: No such file or directory"},
  };
  for (const auto& s : steps) {
    if (s.bytes != nullptr && s.bytes[0] == '\0') fs::remove(package);
    if (s.bytes != nullptr && s.bytes[0] != '\0') {
      struct stat old {};
      const bool replaced = ::stat(package.c_str(), &old) == 0;
      ASSERT_TRUE(WriteFileAtomic(package, s.bytes));
      // A package replaced by one of the same size gets the old one's times too: only its
      // inode tells the two apart.
      const struct timespec times[2] = {old.st_atim, old.st_mtim};
      if (replaced) {
        ASSERT_EQ(::utimensat(AT_FDCWD, package.c_str(), times, 0), 0);
      }
    }
    unpacks = s.unpacks;
    InitPaths(options);
    EXPECT_EQ(SkinPackageProblem(), s.problem) << s.step;
    EXPECT_EQ(SkinPath(""), root_ + "/miravo/quibskin") << s.step;
  }
  // Without an unpack hook the folder is taken as it is.
  options.unpack = nullptr;
  InitPaths(options);
  EXPECT_EQ(SkinPackageProblem(), "");
}

TEST_F(PathsTest, RefusedFolderIsTriedAgainAndConcurrentFirstCallsUnpackOnce) {
  // A refused root leaves the skin folder unknown, so a later call computes it again;
  // many threads asking at once then make and unpack it once.
  chmod(root_.c_str(), 0777);
  InitPaths(Options(root_));
  EXPECT_EQ(SkinPath(""), "");
  EXPECT_EQ(unpacks_.load(), 0);
  chmod(root_.c_str(), 0700);
  std::vector<std::string> answers(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&answers, i] { answers[i] = SkinPath("\\x"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, root_ + "/miravo/quibskin/x");
  EXPECT_EQ(unpacks_.load(), 1);
}

TEST_F(PathsTest, AppFolderDefaultsToThePrivateUserDataFolder) {
  const std::string config = dir_ + "/config";  // missing: made on first use
  const std::string home = dir_ + "/home";
  fs::create_directory(home);
  chmod(home.c_str(), 0700);
  {
    ScopedEnv c("XDG_CONFIG_HOME", config.c_str());
    InitPaths(PathOptions{"", root_, nullptr, ""});
    EXPECT_EQ(AppPath("\\local.cfg"), config + "/miravo/local.cfg");
    EXPECT_EQ(Mode(config), 0700u);
    EXPECT_EQ(Mode(config + "/miravo"), 0700u);
  }
  {
    ScopedEnv c("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
    ScopedEnv h("HOME", home.c_str());
    InitPaths(PathOptions{"", root_, nullptr, ""});
    EXPECT_EQ(AppPath(""), home + "/.config/miravo");
    EXPECT_EQ(UserConfigFolder(), home + "/.config/miravo");
  }
  {
    // A folder of ours made under the umask is narrowed to 0700.
    ScopedEnv c("XDG_CONFIG_HOME", config.c_str());
    chmod((config + "/miravo").c_str(), 0755);
    InitPaths(PathOptions{"", root_, nullptr, ""});
    EXPECT_EQ(AppPath(""), config + "/miravo");
    EXPECT_EQ(Mode(config + "/miravo"), 0700u);
  }
  {
    // A symbolic link is not this user's private folder: no path at all, so nothing is
    // written anywhere else (not beside the program, not at "/local.cfg").
    const std::string linked = dir_ + "/linked";
    fs::create_directory(linked);
    fs::create_directory(dir_ + "/elsewhere");
    chmod(linked.c_str(), 0700);
    fs::create_directory_symlink(dir_ + "/elsewhere", linked + "/miravo");
    ScopedEnv c("XDG_CONFIG_HOME", linked.c_str());
    InitPaths(PathOptions{"", root_, nullptr, ""});
    EXPECT_EQ(AppPath("\\local.cfg"), "");
    EXPECT_FALSE(CopyShippedDefault("\\local.cfg", 0600));
    fs::remove(linked + "/miravo");  // tried again on the next call
    EXPECT_EQ(AppPath("\\local.cfg"), linked + "/miravo/local.cfg");
    EXPECT_TRUE(fs::is_empty(dir_ + "/elsewhere"));
  }
}

TEST_F(PathsTest, ShippedFilesAreFoundBesideTheProgramElseUnderTheSharedFolder) {
  // A build tree (bin.skn beside the program) and an install prefix (bin/ and share/miravo).
  const std::string tree = dir_ + "/tree";
  const std::string prefix = dir_ + "/prefix";
  for (const auto& p : {tree, prefix + "/bin", prefix + "/share/miravo"}) fs::create_directories(p);
  for (const auto& f : {tree + "/bin.skn", prefix + "/share/miravo/bin.skn"}) {
    FILE* file = fopen(f.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
  }
  EXPECT_EQ(FindShippedFolder(tree), tree);
  EXPECT_EQ(FindShippedFolder(prefix + "/bin"), prefix + "/bin/../share/miravo");
  EXPECT_EQ(FindShippedFolder(dir_ + "/nothing"), dir_ + "/nothing");
  EXPECT_EQ(ProgramFolder(), fs::canonical("/proc/self/exe").parent_path().string());
}

TEST_F(PathsTest, ShippedDefaultIsCopiedOnceAndNeverOverAUsersFile) {
  const std::string shipped = dir_ + "/shipped";
  fs::create_directory(shipped);
  ASSERT_TRUE(WriteFileAtomic(shipped + "/local.cfg", "<cfg><cs ip=\"a\"/></cfg>"));
  PathOptions options{app_, root_, nullptr, ""};
  options.shipped_folder = shipped;
  InitPaths(options);
  EXPECT_EQ(ShippedPath("\\local.cfg"), shipped + "/local.cfg");
  ASSERT_TRUE(CopyShippedDefault("\\local.cfg", 0600));
  std::string text;
  ASSERT_TRUE(ReadFileToString(app_ + "/local.cfg", &text));
  EXPECT_EQ(text, "<cfg><cs ip=\"a\"/></cfg>");
  EXPECT_EQ(Mode(app_ + "/local.cfg"), 0600u);

  ASSERT_TRUE(WriteFileAtomic(app_ + "/local.cfg", "<cfg/>", 0600));
  EXPECT_TRUE(CopyShippedDefault("\\local.cfg", 0600));
  ASSERT_TRUE(ReadFileToString(app_ + "/local.cfg", &text));
  EXPECT_EQ(text, "<cfg/>");
  EXPECT_FALSE(CopyShippedDefault("\\missing.cfg", 0600));
  EXPECT_FALSE(fs::exists(app_ + "/missing.cfg"));
}

// Each case prepares `root` (a private folder of this test) and says whether the skin
// folder under it must be refused.
struct RefusalCase {
  const char* name;
  std::function<void(const std::string& root, const std::string& elsewhere)> prepare;
  bool refused;
};

TEST_F(PathsTest, SkinFolderThatIsNotPrivateIsRefused) {
  const RefusalCase kCases[] = {
      {"fresh root", [](const std::string&, const std::string&) {}, false},
      {"existing private folders are reused",
       [](const std::string& r, const std::string&) {
         fs::create_directories(r + "/miravo/quibskin");
         chmod((r + "/miravo").c_str(), 0700);
         chmod((r + "/miravo/quibskin").c_str(), 0700);
       },
       false},
      {"miravo is a symlink to a private folder",
       [](const std::string& r, const std::string& e) { fs::create_directory_symlink(e, r + "/miravo"); }, true},
      {"quibskin is a symlink",
       [](const std::string& r, const std::string& e) {
         fs::create_directory(r + "/miravo");
         chmod((r + "/miravo").c_str(), 0700);
         fs::create_directory_symlink(e, r + "/miravo/quibskin");
       },
       true},
      {"miravo is open to others",
       [](const std::string& r, const std::string&) {
         fs::create_directory(r + "/miravo");
         chmod((r + "/miravo").c_str(), 0755);
       },
       true},
      {"quibskin is open to the group",
       [](const std::string& r, const std::string&) {
         fs::create_directories(r + "/miravo/quibskin");
         chmod((r + "/miravo").c_str(), 0700);
         chmod((r + "/miravo/quibskin").c_str(), 0770);
       },
       true},
      {"miravo is a file",
       [](const std::string& r, const std::string&) { FILE* f = fopen((r + "/miravo").c_str(), "w"); fclose(f); },
       true},
      {"root writable by others without the sticky bit",
       [](const std::string& r, const std::string&) { chmod(r.c_str(), 0777); }, true},
      {"root writable by others with the sticky bit (like /tmp)",
       [](const std::string& r, const std::string&) { chmod(r.c_str(), 01777); }, false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string root = dir_ + "/case" + std::to_string(n++);
    const std::string elsewhere = root + "_elsewhere";
    fs::create_directory(root);
    fs::create_directory(elsewhere);
    chmod(root.c_str(), 0700);
    chmod(elsewhere.c_str(), 0700);
    c.prepare(root, elsewhere);
    unpacks_ = 0;
    InitPaths(Options(root));
    if (c.refused) {
      EXPECT_EQ(SkinPath("\\lmskin.xml"), "");
      EXPECT_EQ(unpacks_.load(), 0) << "nothing may be unpacked into a refused folder";
      EXPECT_TRUE(fs::is_empty(elsewhere)) << "a symlink was followed";
    } else {
      EXPECT_EQ(SkinPath("\\lmskin.xml"), root + "/miravo/quibskin/lmskin.xml");
      EXPECT_EQ(unpacks_.load(), 1);
    }
  }
}

TEST_F(PathsTest, SkinFolderOwnedBySomeoneElseIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  int n = 0;
  for (const char* sub : {"/miravo", "/miravo/quibskin"}) {
    SCOPED_TRACE(sub);
    const std::string root = dir_ + "/owned" + std::to_string(n++);
    fs::create_directories(root + "/miravo/quibskin");
    for (const char* p : {"", "/miravo", "/miravo/quibskin"}) chmod((root + p).c_str(), 0700);
    ASSERT_EQ(chown((root + sub).c_str(), 12345, 12345), 0);
    InitPaths(Options(root));
    EXPECT_EQ(SkinPath(""), "");
  }
  // A parent owned by another (non-root) user could rename our folder away.
  const std::string foreign = dir_ + "/foreign";
  fs::create_directory(foreign);
  chmod(foreign.c_str(), 0755);
  ASSERT_EQ(chown(foreign.c_str(), 12345, 12345), 0);
  std::string out = "unchanged";
  EXPECT_FALSE(MakePrivateFolder(foreign, "miravo", &out));
  EXPECT_EQ(out, "unchanged");
}

TEST_F(PathsTest, RootComesFromRuntimeFolderElseCacheFolder) {
  const std::string runtime = dir_ + "/run";
  const std::string cache = dir_ + "/cache";
  const std::string home = dir_ + "/home";
  for (const auto& p : {runtime, home}) {
    fs::create_directory(p);
    chmod(p.c_str(), 0700);
  }
  {
    ScopedEnv r("XDG_RUNTIME_DIR", runtime.c_str());
    ScopedEnv c("XDG_CACHE_HOME", cache.c_str());
    InitPaths(Options(""));
    EXPECT_EQ(SkinPath(""), runtime + "/miravo/quibskin");
    EXPECT_FALSE(fs::exists(cache)) << "the cache folder is only made when needed";
  }
  {
    // A refused runtime folder falls back to the cache folder, which is made.
    fs::create_directory_symlink(home, runtime + "/planted");
    fs::rename(runtime + "/miravo", runtime + "/old");
    fs::create_directory_symlink(runtime + "/planted", runtime + "/miravo");
    ScopedEnv r("XDG_RUNTIME_DIR", runtime.c_str());
    ScopedEnv c("XDG_CACHE_HOME", cache.c_str());
    InitPaths(Options(""));
    EXPECT_EQ(SkinPath(""), cache + "/miravo/quibskin");
    EXPECT_EQ(Mode(cache), 0700u);
  }
  {
    // Relative values are ignored; no cache home: ~/.cache.
    ScopedEnv r("XDG_RUNTIME_DIR", "relative/run");
    ScopedEnv c("XDG_CACHE_HOME", nullptr);
    ScopedEnv h("HOME", home.c_str());
    InitPaths(Options(""));
    EXPECT_EQ(SkinPath(""), home + "/.cache/miravo/quibskin");
  }
}

}  // namespace
}  // namespace miravo
