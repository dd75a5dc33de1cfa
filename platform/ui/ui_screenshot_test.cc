// Screenshots on a real X display (run under Xvfb): what Qt renders for engine windows
// reaches the screen, text is drawn where the labels are, and a colour-keyed window
// shows what lies below it where its picture had the key.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "platform/ui/ui_test_host.h"

namespace miravo {
namespace {

class ScreenshotTest : public UiEngineFixture {
 protected:
  void SetUp() override {
    UiEngineFixture::SetUp();
    ASSERT_TRUE(dir_.isValid());
    QImage cross(40, 40, QImage::Format_RGB32);
    cross.fill(QColor(255, 0, 0));
    for (int i = 0; i < 40; ++i) {
      for (int t = 18; t < 22; ++t) {
        cross.setPixelColor(t, i, QColor(255, 0, 255));
        cross.setPixelColor(i, t, QColor(255, 0, 255));
      }
    }
    ASSERT_TRUE(cross.save(dir_.filePath("cross.png")));
    engine_->SetSkinFolder(dir_.path().toStdString());
  }

  // The whole screen as the X server has it.
  QImage GrabScreen() {
    const QString file = dir_.filePath("screen.png");
    QProcess import;
    import.start("/usr/bin/import", {"-window", "root", file});
    EXPECT_TRUE(import.waitForFinished(20000));
    EXPECT_EQ(import.exitCode(), 0) << import.readAllStandardError().toStdString();
    return QImage(file);
  }

  // Lets the X server map and paint what was shown.
  void Settle(QWidget* widget) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
    for (int i = 0; i < 5; ++i) {
      driver_->ProcessEvents();
      QTest::qWait(20);
    }
  }

  QTemporaryDir dir_;
};

// Counts pixels darker than `threshold` (0-255 grey) in a rectangle of the image.
int DarkPixels(const QImage& image, const QRect& area, int threshold = 100) {
  int dark = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (qGray(image.pixel(x, y)) < threshold) ++dark;
    }
  }
  return dark;
}

TEST_F(ScreenshotTest, LabelsAndAColourKeyedWindowReachTheScreen) {
  TestHost back("back"), label("label"), shaped("shaped");
  ASSERT_TRUE(engine_->CreateTopLevel(kClassWindow, "back", kWsPopup | kWsVisible, 0, &back, 0, 0, 400, 300, kNoWindow));
  UiEngineWindow* b = back.window();
  ASSERT_TRUE(b->ApplyTemplate("<window bgcolor=\"0,0,255\"/>"));
  ASSERT_TRUE(engine_->CreateChild(kClassStatic, "Miravo login", kWsChild | kWsVisible, 0, &label, 20, 200, 200, 30, b));
  ASSERT_TRUE(label.window()->ApplyTemplate("<static bgcolor=\"255,255,255\" color=\"0,0,0\" font=\"DejaVu Sans\" fontsize=\"16\"/>"));
  ASSERT_TRUE(engine_->CreateTopLevel(kClassWindow, "shaped", kWsPopup | kWsVisible, kWsExTopmost, &shaped, 100, 50, 40, 40, b->Handle()));
  UiEngineWindow* s = shaped.window();
  ASSERT_TRUE(s->ApplyTemplate("<window image=\"cross.png\" transparent_key=\"255,0,255\"/>"));
  Settle(b->Widget());
  Settle(s->Widget());

  const QImage screen = GrabScreen();
  ASSERT_EQ(screen.size(), QSize(1024, 768));
  EXPECT_EQ(QColor(screen.pixel(300, 20)), QColor(0, 0, 255));      // the back window
  EXPECT_EQ(QColor(screen.pixel(105, 55)), QColor(255, 0, 0));      // the shaped window's picture
  EXPECT_EQ(QColor(screen.pixel(120, 55)), QColor(0, 0, 255));      // its key: the back window shows
  EXPECT_GT(DarkPixels(screen, QRect(20, 200, 200, 30)), 50);       // text in the label
  EXPECT_EQ(DarkPixels(screen, QRect(250, 200, 100, 30), 10), 0);   // none beside it

  // The driver's own screenshot of a window: the same picture as on the screen.
  const std::string file = dir_.filePath("back.png").toStdString();
  ASSERT_TRUE(driver_->Screenshot("back", file));
  const QImage shot(QString::fromStdString(file));
  ASSERT_EQ(shot.size(), QSize(400, 300));
  EXPECT_EQ(QColor(shot.pixel(300, 20)), QColor(0, 0, 255));
  EXPECT_GT(DarkPixels(shot, QRect(20, 200, 200, 30)), 50);
}

}  // namespace
}  // namespace miravo
