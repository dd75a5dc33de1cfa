// The system settings and login proxy windows in the assembled client, opened from the
// login face's buttons and driven through the UI driver; what they write into local.cfg,
// and the client's next connection through the proxy they set: the real SOCKS5 server
// danted, and a test proxy that checks the credentials it is given.
#include "messaging/settings/settings_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QThread>
#include <QWidget>

#include <memory>
#include <string>

#include "base/file_ops.h"
#include "core/store/local_store.h"
#include "platform/secret/secret_store.h"
#include "platform/ui/qt_engine_window.h"
#include "testing/client/client_window_fixture.h"
#include "testing/socks5/danted_process.h"
#include "testing/socks5/socks5_test_server.h"

namespace miravo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SettingsWindowsTest : public ClientWindowFixture {
 protected:
  void SetUp() override {
    ClientWindowFixture::SetUp();
    ASSERT_TRUE(env_.WriteLocalCfg());
  }
  std::string Section(const char* name) { return LocalStore::ReadSection(name); }
  bool Checked(const char* path) {
    UiEngineWindow* w = W(path);
    return w != nullptr && w->Send(kBmGetCheck, 0, 0) == 1;
  }
  // Opens the login-proxy window from the login face and runs `body` inside its modal run.
  void WithProxyWindow(const std::function<void()>& body) {
    bool done = false;
    WhenShown("login_proxy_dlg", [&] {
      body();
      done = true;
    });
    ASSERT_TRUE(driver_->Click("login_dlg/proxy_btn"));
    ASSERT_TRUE(Pump([&] { return done && W("login_proxy_dlg") == nullptr; }));
  }
  // Sets the proxy as a user does: every field typed afresh, "use" ticked, ok.
  void SetProxy(uint16_t port, const std::string& user, const std::string& password) {
    WithProxyWindow([&] {
      for (const char* f : {"proxy_edit_proxyserver", "proxy_edit_proxyport", "proxy_edit_proxyuser",
                            "proxy_edit_proxypwd"}) {
        W((std::string("login_proxy_dlg/") + f).c_str())->SetText("");
      }
      EXPECT_TRUE(driver_->Type("login_proxy_dlg/proxy_edit_proxyserver", "127.0.0.1"));
      EXPECT_TRUE(driver_->Type("login_proxy_dlg/proxy_edit_proxyport", std::to_string(port)));
      EXPECT_TRUE(driver_->Type("login_proxy_dlg/proxy_edit_proxyuser", user));
      EXPECT_TRUE(driver_->Type("login_proxy_dlg/proxy_edit_proxypwd", password));
      EXPECT_TRUE(driver_->SetChecked("login_proxy_dlg/proxy_chk_useproxy", true));
      EXPECT_TRUE(driver_->Click("login_proxy_dlg/ok"));
    });
  }
  void Restart() {
    Stop();
    Start();
  }
};

TEST_F(SettingsWindowsTest, SystemSettingsWriteTheBossKeyAndKeepTheSectionsOtherAttributes) {
  Start();
  ASSERT_TRUE(LocalStore::WriteSection("<hotkey extra=\"1\" enabled=\"true\"/>"));
  struct Case {
    bool tick;  // tick the box (else leave it as the skin makes it)
    const char* button;
    const char* expected;
  };
  const Case cases[] = {
      {false, "ok", "<hotkey extra=\"1\" enabled=\"false\"/>"},  // the skin's state, unticked
      {true, "cancel", "<hotkey extra=\"1\" enabled=\"false\"/>"},
      {true, "ok", "<hotkey extra=\"1\" enabled=\"true\"/>"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(driver_->Click("login_dlg/sysset_btn"));
    ASSERT_TRUE(Pump([&] { return W("sysset_dlg") != nullptr && W("sysset_dlg")->IsVisible(); }));
    EXPECT_FALSE(Checked("sysset_dlg/key_chk")) << "the stored value is not read";
    if (c.tick) {
      ASSERT_TRUE(driver_->SetChecked("sysset_dlg/key_chk", true));
    }
    if (c.tick && std::string(c.button) == "ok") Shot("sysset_dlg", "sysset_dlg");
    ASSERT_TRUE(driver_->Click(std::string("sysset_dlg/") + c.button));
    ASSERT_TRUE(Pump([&] { return W("sysset_dlg") == nullptr; }));
    EXPECT_EQ(Section("hotkey"), c.expected) << c.button;
  }
}

TEST_F(SettingsWindowsTest, LoginProxyShowsTheStoredSectionAndWritesOnlyTheProtectedPassword) {
  Start();
  ASSERT_TRUE(LocalStore::WriteSection("<loginproxy extra=\"x\" use=\"true\" addr=\"old.example\" port=\"1\" user=\"u\" pwd=\"" +
                                       LocalStore::ProtectPassword("pw0") + "\"/>"));
  WithProxyWindow([&] {
    EXPECT_TRUE(Checked("login_proxy_dlg/proxy_chk_useproxy"));
    EXPECT_EQ(Text("login_proxy_dlg/proxy_edit_proxyserver"), "old.example");
    EXPECT_EQ(Text("login_proxy_dlg/proxy_edit_proxyport"), "1");
    EXPECT_EQ(Text("login_proxy_dlg/proxy_edit_proxyuser"), "u");
    EXPECT_EQ(Text("login_proxy_dlg/proxy_edit_proxypwd"), "pw0");
    auto* pwd = qobject_cast<QLineEdit*>(W("login_proxy_dlg/proxy_edit_proxypwd")->Widget());
    EXPECT_TRUE(pwd != nullptr && pwd->echoMode() == QLineEdit::Password);
    EXPECT_EQ(ControlCast<ComboBoxControl>(W("login_proxy_dlg/proxy_combo_proxytype"))->GetCurSel(), 0);
    Shot("login_proxy_dlg", "login_proxy_dlg");
    W("login_proxy_dlg/proxy_edit_proxyuser")->SetText("");
    EXPECT_TRUE(driver_->SetChecked("login_proxy_dlg/proxy_chk_useproxy", false));
    EXPECT_TRUE(driver_->Click("login_proxy_dlg/ok"));
  });
  // "use" and "usepwd" go, the rest keeps its place, new attributes follow.
  const std::string saved = Section("loginproxy");
  EXPECT_THAT(saved, ::testing::MatchesRegex(
                         "<loginproxy extra=\"x\" addr=\"old.example\" port=\"1\" user=\"\" pwd=\"mvs1:[^\"]+\" "
                         "proxytype=\"socks5\"/>"));
  EXPECT_THAT(env_.Read("local.cfg"), Not(HasSubstr("pw0")));
  const size_t at = saved.find("pwd=\"") + 5;
  EXPECT_EQ(LocalStore::RevealProxyPassword(saved.substr(at, saved.find('"', at) - at)), "pw0");
}

// A stored value in the protected form that does not open (sealed with another key, or
// damaged) is not the password: the field starts empty and nothing of it goes anywhere.
TEST_F(SettingsWindowsTest, AProtectedPasswordThatDoesNotOpenIsNeverTakenForThePassword) {
  const std::string damaged = std::string(SecretStore::kProtectedPrefix) + "bm90IG91cnM=";
  Start();
  ASSERT_TRUE(LocalStore::WriteSection("<loginproxy use=\"true\" addr=\"a\" port=\"2\" user=\"u\" pwd=\"" + damaged +
                                       "\"/>"));
  WithProxyWindow([&] {
    EXPECT_EQ(Text("login_proxy_dlg/proxy_edit_proxypwd"), "");
    EXPECT_TRUE(driver_->Click("login_proxy_dlg/cancel"));
  });
  EXPECT_THAT(Section("loginproxy"), HasSubstr(damaged));  // cancel writes nothing
}

// Without a secret store a typed proxy password cannot be kept protected: nothing of it is
// written, and the window says so; with no password typed there is nothing to say.
TEST_F(SettingsWindowsTest, WithoutASecretStoreATypedPasswordIsNotKeptAndTheWindowSaysSo) {
  ASSERT_TRUE(WriteFileAtomic(env_.root() + "/a-file", "x", 0600));
  LocalStore::SetSecretKeyPath(env_.root() + "/a-file/secret.key");  // no key can be made there
  Start();
  struct Case {
    const char* password;
    size_t boxes;  // message boxes seen after the save
  };
  for (const Case& c : {Case{"proxy-secret", 1}, Case{"", 1}}) {
    SCOPED_TRACE(c.password);
    WithProxyWindow([&] {
      for (const char* f : {"proxy_edit_proxyserver", "proxy_edit_proxyuser", "proxy_edit_proxypwd"}) {
        W((std::string("login_proxy_dlg/") + f).c_str())->SetText("");
      }
      EXPECT_TRUE(driver_->Type("login_proxy_dlg/proxy_edit_proxyserver", "127.0.0.1"));
      EXPECT_TRUE(driver_->Type("login_proxy_dlg/proxy_edit_proxyuser", "alice"));
      if (c.password[0] != '\0') {
        EXPECT_TRUE(driver_->Type("login_proxy_dlg/proxy_edit_proxypwd", c.password));
        driver_->AnswerNextMessageBox(kIdOk);
      }
      EXPECT_TRUE(driver_->Click("login_proxy_dlg/ok"));
    });
    EXPECT_EQ(Boxes().size(), c.boxes);
    EXPECT_THAT(Section("loginproxy"), Not(HasSubstr(" pwd=")));
    EXPECT_THAT(Section("loginproxy"), HasSubstr("user=\"alice\""));
  }
  EXPECT_EQ(Boxes()[0], "Miravo: 无法安全保存代理密码,密码未保存!");
  EXPECT_THAT(env_.Read("local.cfg"), Not(HasSubstr("proxy-secret")));
}

// The session ends (the exit is asked for, as on SIGTERM) while the proxy window's box
// waits inside its modal run: the box and the run end, the window finishes its save, and
// the exit runs afterwards from the outer loop. The exit once ran inside the box and freed
// the window, whose save then read its freed self.
TEST_F(SettingsWindowsTest, TheExitAskedWhileTheProxyWindowsBoxWaitsRunsAfterTheSave) {
  ASSERT_TRUE(WriteFileAtomic(env_.root() + "/a-file", "x", 0600));
  LocalStore::SetSecretKeyPath(env_.root() + "/a-file/secret.key");  // no key can be made there
  Start();
  auto* engine = dynamic_cast<QtUiEngine*>(app_->ui());
  ASSERT_NE(engine, nullptr);
  std::vector<std::string> boxes;
  WhenShown("login_proxy_dlg", [&] {
    for (const char* f : {"proxy_edit_proxyuser", "proxy_edit_proxypwd"}) {
      W((std::string("login_proxy_dlg/") + f).c_str())->SetText("");
    }
    EXPECT_TRUE(driver_->Type("login_proxy_dlg/proxy_edit_proxyuser", "alice"));
    EXPECT_TRUE(driver_->Type("login_proxy_dlg/proxy_edit_proxypwd", "proxy-secret"));
    // The box that says the password is not kept is not answered: the exit comes.
    engine->SetMessageBoxObserver([&](QMessageBox* box) {
      boxes.push_back(box->text().toStdString());
      app_->view_manager().Exit();
    });
    EXPECT_TRUE(driver_->Click("login_proxy_dlg/ok"));
  });
  ASSERT_TRUE(driver_->Click("login_dlg/proxy_btn"));
  ASSERT_TRUE(Pump([&] { return app_->view_manager().window() == kNoWindow; }));
  driver_->ProcessEvents();
  EXPECT_EQ(boxes, std::vector<std::string>{"无法安全保存代理密码,密码未保存!"});
  EXPECT_THAT(Section("loginproxy"), HasSubstr("user=\"alice\""));  // the save went on
  EXPECT_EQ(W("login_proxy_dlg"), nullptr);
  engine->SetMessageBoxObserver(nullptr);
}

// Notes the event-loop level at which `widget` is first hidden.
class HideLevel final : public QObject {
 public:
  explicit HideLevel(QWidget* widget) { widget->installEventFilter(this); }
  int level = -1;  // -1: not hidden yet

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Hide && level < 0) level = QThread::currentThread()->loopLevel();
    return false;
  }
};

// The session ends (the exit is asked for, as on SIGTERM) while the proxy window waits in
// its modal run with no box open: the run counts as a nested loop, so the exit ends it
// and tears the login face down only afterwards, from the outer loop. Run inside the
// modal run, the exit would free the login face under the run's caller.
TEST_F(SettingsWindowsTest, TheExitAskedDuringTheProxyWindowsModalRunRunsFromTheOuterLoop) {
  Start();
  ASSERT_NE(W("login_dlg"), nullptr);
  HideLevel login_face(W("login_dlg")->Widget());
  const int outer_level = QThread::currentThread()->loopLevel();
  int depth_in_run = -1;
  WhenShown("login_proxy_dlg", [&] {
    depth_in_run = app_->windows().NestedLoopDepth();
    app_->view_manager().Exit();
  });
  ASSERT_TRUE(driver_->Click("login_dlg/proxy_btn"));
  ASSERT_TRUE(Pump([&] { return app_->view_manager().window() == kNoWindow; }));
  driver_->ProcessEvents();
  EXPECT_EQ(depth_in_run, 1) << "the modal run is not counted as a nested loop";
  EXPECT_EQ(login_face.level, outer_level) << "the exit tore the login face down inside the modal run";
  EXPECT_EQ(W("login_proxy_dlg"), nullptr);
  EXPECT_EQ(app_->host().main_frame(), nullptr);
  EXPECT_EQ(app_->windows().NestedLoopDepth(), 0);
}

// The road of a proxy set in the window: after a restart the client logs in through the
// real danted, and local.cfg never holds the password as typed.
TEST_F(SettingsWindowsTest, AfterARestartTheClientLogsInThroughTheProxySetInTheWindow) {
  std::string error;
  auto danted = testing_socks5::DantedProcess::Start("none", &error);
  ASSERT_NE(danted, nullptr) << error;
  Start();
  SetProxy(danted->port(), "alice", "proxy-secret");
  EXPECT_THAT(env_.Read("local.cfg"), Not(HasSubstr("proxy-secret")));
  EXPECT_THAT(Section("loginproxy"), HasSubstr("use=\"true\""));
  Restart();
  LogInAs("wang", "wang-pass");
  ASSERT_FALSE(env_.server().Logins().empty());
  EXPECT_THAT(danted->Log(), HasSubstr("udpassociate")) << danted->Log();
}

// The password the window stored is what the proxy is given (a proxy that insists on
// username and password and checks them).
TEST_F(SettingsWindowsTest, TheProxyIsGivenThePasswordTypedInTheWindow) {
  testing_socks5::ServerOptions options;
  options.user = "alice";
  options.password = "proxy-secret";
  auto proxy = testing_socks5::Socks5TestServer::Start(options);
  ASSERT_NE(proxy, nullptr);
  Start();
  SetProxy(proxy->port(), "alice", "proxy-secret");
  Restart();
  LogInAs("wang", "wang-pass");
  EXPECT_EQ(proxy->seen_user(), "alice");
  EXPECT_EQ(proxy->seen_password(), "proxy-secret");
  EXPECT_GE(proxy->associations(), 1);

  // A stored value that does not open goes out as no password, never as its sealed text.
  const std::string damaged = std::string(SecretStore::kProtectedPrefix) + "bm90IG91cnM=";
  ASSERT_TRUE(LocalStore::WriteSection("<loginproxy use=\"true\" addr=\"127.0.0.1\" port=\"" +
                                       std::to_string(proxy->port()) + "\" user=\"bob\" pwd=\"" + damaged + "\"/>"));
  Restart();
  ASSERT_TRUE(Pump([&] { return proxy->seen_user() == "bob"; }));
  EXPECT_EQ(proxy->seen_password(), "");
}

}  // namespace
}  // namespace miravo
