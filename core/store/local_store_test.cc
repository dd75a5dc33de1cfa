/*
 * Runs LocalStore against a temporary application folder and checks both what each call answers
 * and what it leaves on disk. Most of the cases sit in a table: the files before, an action that
 * folds its answers into one string, the expected string, and the files after. One loop rebuilds
 * the folder and plays every row; the tests after it cover set-aside settings, folder and file
 * modes, and stored passwords. LocalStore is used through static calls, so the current user and
 * the key path carry over from one case to the next unless they are reset, which the fixture and
 * the loop do.
 */
#include "core/store/local_store.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "platform/secret/password.h"
#include "platform/secret/secret_store.h"
#include "core/util/paths.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMissing = nullptr;
// Recognised by address, not by text: Write and Expect compare the content pointer with this
// array, so a spec must name kDirectory itself. A literal with the same characters would count as
// ordinary file content.
constexpr const char kDirectory[] = "<a folder>";  // the path is a folder, not a file

// One shape for both directions: Write turns a spec into a file, a folder or nothing, and Expect
// checks the disk against it. A file that must survive a call can thus be given as the same spec
// before and after.
struct FileSpec {
  const char* path;     // relative to the application folder
  const char* content;  // kMissing: no such file; kDirectory: a folder
};

// A temporary application folder with its own secret key; the store points at it.
class LocalStoreTest : public ::testing::Test {
 protected:
  // The order matters: the folder exists and InitPaths has named it before the first LocalStore
  // call. ClearUser then drops a user that an earlier test in the same process may have set.
  void SetUp() override {
    PathOptions options;
    options.app_folder = dir_ + "/app";
    options.skin_root = dir_;
    // create_directory makes the last level only, so this relies on dir_ already being there.
    fs::create_directory(options.app_folder);
    InitPaths(options);
    LocalStore::SetSecretKeyPath(dir_ + "/key/secret.key");
    LocalStore::ClearUser();
  }
  // The key path would outlive the fixture, so it is taken off the temporary folder here.
  void TearDown() override {
    LocalStore::SetSecretKeyPath("");
  }

  std::string App(const std::string& relative) const { return dir_ + "/app/" + relative; }

  void Write(const FileSpec& f) {
    const std::string path = App(f.path);
    // Parents are made for every kind of spec, so even a kMissing one leaves its parent folder
    // behind. Writing "7/friends.cfg" creates folder 7 without any SetUser.
    fs::create_directories(fs::path(path).parent_path());
    if (f.content == kDirectory) {
      fs::create_directory(path);
    } else if (f.content != kMissing) {
      // A failed ASSERT returns from this helper only; the calling test records the failure and
      // goes on.
      ASSERT_TRUE(WriteFileAtomic(path, f.content, 0644));
    }
  }

  // Content must match byte for byte, a byte-order mark included. A file that cannot be read ends
  // this one check before the comparison, so the remaining specs are still looked at.
  void Expect(const FileSpec& f) {
    const std::string path = App(f.path);
    if (f.content == kMissing) {
      EXPECT_FALSE(fs::exists(path)) << f.path;
    } else if (f.content == kDirectory) {
      EXPECT_TRUE(fs::is_directory(path)) << f.path;
    } else {
      std::string got;
      ASSERT_TRUE(ReadFileToString(path, &got)) << f.path;
      EXPECT_EQ(got, f.content) << f.path;
    }
  }

  // Permission bits together with set-uid, set-gid and sticky, so comparing with 0700 also proves
  // those three are clear. A path that cannot be read gives 0, which fails a comparison with 0600
  // or 0700 instead of passing unnoticed.
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  // Must stay declared before dir_: members are initialised in declaration order, and dir_ takes
  // its value from temp_.
  TempDir temp_{"local_store"};
  std::string dir_ = temp_.path();
};

std::string B(bool v) { return v ? "true" : "false"; }
std::string N(uint32_t v) { return std::to_string(v); }

// One row of the table. `after` lists only the paths to be checked, so an empty list checks no
// file, and a file that is not listed may exist without failing the row.
struct StoreCase {
  const char* name;
  std::vector<FileSpec> before;
  // Several answers are joined into one string. Where one call depends on the effect of another,
  // the first goes into a local, because C++ does not fix the order in which the operands of + are
  // evaluated.
  std::function<std::string(const std::string& app)> act;  // `app`: the application folder
  std::string result;
  std::vector<FileSpec> after;
};

const char kThreeSections[] = R"(<cfg><login uid="5"/><hotkey enabled="true"/><cs ip="h" port="1"/></cfg>)";
const char kAccount[] = R"(<uids><uid UserName="Ann" euindex="1.2" uid="7" pwd="mvs1:AAAA"/></uids>)";

const StoreCase kCases[] = {
    {"a section written in place keeps the order of the others",
     {{"local.cfg", kThreeSections}},
     [](const std::string&) { return B(LocalStore::WriteSection(R"(<hotkey enabled="false"/>)")); },
     "true",
     {{"local.cfg", R"(<cfg><login uid="5"/><hotkey enabled="false"/><cs ip="h" port="1"/></cfg>)"}}},
    {"a new section goes last",
     {{"local.cfg", kThreeSections}},
     [](const std::string&) { return B(LocalStore::WriteSection(R"(<channel rf="600"/>)")); },
     "true",
     {{"local.cfg",
       R"(<cfg><login uid="5"/><hotkey enabled="true"/><cs ip="h" port="1"/><channel rf="600"/></cfg>)"}}},
    {"a missing file is created with cfg and the one section",
     {},
     [](const std::string&) { return B(LocalStore::WriteSection(R"(<update ver="2" link="u"/>)")); },
     "true",
     {{"local.cfg", R"(<cfg><update ver="2" link="u"/></cfg>)"}}},
    {"the section becomes exactly the new element",
     {{"local.cfg", R"(<cfg><login a="1" b="2"><x/></login></cfg>)"}},
     [](const std::string&) { return B(LocalStore::WriteSection(R"(<login a="3"/>)")); },
     "true",
     {{"local.cfg", R"(<cfg><login a="3"/></cfg>)"}}},
    {"text that is not an element leaves the file untouched",
     {{"local.cfg", kThreeSections}},
     [](const std::string&) {
       // Plain text, mismatched tags and no text at all are each refused. The order of the three
       // calls is open, but the file check afterwards covers them together.
       return B(LocalStore::WriteSection("hello")) + B(LocalStore::WriteSection("<a></b>")) +
              B(LocalStore::WriteSection(""));
     },
     "falsefalsefalse",
     {{"local.cfg", kThreeSections}}},
    {"a failed save is reported",
     {{"local.cfg", kDirectory}},
     [](const std::string&) { return B(LocalStore::WriteSection(R"(<hotkey enabled="true"/>)")); },
     "false",
     {{"local.cfg", kDirectory}}},
    {"settings that do not parse are moved aside, the next damaged ones beside them",
     {{"local.cfg", "<cfg><login uid=\"5\"><cs ip=\"h\"></cfg>"}, {"local.cfg.damaged", "<older/>"}},
     [](const std::string&) { return LocalStore::SetAsideDamagedSettings(); },
     "<app>/local.cfg.damaged.2",
     {{"local.cfg", kMissing}, {"local.cfg.damaged", "<older/>"}, {"local.cfg.damaged.2", "<cfg><login uid=\"5\"><cs ip=\"h\"></cfg>"}}},
    {"a section that stands twice reads as the first",
     {{"local.cfg", R"(<cfg><hotkey enabled="1"/><hotkey enabled="2"/></cfg>)"}},
     [](const std::string&) { return LocalStore::ReadSection("hotkey"); },
     R"(<hotkey enabled="1"/>)",
     {}},
    {"a missing file or section reads as empty",
     {},
     [](const std::string&) {
       // Three empty answers leave just the two separators, "||". The file checks add that reading
       // creates neither local.cfg nor uid.cfg.
       return LocalStore::ReadSection("hotkey") + "|" + LocalStore::UidListText() + "|" + LocalStore::GetPassword(7);
     },
     "||",
     {{"local.cfg", kMissing}, {"uid.cfg", kMissing}}},
    {"SetPassword with empty text removes pwd",
     {{"uid.cfg", kAccount}},
     [](const std::string&) {
       // Stored first so that GetPassword surely runs after the change; within one expression it
       // could read the old "mvs1:AAAA".
       const std::string set = B(LocalStore::SetPassword(7, ""));
       return set + "|" + LocalStore::GetPassword(7);
     },
     "true|",
     {{"uid.cfg", R"(<uids><uid UserName="Ann" euindex="1.2" uid="7"/></uids>)"}}},
    {"SetPassword refuses a password as typed or scrambled",
     {{"uid.cfg", kAccount}},
     [](const std::string&) {
       // Neither form carries the "mvs1:" prefix of a protected password, so both calls give false
       // and the stored pwd stays.
       return B(LocalStore::SetPassword(7, "hunter2")) + B(LocalStore::SetPassword(7, ScramblePassword("pw")));
     },
     "falsefalse",
     {{"uid.cfg", kAccount}}},
    {"SetPassword for an unknown account changes nothing",
     {{"uid.cfg", kAccount}},
     [](const std::string&) { return B(LocalStore::SetPassword(8, "mvs1:BBBB")); },
     "false",
     {{"uid.cfg", kAccount}}},
    {"FindUid compares attribute names and values byte for byte",
     {{"uid.cfg", kAccount}},
     [](const std::string&) {
       // 0 stands for no match. "username" misses the attribute UserName, and "ann" misses the
       // value Ann; the two exact spellings find uid 7, hence "0 7 0 7".
       return N(LocalStore::FindUid("username", "Ann")) + " " + N(LocalStore::FindUid("UserName", "Ann")) + " " +
              N(LocalStore::FindUid("UserName", "ann")) + " " + N(LocalStore::FindUid("euindex", "1.2"));
     },
     "0 7 0 7",
     {}},
    {"a new account is written UserName, euindex, uid",
     {},
     [](const std::string&) { return B(LocalStore::RememberAccount("Bob", "3.4", 9)); },
     "true",
     {{"uid.cfg", R"(<uids><uid UserName="Bob" euindex="3.4" uid="9"/></uids>)"}}},
    {"a known account is updated in place, its password kept",
     {{"uid.cfg", R"(<uids><uid uid="9" pwd="mvs1:A" UserName="Old"/><uid uid="10"/></uids>)"}},
     [](const std::string&) { return B(LocalStore::RememberAccount("Bob", "3.4", 9)); },
     "true",
     {{"uid.cfg", R"(<uids><uid uid="9" pwd="mvs1:A" UserName="Bob" euindex="3.4"/><uid uid="10"/></uids>)"}}},
    {"versions of a user without a folder are 0",
     {},
     [](const std::string&) {
       return N(LocalStore::FriendsVersion(7)) + N(LocalStore::OrgInnerVersion(7)) +
              N(LocalStore::OrgOuterVersion(7));
     },
     "000",
     {}},
    {"versions are read from the user's cached lists",
     {{"7/friends.cfg", R"(<friends ver="12"><g/></friends>)"},
      {"7/org.cfg", R"(<organization><inneraccount ver="3"/><outeraccount ver="4"/></organization>)"}},
     [](const std::string&) {
       // The uid is passed in, so no SetUser is needed. User 7 gives 12 from friends.cfg and 3 and
       // 4 from the two elements of org.cfg; user 8 has no folder and gives 0.
       return N(LocalStore::FriendsVersion(7)) + " " + N(LocalStore::OrgInnerVersion(7)) + " " +
              N(LocalStore::OrgOuterVersion(7)) + " " + N(LocalStore::FriendsVersion(8));
     },
     "12 3 4 0",
     {}},
    {"UserPath before the first SetUser begins with the folder 0",
     {},
     [](const std::string&) { return LocalStore::UserPath("\\syslog\\a.xml"); },
     "/0/syslog/a.xml",
     {}},
    {"a saved list replaces the whole file and keeps its byte-order mark",
     {{"7/friends.cfg", "\xEF\xBB\xBF<friends ver=\"1\"><g/></friends><x/>"}},
     [](const std::string&) {
       // Saving and loading a list take no uid and work on the current user, so SetUser comes
       // first. It must also leave the friends.cfg already in folder 7 alone, or there would be no
       // mark to keep.
       LocalStore::SetUser(7);
       const std::string saved = B(LocalStore::SaveFriendsText(R"(<friends ver="2"/>)"));
       // The loaded text comes without the byte-order mark although the file still holds it.
       // UserPath turns the backslash into a slash and begins with the application folder, which
       // the loop shortens to "<app>".
       return saved + "|" + LocalStore::UserPath("\\friends.cfg") + "|" + LocalStore::LoadFriendsText();
     },
     "true|<app>/7/friends.cfg|<friends ver=\"2\"/>",
     {{"7/friends.cfg", "\xEF\xBB\xBF<friends ver=\"2\"/>"}}},
    {"a list text that does not parse leaves the file",
     {{"7/org.cfg", R"(<organization><inneraccount ver="3"/></organization>)"}},
     [](const std::string&) {
       LocalStore::SetUser(7);
       const std::string saved = B(LocalStore::SaveOrgText("<organization><a></organization>"));
       // Loading after the refused save gives the earlier list, so the failure has not disturbed
       // what later readers see.
       return saved + "|" + LocalStore::LoadOrgText();
     },
     R"(false|<organization><inneraccount ver="3"/></organization>)",
     {{"7/org.cfg", R"(<organization><inneraccount ver="3"/></organization>)"}}},
    {"a list that cannot be loaded reads as empty",
     {},
     [](const std::string&) {
       // SetUser makes the user's folder but no lists, so both loads meet a missing file and only
       // the separator remains.
       LocalStore::SetUser(7);
       return LocalStore::LoadOrgText() + "|" + LocalStore::LoadFriendsText();
     },
     "|",
     {}},
    {"WriteXmlFile replaces the content, without byte-order mark",
     {{"7/tempxml/u_9.xml", "\xEF\xBB\xBF<old/>"}},
     [](const std::string& app) { return B(LocalStore::WriteXmlFile(app + "/7/tempxml/u_9.xml", R"(<u id="9"/>)")); },
     "true",
     {{"7/tempxml/u_9.xml", R"(<u id="9"/>)"}}},
    {"WriteXmlFile refuses an empty path and a text that does not parse",
     {{"c.xml", "<old/>"}},
     [](const std::string& app) {
       return B(LocalStore::WriteXmlFile("", "<a/>")) + B(LocalStore::WriteXmlFile(app + "/c.xml", "<a></b>"));
     },
     "falsefalse",
     {{"c.xml", "<old/>"}}},
};

// Plays the rows in order, each from an empty application folder. Checks do not stop the loop, so
// one failing row does not hide the others; SCOPED_TRACE puts the row's name into each failure
// message.
TEST_F(LocalStoreTest, EdgeCases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/app");
    fs::create_directory(dir_ + "/app");
    // Rows that call SetUser(7) would otherwise leave user 7 current, and the row that expects
    // UserPath to begin with "/0/" would depend on its place in the table.
    LocalStore::ClearUser();
    for (const auto& f : c.before) Write(f);
    std::string result = c.act(dir_ + "/app");
    // The temporary path is not known to the table, so each occurrence becomes "<app>". The length
    // dir_.size() + 4 covers dir_ and the four characters of "/app". The loop ends because the
    // replacement does not contain the searched path.
    for (size_t at; (at = result.find(dir_ + "/app")) != std::string::npos;) result.replace(at, dir_.size() + 4, "<app>");
    EXPECT_EQ(result, c.result);
    for (const auto& f : c.after) Expect(f);
  }
}

// A local.cfg without its "cfg" root gives every reader no server and every save keeps it
// so (a save adds "cfg" beside the other root, or a "cfg" of one section to an empty
// file): such a file goes aside as one that does not parse does, for the shipped settings.
TEST_F(LocalStoreTest, SettingsWithoutTheirCfgRootAreSetAside) {
  struct Case {
    const char* name;
    const char* content;  // of local.cfg; kMissing: none
    const char* why;      // nullptr: the file stays where it is
  } cases[] = {
      {"empty", "", "is empty"},
      {"blanks only", " \r\n\t ", "is empty"},
      {"a byte-order mark only", "\xEF\xBB\xBF\n", "is empty"},
      {"another root", "<settings><cs ip=\"h\" port=\"1\"/></settings>", "has no cfg root"},
      {"cfg after another root", "<settings/><cfg><login nettype=\"1\"/></cfg>", "has no cfg root"},
      {"cut short", "<cfg><login uid=\"5\"><cs ip=\"h\"></cfg>", "does not parse"},
      {"settings with their mark", "\xEF\xBB\xBF<cfg><cs ip=\"h\"/></cfg>\n", nullptr},
      {"an empty cfg", "<cfg/>", nullptr},
      {"missing", kMissing, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A leftover local.cfg.damaged from the previous case would push the next file to
    // ".damaged.2", and the exact name expected below would not match.
    fs::remove_all(dir_ + "/app");
    fs::create_directory(dir_ + "/app");
    Write({"local.cfg", c.content});
    // A marker rather than an empty string: it shows that `why` is not written at all when the
    // file stays.
    std::string why = "untouched";
    const std::string aside = LocalStore::SetAsideDamagedSettings(&why);
    if (c.why == nullptr) {
      EXPECT_EQ(aside, "");
      EXPECT_EQ(why, "untouched");
      Expect({"local.cfg", c.content});
      Expect({"local.cfg.damaged", kMissing});
    } else {
      EXPECT_EQ(aside, App("local.cfg.damaged"));
      EXPECT_EQ(why, c.why);
      Expect({"local.cfg", kMissing});
      // The file is moved with its bytes unchanged. For the case with only a mark, all four bytes,
      // EF BB BF and the line feed, are found under the new name.
      Expect({"local.cfg.damaged", c.content});
    }
  }
}

TEST_F(LocalStoreTest, SetUserMakesAPrivateFolderTree) {
  LocalStore::SetUser(42);
  // An empty relative path gives the user's folder itself, without a trailing slash.
  EXPECT_EQ(LocalStore::UserPath(""), App("42"));
  EXPECT_EQ(ModeOf(App("42")), 0700u);
  for (const char* sub : {"tempxml", "tempfiles", "temppic", "notice", "syslog", "conflog"}) {
    EXPECT_TRUE(fs::is_directory(App(std::string("42/") + sub))) << sub;
  }
  LocalStore::SetUser(42);  // again: nothing to do, nothing fails
  EXPECT_TRUE(fs::is_directory(App("42/conflog")));
}

TEST_F(LocalStoreTest, RememberedPasswordIsStoredProtectedInAPrivateFile) {
  // Starts wide at 0644 so that the mode check below proves the save narrows an existing file, not
  // just that new files are private.
  ASSERT_TRUE(WriteFileAtomic(App("uid.cfg"), "<uids/>", 0644));
  // The account is entered before its password: uid.cfg keeps the password as an attribute of the
  // account's element, and "<uids/>" has none yet.
  ASSERT_TRUE(LocalStore::RememberAccount("Ann", "1.2", 7));
  ASSERT_TRUE(LocalStore::RememberPassword(7, "s3cret!"));
  const std::string stored = LocalStore::GetPassword(7);
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(stored.rfind("mvs1:", 0), 0u) << stored;
  std::string file;
  ASSERT_TRUE(ReadFileToString(App("uid.cfg"), &file));
  // Searches the whole file, not just pwd, first for the readable text and then for its scrambled
  // form, so neither may appear in another attribute.
  EXPECT_EQ(file.find("s3cret"), std::string::npos);
  EXPECT_EQ(file.find(ScramblePassword("s3cret!")), std::string::npos);
  EXPECT_EQ(ModeOf(App("uid.cfg")), 0600u);  // narrowed from 0644
  EXPECT_EQ(LocalStore::RevealRememberedPassword(stored), "s3cret!");

  ASSERT_TRUE(LocalStore::WriteSection(R"(<loginproxy use="true"/>)"));
  EXPECT_EQ(ModeOf(App("local.cfg")), 0600u);

  // Another user's key cannot open it: no password, never the stored text, also for the
  // proxy, whose password goes out to a server.
  LocalStore::SetSecretKeyPath(dir_ + "/other/secret.key");
  EXPECT_EQ(LocalStore::RevealRememberedPassword(stored), "");
  EXPECT_EQ(LocalStore::RevealProxyPassword(stored), "");
  // The prefix alone decides: text that carries it but cannot be opened gives an empty string,
  // whereas the proxy reader returns unprefixed text such as "typed" as it stands.
  EXPECT_EQ(LocalStore::RevealProxyPassword(std::string(SecretStore::kProtectedPrefix) + "damaged"), "");
}

// Feeds each stored form to both readers. They agree on protected and correctly scrambled text and
// part on anything else, where the remembered password is empty and the proxy password is the text
// itself.
TEST_F(LocalStoreTest, StoredPasswordsOfOlderVersionsAreRead) {
  struct Case {
    std::string stored;
    std::string remembered;
    std::string proxy;
  };
  // The ProtectPassword entries are made here, under the key path from SetUp, and can be opened
  // below only because that path does not change in between.
  const Case cases[] = {
      {"", "", ""},
      {ScramblePassword("old pw"), "old pw", "old pw"},
      {"typed", "", "typed"},                  // not scrambled: damage for uid.cfg, as typed for the proxy
      {"GbZYWX", "", "GbZYWX"},                // scrambled with a wrong check letter
      {LocalStore::ProtectPassword("new"), "new", "new"},
      {LocalStore::ProtectPassword(""), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(LocalStore::RevealRememberedPassword(c.stored), c.remembered);
    EXPECT_EQ(LocalStore::RevealProxyPassword(c.stored), c.proxy);
  }
  // Protecting the same text twice gives different results, so equal passwords cannot be told from
  // equal stored text, and a test must compare what is revealed, not what is stored.
  EXPECT_NE(LocalStore::ProtectPassword("x"), LocalStore::ProtectPassword("x"));
}

}  // namespace
}  // namespace miravo
