// The login and working faces, the status menu and the boss key's result as a person sees
// them: the client runs on a real X server (Xvfb, started by the test run) and the test
// checks the pictures. With MIRAVO_SCREENSHOT_DIR set (the build's test runs set it), the
// pictures are kept there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QWidget>

#include "core/store/local_store.h"
#include "platform/ui/x11_hot_keys.h"
#include "testing/client/client_app_fixture.h"

namespace miravo {
namespace {

class ClientScreenshotTest : public ClientAppFixture {
 protected:
  std::string PngPath(const std::string& name) {
    const char* keep = std::getenv("MIRAVO_SCREENSHOT_DIR");
    return (keep != nullptr ? std::string(keep) : env_.root()) + "/" + name;
  }
  // The whole X screen, as `import` photographs it (menus are windows of their own).
  QImage Screen(const std::string& name) {
    const std::string path = PngPath(name);
    QProcess import;
    import.start("/usr/bin/import", {"-window", "root", QString::fromStdString(path)});
    if (!import.waitForFinished(20000) || import.exitCode() != 0) return QImage();
    return QImage(QString::fromStdString(path));
  }
  // The distinct colours of a picture (a face with its texts and pictures has many).
  static size_t Colours(const QImage& image) {
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
      for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
    }
    return colours.size();
  }
};

TEST_F(ClientScreenshotTest, TheLoginAndWorkingFacesArePainted) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under Xvfb with QT_QPA_PLATFORM=xcb";
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  const std::string login_png = PngPath("login.png");
  ASSERT_TRUE(driver_->Screenshot("main_dlg", login_png));
  QImage login(QString::fromStdString(login_png));
  ASSERT_FALSE(login.isNull());
  EXPECT_EQ(login.width(), 336);
  EXPECT_EQ(login.height(), 202);
  EXPECT_GT(Colours(login), 20u);

  LogInAsWang();
  // The first channel group, with its "News" folder open.
  ASSERT_TRUE(driver_->Click("working_dlg/switch_btn_101"));
  ASSERT_TRUE(driver_->ChooseTree("channel_dlg/tree", "News"));
  driver_->ProcessEvents();
  const std::string working_png = PngPath("working.png");
  ASSERT_TRUE(driver_->Screenshot("main_dlg", working_png));
  QImage working(QString::fromStdString(working_png));
  ASSERT_FALSE(working.isNull());
  EXPECT_EQ(working.width(), 892);
  EXPECT_EQ(working.height(), 665);
  EXPECT_GT(Colours(working), Colours(login));

  // The status menu, under the user name.
  ASSERT_TRUE(driver_->Click("working_dlg/status_btn"));
  ASSERT_TRUE(Pump([&] { return driver_->IsMenuShowing(); }));
  QWidget* menu = QApplication::activePopupWidget();
  QWidget* name = W("working_dlg/username")->Widget();
  EXPECT_EQ(menu->pos(), name->mapToGlobal(QPoint(0, name->height())));
  driver_->ProcessEvents();
  const QImage screen = Screen("status_menu.png");
  ASSERT_FALSE(screen.isNull());
  EXPECT_GT(Colours(screen.copy(QRect(menu->pos(), menu->size()))), 4u);
  menu->hide();
}

// The login face's diagnostic line shows the server's whole answer to a failed login, and
// after a logout the face is back in the middle of the screen with no password and no
// line left from the session.
TEST_F(ClientScreenshotTest, TheDiagnosticLineIsWholeAndTheLoginFaceComesBackClean) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under Xvfb with QT_QPA_PLATFORM=xcb";
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  driver_->AnswerNextMessageBox(kIdOk);
  SubmitLogin("wang", "nope");
  ASSERT_TRUE(Pump([&] { return Text("login_dlg/login_ret").find("result:2") != std::string::npos; }));
  driver_->ProcessEvents();
  ASSERT_TRUE(driver_->Screenshot("main_dlg", PngPath("login_failed.png")));
  QWidget* line = W("login_dlg/login_ret")->Widget();
  EXPECT_GE(line->height(), line->heightForWidth(line->width())) << "the answer's lines are cut";

  LogInAsWang();
  app_->view_manager().RunCommand("logout", "");
  ASSERT_TRUE(TickUntilShort([&] { return W("main_dlg")->Width() == 336; }));
  driver_->ProcessEvents();
  const QImage screen = Screen("after_logout.png");
  ASSERT_FALSE(screen.isNull());
  QWidget* main = W("main_dlg")->Widget();
  const QRect frame = main->frameGeometry();
  EXPECT_LE(std::abs(frame.center().x() - screen.width() / 2), 2) << frame.x();
  EXPECT_LE(std::abs(frame.center().y() - screen.height() / 2), 16) << frame.y();
  EXPECT_EQ(Text("login_dlg/userpwd"), "");
  EXPECT_EQ(Text("login_dlg/login_ret"), "");
  EXPECT_GE(line->height(), line->heightForWidth(line->width())) << "the session's lines are left cut";
}

// The boss key as a person presses it: Ctrl+Alt+X typed on the X server's keyboard (xdotool,
// required) while another window may have the focus hides the client, and again shows it.
TEST_F(ClientScreenshotTest, TheBossKeyTypedOnTheKeyboardHidesAndShowsTheClient) {
  std::unique_ptr<X11HotKeys> keys = X11HotKeys::Create(&windows_);
  ASSERT_NE(keys, nullptr) << "run under Xvfb with QT_QPA_PLATFORM=xcb";
  hot_keys_in_use_ = keys.get();
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  ASSERT_TRUE(LocalStore::WriteSection("<hotkey enabled=\"true\"/>"));
  ASSERT_TRUE(Pump([&] { return W("main_dlg")->IsVisible(); }));
  const auto type = [] {
    QProcess xdotool;
    xdotool.start("xdotool", {"key", "ctrl+alt+x"});
    return xdotool.waitForFinished(10000) && xdotool.exitCode() == 0;
  };
  ASSERT_TRUE(type()) << "xdotool is required";
  ASSERT_TRUE(Pump([&] { return !W("main_dlg")->IsVisible(); }));
  EXPECT_TRUE(tray_.icons.empty());
  // Nothing of the client is left on the screen: one bare colour.
  driver_->ProcessEvents();
  const QImage hidden = Screen("boss_key_hidden.png");
  ASSERT_FALSE(hidden.isNull());
  EXPECT_LE(Colours(hidden), 2u);
  ASSERT_TRUE(type());
  ASSERT_TRUE(Pump([&] { return W("main_dlg")->IsVisible(); }));
  EXPECT_EQ(tray_.icons.size(), 1u);
  Stop();  // the client goes before the grabs it registered
}

}  // namespace
}  // namespace miravo
