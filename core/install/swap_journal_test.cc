// The swap journal's recovery on folders set up by hand in each state a crash can leave,
// a journal cut inside its last line, a journal that is not ours, and one whose updater
// still runs (its lock held).
#include "core/install/swap_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

namespace fs = std::filesystem;

class SwapJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<InstallFolder>(dir_);
    ASSERT_TRUE(folder_->ok());
  }
  void TearDown() override {
    folder_.reset();
  }
  void Write(const std::string& name, const std::string& bytes) { std::ofstream(dir_ + "/" + name) << bytes; }
  void Link(const std::string& from, const std::string& to) { fs::create_hard_link(dir_ + "/" + from, dir_ + "/" + to); }
  // Every file of the folder with its bytes.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::ifstream in(e.path());
      std::stringstream s;
      s << in.rdbuf();
      out[e.path().filename().string()] = s.str();
    }
    return out;
  }

  TempDir temp_{"swap_journal_test"};
  std::string dir_ = temp_.path();
  std::unique_ptr<InstallFolder> folder_;
};

// Two files: "a" was there before (old "A0", new "A1"), "n" is new ("N1").
constexpr char kJournal[] = "miravo update journal 1\nfile 1 a\nfile 0 n\n";
const std::map<std::string, std::string> kOld = {{"a", "A0"}};
const std::map<std::string, std::string> kNew = {{"a", "A1"}, {"n", "N1"}};

TEST_F(SwapJournalTest, EveryStateOfTheSwapRecoversWhole) {
  struct Case {
    const char* name;
    const char* phase;  // lines after the file lines
    std::map<std::string, std::string> files;
    bool backup_linked;  // "a.bak" a hard link of "a"
    SwapRecovery result;
    std::map<std::string, std::string> after;
  };
  const Case cases[] = {
      {"killed while downloading", "", {{"a", "A0"}, {"a.upg", "A"}}, false, SwapRecovery::kCleaned, kOld},
      {"swap marked, nothing done yet", "swap\n", {{"a", "A0"}, {"a.upg", "A1"}, {"n.upg", "N1"}}, false,
       SwapRecovery::kRolledBack, kOld},
      {"the old file linked", "swap\n", {{"a", "A0"}, {"a.upg", "A1"}, {"n.upg", "N1"}}, true,
       SwapRecovery::kRolledBack, kOld},
      {"the first file renamed", "swap\n", {{"a.bak", "A0"}, {"a", "A1"}, {"n.upg", "N1"}}, false,
       SwapRecovery::kRolledBack, kOld},
      {"every file renamed", "swap\n", {{"a.bak", "A0"}, {"a", "A1"}, {"n", "N1"}}, false,
       SwapRecovery::kRolledBack, kOld},
      {"the commit line cut short", "swap\ncommit", {{"a.bak", "A0"}, {"a", "A1"}, {"n", "N1"}}, false,
       SwapRecovery::kRolledBack, kOld},
      {"committed", "swap\ncommitted\n", {{"a.bak", "A0"}, {"a", "A1"}, {"n", "N1"}}, false,
       SwapRecovery::kCleaned, kNew},
      {"committed, backups removed", "swap\ncommitted\n", {{"a", "A1"}, {"n", "N1"}}, false,
       SwapRecovery::kCleaned, kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    for (const auto& [name, bytes] : c.files) Write(name, bytes);
    if (c.backup_linked) Link("a", "a.bak");
    Write(kSwapJournalName, std::string(kJournal) + c.phase);
    EXPECT_EQ(RecoverInterruptedSwap(folder_.get()), c.result);
    EXPECT_EQ(Files(), c.after);
    EXPECT_EQ(RecoverInterruptedSwap(folder_.get()), SwapRecovery::kNone);
  }
}

TEST_F(SwapJournalTest, ARunningUpdaterOrAForeignJournalIsLeftAlone) {
  Write("a", "A0");
  auto journal = SwapJournal::Begin(folder_.get(), {{"a", true}});
  ASSERT_NE(journal, nullptr);
  EXPECT_EQ(SwapJournal::Begin(folder_.get(), {{"a", true}}), nullptr) << "one journal at a time";
  ASSERT_TRUE(journal->MarkSwapping());
  Write("a.bak", "A0");
  Write("a", "A1");
  EXPECT_EQ(RecoverInterruptedSwap(folder_.get()), SwapRecovery::kBusy);
  EXPECT_EQ(Files().at("a"), "A1");
  journal.reset();  // the updater is gone, its journal stays
  EXPECT_EQ(RecoverInterruptedSwap(folder_.get()), SwapRecovery::kRolledBack);
  EXPECT_EQ(Files(), kOld);

  // Not a journal this program writes: nothing is touched.
  Write(kSwapJournalName, "file 1 a\nswap\n");
  Write("a.bak", "?");
  EXPECT_EQ(RecoverInterruptedSwap(folder_.get()), SwapRecovery::kFailed);
  EXPECT_EQ(Files().at("a.bak"), "?");
}

}  // namespace
}  // namespace miravo
