// The login face and the working face of the shipped skin as they appear on a real X
// server (Xvfb): size, text where the labels are, and colour-keyed pictures transparent
// where their key colour was. Runs under xvfb-run with Qt's xcb platform.
#include <stdlib.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <QProcess>
#include <QStringList>
#include <string>

#include "gtest/gtest.h"
#include "testing/skin/skin_test_fixture.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

using skintest::PrivateDir;
using skintest::RecordingView;
using skintest::SkinWorld;

constexpr QRgb kKey = qRgb(255, 0, 255);  // the skin's colour key

// Pixels of `rect` whose colour differs from `background` by more than `tolerance` in
// the sum of the three channels.
int PixelsUnlike(const QImage& image, const QRect& rect, QColor background, int tolerance) {
  int count = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) {
      QColor c = image.pixelColor(x, y);
      int d = std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
              std::abs(c.blue() - background.blue());
      if (d > tolerance) ++count;
    }
  }
  return count;
}

int Distance(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

int KeyPixels(const QImage& image, const QRect& rect) {
  int count = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) count += (image.pixel(x, y) & 0xFFFFFF) == (kKey & 0xFFFFFF);
  }
  return count;
}

class SkinScreenshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qgetenv("QT_QPA_PLATFORM"), "xcb") << "runs under xvfb-run with the xcb platform";
    ASSERT_FALSE(dir_.path().empty());
    folder_ = dir_.path() + "/skin";
    ASSERT_NO_FATAL_FAILURE(skintest::UnpackShippedSkin(folder_));
    ASSERT_TRUE(world_.ready());
    ASSERT_TRUE(world_.host()->Start(folder_ + "/lmskin.xml", folder_));
    frame_ = world_.Build("main_dlg");
    ASSERT_NE(frame_, nullptr);
  }

  // The window's picture as Qt renders it. With MIRAVO_SCREENSHOT_DIR set, the picture is
  // also left there for a person to look at.
  QImage Shot(const std::string& path) {
    std::string file = dir_.path() + "/" + path + ".png";
    EXPECT_TRUE(world_.driver()->Screenshot(path, file));
    if (const char* keep = std::getenv("MIRAVO_SCREENSHOT_DIR")) {
      EXPECT_TRUE(world_.driver()->Screenshot(path, std::string(keep) + "/" + path + ".png"));
    }
    return QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGB32);
  }

  // The X server's picture of the screen (ImageMagick's import), cut to `rect`.
  QImage Screen(const UiRect& rect) {
    std::string file = dir_.path() + "/screen.png";
    QProcess import;
    import.start("/usr/bin/import", QStringList{"-window", "root", QString::fromStdString(file)});
    EXPECT_TRUE(import.waitForFinished(20000));
    EXPECT_EQ(import.exitCode(), 0) << "import (imagemagick) failed";
    QImage screen(QString::fromStdString(file));
    return screen.copy(rect.left, rect.top, rect.width(), rect.height()).convertToFormat(QImage::Format_RGB32);
  }

  // Waits until the X server shows the window as Qt rendered it at `probe`.
  void ExpectOnScreen(SkinWindow* window, const QImage& rendered, QPoint probe) {
    QColor want = rendered.pixelColor(probe);
    QImage screen;
    bool shown = miravo::testing::WaitUntil([&] {
      world_.driver()->ProcessEvents();
      screen = Screen(window->GetWindowRect());
      return !screen.isNull() && screen.rect().contains(probe) && Distance(screen.pixelColor(probe), want) < 24;
    });
    EXPECT_TRUE(shown) << "the X server does not show the window as rendered";
  }

  PrivateDir dir_;
  std::string folder_;
  SkinWorld world_;
  RecordingView* frame_ = nullptr;
};

TEST_F(SkinScreenshotTest, LoginFace) {
  RecordingView* login = world_.Build("login_dlg", frame_->FindControl("login_panel")->Hwnd());
  ASSERT_NE(login, nullptr);
  frame_->window()->Show(true);
  world_.driver()->ProcessEvents();
  QImage shot = Shot("main_dlg");
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.size(), QSize(336, 202));

  // Labels and button captions: text pixels inside their rectangles.
  QColor background = shot.pixelColor(90, 12);
  EXPECT_GT(PixelsUnlike(shot, QRect(96, 18, 44, 20), background, 120), 20) << "no text in the user name label";
  EXPECT_GT(PixelsUnlike(shot, QRect(16, 112, 96, 20), background, 120), 20) << "no text beside the check box";
  QColor button = shot.pixelColor(242, 144);
  EXPECT_GT(PixelsUnlike(shot, QRect(250, 146, 60, 16), button, 120), 10) << "no caption on the login button";

  // The logo's corners were the key colour: transparent, the background shows there.
  QRect logo(16, 18, 64, 64);
  EXPECT_EQ(KeyPixels(shot, logo), 0);
  EXPECT_LT(Distance(shot.pixelColor(17, 19), shot.pixelColor(12, 19)), 24) << "the background does not show";
  EXPECT_LT(Distance(shot.pixelColor(26, 50), QColor(47, 111, 208)), 40) << "the logo itself is missing";

  ExpectOnScreen(frame_->window(), shot, QPoint(26, 50));
}

TEST_F(SkinScreenshotTest, WorkingFace) {
  SkinWindow* panel = frame_->FindControl("working_panel");
  RecordingView* working = world_.Build("working_dlg", panel->Hwnd());
  ASSERT_NE(working, nullptr);
  frame_->FindControl("login_panel")->Show(false);
  panel->Show(true);
  frame_->window()->SetClientSize(892, 665, true);
  working->window()->Move(0, 0, 892, 665);
  working->SetControlText("username", "Alice(在  线)");
  working->SetControlText("datetime", "2026年12月17日   欢迎光临");
  frame_->window()->Show(true);
  world_.driver()->ProcessEvents();
  QImage shot = Shot("working_dlg");
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.size(), QSize(892, 665));
  EXPECT_TRUE(world_.script_log.empty()) << world_.script_log.front();

  // The banner's labels (light text on blue) and a button caption.
  QColor banner = shot.pixelColor(450, 40);
  EXPECT_GT(PixelsUnlike(shot, QRect(76, 10, 150, 22), banner, 150), 30) << "no user name text";
  EXPECT_GT(PixelsUnlike(shot, QRect(76, 38, 200, 18), banner, 150), 30) << "no date text";
  QColor button = shot.pixelColor(594, 22);
  EXPECT_GT(PixelsUnlike(shot, QRect(600, 24, 80, 16), button, 120), 10) << "no caption on the notice button";

  // The keyed logo over the banner: no key colour, the banner shows in its corner.
  QRect logo(12, 6, 52, 52);
  EXPECT_EQ(KeyPixels(shot, logo), 0);
  EXPECT_LT(Distance(shot.pixelColor(13, 7), shot.pixelColor(8, 7)), 24);

  // The layout script placed the left bar and the right area by the window's size.
  EXPECT_EQ(working->FindControl("left_bar")->GetWindowRect().height(), 665 - 86);
  EXPECT_EQ(working->FindControl("big_container_wap")->GetClientRect().width(), 892 - 255);

  ExpectOnScreen(frame_->window(), shot, QPoint(30, 30));
}

}  // namespace
}  // namespace miravo
