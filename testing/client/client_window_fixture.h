// The fixture of the tests of the client's dialogs (account, notice and log windows): the
// assembled client of ClientAppFixture, logging in as a directory user, opening a window
// by its text command, answering its message boxes, and keeping screenshots of it among
// the test's artefacts (screenshots/ in the test's working folder, the build tree).
//
// Threading: the test's thread (the UI thread).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QTimer>

#include "testing/client/client_app_fixture.h"

namespace miravo {

class ClientWindowFixture : public ClientAppFixture {
 protected:
  // Types the account, clicks login and waits for the working face.
  void LogInAs(const std::string& user, const std::string& password) {
    // The login window may offer the account remembered from an earlier run.
    W("login_dlg/username")->SetText("");
    W("login_dlg/userpwd")->SetText("");
    ASSERT_TRUE(driver_->Type("login_dlg/username", user));
    ASSERT_TRUE(driver_->Type("login_dlg/userpwd", password));
    ASSERT_TRUE(driver_->Click("login_dlg/login"));
    ASSERT_TRUE(TickUntilShort([&] { return Filled() && W("main_dlg")->Width() == 892; }));
  }
  // Runs a text command as the skin's buttons and menus do and waits for `window`.
  void OpenByCommand(const char* command, const char* window) {
    app_->view_manager().RunCommand(command, "");
    ASSERT_TRUE(Pump([&] { return W(window) != nullptr && W(window)->IsVisible(); })) << window;
  }
  bool Gone(const char* window) {
    return Pump([&] { return W(window) == nullptr || !W(window)->IsVisible(); });
  }
  // The texts of the message boxes answered so far, in order.
  std::vector<std::string> Boxes() {
    std::vector<std::string> out;
    for (const auto& box : driver_->message_boxes()) out.push_back(box.caption + ": " + box.text);
    return out;
  }
  // Runs `body` once `window` shows. A modal window's run starts inside the call that
  // opened it and lasts until the window's run ends, so the test drives it from here, from
  // inside that run.
  void WhenShown(const char* window, std::function<void()> body) {
    auto* timer = new QTimer();
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, timer, [this, window, body, timer] {
      UiEngineWindow* w = W(window);
      if (w == nullptr || !w->IsVisible()) return;
      timer->stop();
      timer->deleteLater();
      body();
    });
    timer->start();
  }
  void Shot(const char* window, const std::string& name) {
    std::filesystem::create_directories("screenshots");
    EXPECT_TRUE(driver_->Screenshot(window, "screenshots/" + name + ".png")) << name;
  }
};

}  // namespace miravo
