/*
 * Drives the update dialog against a local test server and checks what the user sees, what lands
 * in the program folder and what gets started. The fixture owns the server, recording prompts, a
 * counting spawner and a temporary folder. A test publishes a list, builds the dialog and presses
 * its button, which runs the whole update before returning, so the checks can follow directly. The
 * last tests go through RunUpdaterProgram and then the real executable, to cover exit codes, log
 * lines and stderr. Widgets need the QApplication that main creates first.
 */
#include "companions/update/update_dialog.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "companions/update/update_app.h"
#include "testing/fake_spawner/counting_spawner.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/update_server/update_test_server.h"
#include "testing/wait/wait_until.h"

// POSIX leaves the declaration of this variable to the program; the last test copies the
// environment from it.
extern char** environ;

namespace miravo {
namespace {

namespace fs = std::filesystem;

// Stands in for the message boxes, so no modal box can block a test. Questions are answered with
// OK, and both kinds of text are kept in order for the checks.
class RecordingPrompts : public UpdatePrompts {
 public:
  bool AskOkCancel(QWidget*, const std::string& text) override {
    questions.push_back(text);
    return true;
  }
  void ShowError(QWidget*, const std::string& text) override { errors.push_back(text); }
  std::vector<std::string> questions;
  std::vector<std::string> errors;
};

// Returns an empty string when the file cannot be opened, which lets WaitUntil poll for a marker
// that does not exist yet.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each test gets a fresh server, folder and spawner. The folder starts with an old a.dll and no
// lumobin, so a test can tell a replaced file, an added file and an untouched folder apart.
class UpdateDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    folder_ = root_ + "/program";
    marker_ = root_ + "/started";
    fs::create_directory(folder_);
    std::ofstream(folder_ + "/a.dll") << "old library\n";
    // The first file is a shell script that writes the marker, so a real start can be observed
    // from outside. The second is 200000 bytes, and its content differs from the old library's in
    // both length and text.
    files_ = {{"bin/update/lumobin", "#!/bin/sh\necho started > '" + marker_ + "'\n"},
              {"bin/update/a.dll", std::string(200000, 'L')}};
  }
  // The dialog has to go before the check, since it is itself a top-level widget. A window left
  // over from the test then fails it here.
  void TearDown() override {
    dialog_.reset();
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
  }

  UpdaterOptions Options() {
    UpdaterOptions options;
    options.command_line = {"miravo", "1.2.03", server_.ListUrl(), "lumobin.exe"};
    options.program_folder = folder_;
    // The key is the test server's own, so lists signed by Publish are accepted; without a key the
    // list is refused, as the log test shows.
    options.has_public_key = true;
    options.public_key = server_.public_key();
    return options;
  }

  // The signal is connected after Init, so statuses_ holds only texts shown from then on. The
  // ASSERT ends just this helper, not the calling test.
  void MakeDialog() {
    dialog_ = std::make_unique<UpdateDialog>(Options(), &prompts_, &spawner_);
    ASSERT_TRUE(dialog_->Init());
    QObject::connect(dialog_.get(), &UpdateDialog::statusShown,
                     [this](const QString& text) { statuses_.push_back(text.toStdString()); });
    dialog_->show();
  }

  template <class T>
  T* Find(const char* name) {
    return dialog_->findChild<T*>(name);
  }
  std::string Text(const char* name) { return Find<QLabel>(name)->text().toStdString(); }
  std::string Caption() { return Find<QPushButton>("action")->text().toStdString(); }
  // mouseClick delivers the event synchronously, and the update runs inside the press. When this
  // returns, the update has ended or, after a finished one, the dialog has closed.
  void Press() { QTest::mouseClick(Find<QPushButton>("action"), Qt::LeftButton); }
  std::vector<std::string> ListBox() {
    std::vector<std::string> items;
    auto* list = Find<QListWidget>("files");
    for (int i = 0; i < list->count(); ++i) items.push_back(list->item(i)->text().toStdString());
    return items;
  }

  testing::UpdateTestServer server_;
  RecordingPrompts prompts_;
  CountingSpawner spawner_;
  // Declared after the prompts and the spawner it borrows, so it would be destroyed before them
  // even without TearDown.
  std::unique_ptr<UpdateDialog> dialog_;
  std::vector<std::string> statuses_;
  TempDir temp_{"update_dialog_test"};
  // Initialised from temp_, so it must stay declared below it.
  std::string root_ = temp_.path();
  std::string folder_, marker_;
  std::vector<testing::ServedFile> files_;
};

TEST_F(UpdateDialogTest, OpensReadyWithWhatIsInstalled) {
  MakeDialog();
  EXPECT_EQ(dialog_->windowTitle().toStdString(), "miravo 更新");
  EXPECT_EQ(Caption(), "更新(&U)");
  EXPECT_EQ(Text("status"), "点击开始更新");
  EXPECT_EQ(Text("heading"), " 以下产品或组件已安装在您的系统上:");
  EXPECT_EQ(ListBox(), std::vector<std::string>{"miravo 1.2.03"});
  EXPECT_EQ(dialog_->state(), UpdateDialog::State::kReady);
}

TEST_F(UpdateDialogTest, GoodUpdateListsTheFilesEndsDoneAndStartsTheFirstOnClose) {
  server_.Publish("1.2.04", files_);
  MakeDialog();
  Press();
  EXPECT_EQ(Text("heading"), "需要更新的文件列表:");
  EXPECT_EQ(ListBox(), (std::vector<std::string>{"lumobin", "a.dll"}));
  EXPECT_EQ(Caption(), "完成(&O)");
  EXPECT_EQ(Text("status"), "完成更新！");
  EXPECT_EQ(Find<QProgressBar>("progress")->value(), 100);
  // The new body replaced the old library under its final name, while lumobin has not been run
  // yet.
  EXPECT_EQ(ReadAll(folder_ + "/a.dll"), files_[1].body);
  EXPECT_TRUE(spawner_.started().empty());  // only closing starts it
  Press();
  EXPECT_FALSE(dialog_->isVisible());
  // One start with one argument: the full path of the first listed file. The a.dll entry is not
  // started.
  ASSERT_EQ(spawner_.started(), std::vector<std::vector<std::string>>{{folder_ + "/lumobin"}});
  // The script runs as a separate process, so its output may appear some time after the press
  // returns.
  EXPECT_TRUE(miravo::testing::WaitUntil([&] { return ReadAll(marker_) == "started\n"; }));
}

// An empty list is a success, not a failure: the old caption list is cleared and the dialog ends
// done, but there is no first file to start.
TEST_F(UpdateDialogTest, ListWithoutFilesEndsDoneAndClosingStartsNothing) {
  server_.Publish("1.2.04", {});
  MakeDialog();
  Press();
  EXPECT_EQ(Caption(), "完成(&O)");
  EXPECT_EQ(Text("status"), "完成更新！");
  EXPECT_TRUE(ListBox().empty());
  dialog_->close();
  EXPECT_FALSE(dialog_->isVisible());
  EXPECT_TRUE(spawner_.started().empty());
}

TEST_F(UpdateDialogTest, MissingEntryTellsItsPathThenFails) {
  server_.Publish("1.2.04", files_);
  // Removed only after publishing, so the signed list still names a.dll while the server no longer
  // has it.
  server_.http().Remove("/bin/update/a.dll");
  MakeDialog();
  Press();
  ASSERT_GE(statuses_.size(), 2u);
  // The path is told first and the general failure text follows it, so the specific message is the
  // one before last.
  EXPECT_EQ(statuses_[statuses_.size() - 2], "bin/update/a.dll不存在！");
  EXPECT_EQ(statuses_.back(), "更新失败！");
  EXPECT_EQ(Caption(), "取消(&C)");
  EXPECT_TRUE(Find<QPushButton>("action")->isEnabled());
  // lumobin comes first in the list and was available, yet it is not installed either: one missing
  // file leaves the folder as it was.
  EXPECT_EQ(ReadAll(folder_ + "/a.dll"), "old library\n");
  EXPECT_FALSE(fs::exists(folder_ + "/lumobin"));
  Press();
  EXPECT_FALSE(dialog_->isVisible());
  EXPECT_TRUE(spawner_.started().empty());
}

TEST_F(UpdateDialogTest, TemporaryNameThatCannotBeCreatedShowsTheErrorBox) {
  server_.Publish("1.2.04", files_);
  fs::create_directory(folder_ + "/a.dll.upg");  // in the way, and not ours to remove
  MakeDialog();
  Press();
  // The message names the final file, a.dll, not the temporary name that could not be created.
  EXPECT_EQ(prompts_.errors,
            std::vector<std::string>{"写文件" + folder_ + "/a.dll错误！\n文件正在使用中，请先关闭程序！"});
  EXPECT_EQ(statuses_.back(), "更新失败！");
  EXPECT_EQ(Caption(), "取消(&C)");
  EXPECT_TRUE(fs::is_directory(folder_ + "/a.dll.upg"));
  EXPECT_FALSE(fs::exists(folder_ + "/lumobin"));
  // The temporary file of the entry before the failing one is cleared away too.
  EXPECT_FALSE(fs::exists(folder_ + "/lumobin.upg"));
}

TEST_F(UpdateDialogTest, UnreadableListFailsAndNoConnectionLetsThePressBeTriedAgain) {
  // The version is valid, so parsing gets as far as File1, whose value \"..\" is unusable as a
  // file name.
  server_.ServeList("[Update]\nVersion=1.2.04\n[FileList]\nFile1=..\n");
  MakeDialog();
  Press();
  EXPECT_EQ(Text("status"), "读取更新信息失败！");
  EXPECT_EQ(Caption(), "取消(&C)");
  dialog_.reset();

  // Init must still succeed with the server stopped, because MakeDialog asserts it. The connection
  // problem shows up only at the press.
  server_.http().Stop();
  MakeDialog();
  Press();
  EXPECT_EQ(Text("status"), "连接服务器失败！");
  EXPECT_EQ(Caption(), "更新(&U)");
  Press();
  // statuses_ spans both dialogs of this test, but the first one never showed this text. Two
  // matches therefore mean that each press made its own attempt.
  EXPECT_EQ(std::count(statuses_.begin(), statuses_.end(), "连接服务器失败！"), 2);
}

TEST_F(UpdateDialogTest, ClosingWhileTheUpdateRunsStopsItAndInstallsNothing) {
  server_.Publish("1.2.04", files_);
  MakeDialog();
  // Runs at the first pump of the event loop, inside the update.
  QTimer::singleShot(0, dialog_.get(), [this] { dialog_->close(); });
  Press();
  // The close request arrives in the middle of the update, but the dialog is hidden by the time
  // the press returns.
  EXPECT_FALSE(dialog_->isVisible());
  EXPECT_EQ(ReadAll(folder_ + "/a.dll"), "old library\n");
  EXPECT_FALSE(fs::exists(folder_ + "/lumobin"));
  EXPECT_TRUE(spawner_.started().empty());
}

TEST_F(UpdateDialogTest, ProgramEndsWithoutAWindowOnThreeValuesAndWarnsOfOtherSchemes) {
  UpdaterProgramSettings settings;
  settings.program_folder = folder_;
  settings.prompts = &prompts_;
  settings.spawner = &spawner_;
  // Too few values end with 2 and no message box; a URL of another scheme ends with 1 and one box.
  EXPECT_EQ(RunUpdaterProgram({"miravo", "1.2.03", server_.ListUrl()}, settings), 2);
  EXPECT_TRUE(prompts_.errors.empty());
  EXPECT_EQ(RunUpdaterProgram({"miravo", "1.2.03", "ftp://127.0.0.1/update.ini", "lumobin.exe"}, settings), 1);
  EXPECT_EQ(prompts_.errors, std::vector<std::string>{"版本文件URL应一http://开头!"});
  // Both calls gave up before asking the server for anything.
  EXPECT_TRUE(server_.http().Requests().empty());
}

// Why a list is refused is told: each reason goes to the updater's log and its stderr,
// while the dialog keeps its status text. Once "读取更新信息失败！" was all anyone learnt.
TEST_F(UpdateDialogTest, TheReasonAListIsRefusedGoesToTheLogAndStderrAndTheDialogKeepsItsText) {
  // Each row prepares the server and names the reason expected for it. The lambdas capture by
  // reference and run inside this test, so the fixture is still alive.
  const struct {
    const char* name;
    std::function<void()> serve;
    bool key_built_in;
    std::string reason;
  } cases[] = {
      {"no key built in", [&] { server_.Publish("1.2.04", files_); }, false, "no public key is built in"},
      {"signed by another key",
       [&] {
         // The signature matches the list's exact bytes but comes from another key, so only the
         // choice of key can cause the refusal.
         const std::string list = testing::UpdateTestServer::ListText("1.2.04", files_);
         server_.http().SetBody(testing::UpdateTestServer::kListPath, list);
         server_.http().SetBody(std::string(testing::UpdateTestServer::kListPath) + ".sig",
                                testing::UpdateTestServer::SignWithOtherKey(list));
       },
       true, "the list is not signed by the built-in key"},
      {"not newer", [&] { server_.Publish("1.2.03", files_); }, true, "version 1.2.03 is not newer than 1.2.03"},
      {"no list",
       [&] {
         server_.Publish("1.2.04", files_);
         server_.http().Remove(testing::UpdateTestServer::kListPath);
       },
       true, "/update/update.ini: status 404"},
  };
  const std::string log_file = root_ + "/logs/update.log";
  fs::create_directory(root_ + "/logs");
  for (const auto& c : cases) {
    // Server content carries over from one case to the next, so each case sets up what it needs
    // again.
    c.serve();
    // A temporary file takes the place of stderr, so the text can be read back and compared whole.
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    UpdateLog log(log_file, err);
    UpdaterProgramSettings settings;
    settings.program_folder = folder_;
    settings.has_public_key = c.key_built_in;
    settings.public_key = server_.public_key();
    settings.prompts = &prompts_;
    settings.spawner = &spawner_;
    settings.log = &log;
    std::string status;
    // Inside the dialog's run: the update is asked for, and the failed dialog closed.
    QTimer::singleShot(0, [&] {
      // RunUpdaterProgram creates the dialog itself, so the test can reach it only through the
      // application's windows.
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<UpdateDialog*>(w);
        if (dialog == nullptr) continue;
        QTest::mouseClick(dialog->findChild<QPushButton*>("action"), Qt::LeftButton);
        // Copied before the second click, which ends the dialog's run.
        status = dialog->findChild<QLabel*>("status")->text().toStdString();
        QTest::mouseClick(dialog->findChild<QPushButton*>("action"), Qt::LeftButton);
      }
    });
    // A refused list still gives exit code 0, since the program ran its dialog to the end.
    EXPECT_EQ(RunUpdaterProgram({"miravo", "1.2.03", server_.ListUrl(), "lumobin.exe"}, settings), 0) << c.name;
    EXPECT_EQ(status, "读取更新信息失败！") << c.name;
    // The stream was written last, and C requires repositioning before it is read.
    std::rewind(err);
    std::string said(4096, '\0');
    said.resize(std::fread(said.data(), 1, said.size(), err));
    std::fclose(err);
    EXPECT_EQ(said, "update: " + c.reason + "\n") << c.name;
    // The log's last line: "YYYY-MM-DD hh:mm:ss " and the reason.
    const std::string logged = ReadAll(log_file);
    // The search starts before the final newline, so it finds the end of the line before the last.
    // In the first case there is none, and the whole text is the last line.
    const size_t end_of_previous = logged.rfind('\n', logged.size() - 2);
    const std::string last = logged.substr(end_of_previous == std::string::npos ? 0 : end_of_previous + 1);
    // The stamp is 10 + 1 + 8 + 1 = 20 characters and the newline adds one. The 25 characters of
    // \"no public key is built in\" make a line of 46.
    EXPECT_EQ(last.size(), 20 + c.reason.size() + 1) << c.name << ": " << logged;
    // Position 19 is the space before the reason. The min keeps substr from throwing when the line
    // is shorter than that.
    EXPECT_EQ(last.substr(std::min(last.size(), size_t{19})), " " + c.reason + "\n") << c.name << ": " << logged;
  }
  const std::string logged = ReadAll(log_file);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 4) << logged;
}

// The program itself, with arguments it cannot use: one line on stderr that says what was
// expected, and a non-zero exit, before any window (also without a display).
TEST_F(UpdateDialogTest, RealProgramSaysWhatItExpectedOfUnusableArguments) {
  const std::string program = MIRAVO_UPDATE_PROGRAM;
  const std::string values = "<name> <version> <http://host[:port]/update.ini> <client-executable>";
  // With display false the child gets no display variables at all, which proves that the arguments
  // are judged before Qt needs a screen.
  const struct {
    std::vector<std::string> args;
    bool display;
    int status;
    std::string said;
  } cases[] = {
      {{"miravo", "1.2.03", "http://127.0.0.1/update.ini"}, true, 2,
       "update: expected four values, " + values + "; got 3\n"},
      {{}, false, 2, "update: expected four values, " + values + "; got 0\n"},
      {{"--help"}, true, 2, "usage: update " + values + "\n"},
      {{"miravo", "1.2.03", "ftp://127.0.0.1/update.ini", "lumobin.exe"}, false, 1,
       "update: the update list URL must be an http:// or https:// URL: ftp://127.0.0.1/update.ini\n"},
  };
  for (const auto& c : cases) {
    // posix_spawn wants a null-terminated array of non-const pointers. They point into program and
    // c.args, which outlive the call.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The environment less the display variables, or with the offscreen platform.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // rfind with position 0 matches only at the start, so \"DISPLAY=\" does not also catch
      // \"WAYLAND_DISPLAY=\".
      if (entry.rfind("QT_QPA_PLATFORM=", 0) != 0 && entry.rfind("DISPLAY=", 0) != 0 &&
          entry.rfind("WAYLAND_DISPLAY=", 0) != 0) {
        env_text.push_back(entry);
      }
    }
    if (c.display) env_text.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> env;
    // Pointers are taken only once env_text is complete, because a later push_back could move the
    // strings and leave them dangling.
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stderr goes into the pipe; the child's stdout stays as inherited.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or read would never report the end of
    // the data.
    close(fds[1]);
    std::string said;
    char buf[512];
    ssize_t n = 0;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) said.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, so a child with much to say cannot block on a full
    // pipe while the parent waits for it.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only after a normal exit. A child killed by a signal, as when
    // Qt aborts for want of a display, fails here.
    ASSERT_TRUE(WIFEXITED(status)) << c.said;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.said;
    EXPECT_EQ(said, c.said);
  }
}

}  // namespace
}  // namespace miravo

int main(int argc, char** argv) {
  // Set before QApplication is built, since that is when Qt picks its platform. A value already in
  // the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
