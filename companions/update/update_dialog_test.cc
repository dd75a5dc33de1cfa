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
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "companions/update/update_app.h"
#include "testing/fake_spawner/counting_spawner.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/update_server/update_test_server.h"
#include "testing/wait/wait_until.h"

extern char** environ;

namespace miravo {
namespace {

namespace fs = std::filesystem;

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

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class UpdateDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    folder_ = root_ + "/program";
    marker_ = root_ + "/started";
    fs::create_directory(folder_);
    std::ofstream(folder_ + "/a.dll") << "old library\n";
    files_ = {{"bin/update/lumobin", "#!/bin/sh\necho started > '" + marker_ + "'\n"},
              {"bin/update/a.dll", std::string(200000, 'L')}};
  }
  void TearDown() override {
    dialog_.reset();
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
  }

  UpdaterOptions Options() {
    UpdaterOptions options;
    options.command_line = {"miravo", "1.2.03", server_.ListUrl(), "lumobin.exe"};
    options.program_folder = folder_;
    options.has_public_key = true;
    options.public_key = server_.public_key();
    return options;
  }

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
  std::unique_ptr<UpdateDialog> dialog_;
  std::vector<std::string> statuses_;
  TempDir temp_{"update_dialog_test"};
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
  EXPECT_EQ(ReadAll(folder_ + "/a.dll"), files_[1].body);
  EXPECT_TRUE(spawner_.started().empty());  // only closing starts it
  Press();
  EXPECT_FALSE(dialog_->isVisible());
  ASSERT_EQ(spawner_.started(), std::vector<std::vector<std::string>>{{folder_ + "/lumobin"}});
  EXPECT_TRUE(miravo::testing::WaitUntil([&] { return ReadAll(marker_) == "started\n"; }));
}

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
  server_.http().Remove("/bin/update/a.dll");
  MakeDialog();
  Press();
  ASSERT_GE(statuses_.size(), 2u);
  EXPECT_EQ(statuses_[statuses_.size() - 2], "bin/update/a.dll不存在！");
  EXPECT_EQ(statuses_.back(), "更新失败！");
  EXPECT_EQ(Caption(), "取消(&C)");
  EXPECT_TRUE(Find<QPushButton>("action")->isEnabled());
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
  EXPECT_EQ(prompts_.errors,
            std::vector<std::string>{"写文件" + folder_ + "/a.dll错误！\n文件正在使用中，请先关闭程序！"});
  EXPECT_EQ(statuses_.back(), "更新失败！");
  EXPECT_EQ(Caption(), "取消(&C)");
  EXPECT_TRUE(fs::is_directory(folder_ + "/a.dll.upg"));
  EXPECT_FALSE(fs::exists(folder_ + "/lumobin"));
  EXPECT_FALSE(fs::exists(folder_ + "/lumobin.upg"));
}

TEST_F(UpdateDialogTest, UnreadableListFailsAndNoConnectionLetsThePressBeTriedAgain) {
  server_.ServeList("[Update]\nVersion=1.2.04\n[FileList]\nFile1=..\n");
  MakeDialog();
  Press();
  EXPECT_EQ(Text("status"), "读取更新信息失败！");
  EXPECT_EQ(Caption(), "取消(&C)");
  dialog_.reset();

  server_.http().Stop();
  MakeDialog();
  Press();
  EXPECT_EQ(Text("status"), "连接服务器失败！");
  EXPECT_EQ(Caption(), "更新(&U)");
  Press();
  EXPECT_EQ(std::count(statuses_.begin(), statuses_.end(), "连接服务器失败！"), 2);
}

TEST_F(UpdateDialogTest, ClosingWhileTheUpdateRunsStopsItAndInstallsNothing) {
  server_.Publish("1.2.04", files_);
  MakeDialog();
  // Runs at the first pump of the event loop, inside the update.
  QTimer::singleShot(0, dialog_.get(), [this] { dialog_->close(); });
  Press();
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
  EXPECT_EQ(RunUpdaterProgram({"miravo", "1.2.03", server_.ListUrl()}, settings), 0);
  EXPECT_TRUE(prompts_.errors.empty());
  EXPECT_EQ(RunUpdaterProgram({"miravo", "1.2.03", "ftp://127.0.0.1/update.ini", "lumobin.exe"}, settings), 1);
  EXPECT_EQ(prompts_.errors, std::vector<std::string>{"版本文件URL应一http://开头!"});
  EXPECT_TRUE(server_.http().Requests().empty());
}

TEST_F(UpdateDialogTest, RealProgramWithThreeValuesEndsAtOnce) {
  const std::string program = MIRAVO_UPDATE_PROGRAM;
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("miravo"), const_cast<char*>("1.2.03"),
                  const_cast<char*>("http://127.0.0.1/update.ini"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace miravo

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
