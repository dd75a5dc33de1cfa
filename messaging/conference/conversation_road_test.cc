// Two users talk: two client processes on one display, each the assembled client (what
// lumobin runs) driven through the UI driver as its user would, each logged in to its own
// line of the conference fixture (testing/fake_conference_server). This process is wang
// (77); it starts li (78) as a second process of this same program, which answers and
// reports what it saw on its standard output.
//
//   wang: log in, open a conversation with li, type text and an emoticon, Enter
//   li:   the window opens by itself with "Wang Wei  说:" and the text; answer, Alt+S
//   wang: sees the answer; both transcript files hold both messages; the log viewer
//         shows them and clears the file
//   wang logs out (or is kicked): li sees "用户离开:77"; wang's session is closed and its
//         transport released
//
// The processes meet only through the fixture and one marker file ("li is online").
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QImage>

#include "base/file_ops.h"
#include "core/services/conference_manager.h"
#include "core/services/conference_session.h"
#include "core/windows/window_ids.h"
#include "messaging/conference/conference_text.h"
#include "platform/ui/ui_driver.h"
#include "shell/lumobin/client_app.h"
#include "shell/lumobin/client_test_env.h"
#include "testing/fake_conference_server/fake_conference_server.h"
#include "testing/fake_spawner/recording_spawner.h"

extern char** environ;

namespace miravo {
namespace {

using ::testing::HasSubstr;

constexpr uint32_t kWang = 77;
constexpr uint32_t kLi = 78;
constexpr int kWaitSeconds = 40;

// One client of the road: the program's assembly on the real clock, its own folders.
class RoadClient {
 public:
  RoadClient() : windows_(SystemClock::Default()) {}
  ~RoadClient() {
    driver_.reset();
    app_.reset();
  }

  bool Start(uint16_t directory_port) {
    if (!env_.ok()) return false;
    if (!WriteFileAtomic(env_.data() + "/local.cfg",
                         "<cfg><login/><cs ip=\"127.0.0.1\" port=\"" + std::to_string(directory_port) + "\"/></cfg>",
                         0600)) {
      return false;
    }
    ClientOptions options;
    options.windows = &windows_;
    options.context = &context_;
    options.install_folder = env_.install();
    options.data_folder = env_.data();
    options.skin_root = env_.root();
    options.rendezvous_folder = env_.rendezvous();
    options.spawner = &spawner_;
    options.sleep = [](uint32_t) {};
    options.browsers = [](Hwnd) { return std::unique_ptr<PanelBrowser>(); };
    app_ = std::make_unique<ClientApp>(std::move(options));
    if (!app_->Start()) return false;
    driver_ = std::make_unique<UiDriver>(app_->ui());
    return WaitFor([&] { return driver_->Find("login_dlg/username") != nullptr; });
  }

  bool LogIn(const char* user, const char* password, uint32_t uid) {
    return driver_->Type("login_dlg/username", user) && driver_->Type("login_dlg/userpwd", password) &&
           driver_->Click("login_dlg/login") && WaitFor([&] {
             UiEngineWindow* main = driver_->Find("main_dlg");
             return context_.session.user_id.load() == uid && main != nullptr && main->Width() == 892;
           });
  }

  // Runs the UI until `done` holds; false after the deadline (real time).
  bool WaitFor(const std::function<bool()>& done, int seconds = kWaitSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      driver_->ProcessEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::string Shown(const char* path) {
    UiEngineWindow* w = driver_->Find(path);
    TranscriptView* t = w != nullptr ? ControlCast<TranscriptView>(w->ControlInterface()) : nullptr;
    return t != nullptr ? t->PlainText() : std::string();
  }
  bool Shows(const std::string& text, const char* path = "conf_dlg/conf_edit_out") {
    return WaitFor([&] { return Shown(path).find(text) != std::string::npos; });
  }
  std::string LogFile(uint32_t own, uint32_t peer) {
    return env_.Read(std::to_string(own) + "/conflog/" + std::to_string(peer) + ".xml");
  }
  bool Screenshot(const char* path, const std::string& name) {
    const char* build = std::getenv("MIRAVO_BINARY_DIR");
    if (build == nullptr) return false;
    const std::string folder = std::string(build) + "/artefacts/conversation";
    std::filesystem::create_directories(folder);
    const std::string png = folder + "/" + name;
    return driver_->Screenshot(path, png) && !QImage(QString::fromStdString(png)).isNull();
  }
  // The conference session of an instance, as the core keeps it.
  ConferenceSession* Session(uint32_t instance) {
    ConferenceSessionApi* api = nullptr;
    const InterfaceId id = ConferenceSessionId(instance);
    return app_->bus().Query(&id, reinterpret_cast<void**>(&api)) && api != nullptr
               ? static_cast<ConferenceSession*>(api)
               : nullptr;
  }

  ClientTestEnv env_;
  WindowSystem windows_;
  ClientContext context_;
  RecordingSpawner spawner_;
  std::unique_ptr<ClientApp> app_;
  std::unique_ptr<UiDriver> driver_;
};

// ---- li: the second process ----

int Fail(const std::string& why) {
  std::printf("li failed: %s\n", why.c_str());
  std::fflush(stdout);
  return 1;
}

int RunLi(uint16_t port, const std::string& meeting) {
  RoadClient li;
  if (!li.Start(port)) return Fail("the client did not start");
  if (!li.LogIn("li", "li-pass", kLi)) return Fail("no login");
  if (!WriteFileAtomic(meeting + "/li-online", "1")) return Fail("no marker");
  if (!li.WaitFor([&] { return li.driver_->Find("conf_dlg") != nullptr; })) return Fail("no window opened");
  if (!li.Shows("Wang Wei  说:")) return Fail("no header: " + li.Shown("conf_dlg/conf_edit_out"));
  if (!li.Shows("hello li")) return Fail("no text: " + li.Shown("conf_dlg/conf_edit_out"));
  if (!li.Screenshot("conf_dlg", "li_conference_window.png")) return Fail("no screenshot");
  if (!li.driver_->Type("conf_dlg/conf_edit_in", "got it wang") ||
      !li.driver_->PressKey("conf_dlg/conf_edit_in", Qt::Key_S, false, true)) {
    return Fail("cannot answer");
  }
  if (!li.Shows("Li Na  说:")) return Fail("own message not shown");
  if (!li.Shows("用户离开:77")) return Fail("wang's leave not shown: " + li.Shown("conf_dlg/conf_edit_out"));
  const std::string file = li.LogFile(kLi, kWang);
  if (file.find("uid=\"77\"") == std::string::npos || file.find("hello li") == std::string::npos ||
      file.find("uid=\"78\"") == std::string::npos || file.find("got it wang") == std::string::npos) {
    return Fail("transcript: " + file);
  }
  std::printf("li saw: %s\n", li.Shown("conf_dlg/conf_edit_out").c_str());
  std::printf("li transcript: %s\n", file.c_str());
  std::printf("li ok\n");
  std::fflush(stdout);
  return 0;
}

// ---- wang: this process ----

class ConversationRoadTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "road_XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    meeting_ = templ;
    hub_ = FakeConferenceHub::Start(MakeDemoDirectory(DemoOptions{}), {kWang, kLi});
    ASSERT_NE(hub_, nullptr);
    SpawnLi();
    ASSERT_GT(li_pid_, 0);
  }
  void TearDown() override {
    if (li_pid_ > 0) {
      ::kill(li_pid_, SIGKILL);
      (void)WaitLi(10);
    }
    hub_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(meeting_, ignored);
  }

  void SpawnLi() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("MIRAVO_ROAD_ROLE=li");
    env.push_back("MIRAVO_ROAD_PORT=" + std::to_string(hub_->directory_port(kLi)));
    env.push_back("MIRAVO_ROAD_MEETING=" + meeting_);
    li_out_ = meeting_ + "/li.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, li_out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv = {self.data(), nullptr};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&li_pid_, self.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) li_pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // li's exit code, or -1000 when it did not end in time.
  int WaitLi(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(li_pid_, &status, WNOHANG) == li_pid_) {
        li_pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (wang_ != nullptr) wang_->driver_->ProcessEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1000;
  }
  std::string LiSaid() {
    std::string text;
    return ReadFileToString(li_out_, &text) ? text : std::string();
  }

  std::string meeting_;
  std::unique_ptr<FakeConferenceHub> hub_;
  pid_t li_pid_ = -1;
  std::string li_out_;
  RoadClient* wang_ = nullptr;
};

TEST_P(ConversationRoadTest, TwoClientsTalkAndTheSessionEndsOnBothSidesWhenOneGoesOffline) {
  const std::string ending = GetParam();
  RoadClient wang;
  wang_ = &wang;
  ASSERT_TRUE(wang.Start(hub_->directory_port(kWang)));
  ASSERT_TRUE(wang.LogIn("wang", "wang-pass", kWang));
  ASSERT_TRUE(wang.WaitFor([&] { return std::filesystem::exists(meeting_ + "/li-online"); })) << LiSaid();

  // What a contact list does with a chosen user: a conversation with its window.
  ConferenceManagerApi* conferences = nullptr;
  ASSERT_TRUE(wang.app_->bus().Query(&kConferenceManagerId, reinterpret_cast<void**>(&conferences)));
  ASSERT_TRUE(conferences->StartConversation("", kLi, true));
  ASSERT_NE(wang.driver_->Find("conf_dlg"), nullptr);
  EXPECT_TRUE(wang.Shows("创建会话,等待回应中..."));
  ASSERT_TRUE(wang.Shows("收到ACK List:1")) << wang.Shown("conf_dlg/conf_edit_out");
  ASSERT_TRUE(wang.WaitFor([&] { return wang.driver_->Find("conf_dlg/user_name")->Text() == "Li Na"; }));

  ASSERT_TRUE(wang.driver_->Type("conf_dlg/conf_edit_in", "hello li"));
  ASSERT_TRUE(wang.driver_->Click("conf_dlg/syspic"));
  wang.driver_->ProcessEvents();
  EXPECT_TRUE(wang.Screenshot("chatface", "emoticon_picker_" + ending + ".png"));
  ASSERT_TRUE(wang.driver_->ChoosePicture(0));
  ASSERT_TRUE(wang.driver_->PressKey("conf_dlg/conf_edit_in", Qt::Key_Return));
  EXPECT_TRUE(wang.Shows("Wang Wei  说:"));
  ASSERT_TRUE(wang.Shows("got it wang")) << LiSaid();
  EXPECT_TRUE(wang.Shows("Li Na  说:"));
  EXPECT_TRUE(wang.Screenshot("conf_dlg", "wang_conference_window_" + ending + ".png"));

  std::string file = wang.LogFile(kWang, kLi);
  EXPECT_THAT(file, HasSubstr("<conflog><message "));
  EXPECT_THAT(file, HasSubstr("uid=\"77\" uname=\"Wang Wei\"><object type=\"text\"><font color="));
  EXPECT_THAT(file, HasSubstr("hello li</font></object><object type=\"face\" index=\"0\"/></message>"));
  EXPECT_THAT(file, HasSubstr("uid=\"78\" uname=\"Li Na\""));
  EXPECT_THAT(file, HasSubstr("got it wang</font></object></message></conflog>"));

  // The log viewer from the window: both messages, then cleared.
  ASSERT_TRUE(wang.driver_->Click("conf_dlg/conflog"));
  ASSERT_TRUE(wang.WaitFor([&] { return wang.driver_->Find("conflog_dlg") != nullptr; }));
  EXPECT_TRUE(wang.Shows("Wang Wei  [", "conflog_dlg/conf_log"));
  EXPECT_TRUE(wang.Shows("hello li", "conflog_dlg/conf_log"));
  EXPECT_TRUE(wang.Shows("Li Na  [", "conflog_dlg/conf_log"));
  EXPECT_TRUE(wang.Shows("got it wang", "conflog_dlg/conf_log"));
  EXPECT_TRUE(wang.Screenshot("conflog_dlg", "conference_log_" + ending + ".png"));
  ASSERT_TRUE(wang.driver_->Click("conflog_dlg/clear"));
  EXPECT_EQ(wang.LogFile(kWang, kLi), "");
  ASSERT_TRUE(wang.driver_->Click("conflog_dlg/cancel"));

  // Going offline with the conversation open.
  ConferenceSession* session = wang.Session(kFirstConferenceInstance);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->HasTransport());
  if (ending == std::string("logout")) {
    wang.app_->view_manager().RunCommand("logout", "");
  } else {
    wang.driver_->AnswerNextMessageBox(kIdOk);  // "logged in elsewhere"
    hub_->Kick(kWang);
  }
  ASSERT_TRUE(wang.WaitFor([&] { return wang.context_.state.Get() == kStatusOffline; }));
  EXPECT_TRUE(wang.WaitFor([&] { return wang.driver_->Find("conf_dlg") == nullptr; }));
  EXPECT_EQ(session->GetInfo().state, static_cast<int32_t>(ConferenceState::kClosed));
  EXPECT_FALSE(session->HasTransport());
  EXPECT_TRUE(hub_->WaitForEvent("leave conv-1 77"));

  EXPECT_EQ(WaitLi(kWaitSeconds), 0) << LiSaid();
  EXPECT_THAT(LiSaid(), HasSubstr("li ok"));
  wang_ = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Endings, ConversationRoadTest, ::testing::Values("logout", "kick"));

}  // namespace
}  // namespace miravo

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  QApplication app(argc, argv);
  const char* role = std::getenv("MIRAVO_ROAD_ROLE");
  if (role != nullptr && std::string(role) == "li") {
    const char* port = std::getenv("MIRAVO_ROAD_PORT");
    const char* meeting = std::getenv("MIRAVO_ROAD_MEETING");
    if (port == nullptr || meeting == nullptr) return 2;
    return miravo::RunLi(static_cast<uint16_t>(std::atoi(port)), meeting);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
