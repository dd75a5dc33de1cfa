// Two clients used as their users use them, on one X display (Xvfb): this process runs
// Wang's client, and it starts a second process of this program that runs Li's client
// (the peer test below, selected by its filter). Each is the assembled client (what lumobin
// runs) driven through the UI driver, against its own directory fixture; the two fixtures
// are linked, so a friend request reaches the other client as the server forwards it.
//
//   Wang: searches "Li Na", pages forward and back (pages seen are not asked again), asks
//         Li to become a friend with a note.
//   Li:   the answer window pops up with Wang's note; accepts.
//   both: log in again; each friend list holds the other ("添 加" refuses a friend).
//   Wang: edits the own record (telephone, picture); the fixture gets it; the card shows it.
//
// Screenshots of each window go to <build>/screenshots.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "testing/client/client_app_fixture.h"

extern char** environ;

namespace miravo {
namespace {

using ::testing::HasSubstr;

constexpr uint32_t kWang = 77;
constexpr uint32_t kLi = 78;
constexpr const char* kNote = "Hello Li, Wang here";

std::string Artefact(const std::string& name) {
  const char* build = std::getenv("MIRAVO_BINARY_DIR");
  const std::string folder = std::string(build != nullptr ? build : "/tmp") + "/screenshots";
  std::filesystem::create_directories(folder);
  return folder + "/" + name;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

class TwoClientsFixture : public ClientAppFixture {
 protected:
  // Runs the client (fake time, 100 ms a step) until `done`, for at most `seconds` of real
  // time.
  bool RunUntil(const std::function<bool()>& done, int seconds = 90) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (PumpShort(done)) return true;
      Advance(100);
    }
    return done();
  }
  void LogIn(const char* user, const char* password) {
    W("login_dlg/username")->SetText("");
    W("login_dlg/userpwd")->SetText("");
    ASSERT_TRUE(driver_->Type("login_dlg/username", user));
    ASSERT_TRUE(driver_->Type("login_dlg/userpwd", password));
    ASSERT_TRUE(driver_->Click("login_dlg/login"));
    ASSERT_TRUE(RunUntil([&] { return Filled() && W("main_dlg")->Width() == 892; }));
  }
  // Logs out through the menu and in again: the friend list of the new login is loaded.
  void LogInAgain(const char* user, const char* password) {
    ASSERT_TRUE(driver_->ChooseMenuBar("working_dlg/main_menu", "注销"));
    ASSERT_TRUE(RunUntil([&] { return W("main_dlg")->Width() == 336 && W("login_dlg/login")->IsEnabled(); }));
    LogIn(user, password);
  }
  void OpenSearch() {
    ASSERT_TRUE(driver_->ChooseMenuBar("working_dlg/main_menu", "查找好友"));
    ASSERT_TRUE(Pump([&] { return W("searchuser_dlg") != nullptr; }));
  }
  bool PageShown() {
    const std::string p = Text("searchuser_dlg/pageno");
    return p.rfind("当前为", 0) == 0 || p == "已经到达最后一页";
  }
  void Page(const char* button) {
    ASSERT_TRUE(driver_->Click(std::string("searchuser_dlg/") + button));
    ASSERT_TRUE(RunUntil([&] { return PageShown(); }));
  }
  void Search(const char* text) {
    if (!W("searchuser_dlg/input")->IsVisible()) {
      ASSERT_TRUE(driver_->Click("searchuser_dlg/prev"));
    }
    W("searchuser_dlg/searchvalue")->SetText("");
    ASSERT_TRUE(driver_->Type("searchuser_dlg/searchvalue", text));
    ASSERT_TRUE(driver_->Click("searchuser_dlg/next"));
    ASSERT_TRUE(RunUntil([&] { return PageShown(); }));
  }
  // Chooses the row of `uid` on the shown page and presses "添 加".
  bool AddRowOf(uint32_t uid) {
    UiEngineWindow* w = W("searchuser_dlg/userlist");
    auto* list = w != nullptr ? ControlCast<ListControl>(w->ControlInterface()) : nullptr;
    for (int r = 0; list != nullptr && r < list->GetItemCount(); ++r) {
      if (list->ItemText(r, 0) == std::to_string(uid)) {
        return driver_->ChooseListRow("searchuser_dlg/userlist", r) && driver_->Click("searchuser_dlg/next");
      }
    }
    return false;
  }
  // Checks through the search that `uid` is already a friend.
  void ExpectFriendInSearch(uint32_t uid, const char* text) {
    OpenSearch();
    Search(text);
    driver_->AnswerNextMessageBox(kIdOk);
    ASSERT_TRUE(AddRowOf(uid));
    ASSERT_FALSE(driver_->message_boxes().empty());
    EXPECT_EQ(driver_->message_boxes().back().text, "用户已经在你有好友列表中!");
    ASSERT_TRUE(driver_->Click("searchuser_dlg/cancel"));
  }
};

// Li's side: runs in the second process only (started by the test below).
using TwoClientsPeer = TwoClientsFixture;

TEST_F(TwoClientsPeer, DISABLED_LiAnswersWangsRequest) {
  const char* port = std::getenv("MIRAVO_PEER_PORT");
  const char* signal_dir = std::getenv("MIRAVO_PEER_SIGNALS");
  ASSERT_TRUE(port != nullptr && signal_dir != nullptr) << "started by the two-clients test only";
  ASSERT_TRUE(WriteFileAtomic(env_.data() + "/local.cfg",
                              std::string("<cfg><login/><cs ip=\"127.0.0.1\" port=\"") + port + "\"/></cfg>", 0600));
  Start();
  LogIn("li", "li-pass");
  ASSERT_TRUE(RunUntil([&] { return W("retaddfriend_dlg") != nullptr && Text("retaddfriend_dlg/userid") == "77"; }));
  EXPECT_EQ(Text("retaddfriend_dlg/username"), "Wang Wei");
  EXPECT_EQ(Text("retaddfriend_dlg/checkinfo"), kNote);
  ASSERT_TRUE(driver_->Screenshot("retaddfriend_dlg", Artefact("two_clients_retaddfriend_dlg.png")));
  ASSERT_TRUE(driver_->Click("retaddfriend_dlg/accept"));
  ASSERT_TRUE(Pump([&] { return W("retaddfriend_dlg") == nullptr; }));
  ASSERT_TRUE(RunUntil([&] { return Exists(std::string(signal_dir) + "/log-in-again"); }));
  LogInAgain("li", "li-pass");
  EXPECT_TRUE(app_->data().contacts().IsFriend(kWang));
  ExpectFriendInSearch(kWang, "Wang Wei");
  ASSERT_TRUE(WriteFileAtomic(std::string(signal_dir) + "/li-done", "", 0600));
}

class TwoClientsTest : public TwoClientsFixture {
 protected:
  void TearDown() override {
    if (peer_ > 0) {
      ::kill(peer_, SIGKILL);
      (void)::waitpid(peer_, nullptr, 0);
    }
    TwoClientsFixture::TearDown();
  }
  // Starts Li's client: this program, running the peer test against `port`.
  bool StartPeer(uint16_t port) {
    signals_ = env_.root() + "/signals";
    std::filesystem::create_directories(signals_);
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=TwoClientsPeer.DISABLED_LiAnswersWangsRequest"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back("MIRAVO_PEER_PORT=" + std::to_string(port));
    env.push_back("MIRAVO_PEER_SIGNALS=" + signals_);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    peer_out_ = env_.root() + "/peer.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, peer_out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool ok = posix_spawn(&peer_, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return ok;
  }
  std::string PeerOutput() {
    std::string text;
    return ReadFileToString(peer_out_, &text) ? text : std::string();
  }
  size_t Searches() {
    size_t n = 0;
    for (const auto& r : env_.server().UserRequests()) n += r.command == 51;
    return n;
  }

  pid_t peer_ = -1;
  std::string peer_out_;
  std::string signals_;
};

TEST_F(TwoClientsTest, WangFindsLiAsksHerAndBothBecomeFriends) {
  // Li's server, linked to Wang's (env_'s).
  std::unique_ptr<FakeDirectoryServer> li_server = FakeDirectoryServer::Start(MakeDemoDirectory({}));
  ASSERT_NE(li_server, nullptr);
  env_.server().Link(li_server.get());
  ASSERT_TRUE(StartPeer(li_server->port()));
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  LogIn("wang", "wang-pass");
  ASSERT_TRUE(RunUntil([&] { return li_server->LoggedInUid() == kLi; })) << PeerOutput();

  // The search by full name, three pages of it, forward and back.
  OpenSearch();
  Search("Li Na");
  ASSERT_TRUE(driver_->Screenshot("searchuser_dlg", Artefact("two_clients_searchuser_dlg.png")));
  Page("next_page");
  Page("next_page");
  EXPECT_EQ(Text("searchuser_dlg/pageno"), "已经到达最后一页");
  Page("prev_page");
  Page("prev_page");
  EXPECT_EQ(Searches(), 3u);
  Page("next_page");
  Page("next_page");
  Page("prev_page");
  Page("prev_page");
  EXPECT_EQ(Text("searchuser_dlg/pageno"), "当前为第1页");
  Advance(500);
  EXPECT_EQ(Searches(), 3u) << "a page seen before was asked again";

  // The request with a note.
  ASSERT_TRUE(AddRowOf(kLi));
  ASSERT_TRUE(Pump([&] { return W("addfriend_dlg") != nullptr; }));
  EXPECT_EQ(Text("addfriend_dlg/userid"), "78");
  EXPECT_EQ(Text("addfriend_dlg/username"), "Li Na");
  ASSERT_TRUE(driver_->Type("addfriend_dlg/checkinfo", kNote));
  ASSERT_TRUE(driver_->Screenshot("addfriend_dlg", Artefact("two_clients_addfriend_dlg.png")));
  ASSERT_TRUE(driver_->Click("addfriend_dlg/ok"));
  ASSERT_TRUE(driver_->Click("searchuser_dlg/cancel"));

  // Li accepts in her client; the server makes them friends.
  ASSERT_TRUE(RunUntil([&] {
    for (const auto& r : li_server->UserRequests()) {
      if (r.command == 45 && r.from == kLi && r.uid == kWang) return true;
    }
    return false;
  })) << PeerOutput();
  EXPECT_THAT(env_.server().FriendsXml(), HasSubstr("uid=\"78\""));

  // Both log in again and find the other among their friends.
  ASSERT_TRUE(WriteFileAtomic(signals_ + "/log-in-again", "", 0600));
  LogInAgain("wang", "wang-pass");
  EXPECT_TRUE(app_->data().contacts().IsFriend(kLi));
  ExpectFriendInSearch(kLi, "Li Na");
  ASSERT_TRUE(RunUntil([&] { return Exists(signals_ + "/li-done"); }, 120)) << PeerOutput();
  int status = -1;
  ASSERT_EQ(::waitpid(peer_, &status, 0), peer_);
  peer_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << PeerOutput();
  EXPECT_THAT(PeerOutput(), HasSubstr("[  PASSED  ] 1 test"));

  // Wang edits the own record: telephone and picture.
  ASSERT_TRUE(driver_->ChooseMenuBar("working_dlg/main_menu", "修改个人资料"));
  ASSERT_TRUE(Pump([&] { return W("modify_userinfo_dlg") != nullptr; }));
  W("modify_userinfo_dlg/tel")->SetText("");
  ASSERT_TRUE(driver_->Type("modify_userinfo_dlg/tel", "021-6666 8888"));
  ASSERT_TRUE(driver_->Click("modify_userinfo_dlg/select"));
  ASSERT_TRUE(driver_->ChoosePicture(4));  // 1005
  ASSERT_TRUE(driver_->Screenshot("modify_userinfo_dlg", Artefact("two_clients_modify_userinfo_dlg.png")));
  driver_->AnswerNextMessageBox(kIdOk);
  ASSERT_TRUE(driver_->Click("modify_userinfo_dlg/modify"));
  ASSERT_TRUE(RunUntil([&] { return W("modify_userinfo_dlg") == nullptr; }));
  std::string received;
  for (const auto& r : env_.server().UserRequests()) {
    if (r.command == 97) received = r.text;
  }
  EXPECT_THAT(received, HasSubstr("Tel=\"021-6666 8888\""));
  EXPECT_THAT(received, HasSubstr("UserShow=\"1005\""));
  ASSERT_TRUE(driver_->ChooseMenuBar("working_dlg/main_menu", "查看个人资料"));
  ASSERT_TRUE(Pump([&] { return W("userinfo_dlg") != nullptr; }));
  EXPECT_EQ(Text("userinfo_dlg/tel"), "021-6666 8888");
  ASSERT_TRUE(driver_->Screenshot("userinfo_dlg", Artefact("two_clients_userinfo_dlg.png")));
}

}  // namespace
}  // namespace miravo
