/*
 * Runs the engine's windows as Qt widgets and checks them from three sides: the messages their
 * hosts record, the state the engine reports, and the geometry or pixels of the widgets. A test
 * usually makes TestHost objects, builds windows on them with TopLevel and Child, acts through
 * driver_, engine_ or messages, and reads the hosts back with Of. A host's handler returns true
 * when it has dealt with a message; false leaves the engine's default action to run. Posted
 * messages and user actions take effect only while a loop runs, so ProcessEvents or a modal or
 * message loop must come before the checks on them.
 */
#include "platform/ui/ui_engine.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <thread>

#include "testing/ui_host/ui_test_host.h"

namespace miravo {
namespace {

// Numbers from kWmUser upwards are private to a program, so these cannot collide with system
// messages. They mean nothing by themselves: the handler each test installs decides what they do.
constexpr uint32_t kMsgPing = kWmUser + 1;
constexpr uint32_t kMsgEnd = kWmUser + 2;

using UiEngineTest = UiEngineFixture;

TEST_F(UiEngineTest, WindowsGetHandlesFromTheWindowTableAndTheirHostsAttach) {
  TestHost top("main"), button("ok");
  UiEngineWindow* w = TopLevel(&top);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(top.attached, 1);
  EXPECT_TRUE(ws_.IsWindow(w->Handle()));
  EXPECT_EQ(engine_->FromHandle(w->Handle()), w);
  // A handle far from those just created must give null, not a neighbouring window.
  EXPECT_EQ(engine_->FromHandle(w->Handle() + 1000), nullptr);
  EXPECT_TRUE(w->IsVisible());
  EXPECT_EQ(w->Width(), 300);
  EXPECT_EQ(w->Text(), "top");
  // An interface is asked for by its id, and an id the control does not offer yields null. A
  // button therefore answers for kIidButton below but not for kIidComboBox.
  EXPECT_EQ(w->QueryControl(kIidUiEngineWindow), w);

  UiEngineWindow* b = Child(&button, kClassButton, w, 0, 10, 10, 80, 24, "OK");
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b->Handle(), w->Handle());
  EXPECT_EQ(b->Parent(), w);
  EXPECT_EQ(b->Text(), "OK");
  EXPECT_NE(ControlCast<ButtonControl>(b->QueryControl(kIidButton)), nullptr);
  EXPECT_EQ(b->QueryControl(kIidComboBox), nullptr);
  // The driver's paths are made of host names, not window texts: "main/ok" is the host "ok" under
  // the host "main", although the windows read "OK" and "top".
  EXPECT_EQ(driver_->Find("main/ok"), b);
  EXPECT_EQ(driver_->Find("main/nothing"), nullptr);
}

TEST_F(UiEngineTest, CreateRefusesUnknownClassesAndMissingParents) {
  TestHost top("main"), host;
  UiEngineWindow* w = TopLevel(&top);
  ASSERT_NE(w, nullptr);
  // Each of the three calls has one thing wrong: an unknown class with a good parent, a good class
  // without a parent, and an owner handle that names no window. They share one host, so its count
  // of 0 shows that none of them got as far as attaching.
  EXPECT_FALSE(engine_->CreateChild(MakeGuid("{00000000-0000-0000-0000-000000000001}"), "", kWsChild, 0, &host, 0, 0, 10, 10, w));
  EXPECT_FALSE(engine_->CreateChild(kClassButton, "", kWsChild, 0, &host, 0, 0, 10, 10, nullptr));
  EXPECT_FALSE(engine_->CreateTopLevel(kClassWindow, "", 0, 0, &host, 0, 0, 10, 10, 999999));
  EXPECT_EQ(host.attached, 0);
  // A host that refuses the window gets none.
  TestHost refusing;
  refusing.refuse_attach = true;
  EXPECT_FALSE(engine_->CreateChild(kClassButton, "", kWsChild, 0, &refusing, 0, 0, 10, 10, w));
}

TEST_F(UiEngineTest, AButtonClickReachesTheParentAsCommandAndTheHostDecides) {
  TestHost top("main"), button("ok");
  UiEngineWindow* w = TopLevel(&top);
  UiEngineWindow* b = Child(&button, kClassButton, w, 0, 10, 10, 80, 24, "OK");
  ASSERT_NE(b, nullptr);
  // The id must be set before the click, because the command message carries it to the parent.
  b->SetControlId(1001);
  ASSERT_TRUE(driver_->Click("main/ok"));
  const auto commands = top.Of(kWmCommand);
  ASSERT_EQ(commands.size(), 1u);
  // WM_COMMAND packs two values into wparam: the control id 1001 in the low word and the
  // notification code in the high word. The control's own handle travels in lparam.
  EXPECT_EQ(LowWord(commands[0].wparam), 1001);
  EXPECT_EQ(HighWord(commands[0].wparam), kBnClicked);
  EXPECT_EQ(static_cast<Hwnd>(commands[0].lparam), b->Handle());
  // Disabled or hidden controls take no clicks.
  b->Enable(false);
  EXPECT_FALSE(driver_->Click("main/ok"));
  b->Enable(true);
  b->Show(false);
  EXPECT_FALSE(driver_->Click("main/ok"));
  // Still the one command of the first click: the two refused clicks must not reach the parent by
  // another way.
  EXPECT_EQ(top.Of(kWmCommand).size(), 1u);
}

// Destruction passes the tree twice. WM_DESTROY goes from parent to child while the children still
// exist, and WM_NCDESTROY comes back from child to parent, so a host gets its last message after
// those of its children.
TEST_F(UiEngineTest, UnhandledCloseDestroysTheTreeInOrderAndDetachesEveryHost) {
  TestHost top("main"), child("edit");
  UiEngineWindow* w = TopLevel(&top);
  ASSERT_NE(Child(&child, kClassEdit, w, 0), nullptr);
  // The handle is copied because the window object must not be used once the close has been
  // processed.
  const Hwnd hwnd = w->Handle();
  std::vector<std::string> order;
  // Both handlers only record and return false, so the default action for the close, destroying
  // the window, still happens.
  top.handler = [&](uint32_t m, WParam, LParam, LResult*) {
    if (m == kWmDestroy) order.push_back("top destroy");
    if (m == kWmNcDestroy) order.push_back("top ncdestroy");
    return false;
  };
  child.handler = [&](uint32_t m, WParam, LParam, LResult*) {
    if (m == kWmDestroy) order.push_back("child destroy");
    if (m == kWmNcDestroy) order.push_back("child ncdestroy");
    return false;
  };
  ASSERT_TRUE(driver_->CloseBox("main"));  // posts WM_CLOSE
  driver_->ProcessEvents();
  EXPECT_EQ(top.Of(kWmClose).size(), 1u);
  EXPECT_EQ(order, (std::vector<std::string>{"top destroy", "child destroy", "child ncdestroy", "top ncdestroy"}));
  EXPECT_EQ(top.detached, 1);
  EXPECT_EQ(child.detached, 1);
  EXPECT_FALSE(ws_.IsWindow(hwnd));
  EXPECT_EQ(engine_->FromHandle(hwnd), nullptr);
  // Qt lists hidden top-level widgets here too, so an empty list means the widget was really
  // deleted and not merely hidden.
  EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
}

TEST_F(UiEngineTest, AHandledCloseKeepsTheWindow) {
  TestHost top("main");
  UiEngineWindow* w = TopLevel(&top);
  // Returning true for WM_CLOSE alone stops the default destruction; other messages keep their
  // normal handling.
  top.handler = [](uint32_t m, WParam, LParam, LResult*) { return m == kWmClose; };
  ASSERT_TRUE(driver_->CloseBox("main"));
  driver_->ProcessEvents();
  EXPECT_EQ(top.Of(kWmClose).size(), 1u);
  EXPECT_TRUE(ws_.IsWindow(w->Handle()));
  EXPECT_TRUE(w->IsVisible());
}

TEST_F(UiEngineTest, ModalRunEndsThroughEndModalAndServesPostsFromOtherThreads) {
  TestHost top("main"), dialog("dlg");
  UiEngineWindow* w = TopLevel(&top);
  // Made through the engine directly so that the main window's handle can be given as the owner.
  ASSERT_TRUE(engine_->CreateTopLevel(kClassWindow, "dialog", 0x06CC0000, 0, &dialog, 0, 0, 200, 100, w->Handle()));
  UiEngineWindow* d = dialog.window();
  int pings = 0;
  // The handler runs on the UI thread inside RunModal, so pings needs no lock. The end message
  // brings the result of the run in its wparam.
  dialog.handler = [&](uint32_t m, WParam wp, LParam, LResult*) {
    if (m == kMsgPing) ++pings;
    if (m == kMsgEnd) d->EndModal(static_cast<int>(wp));
    return m == kMsgPing || m == kMsgEnd;
  };
  // Read before the worker starts, so that the other thread uses only the handle and never the
  // window object.
  const Hwnd hd = d->Handle();
  // The posts may arrive before or after RunModal begins; in the first case they wait in the
  // queue. The ping is posted ahead of the end message, so it has been counted by the time the run
  // ends.
  std::thread worker([&] {
    EXPECT_TRUE(ws_.PostMessage(hd, kMsgPing, 0, 0));
    EXPECT_TRUE(ws_.PostMessage(hd, kMsgEnd, 7, 0));
  });
  // The 7 goes from the worker's wparam through EndModal to this return value.
  EXPECT_EQ(d->RunModal(), 7);
  worker.join();
  EXPECT_EQ(pings, 1);
  EXPECT_TRUE(d->IsVisible());  // ending the run does not hide the window
  EXPECT_TRUE(ws_.IsWindow(hd));
}

// The window may even be freed inside the run (the loop deletes what was buried there,
// as when the session ends inside a modal run): the run ends without touching it.
TEST_F(UiEngineTest, ADestroyedWindowEndsItsModalRun) {
  // The first round leaves the destroyed window's memory to a later deletion; the second deletes
  // it while RunModal is still on the stack.
  for (const bool freed_inside : {false, true}) {
    TestHost top("main");
    UiEngineWindow* w = TopLevel(&top);
    top.handler = [&](uint32_t m, WParam, LParam, LResult*) {
      if (m != kMsgEnd) return false;
      w->Close();
      // Qt holds back deleteLater requests until control returns to a suitable loop level. Sending
      // the DeferredDelete events by hand, with null for every receiver, carries them out at once.
      if (freed_inside) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return true;
    };
    ASSERT_TRUE(w->Post(kMsgEnd, 0, 0));
    // Nobody called EndModal, so the result is 0. From here on w may dangle, and only the host is
    // examined.
    EXPECT_EQ(w->RunModal(), 0);
    EXPECT_EQ(top.detached, 1);
  }
}

// A message box whose owner is destroyed (and freed) while it shows ends as Cancel; the box
// is never freed as the owner's child.
TEST_F(UiEngineTest, DestroyingTheOwnerEndsItsMessageBox) {
  TestHost top("main"), panel("panel");
  UiEngineWindow* w = TopLevel(&top);
  // The box below is owned by this panel, not by the top-level window, so closing the top-level
  // window destroys the owner indirectly, as part of the tree.
  UiEngineWindow* p = Child(&panel, kClassWindow, w, 0, 0, 0, 100, 100);
  ASSERT_NE(p, nullptr);
  top.handler = [&](uint32_t m, WParam, LParam, LResult*) {
    if (m != kMsgEnd) return false;
    w->Close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return true;
  };
  // Should the box not end, the test fails instead of hanging.
  QTimer stuck;
  stuck.setSingleShot(true);
  QObject::connect(&stuck, &QTimer::timeout, [] {
    // Closing the modal widget lets the blocked MessageBox call return, so that the failure can be
    // reported.
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    ADD_FAILURE() << "the message box outlived its owner";
  });
  stuck.start(10000);
  // Posted before the box opens, because MessageBox blocks; the message is then served by the
  // box's own loop.
  ASSERT_TRUE(w->Post(kMsgEnd, 0, 0));
  EXPECT_EQ(engine_->MessageBox(p->Handle(), "密码错误!", "Miravo", 0), kIdCancel);
  EXPECT_EQ(top.detached, 1);
  EXPECT_EQ(panel.detached, 1);
}

// If one wake-up took several messages off the queue, the second would be stuck behind the first
// one's handler. That handler waits in a nested loop which only the second message can end, so the
// test would hang.
TEST_F(UiEngineTest, OneMessagePerWakeUpKeepsMessagesBehindANestedLoopReachable) {
  TestHost top("main");
  UiEngineWindow* w = TopLevel(&top);
  std::vector<std::string> order;
  top.handler = [&](uint32_t m, WParam wp, LParam, LResult*) {
    if (m == kMsgPing && wp == 1) {
      order.push_back("first, running a nested loop");
      // The second message, queued behind this one, must end this loop.
      QEventLoop nested;
      top.handler = [&](uint32_t m2, WParam wp2, LParam, LResult*) {
        if (m2 == kMsgPing) order.push_back("message " + std::to_string(wp2) + " in the nested loop");
        nested.exit(0);
        return true;
      };
      // Returns only after message 2 has been handled, which puts its entry between the other two.
      nested.exec();
      order.push_back("nested loop ended");
    }
    return true;
  };
  ASSERT_TRUE(w->Post(kMsgPing, 1, 0));
  ASSERT_TRUE(w->Post(kMsgPing, 2, 0));
  QEventLoop outer;
  // Lets ProcessEvents run from inside a running loop, then ends that loop so that the test can go
  // on.
  QTimer::singleShot(0, &outer, [&] {
    driver_->ProcessEvents();
    outer.exit(0);
  });
  outer.exec();
  EXPECT_EQ(order, (std::vector<std::string>{"first, running a nested loop", "message 2 in the nested loop",
                                            "nested loop ended"}));
}

TEST_F(UiEngineTest, SendsFromAnotherThreadWaitUntilTheUiThreadHandledThem) {
  TestHost top("main");
  UiEngineWindow* w = TopLevel(&top);
  top.handler = [](uint32_t m, WParam wp, LParam, LResult* r) {
    if (m != kMsgPing) return false;
    *r = static_cast<LResult>(wp * 2);
    return true;
  };
  const Hwnd h = w->Handle();
  // Written by the worker and read on the UI thread, hence atomic.
  std::atomic<LResult> answer{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    LResult r = 0;
    // Blocks the worker until the handler has run on the UI thread; the handler's result comes
    // back through r.
    EXPECT_TRUE(ws_.SendMessage(h, kMsgPing, 21, 0, &r));
    // The answer is stored before the flag, so whoever sees done set also finds the answer in
    // place.
    answer = r;
    done = true;
  });
  // This thread has to keep its loop turning while the worker waits. Joining at once would
  // deadlock: the worker would wait for the handler, and the handler for this thread.
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done) loop.exit(0);
  });
  poll.start(1);
  loop.exec();
  worker.join();
  EXPECT_EQ(answer.load(), 42);
}

TEST_F(UiEngineTest, TimersOfTheWindowLayerFireInsideQtsLoop) {
  TestHost top("main");
  UiEngineWindow* w = TopLevel(&top);
  // Timer id 5 with a period of 100 ms, measured on the test's own clock.
  ASSERT_TRUE(ws_.SetTimer(w->Handle(), 5, 100));
  driver_->ProcessEvents();
  EXPECT_TRUE(top.Of(kWmTimer).empty());
  // Moves the clock by exactly one period, so a single tick falls due, and its wparam carries the
  // timer id.
  clock_.AdvanceMs(100);
  ws_.WakeAll();
  driver_->ProcessEvents();
  const auto ticks = top.Of(kWmTimer);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].wparam, 5u);
}

TEST_F(UiEngineTest, QuitEndsTheMessageLoopWithItsCode) {
  TestHost top("main");
  UiEngineWindow* w = TopLevel(&top);
  top.handler = [&](uint32_t m, WParam, LParam, LResult*) {
    if (m == kMsgEnd) ws_.PostQuitMessage(3);
    return m == kMsgEnd;
  };
  // The message waits in the queue until RunMessageLoop serves it. The quit is thus requested from
  // inside the loop, and its code 3 becomes the loop's return value.
  ASSERT_TRUE(w->Post(kMsgEnd, 0, 0));
  EXPECT_EQ(engine_->RunMessageLoop(), 3);
}

TEST_F(UiEngineTest, MessageBoxesAreRealDialogsATestAnswers) {
  TestHost top("main");
  UiEngineWindow* w = TopLevel(&top);
  // The answer has to be arranged first, since MessageBox does not return until the box is
  // answered.
  driver_->AnswerNextMessageBox(kIdOk);
  EXPECT_EQ(engine_->MessageBox(w->Handle(), "Saved.", "Miravo", kMbIconInformation), kIdOk);
  driver_->AnswerNextMessageBox(kIdNo);
  // A missing caption is allowed and is recorded as an empty string.
  EXPECT_EQ(engine_->MessageBox(w->Handle(), "Really?", std::nullopt, kMbYesNo), kIdNo);
  ASSERT_EQ(driver_->message_boxes().size(), 2u);
  EXPECT_EQ(driver_->message_boxes()[0].text, "Saved.");
  EXPECT_EQ(driver_->message_boxes()[0].caption, "Miravo");
  EXPECT_EQ(driver_->message_boxes()[1].caption, "");
}

TEST_F(UiEngineTest, GeometryStyleAndParentOperationsActOnTheWidget) {
  TestHost top("main"), panel("panel"), other("other");
  UiEngineWindow* w = TopLevel(&top, 300, 200);
  UiEngineWindow* p = Child(&panel, kClassWindow, w, 0, 0, 0, 100, 50);
  ASSERT_NE(p, nullptr);
  p->Move(5, 6, 70, 40, true);
  // The client rectangle starts at 0,0 whatever the window's position, so the 5,6 of the move does
  // not show here.
  EXPECT_EQ(p->ClientRect(), (UiRect{0, 0, 70, 40}));
  EXPECT_EQ(top.Of(kWmSize).empty(), false);
  const auto sizes = panel.Of(kWmSize);
  ASSERT_FALSE(sizes.empty());
  // WM_SIZE packs the new width into the low word of lparam and the height into the high word.
  EXPECT_EQ(LowWord(static_cast<uintptr_t>(sizes.back().lparam)), 70);
  EXPECT_EQ(HighWord(static_cast<uintptr_t>(sizes.back().lparam)), 40);
  p->Center();
  // Centred in the parent's 300 by 200 area: (300 - 70) / 2 = 115 and (200 - 40) / 2 = 80.
  EXPECT_EQ(p->Widget()->pos(), QPoint(115, 80));

  // Minimum and maximum sizes bound what the window can be given.
  w->Send(kUiMinSize, 250, 0);
  w->Send(kUiMaxSize, 0, 220);
  // The width 100 is raised to the minimum 250 and the height 400 cut to the maximum 220. A 0 in
  // either message sets no limit for that dimension, or the maximum width of 0 would leave
  // nothing.
  w->SetClientSize(100, 400, true);
  EXPECT_EQ(w->Width(), 250);
  EXPECT_EQ(w->Height(), 220);

  // Visibility through the style word and through Show.
  w->ModifyStyle(kWsVisible, 0);
  EXPECT_FALSE(w->IsVisible());
  w->ModifyStyle(0, kWsVisible);
  EXPECT_TRUE(w->IsVisible());
  p->Show(false);
  EXPECT_FALSE(p->IsVisible());
  // Show has to keep the style word in step, because visibility can be read and changed through
  // either.
  EXPECT_EQ((p->Style() & kWsVisible), 0u);
  p->Show(true);

  // A window moves into another one and out again.
  UiEngineWindow* o = TopLevel(&other, 50, 50);
  ASSERT_TRUE(o->SetParentWindow(p->Handle()));
  EXPECT_EQ(o->Parent(), p);
  // At this point o lies inside p, so putting p into o would make each the ancestor of the other.
  EXPECT_FALSE(p->SetParentWindow(o->Handle()));  // no cycles
  ASSERT_TRUE(o->SetParentWindow(kNoWindow));
  // Without a parent the widget must be a top-level window again, not an orphaned child.
  EXPECT_TRUE(o->Widget()->isWindow());

  // Text: cut at a character boundary.
  w->SetText("ab\xC3\xA9", 1);
  // Four bytes hold three of text and the terminator. The text is a, b and a two-byte character,
  // so a third byte would split that character; two bytes are copied, and the returned 2 leaves
  // out the terminator.
  char buffer[4];
  EXPECT_EQ(w->GetText(buffer, sizeof(buffer)), 2);
  EXPECT_STREQ(buffer, "ab");
  // Lengths count bytes, not characters: three characters, four bytes.
  EXPECT_EQ(w->TextLength(), 4);
  EXPECT_EQ(ws_.GetWindowText(w->Handle()), "ab\xC3\xA9");
}

TEST_F(UiEngineTest, NamedValuesAndStringsFromTheSkinFolder) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile strings(dir.filePath("strings.xml"));
  ASSERT_TRUE(strings.open(QIODevice::WriteOnly));
  strings.write("<strings><string key=\"hello\">H\xC3\xA9llo</string><string key=\"empty\"></string></strings>");
  // Closing flushes the text to disk before the engine can read the file.
  strings.close();
  engine_->SetSkinFolder(dir.path().toStdString());
  std::string s;
  ASSERT_TRUE(engine_->GetString("hello", &s, 2048));
  EXPECT_EQ(s, "H\xC3\xA9llo");
  ASSERT_TRUE(engine_->GetString("hello", &s, 3));  // room for 2 bytes: "H" and not half of é
  EXPECT_EQ(s, "H");
  // An empty string that exists counts as found; only an absent key returns false.
  EXPECT_TRUE(engine_->GetString("empty", &s, 256));
  EXPECT_EQ(s, "");
  EXPECT_FALSE(engine_->GetString("missing", &s, 256));

  uintptr_t v = 0;
  // A name never set is reported as absent, not as the value 0.
  EXPECT_FALSE(engine_->GetNamedValue("current wnd", &v));
  engine_->SetNamedValue("current wnd", 1234);
  ASSERT_TRUE(engine_->GetNamedValue("current wnd", &v));
  EXPECT_EQ(v, 1234u);
}

// A skin folder with a picture: a red square with a magenta (255,0,255) cross.
class SkinPictureTest : public UiEngineFixture {
 protected:
  void SetUp() override {
    // The base set-up must come first, because engine_ is used at the end of this one.
    UiEngineFixture::SetUp();
    ASSERT_TRUE(dir_.isValid());
    QDir(dir_.path()).mkdir("pics");
    // This format has no alpha channel, so any transparency seen in the tests comes from the
    // colour key.
    QImage image(20, 20, QImage::Format_RGB32);
    image.fill(QColor(255, 0, 0));
    // The cross fills column 10 and row 10. Points such as (10, 2) therefore lie on the key colour
    // and (2, 2) on red.
    for (int i = 0; i < 20; ++i) {
      image.setPixelColor(10, i, QColor(255, 0, 255));
      image.setPixelColor(i, 10, QColor(255, 0, 255));
    }
    // PNG is lossless, so the magenta comes back exactly and can match the key.
    ASSERT_TRUE(image.save(dir_.filePath("pics/cross.png")));
    engine_->SetSkinFolder(dir_.path().toStdString());
  }
  // The folder is deleted with this object, so the picture stays on disk for the whole test.
  QTemporaryDir dir_;
};

TEST_F(SkinPictureTest, APictureHonoursItsColourKey) {
  TestHost top("main"), image("img");
  UiEngineWindow* w = TopLevel(&top, 100, 100);
  // Blue occurs nowhere in the picture, so a blue pixel inside it can only be the window behind.
  w->ApplyTemplate("<window bgcolor=\"0,0,255\"/>");
  UiEngineWindow* i = Child(&image, kClassImage, w, 0, 0, 0, 20, 20);
  ASSERT_NE(i, nullptr);
  const UiColor key = MakeColor(255, 0, 255);
  // The message takes the key colour in wparam and the path, relative to the skin folder, in
  // lparam; it returns 1 when the picture was set.
  EXPECT_EQ(i->Send(kUiSetPicture, key, reinterpret_cast<LParam>("pics/cross.png")), 1);
  // The row names only the window interface; the picture interface is still reachable.
  auto* picture = ControlCast<PictureControl>(i->QueryControl(kIidUiEngineWindow));
  ASSERT_NE(picture, nullptr);
  EXPECT_TRUE(picture->HasPicture());
  // Rendering the parent includes its children, so the picture and what shows through it are seen
  // together.
  const QImage shot = w->Widget()->grab().toImage();
  EXPECT_EQ(shot.pixelColor(2, 2), QColor(255, 0, 0));     // the picture
  EXPECT_EQ(shot.pixelColor(10, 2), QColor(0, 0, 255));    // the key: the window shows through
  EXPECT_EQ(shot.pixelColor(50, 50), QColor(0, 0, 255));   // the window's own background
  // Black (0) is a key like any other: nothing of the red picture is black.
  EXPECT_EQ(i->Send(kUiSetPicture, 0, reinterpret_cast<LParam>("pics/cross.png")), 1);
  EXPECT_EQ(w->Widget()->grab().toImage().pixelColor(10, 2), QColor(255, 0, 255));
  // Without a key the cross stays magenta.
  EXPECT_EQ(i->Send(kUiSetPicture, static_cast<WParam>(-1), reinterpret_cast<LParam>("pics/cross.png")), 1);
  EXPECT_EQ(w->Widget()->grab().toImage().pixelColor(10, 2), QColor(255, 0, 255));
}

TEST_F(SkinPictureTest, PicturesOutsideTheSkinFolderAreRefused) {
  TestHost top("main"), image("img");
  UiEngineWindow* w = TopLevel(&top, 100, 100);
  UiEngineWindow* i = Child(&image, kClassImage, w, 0, 0, 0, 20, 20);
  const std::string absolute = dir_.filePath("pics/cross.png").toStdString();
  // Names that must fail: an absolute path, one climbing out, one with ".." in the middle, one
  // with a leading backslash, and a file that does not exist. The third would lead back to the
  // real picture, so it is the ".." itself that is refused, not just where it ends up.
  for (const std::string& name : {absolute, std::string("../pics/cross.png"), std::string("pics/../pics/cross.png"),
                                  std::string("\\pics\\cross.png"), std::string("missing.png")}) {
    // A wparam of -1 means no key; 0 could not serve, since it is the colour black. The name is
    // added to the output to tell which case failed.
    EXPECT_EQ(i->Send(kUiSetPicture, static_cast<WParam>(-1), reinterpret_cast<LParam>(name.c_str())), 0) << name;
  }
  // A backslash between folders is accepted as a separator, so a relative path written that way
  // still loads.
  EXPECT_EQ(i->Send(kUiSetPicture, static_cast<WParam>(-1), reinterpret_cast<LParam>("pics\\cross.png")), 1);
}

TEST_F(SkinPictureTest, TemplatesSetFontsColoursAndAKeyedWindowShape) {
  TestHost top("main"), label("label");
  // The window is as large as the 20 by 20 picture, so picture and mask coordinates agree.
  ASSERT_TRUE(engine_->CreateTopLevel(kClassWindow, "shaped", kWsPopup | kWsVisible, 0, &top, 0, 0, 20, 20, kNoWindow));
  UiEngineWindow* w = top.window();
  ASSERT_TRUE(w->ApplyTemplate("<window image=\"pics/cross.png\" transparent_key=\"255,0,255\"/>"));
  // The key's pixels are cut out of the window's shape.
  EXPECT_FALSE(w->Widget()->mask().isEmpty());
  // Column 10 belongs to the cross and is cut out, while (3, 3) is red and stays. An empty mask
  // would pass this check too, which is why it is ruled out first.
  EXPECT_FALSE(w->Widget()->mask().contains(QPoint(10, 3)));
  EXPECT_TRUE(w->Widget()->mask().contains(QPoint(3, 3)));
  UiEngineWindow* l = Child(&label, kClassStatic, w, 0, 0, 0, 20, 20, "x");
  ASSERT_TRUE(l->ApplyTemplate("<static font=\"DejaVu Sans\" fontsize=\"17\" bold=\"true\" color=\"0,128,0\"/>"));
  EXPECT_EQ(l->Widget()->font().pixelSize(), 17);
  EXPECT_TRUE(l->Widget()->font().bold());
  EXPECT_EQ(l->Widget()->palette().color(QPalette::WindowText), QColor(0, 128, 0));
  // Text that cannot be parsed is reported by the return value.
  EXPECT_FALSE(l->ApplyTemplate("not xml"));
  // Text colour and shadow colour by message: the shadow falls one pixel down-right.
  l->SetText("x", 1);
  l->Move(0, 0, 20, 20, true);
  l->Send(kUiTextColor, MakeColor(0, 0, 0), 0);
  EXPECT_EQ(l->Widget()->palette().color(QPalette::WindowText), QColor(0, 0, 0));
  l->Send(kUiTextColor, MakeColor(255, 255, 0), 1);
  // With 1 in lparam the label gets a graphics effect, which draws the shadow.
  ASSERT_NE(l->Widget()->graphicsEffect(), nullptr);
}

TEST_F(UiEngineTest, TemplatesDockControlsAndGiveSizesAndLimits) {
  TestHost top("main"), bar("bar"), side("side"), body("body"), loose("loose");
  UiEngineWindow* w = TopLevel(&top, 300, 200);
  // A docked control keeps its size across its edge and is stretched along it: the top bar keeps
  // its height of 30, the left one its width of 50. The other values given here are replaced.
  UiEngineWindow* b = Child(&bar, kClassWindow, w, 0, 0, 0, 10, 30);
  UiEngineWindow* s = Child(&side, kClassWindow, w, 0, 0, 0, 50, 10);
  UiEngineWindow* f = Child(&body, kClassWindow, w, 0, 0, 0, 10, 10);
  // Made with no size, so that the template further down can supply one.
  UiEngineWindow* l = Child(&loose, kClassStatic, w, 0, 0, 0, 0, 0);
  ASSERT_TRUE(b->ApplyTemplate("<panel dock=\"top\"/>"));
  ASSERT_TRUE(s->ApplyTemplate("<panel dock=\"left\"/>"));
  ASSERT_TRUE(f->ApplyTemplate("<panel dock=\"fill\"/>"));
  auto geometry = [](UiEngineWindow* x) { return x->Widget()->geometry(); };
  // Space is handed out in turn. The bar takes 30 of the 200 rows, the side panel gets the
  // remaining 170 and takes 50 of the 300 columns, and the fill control receives what is left, 250
  // by 170.
  EXPECT_EQ(geometry(b), QRect(0, 0, 300, 30));
  EXPECT_EQ(geometry(s), QRect(0, 30, 50, 170));
  EXPECT_EQ(geometry(f), QRect(50, 30, 250, 170));
  // They follow the window's size; the fill control hears its own WM_SIZE.
  w->SetClientSize(400, 300, true);
  EXPECT_EQ(geometry(b), QRect(0, 0, 400, 30));
  // The same sum for the new size: 400 - 50 = 350 and 300 - 30 = 270.
  EXPECT_EQ(geometry(f), QRect(50, 30, 350, 270));
  const auto sizes = body.Of(kWmSize);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(LowWord(static_cast<uintptr_t>(sizes.back().lparam)), 350);
  // A hidden docked control leaves its edge to the others.
  b->Show(false);
  // One row more than before, so the size really changes and the layout is worked out again. The
  // side panel then starts at row 0 and gets all 301 rows.
  w->SetClientSize(400, 301, true);
  EXPECT_EQ(geometry(s), QRect(0, 0, 50, 301));
  // Sizes: a window made without one gets the template's; limits always apply.
  ASSERT_TRUE(l->ApplyTemplate("<static width=\"80\" height=\"20\" minwidth=\"60\" maxheight=\"25\"/>"));
  EXPECT_EQ(l->Widget()->size(), QSize(80, 20));
  // The width 10 is raised to minwidth 60 and the height 90 cut to maxheight 25.
  l->SetSize(10, 90, false);
  EXPECT_EQ(l->Widget()->size(), QSize(60, 25));
}

TEST_F(UiEngineTest, AMaximiseTheHostRefusesIsUndone) {
  TestHost top("main");
  UiEngineWindow* w = TopLevel(&top);
  bool fixed = true;
  // The flag is captured by reference, so clearing it later makes this same handler allow the
  // maximise.
  top.handler = [&](uint32_t m, WParam wp, LParam, LResult*) { return m == kWmSysCommand && wp == kScMaximize && fixed; };
  ASSERT_TRUE(driver_->MaximizeBox("main"));
  driver_->ProcessEvents();
  EXPECT_FALSE(w->IsMaximized());
  // The host must have been asked; a window that simply ignored the request would also be found
  // not maximised.
  EXPECT_FALSE(top.Of(kWmSysCommand).empty());
  // The program's own maximise is not the user's: nobody is asked.
  top.seen.clear();
  w->ShowCmd(kSwMaximize);
  driver_->ProcessEvents();
  EXPECT_TRUE(w->IsMaximized());
  EXPECT_TRUE(top.Of(kWmSysCommand).empty());
  w->ShowCmd(kSwRestore);
  driver_->ProcessEvents();
  EXPECT_FALSE(w->IsMaximized());
  fixed = false;
  // The same user action as at the start, now let through by the handler.
  ASSERT_TRUE(driver_->MaximizeBox("main"));
  driver_->ProcessEvents();
  EXPECT_TRUE(w->IsMaximized());
  w->LockUpdate(true);
  EXPECT_FALSE(w->Widget()->updatesEnabled());
  w->LockUpdate(false);
  EXPECT_TRUE(w->Widget()->updatesEnabled());
}

TEST_F(UiEngineTest, TextsFromPeersShowAsTextNeverAsMarkup) {
  TestHost top("main"), label("label");
  UiEngineWindow* w = TopLevel(&top);
  UiEngineWindow* l = Child(&label, kClassStatic, w, 0, 0, 0, 300, 20);
  l->SetText("<b>x</b>", 1);
  // Measured while the label holds all eight characters, then compared with the width of a single
  // x.
  const int markup_width = l->Widget()->sizeHint().width();
  l->SetText("x", 1);
  // Shown as markup, "<b>x</b>" would be one bold x, hardly wider than a plain one.
  EXPECT_GT(markup_width, 3 * l->Widget()->sizeHint().width());
  driver_->AnswerNextMessageBox(kIdOk);
  std::string shown;
  // Qt can recognise text like this as rich text and would then try to load the image, so a
  // message box has to be told to show plain text.
  EXPECT_EQ(engine_->MessageBox(w->Handle(), "<img src=\"/etc/x.png\">hi", "Miravo", 0), kIdOk);
  ASSERT_EQ(driver_->message_boxes().size(), 1u);
  EXPECT_EQ(driver_->message_boxes()[0].text, "<img src=\"/etc/x.png\">hi");
  EXPECT_EQ(driver_->message_boxes()[0].plain, true);
}

}  // namespace
}  // namespace miravo
