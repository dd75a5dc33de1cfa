// Screenshots on a real X display (run under Xvfb): what Qt renders for engine windows
// reaches the screen, text is drawn where the labels are, and a colour-keyed window
// shows what lies below it where its picture had the key.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "testing/ui_host/ui_test_host.h"

namespace miravo {
namespace {

// The base fixture supplies engine_ and driver_; this one adds a temporary folder that serves both
// as the skin folder and as the place where the tests' pictures are written. A test builds its
// windows, calls Settle on them, and only then takes a picture.
class ScreenshotTest : public UiEngineFixture {
 protected:
  void SetUp() override {
    UiEngineFixture::SetUp();
    ASSERT_TRUE(dir_.isValid());
    // RGB32 carries no alpha, so holes in the shaped window can only come from the colour key. The
    // bars cover columns and rows 18 to 21: pixel (20, 5) has the key colour, pixel (5, 5) stays
    // red.
    QImage cross(40, 40, QImage::Format_RGB32);
    cross.fill(QColor(255, 0, 0));
    for (int i = 0; i < 40; ++i) {
      for (int t = 18; t < 22; ++t) {
        cross.setPixelColor(t, i, QColor(255, 0, 255));
        cross.setPixelColor(i, t, QColor(255, 0, 255));
      }
    }
    // PNG is lossless, so the magenta is read back exactly and still equals the key given in the
    // template.
    ASSERT_TRUE(cross.save(dir_.filePath("cross.png")));
    engine_->SetSkinFolder(dir_.path().toStdString());
  }

  // The whole screen as the X server has it.
  QImage GrabScreen() {
    const QString file = dir_.filePath("screen.png");
    // A separate program reads the root window from the X server, so the result shows what really
    // reached the screen and not what Qt believes it painted.
    QProcess import;
    import.start("/usr/bin/import", {"-window", "root", file});
    // EXPECT is used because ASSERT needs a function that returns void. If nothing was written,
    // the returned image is null, and the caller's size check stops the test before it reads
    // pixels.
    EXPECT_TRUE(import.waitForFinished(20000));
    EXPECT_EQ(import.exitCode(), 0) << import.readAllStandardError().toStdString();
    return QImage(file);
  }

  // Lets the X server map and paint what was shown.
  void Settle(QWidget* widget) {
    // A failure here leaves only Settle; the calling test goes on with its next line.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
    // Exposure means the window is mapped, not that its last paint has arrived, so events are run
    // for five more rounds of about 20 ms.
    for (int i = 0; i < 5; ++i) {
      driver_->ProcessEvents();
      QTest::qWait(20);
    }
  }

  // Deleted with its contents when the fixture object goes, which gtest does after each test.
  QTemporaryDir dir_;
};

// Counts pixels darker than `threshold` (0-255 grey) in a rectangle of the image.
int DarkPixels(const QImage& image, const QRect& area, int threshold = 100) {
  // The area must lie inside the image. QRect's bottom() and right() are the last row and column
  // inside it, hence the <= in the loops: a rectangle at y 200 with height 30 covers 200 to 229.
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
  // A popup at the screen's origin makes screen and window coordinates equal, so the same numbers
  // serve for the grabbed screen and for the driver's picture below.
  ASSERT_TRUE(engine_->CreateTopLevel(kClassWindow, "back", kWsPopup | kWsVisible, 0, &back, 0, 0, 400, 300, kNoWindow));
  UiEngineWindow* b = back.window();
  ASSERT_TRUE(b->ApplyTemplate("<window bgcolor=\"0,0,255\"/>"));
  ASSERT_TRUE(engine_->CreateChild(kClassStatic, "Miravo login", kWsChild | kWsVisible, 0, &label, 20, 200, 200, 30, b));
  ASSERT_TRUE(label.window()->ApplyTemplate("<static bgcolor=\"255,255,255\" color=\"0,0,0\" font=\"DejaVu Sans\" fontsize=\"16\"/>"));
  // Exactly the size of the picture and wholly above the back window, so wherever the key is cut
  // out, blue must appear.
  ASSERT_TRUE(engine_->CreateTopLevel(kClassWindow, "shaped", kWsPopup | kWsVisible, kWsExTopmost, &shaped, 100, 50, 40, 40, b->Handle()));
  UiEngineWindow* s = shaped.window();
  ASSERT_TRUE(s->ApplyTemplate("<window image=\"cross.png\" transparent_key=\"255,0,255\"/>"));
  Settle(b->Widget());
  Settle(s->Widget());

  const QImage screen = GrabScreen();
  // The pixel positions below need a screen of this size; a failed grab gives an empty image and
  // also ends here.
  ASSERT_EQ(screen.size(), QSize(1024, 768));
  EXPECT_EQ(QColor(screen.pixel(300, 20)), QColor(0, 0, 255));      // the back window
  // The window starts at (100, 50), so this is picture pixel (5, 5), outside both bars.
  EXPECT_EQ(QColor(screen.pixel(105, 55)), QColor(255, 0, 0));      // the shaped window's picture
  // Picture pixel (20, 5), inside the vertical bar of columns 18 to 21.
  EXPECT_EQ(QColor(screen.pixel(120, 55)), QColor(0, 0, 255));      // its key: the back window shows
  EXPECT_GT(DarkPixels(screen, QRect(20, 200, 200, 30)), 50);       // text in the label
  // The blue background has a qGray value of 39, which the default threshold of 100 would count as
  // dark; with 10, only nearly black pixels count. The label ends at x 219, left of this area.
  EXPECT_EQ(DarkPixels(screen, QRect(250, 200, 100, 30), 10), 0);   // none beside it

  // The driver's own screenshot of a window: the same picture as on the screen.
  const std::string file = dir_.filePath("back.png").toStdString();
  ASSERT_TRUE(driver_->Screenshot("back", file));
  const QImage shot(QString::fromStdString(file));
  ASSERT_EQ(shot.size(), QSize(400, 300));
  EXPECT_EQ(QColor(shot.pixel(300, 20)), QColor(0, 0, 255));
  EXPECT_GT(DarkPixels(shot, QRect(20, 200, 200, 30)), 50);
}

// Every row of the control-type table makes a widget that shows on the screen; with
// MIRAVO_UI_SHOT_DIR set, the picture is kept there for a person to look at.
TEST_F(ScreenshotTest, EveryControlKindShows) {
  struct Row {
    Guid class_id;
    uint32_t style;
    const char* kind;
    const char* caption;
    const char* data;
  };
  // The position in this table decides the host's name and the cell. The 35 rows fill seven lines
  // of five; the last line ends at y 672, so an eighth would not fit in the window's height of
  // 700.
  const Row rows[] = {
      {kClassWindow, 0, "window", "", nullptr},
      {kClassEdit, 0x00010080, "edit", "edit text", nullptr},
      {kClassEditW, 0x00010080, "edit", "wide edit", nullptr},
      {kClassStatic, 0, "static", "A static text", nullptr},
      {kClassButton, 0x00010000, "button", "Button", nullptr},
      {kClassRadio, 0x00010009, "radio", "Radio", nullptr},
      {kClassCheck, 0x00010003, "check", "Check", nullptr},
      {kClassComboBox, 0x00810002, "combobox", "", "<data><item text=\"Combo item\"/></data>"},
      {kClassComboBoxW, 0x00810002, "combobox", "", nullptr},
      {kClassButton, 0x00000007, "group", "Group", nullptr},
      {kClassListView, 0x1, "listview", "", "<data><column text=\"Col\" width=\"60\"/><row><cell>row</cell></row></data>"},
      {kClassDateTimePicker, 0, "datetimepicker", "", nullptr},
      {kClassListBox, 0, "listbox", "", "<data><item text=\"List item\"/></data>"},
      {kClassTreeView, 0x00800000, "treeview", "", "<data><item text=\"Tree\"><item text=\"Leaf\"/></item></data>"},
      {kClassGroupList, 0x00800000, "grouplist", "", "<data><item text=\"Friends\"><item text=\"alice\"/></item></data>"},
      {kClassRyTree, 0x00800000, "rytree", "", "<data><item text=\"Node\"/></data>"},
      {kClassRyIconList, 0x00800000, "ryiconlist", "", "<data><item text=\"Icon\"/></data>"},
      {kClassRyIconList2, 0x00800000, "ryiconlist", "", nullptr},
      {kClassRyList, 0x00800000, "rylist", "", "<data><column text=\"Name\"/><row><cell>bob</cell></row></data>"},
      {kClassImage, 0, "image", "", nullptr},
      {kClassMenuBar, 0, "menubar", "", "<data><menu caption=\"File\"><item id=\"1\" caption=\"Quit\"/></menu></data>"},
      {kClassRichView, 0x00010000, "richview", "", nullptr},
      {kClassProgressBar, 0, "progressbar", "", nullptr},
      {kClassRichEdit, 0x00010000, "richedit", "", nullptr},
      {kClassTrackbar, 0, "trackbar", "", nullptr},
      {kClassMessageListBox, 0, "messagelistbox", "", "<data><item text=\"A message\"/></data>"},
      {kClassCaptureScreen, 0, "capturescreen", "", nullptr},
      {kClassRyCard, 0, "rycard", "", "<data image=\"cross.png\"><line text=\"alice\"/><line text=\"online\"/></data>"},
      {kClassSplitterBar, 0x00040000, "spliterbar", "", nullptr},
      {kClassCalendar, 0x00800000, "calendarctrl", "", nullptr},
      {kClassListCtrl, 0x00800000, "listctrl", "", "<data><column text=\"Score\"/><row><cell>12</cell></row></data>"},
      {kClassLinkButton, 0x00800000, "linkbutton", "Link button", nullptr},
      {kClassBrovik2, 0x00810000, "brovik2", "", nullptr},
      {kClassRyVodCtrl, 0x00810000, "ryvodctrl", "", nullptr},
      {kClassHyperlink, 0, "hyperlink", "A hyperlink", "<data url=\"http://example.org/\"/>"},
  };
  TestHost top("gallery");
  ASSERT_TRUE(engine_->CreateTopLevel(kClassWindow, "gallery", kWsPopup | kWsVisible, 0, &top, 0, 0, 1000, 700, kNoWindow));
  UiEngineWindow* w = top.window();
  ASSERT_TRUE(w->ApplyTemplate("<window bgcolor=\"230,230,230\"/>"));
  // The engine is handed plain pointers to the hosts; holding each by unique_ptr keeps its address
  // fixed while the vector grows.
  std::vector<std::unique_ptr<TestHost>> hosts;
  int i = 0;
  for (const Row& row : rows) {
    hosts.push_back(std::make_unique<TestHost>(std::string("c") + std::to_string(i)));
    const int x = 10 + (i % 5) * 196;
    const int y = 10 + (i / 5) * 96;
    ASSERT_TRUE(engine_->CreateChild(row.class_id, row.caption, row.style | kWsChild | kWsVisible, 0,
                                     hosts.back().get(), x, y, 186, 86, w))
        << row.kind;
    UiEngineWindow* c = hosts.back()->window();
    if (row.data != nullptr) {
      EXPECT_TRUE(c->ApplyData(row.data)) << row.kind;
    }
    // The image, progress and transcript rows have no data in the table, so they get something
    // visible through their own interfaces.
    if (row.class_id == kClassImage) {
      c->Send(kUiSetPicture, MakeColor(255, 0, 255), reinterpret_cast<LParam>("cross.png"));
    }
    if (row.class_id == kClassProgressBar) ControlCast<ProgressControl>(c)->SetPos(60);
    if (row.class_id == kClassRichView) {
      ControlCast<TranscriptView>(c)->AppendXml("<message><object type=\"text\"><font color=\"0,0,200\">transcript</font></object></message>");
    }
    ++i;
  }
  Settle(w->Widget());
  const std::string dump = driver_->Dump();
  // The space and quote after the kind keep it from matching the start of a longer kind. Rows that
  // share a kind are satisfied by the same entry.
  for (const Row& row : rows) EXPECT_NE(dump.find(std::string(row.kind) + " \""), std::string::npos) << row.kind;
  const std::string file = dir_.filePath("gallery.png").toStdString();
  ASSERT_TRUE(driver_->Screenshot("gallery", file));
  const QImage shot(QString::fromStdString(file));
  ASSERT_EQ(shot.size(), QSize(1000, 700));
  // Each cell holds something other than the window's background.
  for (int k = 0; k < i; ++k) {
    const std::string kind = rows[k].kind;
    if (kind == "window" || kind == "brovik2" || kind == "ryvodctrl") continue;  // empty containers
    // Must stay the same arithmetic as the layout above, or the wrong cell is examined.
    const QRect cell(10 + (k % 5) * 196, 10 + (k / 5) * 96, 186, 86);
    int other = 0;
    // Every second pixel each way is enough: 93 by 43 samples per cell.
    for (int y = cell.top(); y <= cell.bottom(); y += 2) {
      for (int x = cell.left(); x <= cell.right(); x += 2) {
        if (QColor(shot.pixel(x, y)) != QColor(230, 230, 230)) ++other;
      }
    }
    // EXPECT lets one run report each blank cell, and the picture below is still kept when some
    // fail.
    EXPECT_GT(other, 0) << rows[k].kind;
  }
  if (const QByteArray keep = qgetenv("MIRAVO_UI_SHOT_DIR"); !keep.isEmpty()) {
    shot.save(QString::fromLocal8Bit(keep) + "/gallery.png");
  }
}

}  // namespace
}  // namespace miravo
