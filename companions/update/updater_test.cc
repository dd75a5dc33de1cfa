/*
 * Drives a whole Updater against a local HTTP server and a real program folder in a temporary
 * directory. The fixture writes an old install, a test publishes a list with its files, and the
 * updater is then stepped through Init, FetchList, Run and StartFirstFile, in that order.
 * Snapshots of the folder are the main measure: a good run changes the listed names alone, a
 * failing run must leave the folder as it was. Two InstallFolder subclasses add trouble from
 * below, one a failing rename, the other a SIGKILL inside a forked child, so that rollback and
 * recovery work on real files.
 */
#include "companions/update/updater.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/fake_spawner/counting_spawner.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/update_server/update_test_server.h"
#include "testing/wait/wait_until.h"

extern char** environ;

namespace miravo {
namespace {

namespace fs = std::filesystem;

// Answers at once instead of waiting for a user, and keeps the texts in call order, so a test can
// compare the whole sequence and not just the last one.
class RecordingUi : public UpdaterUi {
 public:
  void ShowStatus(const std::string& text) override { statuses.push_back(text); }
  void ShowProgress(int percent) override { last_percent = percent; }
  bool Pump() override { return true; }
  bool AskCloseClient(const std::string& text) override {
    questions.push_back(text);
    return answer_ok;
  }
  void ShowError(const std::string& text) override { errors.push_back(text); }

  std::vector<std::string> statuses;
  std::vector<std::string> questions;
  std::vector<std::string> errors;
  // -1 is no percentage, so a run that reports no progress cannot pass the check for 100.
  int last_percent = -1;
  // The reply to every AskCloseClient; a test that wants Cancel sets it to false before Run.
  bool answer_ok = true;
};

// The program folder with its nth rename of a downloaded file failing.
class FailingRenameFolder : public InstallFolder {
 public:
  // `fail_at` counts from 1. With 2, the first .upg rename goes through, the second returns false
  // without touching the disk, and later ones work again.
  FailingRenameFolder(std::string path, int fail_at) : InstallFolder(std::move(path)), fail_at_(fail_at) {}
  bool Rename(std::string_view from, std::string_view to) override {
    // The suffix is tested before the counter moves, so renames of other names, such as those that
    // put an old file back, neither fail here nor shift the count.
    if (from.ends_with(".upg") && ++renames_ == fail_at_) return false;
    return InstallFolder::Rename(from, to);
  }

 private:
  int fail_at_;
  int renames_ = 0;
};

// One name of the folder as the tests compare it. Equality covers kind, content and mode, so a
// link to a file with the right bytes still differs from the file itself.
struct Entry {
  std::string kind;  // "file", "link", "dir"
  // A file's content or a link's target; stays empty for a directory.
  std::string bytes;
  // The full st_mode of lstat, file type bits included, so checks of the permissions mask it with
  // 07777.
  mode_t mode = 0;
  bool operator==(const Entry&) const = default;
};

// A file that does not exist reads as an empty string, which lets a test poll for the marker
// before the started script has created it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
  // The temporary stream is closed at the end of this statement, so the bytes are on file before
  // chmod. The explicit chmod makes the mode exact whatever the umask is.
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

class UpdaterTestBase : public ::testing::Test {
 protected:
  // Two of the three old files are replaced by the update. notes.txt is in no list, so it shows
  // whether the updater leaves foreign files alone, its 0600 mode included.
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    folder_ = root_ + "/program";
    marker_ = root_ + "/started";
    fs::create_directory(folder_);
    WriteFile(folder_ + "/lumobin", "old client\n", 0755);
    WriteFile(folder_ + "/a.dll", "old library\n", 0644);
    WriteFile(folder_ + "/notes.txt", "the user's own file\n", 0600);
    // Listed paths carry folders, but a file is installed under its last component:
    // bin/update/a.dll becomes a.dll in the program folder. The first entry is the one
    // StartFirstFile runs, so it is a script that leaves a trace in marker_.
    files_ = {
        {"bin/update/lumobin", "#!/bin/sh\necho started > '" + marker_ + "'\n"},
        {"bin/update/a.dll", std::string(300000, 'L')},  // several reads, progress moves
        {"data/new.dat", "a file the old version did not have\n"},
    };
  }
  void TearDown() override {
    // A test that has already reaped its client sets client_pid_ to -1; otherwise this would
    // signal a pid the system may have given to another process.
    if (client_pid_ > 0) {
      kill(client_pid_, SIGKILL);
      waitpid(client_pid_, nullptr, 0);
    }
    if (client_stdin_ >= 0) close(client_stdin_);
  }

  // Reads folder_, so it can be called only after SetUp has filled it. The limits are short so
  // that the stalled and closing cases end quickly.
  UpdaterOptions Options() {
    UpdaterOptions options;
    // The second argument is the installed version that a list has to exceed; the client is named
    // lumobin.exe here while its file on disk is lumobin.
    options.command_line = {"miravo", "1.2.03", server_.ListUrl(), "lumobin.exe"};
    options.program_folder = folder_;
    options.has_public_key = true;
    options.public_key = server_.public_key();
    options.http.low_speed_limit = 1000;  // bytes/s: a stalled test transfer ends after
    options.http.low_speed_time_s = 1;    // about a second
    options.processes.grace_ms = 2000;
    return options;
  }

  // A null `folder` leaves the folder to the Updater itself; tests that inject faults pass their
  // own, and ownership moves along. The updater gets plain pointers to ui_ and spawner_, so it
  // must not be used after the fixture is gone.
  std::unique_ptr<Updater> MakeUpdater(std::unique_ptr<InstallFolder> folder = nullptr) {
    auto updater = std::make_unique<Updater>(Options(), &ui_, &spawner_, std::move(folder));
    EXPECT_TRUE(updater->Init());
    return updater;
  }

  // Maps each name directly in the folder to its Entry. It does not descend, so a subfolder is
  // compared by its kind and mode alone.
  std::map<std::string, Entry> Snapshot() const {
    std::map<std::string, Entry> entries;
    for (const auto& item : fs::directory_iterator(folder_)) {
      struct stat st;
      // lstat describes the link itself; stat would describe its target, and a link left in place
      // would pass for a regular file.
      lstat(item.path().c_str(), &st);
      Entry entry;
      entry.mode = st.st_mode;
      if (S_ISLNK(st.st_mode)) {
        entry.kind = "link";
        entry.bytes = fs::read_symlink(item.path()).string();
      } else if (S_ISDIR(st.st_mode)) {
        entry.kind = "dir";
      } else {
        entry.kind = "file";
        entry.bytes = ReadAll(item.path());
      }
      entries[item.path().filename().string()] = entry;
    }
    return entries;
  }

  // A copy of /bin/sh as the program folder's client, running and waiting on its input.
  void StartClient() {
    // copy_file without options fails when the target exists, so the old client has to go first.
    fs::remove(folder_ + "/lumobin");
    fs::copy_file("/bin/sh", folder_ + "/lumobin");
    int in[2], out[2];
    // Close-on-exec leaves the child with just the two ends duplicated onto 0 and 1. If it
    // inherited the write end of its own input, closing client_stdin_ would never give it end of
    // file.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string exe = folder_ + "/lumobin";
    // "ready" tells the parent that the shell runs; `read x` then blocks for as long as the input
    // pipe stays open.
    char script[] = "echo ready; read x";
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("-c"), script, nullptr};
    ASSERT_EQ(posix_spawn(&client_pid_, exe.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Without closing the parent's copy of the output end, the read below would hang if the child
    // died before writing, instead of returning 0.
    close(in[0]);
    close(out[1]);
    // Kept open on purpose: closing it ends the client's `read`, and with it the client.
    client_stdin_ = in[1];
    char buf[6];
    // "ready\n" is six bytes. Once they arrive the copy is surely executing, so an updater made
    // afterwards meets a running client.
    ASSERT_EQ(read(out[0], buf, sizeof(buf)), 6);
    close(out[0]);
  }

  testing::UpdateTestServer server_;
  RecordingUi ui_;
  CountingSpawner spawner_;
  TempDir temp_{"updater_test"};
  // Initialised from temp_, so it has to stay declared after it.
  std::string root_ = temp_.path();
  std::string folder_, marker_;
  std::vector<testing::ServedFile> files_;
  pid_t client_pid_ = -1;
  int client_stdin_ = -1;
};

class UpdaterTest : public UpdaterTestBase {};

// The full good path, checked from every side: folder, UI texts, requests and the started program.
TEST_F(UpdaterTest, GoodSignedUpdateSwapsEveryFileAndStartsTheFirst) {
  server_.Publish("1.2.04", files_);
  auto before = Snapshot();
  auto updater = MakeUpdater();
  ASSERT_EQ(updater->FetchList(), ListOutcome::kOk) << updater->last_error();
  ASSERT_EQ(updater->list().files.size(), 3u);
  ASSERT_TRUE(updater->Run()) << updater->last_error();
  EXPECT_TRUE(updater->done());

  auto after = Snapshot();
  EXPECT_EQ(after.size(), 4u);  // the three files and the user's own, nothing left over
  EXPECT_EQ(after["lumobin"].bytes, files_[0].body);
  // The new client must be executable, since StartFirstFile runs this very file further down.
  EXPECT_EQ(after["lumobin"].mode & 07777, 0755u);
  EXPECT_EQ(after["a.dll"].bytes, files_[1].body);
  EXPECT_EQ(after["a.dll"].mode & 07777, 0644u);
  EXPECT_EQ(after["new.dat"].bytes, files_[2].body);
  EXPECT_EQ(after["new.dat"].mode & 07777, 0644u);
  EXPECT_EQ(after["notes.txt"], before["notes.txt"]);
  EXPECT_EQ(ui_.last_percent, 100);
  EXPECT_TRUE(ui_.errors.empty());
  EXPECT_TRUE(ui_.questions.empty());  // no client was running

  // All three download texts come before the first completion text: nothing is swapped in until
  // every file has arrived.
  const std::vector<std::string> statuses = {
      "正在连接到服务器...", "读取更新信息...", "读取更新成功...",
      "正在下载文件：bin/update/lumobin", "正在下载文件：bin/update/a.dll", "正在下载文件：data/new.dat",
      "bin/update/lumobin完成更新!", "bin/update/a.dll完成更新!", "data/new.dat完成更新!", "完成更新！"};
  EXPECT_EQ(ui_.statuses, statuses);
  // The order is part of the check: the signature is asked for right after the list, and before
  // any file.
  EXPECT_EQ(server_.http().RequestPaths(),
            (std::vector<std::string>{"/update/update.ini", "/update/update.ini.sig", "/bin/update/lumobin",
                                      "/bin/update/a.dll", "/data/new.dat"}));
  // All five requests share one kept-alive connection.
  EXPECT_EQ(server_.http().ConnectionCount(), 1);

  ASSERT_TRUE(updater->StartFirstFile());
  ASSERT_EQ(spawner_.started(), std::vector<std::vector<std::string>>{{folder_ + "/lumobin"}});
  // The script runs on its own after the spawn returns, so its output is polled for instead of
  // read once.
  EXPECT_TRUE(miravo::testing::WaitUntil([&] { return ReadAll(marker_) == "started\n"; }));
}

// Writing through either link would change the outside file. The first sits where the swap puts
// a.dll, the second where the download of new.dat is stored.
TEST_F(UpdaterTest, LinksInTheFolderAreReplacedNeverFollowed) {
  const std::string outside = root_ + "/outside";
  WriteFile(outside, "not the updater's to touch\n", 0644);
  fs::remove(folder_ + "/a.dll");
  fs::create_symlink(outside, folder_ + "/a.dll");         // the target is a link
  fs::create_symlink(outside, folder_ + "/new.dat.upg");   // a temporary name is a link
  server_.Publish("1.2.04", files_);
  auto updater = MakeUpdater();
  ASSERT_EQ(updater->FetchList(), ListOutcome::kOk);
  ASSERT_TRUE(updater->Run()) << updater->last_error();
  EXPECT_EQ(ReadAll(outside), "not the updater's to touch\n");
  EXPECT_FALSE(fs::is_symlink(folder_ + "/a.dll"));
  EXPECT_EQ(ReadAll(folder_ + "/a.dll"), files_[1].body);
  // symlink_status looks at the name itself. A plain exists on the path follows links, so a
  // leftover link with a missing target would go unnoticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ + "/new.dat.upg")));
  EXPECT_EQ(ReadAll(folder_ + "/new.dat"), files_[2].body);
}

// An empty list is a success with nothing to install, so Run returns true while StartFirstFile has
// no file to start and returns false.
TEST_F(UpdaterTest, ListWithoutFilesEndsDoneAndStartsNothing) {
  server_.Publish("1.2.04", {});
  auto before = Snapshot();
  auto updater = MakeUpdater();
  ASSERT_EQ(updater->FetchList(), ListOutcome::kOk);
  ASSERT_TRUE(updater->Run());
  EXPECT_EQ(ui_.statuses.back(), "完成更新！");
  EXPECT_FALSE(updater->StartFirstFile());
  EXPECT_TRUE(spawner_.started().empty());
  EXPECT_EQ(Snapshot(), before);
}

// A dead server gives an outcome of its own, apart from kFailed for a list that was refused. Run
// without an accepted list returns false.
TEST_F(UpdaterTest, NoConnectionIsAConnectFailureThatCanBeTriedAgain) {
  server_.http().Stop();
  auto updater = MakeUpdater();
  EXPECT_EQ(updater->FetchList(), ListOutcome::kConnectFailed);
  EXPECT_EQ(ui_.statuses.back(), "连接服务器失败！");
  EXPECT_FALSE(updater->Run());
}

TEST_F(UpdaterTest, RunningClientIsClosedWhenTheUserAgrees) {
  StartClient();
  server_.Publish("1.2.04", files_);
  auto updater = MakeUpdater();
  ASSERT_EQ(updater->FetchList(), ListOutcome::kOk);
  ASSERT_TRUE(updater->Run()) << updater->last_error();
  ASSERT_EQ(ui_.questions.size(), 1u);
  EXPECT_EQ(ui_.questions[0],
            "miravo(lumobin.exe)已在运行！\n请先关闭程序才能进行更新！\n如果选择确定将强行关闭程序！");
  int status = 0;
  // WNOHANG returns 0 for a child that still runs, so getting the pid back proves that the client
  // was already gone.
  ASSERT_EQ(waitpid(client_pid_, &status, WNOHANG), client_pid_);  // ended before Run returned
  // The pid is reaped and may be reused, so TearDown must not signal it.
  client_pid_ = -1;
  // SIGTERM was enough; a client that had to be ended by SIGKILL would fail here.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(ReadAll(folder_ + "/lumobin"), files_[0].body);
}

TEST_F(UpdaterTest, RunningClientIsLeftAloneOnCancelAndTheUpdateGoesOn) {
  StartClient();
  ui_.answer_ok = false;
  server_.Publish("1.2.04", files_);
  auto updater = MakeUpdater();
  ASSERT_EQ(updater->FetchList(), ListOutcome::kOk);
  ASSERT_TRUE(updater->Run()) << updater->last_error();
  EXPECT_EQ(ui_.questions.size(), 1u);
  EXPECT_EQ(kill(client_pid_, 0), 0);  // still running
  // The name now leads to the new file while the old program still runs: a rename gives the name
  // another file and does not write into the one being executed.
  EXPECT_EQ(ReadAll(folder_ + "/lumobin"), files_[0].body);
}

// ---- Every bad case installs nothing and starts nothing -------------------------------

enum class Signature { kGood, kMissing, kOtherKey, kGarbage, kShort };

// The defaults describe a good update, so a case names just the fields that break it. The int
// *_file fields are indexes into files_, with -1 for none.
struct BadCase {
  const char* name;
  // Selects the expectations only; the failure itself comes from the other fields.
  bool fails_at_list;             // else the list is read and the run fails
  const char* version = "1.2.04"; // the list's version; 1.2.03 is installed
  Signature signature = Signature::kGood;
  int list_status = 200;
  bool redirect_list = false;
  int tamper_file = -1;           // served with one byte changed, same length
  int stall_file = -1;            // served partly, then silence
  int missing_file = -1;          // answered 404
  int error_file = -1;            // answered 500 with the right bytes
  int longer_file = -1;           // served one byte longer than listed
  int unsized_file = -1;          // served without Content-Length
  std::string extra_value = "";   // a fourth entry with this value
  // Counted from 1 like FailingRenameFolder; 0 keeps the ordinary folder.
  int fail_rename_at = 0;         // this rename of a downloaded file fails
};

// GoogleTest finds this by name and prints the case's name; without it a failure would show the
// struct as raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class UpdaterBadCaseTest : public UpdaterTestBase, public ::testing::WithParamInterface<BadCase> {};

// Sets up a good server first, then overrides single routes as the case asks, and runs the same
// expectations for every case.
TEST_P(UpdaterBadCaseTest, InstallsNothingAndStartsNothing) {
  const BadCase& c = GetParam();
  const std::string list_path = testing::UpdateTestServer::kListPath;
  std::vector<testing::ServedFile> listed = files_;
  // The extra entry goes into the list alone and not to the files published below, so it is the
  // list that has to be refused.
  if (!c.extra_value.empty()) listed.push_back({c.extra_value, "extra"});
  const std::string list = testing::UpdateTestServer::ListText(c.version, listed);
  server_.Publish(c.version, files_);  // the files
  // Has to follow Publish, which serves a list of files_ only; this puts the list with the extra
  // entry and the case's version in its place.
  server_.ServeList(list);
  auto& http = server_.http();
  switch (c.signature) {
    case Signature::kGood:
      break;
    case Signature::kMissing:
      http.Remove(list_path + ".sig");
      break;
    case Signature::kOtherKey:
      http.SetBody(list_path + ".sig", testing::UpdateTestServer::SignWithOtherKey(list));
      break;
    case Signature::kGarbage:
      // As long as a real signature, so its length gives nothing away; kShort below is the
      // opposite, a right signature cut by one byte to 63.
      http.SetBody(list_path + ".sig", std::string(64, 'x'));
      break;
    case Signature::kShort:
      http.SetBody(list_path + ".sig", server_.Sign(list).substr(0, 63));
      break;
  }
  if (c.list_status != 200) {
    testing::HttpFixtureRoute route;
    route.status = c.list_status;
    route.reason = "Error";
    route.body = list;  // the right list, under the wrong status
    http.Set(list_path, route);
  }
  if (c.redirect_list) {
    testing::HttpFixtureRoute route;
    route.status = 302;
    route.reason = "Found";
    route.headers = {{"Location", http.Url("/elsewhere/update.ini")}};
    http.Set(list_path, route);
    // The target holds the right list, so an updater that followed the redirect would go on, and
    // the request log checked below would show it.
    http.SetBody("/elsewhere/update.ini", list);
  }
  // Listed paths have no leading slash, the server's routes do. Call it only with an index already
  // checked to be at least 0.
  auto file_route = [&](int i) { return "/" + files_[static_cast<size_t>(i)].path; };
  if (c.tamper_file >= 0) {
    std::string body = files_[static_cast<size_t>(c.tamper_file)].body;
    // Flips the lowest bit of the middle byte: in a.dll byte 150000 of 300000 turns from 'L'
    // (0x4C) into 'M' (0x4D). The length stays right, so only a check of the content can notice.
    body[body.size() / 2] ^= 1;
    http.SetBody(file_route(c.tamper_file), body);
  }
  if (c.stall_file >= 0) {
    testing::HttpFixtureRoute route;
    route.body = files_[static_cast<size_t>(c.stall_file)].body;
    // The server goes quiet after 100 bytes; the low-speed limit set in Options then ends the
    // transfer instead of leaving the test waiting.
    route.stall_after = 100;
    http.Set(file_route(c.stall_file), route);
  }
  if (c.missing_file >= 0) http.Remove(file_route(c.missing_file));
  if (c.error_file >= 0) {
    testing::HttpFixtureRoute route;
    route.status = 500;
    route.body = files_[static_cast<size_t>(c.error_file)].body;
    http.Set(file_route(c.error_file), route);
  }
  if (c.unsized_file >= 0) {
    testing::HttpFixtureRoute route;
    route.body = files_[static_cast<size_t>(c.unsized_file)].body;
    route.content_length = false;
    http.Set(file_route(c.unsized_file), route);
  }
  if (c.longer_file >= 0) http.SetBody(file_route(c.longer_file), files_[static_cast<size_t>(c.longer_file)].body + "!");

  // Taken before the updater exists, so that changes made by Init would count as well.
  const auto before = Snapshot();
  std::unique_ptr<InstallFolder> folder;
  if (c.fail_rename_at > 0) folder = std::make_unique<FailingRenameFolder>(folder_, c.fail_rename_at);
  auto updater = MakeUpdater(std::move(folder));
  const ListOutcome outcome = updater->FetchList();
  if (c.fails_at_list) {
    EXPECT_EQ(outcome, ListOutcome::kFailed);
    EXPECT_EQ(ui_.statuses.back(), "读取更新信息失败！");
  } else {
    ASSERT_EQ(outcome, ListOutcome::kOk) << updater->last_error();
  }
  // Called even when the list was refused: Run must not go ahead on a list that FetchList did not
  // accept.
  EXPECT_FALSE(updater->Run());
  if (!c.fails_at_list) {
    EXPECT_EQ(ui_.statuses.back(), "更新失败！");
  }
  EXPECT_FALSE(updater->done());
  EXPECT_FALSE(updater->StartFirstFile());
  EXPECT_TRUE(spawner_.started().empty());
  // Covers bytes, modes and leftover temporary names. In LastRenameFails two files are already
  // swapped in when the third rename fails, so both must be put back for this to hold.
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(fs::exists(marker_));
  if (c.redirect_list) {
    for (const auto& path : http.RequestPaths()) EXPECT_NE(path, "/elsewhere/update.ini");
  }
  // Every run of this table fetches the files only after the list was accepted.
  if (c.fails_at_list) {
    // Two requests are the list and its signature; a third would be a file.
    EXPECT_LE(http.RequestPaths().size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterBadCaseTest,
    ::testing::Values(
        BadCase{.name = "FileTamperedAtTheSameLength", .fails_at_list = false, .tamper_file = 1},
        BadCase{.name = "LastFileTampered", .fails_at_list = false, .tamper_file = 2},
        BadCase{.name = "ListSignedByAnotherKey", .fails_at_list = true, .signature = Signature::kOtherKey},
        BadCase{.name = "SignatureMissing", .fails_at_list = true, .signature = Signature::kMissing},
        BadCase{.name = "SignatureGarbage", .fails_at_list = true, .signature = Signature::kGarbage},
        BadCase{.name = "SignatureShort", .fails_at_list = true, .signature = Signature::kShort},
        BadCase{.name = "OlderVersion", .fails_at_list = true, .version = "1.2.02"},
        BadCase{.name = "SameVersion", .fails_at_list = true, .version = "1.2.3"},
        BadCase{.name = "ListAnswered500", .fails_at_list = true, .list_status = 500},
        BadCase{.name = "ListRedirected", .fails_at_list = true, .redirect_list = true},
        BadCase{.name = "FileStalled", .fails_at_list = false, .stall_file = 1},
        BadCase{.name = "File404", .fails_at_list = false, .missing_file = 2},
        BadCase{.name = "File500", .fails_at_list = false, .error_file = 0},
        BadCase{.name = "FileLongerThanListed", .fails_at_list = false, .longer_file = 1},
        BadCase{.name = "FileWithoutLength", .fails_at_list = false, .unsized_file = 2},
        BadCase{.name = "NameDotDot", .fails_at_list = true, .extra_value = ".."},
        BadCase{.name = "NameEndingInDotDot", .fails_at_list = true, .extra_value = "a/.."},
        BadCase{.name = "NameEmpty", .fails_at_list = true, .extra_value = "bin/"},
        BadCase{.name = "NameWithCR", .fails_at_list = true, .extra_value = "bin/a\rb"},
        BadCase{.name = "NameWithBackslashLeft", .fails_at_list = true, .extra_value = "bin/a\\..\\..\\x"},
        BadCase{.name = "NameOver255Bytes", .fails_at_list = true, .extra_value = "bin/" + std::string(256, 'n')},
        BadCase{.name = "NameTwice", .fails_at_list = true, .extra_value = "other/a.dll"},
        BadCase{.name = "SecondRenameFails", .fails_at_list = false, .fail_rename_at = 2},
        BadCase{.name = "LastRenameFails", .fails_at_list = false, .fail_rename_at = 3}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace miravo

namespace miravo {
namespace {

// The program folder of a child process that is killed (SIGKILL) around its nth change
// of the folder (a create, link, rename or unlink): just before it, or just after.
class KillingFolder : public InstallFolder {
 public:
  // `kill_at` counts from 1. 0 never matches, because the counter is already 1 at the first
  // change.
  KillingFolder(std::string path, int kill_at, bool after)
      : InstallFolder(std::move(path)), kill_at_(kill_at), after_(after) {}
  // Each override passes through Change and names InstallFolder explicitly, as an unqualified call
  // would come back here without end. Another method that changes the folder needs the same
  // wrapper, or kills around it go untested.
  int CreateExclusive(std::string_view name) override {
    return Change([&] { return InstallFolder::CreateExclusive(name); });
  }
  bool Link(std::string_view from, std::string_view to) override {
    return Change([&] { return InstallFolder::Link(from, to); });
  }
  bool Rename(std::string_view from, std::string_view to) override {
    return Change([&] { return InstallFolder::Rename(from, to); });
  }
  bool Unlink(std::string_view name) override {
    return Change([&] { return InstallFolder::Unlink(name); });
  }
  int changes() const { return changes_; }

 private:
  // Counts the step, runs it and returns its result, whether int or bool. SIGKILL cannot be
  // caught, so no destructor or clean-up runs. With kill_at 3, `before` leaves changes 1 and 2 on
  // disk, `after` leaves 1 to 3.
  template <typename F>
  auto Change(F step) -> decltype(step()) {
    const bool here = ++changes_ == kill_at_;
    if (here && !after_) raise(SIGKILL);
    auto result = step();
    if (here && after_) raise(SIGKILL);
    return result;
  }

  const int kill_at_;
  const bool after_;
  int changes_ = 0;
};

class UpdaterKillTest : public UpdaterTestBase {
 protected:
  // The old install, as SetUp made it.
  void ResetFolder() {
    // Removes the whole folder first, so nothing a former round left behind can reach the next
    // one.
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    WriteFile(folder_ + "/lumobin", "old client\n", 0755);
    WriteFile(folder_ + "/a.dll", "old library\n", 0644);
    WriteFile(folder_ + "/notes.txt", "the user's own file\n", 0600);
  }

  // Runs a whole update in a child process whose folder kills it around change
  // `kill_at` (0: never). Returns the wait status; `changes` gets the count of a run
  // that was not killed.
  int RunChild(int kill_at, bool after, int* changes = nullptr) {
    // The kill has to hit a process of its own; the test's process lives on to inspect the folder.
    const pid_t pid = fork();
    if (pid == 0) {
      auto folder = std::make_unique<KillingFolder>(folder_, kill_at, after);
      // Taken before the move below. It stays valid because `updater` owns the folder and is still
      // alive at _exit.
      KillingFolder* killing = folder.get();
      Updater updater(Options(), &ui_, &spawner_, std::move(folder));
      const bool ok = updater.Init() && updater.FetchList() == ListOutcome::kOk && updater.Run();
      // _exit keeps the child from running the exit handlers it inherited from the test process.
      // The status carries eight bits and 255 means failure, so the number of changes has to stay
      // below 255.
      _exit(ok ? killing->changes() : 255);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // A killed child has no exit status, so the caller's value is left alone.
    if (changes != nullptr && WIFEXITED(status)) *changes = WEXITSTATUS(status);
    return status;
  }
};

// An update killed at any change of the folder (before or after each rename, link,
// create and unlink of the journal, the downloads, the swap and the clean-up) is made
// whole by the next start of the updater: every file old, or every file new, and
// nothing of the update left over. Before the journal a kill after the first rename of
// the swap left the new client beside the old library.
TEST_F(UpdaterKillTest, AKillAtAnyStepIsFollowedByAStartThatLeavesAWholeInstall) {
  server_.Publish("1.2.04", files_);
  const auto old_install = Snapshot();
  int changes = 0;
  // One undisturbed run gives both the number of changes to loop over and the new install to
  // compare with.
  const int status = RunChild(0, false, &changes);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 255) << "the whole update runs";
  const auto new_install = Snapshot();
  ASSERT_EQ(new_install.at("a.dll").bytes, files_[1].body);
  // Guards the loops: if the changes were no longer counted, they would run zero times and prove
  // nothing.
  ASSERT_GT(changes, 10);

  int rolled_back = 0, finished = 0;
  for (const bool after : {false, true}) {
    for (int k = 1; k <= changes; ++k) {
      SCOPED_TRACE(std::string(after ? "killed after change " : "killed before change ") + std::to_string(k));
      ResetFolder();
      ASSERT_EQ(Snapshot(), old_install);
      const int killed = RunChild(k, after);
      // A child that finished by itself would make the round meaningless, so the death by SIGKILL
      // is checked before its folder is judged.
      ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL);
      // The next start of the updater.
      Updater next(Options(), &ui_, &spawner_);
      // Init alone has to do the repair; no list is fetched here, so the new files can only come
      // from what the killed run left on disk.
      ASSERT_TRUE(next.Init());
      const auto now = Snapshot();
      // Whole snapshots are compared, so a mix of old and new files, or one leftover name, matches
      // neither side and fails below.
      if (now == old_install) {
        ++rolled_back;
      } else {
        EXPECT_EQ(now, new_install);
        ++finished;
      }
      // A second start finds nothing to do.
      InstallFolder folder(folder_);
      EXPECT_EQ(RecoverInterruptedSwap(&folder), SwapRecovery::kNone);
    }
  }
  // Both outcomes have to occur over the rounds; otherwise a recovery that always went the same
  // way would pass.
  EXPECT_GT(rolled_back, 0);
  EXPECT_GT(finished, 0);  // killed after the commit, only the clean-up was left
}

}  // namespace
}  // namespace miravo
