// The conversation log viewer in the assembled client (offscreen, the shipped skin, the UI
// driver), logged in as wang (77), over transcript files the test writes: what it shows,
// the clear, and how it fills a long transcript (the newest first, the rest in slices).
#include "messaging/conference/conflog_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/file_ops.h"
#include "core/store/xml_log_file.h"
#include "core/store/xml_log_writer.h"
#include "core/xml/xml_document.h"
#include "messaging/conference/conference_text.h"
#include "testing/messaging/logged_in_client_fixture.h"

namespace miravo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kLi = 78;

std::string TextMessage(const std::string& attributes, const std::string& text) {
  return "<message" + attributes + "><object type=\"text\"><font color=\"0,0,0\">" + text +
         "</font></object></message>";
}

class ConfLogWindowTest : public LoggedInClientTest {
 protected:
  std::string Path(uint32_t peer) { return env_.data() + "/77/conflog/" + std::to_string(peer) + ".xml"; }
  void WriteLog(uint32_t peer, const std::string& text) { ASSERT_TRUE(WriteFileAtomic(Path(peer), text, 0600)); }
  // Opens the viewer of `peer`'s log as the view manager does, with `writer` as its log
  // writer and `clock` timing its passes (null: the process's writer, the machine's clock);
  // null when its window cannot be built. The viewer goes with its window.
  ConfLogWindow* OpenViewer(uint32_t peer, XmlLogWriter* writer = nullptr, Clock* clock = nullptr) {
    ConfLogWindow::Deps deps;
    deps.log_writer = writer;
    deps.clock = clock;
    auto* viewer = new ConfLogWindow(deps);
    viewer->SetPeer(peer);
    viewer->AttachTo(&app_->bus());
    if (!viewer->BuildWindow(kNoWindow) || viewer->window() == nullptr) {
      delete viewer;
      return nullptr;
    }
    viewer->window()->Show(true);
    return viewer;
  }
  TranscriptView* View() {
    UiEngineWindow* log = W("conflog_dlg/conf_log");
    return log != nullptr ? ControlCast<TranscriptView>(log->ControlInterface()) : nullptr;
  }
  std::string Shown() {
    TranscriptView* t = View();
    return t != nullptr ? t->PlainText() : std::string("<missing>");
  }
  bool Shows(const std::string& text) { return Pump([&] { return Shown().find(text) != std::string::npos; }); }
  bool CloseViewer() { return driver_->Click("conflog_dlg/cancel") && Pump([&] { return W("conflog_dlg") == nullptr; }); }
  // Opens the viewer of `peer`'s log, lets it fill (and clears it when asked) and answers
  // what it shows; closes it again ("cancel").
  std::string ShownFor(uint32_t peer, bool clear = false) {
    ConfLogWindow* viewer = OpenViewer(peer);
    if (viewer == nullptr) return "<no viewer>";
    if (!Pump([&] { return viewer->filled(); })) return "<not filled>";
    if (clear && !driver_->Click("conflog_dlg/clear")) return "<no clear>";
    const std::string shown = Shown();
    if (!CloseViewer()) return "<open>";
    return shown;
  }
};

// A transcript of `count` messages of li, numbered from 0, with the text the viewer shows
// for it once filled.
struct LongLog {
  std::string file = "<conflog>";
  std::string shown;
};
LongLog MakeLongLog(int count) {
  LongLog log;
  for (int n = 0; n < count; ++n) {
    const std::string text = "message " + std::to_string(n) + " of a long conversation, said at some length";
    log.file += TextMessage(" uname=\"li\" time=\"2026-01-02T03:04:05.678\"", text);
    log.shown += (n > 0 ? "\n" : "") + std::string("li  [2026-01-02 03:04:05]:\n") + text;
  }
  log.file += "</conflog>";
  return log;
}

TEST_F(ConfLogWindowTest, EachMessageOfTheFirstConflogShowsUnderItsSenderAndTime) {
  WriteLog(kLi, "<conflog>" + TextMessage(" uname=\"li\" time=\"2026-01-02T03:04:05.678\"", "one") +
                    "<note>skipped</note>" + TextMessage("", "two") + "<deep>" + TextMessage("", "nested") +
                    "</deep></conflog><conflog>" + TextMessage("", "second log") + "</conflog>");
  const std::string shown = ShownFor(kLi);
  // A message without "uname" or "time" shows them empty.
  EXPECT_THAT(shown, HasSubstr("li  [2026-01-02 03:04:05]:\none\n  []:\ntwo"));
  EXPECT_THAT(shown, Not(HasSubstr("nested")));
  EXPECT_THAT(shown, Not(HasSubstr("second log")));
  EXPECT_THAT(shown, Not(HasSubstr("skipped")));
}

TEST_F(ConfLogWindowTest, AMissingOrUnreadableLogShowsNothing) {
  EXPECT_EQ(ShownFor(kLi), "");
  WriteLog(79, "<<not a log");
  EXPECT_EQ(ShownFor(79), "");
}

TEST_F(ConfLogWindowTest, ClearEmptiesViewAndFileAndTheNextMessageStartsTheLogAnew) {
  WriteLog(kLi, std::string(kUtf8Bom) + "<conflog>" + TextMessage(" uname=\"li\"", "before") + "</conflog>");
  EXPECT_EQ(ShownFor(kLi, true), "");
  EXPECT_EQ(env_.Read("77/conflog/78.xml"), kUtf8Bom);  // the mark stays
  EXPECT_EQ(ShownFor(kLi), "");

  XmlLogAppend what;
  what.root = kTranscriptRoot;
  const std::string after = TextMessage(" uname=\"li\"", "after");
  what.entries = after;
  ASSERT_TRUE(AppendToXmlLog(Path(kLi), what).ok);
  EXPECT_EQ(ShownFor(kLi), "li  []:\nafter");

  // Clearing a log that was never written leaves an empty file.
  EXPECT_EQ(ShownFor(90, true), "");
  EXPECT_TRUE(std::filesystem::exists(Path(90)));
  EXPECT_EQ(env_.Read("77/conflog/90.xml"), "");
}

// A long transcript shows its newest messages before the older ones are in, and once
// filled the view holds every message in file order.
TEST_F(ConfLogWindowTest, ALongLogShowsTheNewestMessagesFirstAndThenFillsUpInOrder) {
  const LongLog log = MakeLongLog(2000);
  WriteLog(kLi, log.file);
  ConfLogWindow* viewer = OpenViewer(kLi);
  ASSERT_NE(viewer, nullptr);
  ASSERT_TRUE(Shows("message 1999 of"));
  EXPECT_THAT(Shown(), Not(HasSubstr("message 1000 of"))) << "the whole log was put into the view in one go";
  EXPECT_FALSE(viewer->filled());
  ASSERT_TRUE(Pump([&] { return viewer->filled(); }));
  EXPECT_EQ(Shown(), log.shown);
  EXPECT_TRUE(CloseViewer());
}

// A clock that moves on by `step_ms` at each reading: as if each entry the viewer puts into
// its view took that long.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(uint32_t step_ms) : step_ms_(step_ms) {}
  uint32_t TickCount() override { return tick_ += step_ms_; }
  int64_t NowMicros() override { return int64_t{tick_} * 1000; }

 private:
  const uint32_t step_ms_;
  uint32_t tick_ = 0;
};

// Each pass of the event loop that fills the view stops once its time is up, however few
// bytes it put in: with every entry taking a whole pass's budget, each pass shows one entry
// (a header and a message), the newest first, and the view still ends up whole.
TEST_F(ConfLogWindowTest, APassOfTheFillStopsWhenItsTimeIsUpWhateverItPutIn) {
  const LongLog log = MakeLongLog(300);
  WriteLog(kLi, log.file);
  SteppingClock clock(ConfLogWindow::Tuning().pass_ms);
  ConfLogWindow* viewer = OpenViewer(kLi, nullptr, &clock);
  ASSERT_NE(viewer, nullptr);
  TranscriptView* view = View();
  ASSERT_NE(view, nullptr);
  size_t paragraphs = 0;
  // Passes, one at a time, until the view is filled (the bound is a safety net only).
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int pass = 0; !viewer->filled() && std::chrono::steady_clock::now() < bound; ++pass) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    const size_t now = view->ParagraphCount();
    ASSERT_LE(now, paragraphs + 2) << "pass " << pass << " went on past its time";
    if (paragraphs == 0 && now > 0) {
      EXPECT_EQ(Shown(), "li  [2026-01-02 03:04:05]:\nmessage 299 of a long conversation, said at some length");
    }
    paragraphs = now;
  }
  ASSERT_TRUE(viewer->filled());
  EXPECT_EQ(Shown(), log.shown);
  EXPECT_TRUE(CloseViewer());
}

// The messages the log writer still holds are in the file before the viewer reads it.
TEST_F(ConfLogWindowTest, TheViewerShowsAMessageTheLogWriterStillHolds) {
  XmlLogWriter writer;
  writer.SetHeld(true);
  XmlLogWriter::Job job;
  job.paths = {Path(kLi)};
  job.root = std::string(kTranscriptRoot);
  job.entries = TextMessage(" uname=\"li\"", "still queued");
  writer.Queue(std::move(job));
  ConfLogWindow* viewer = OpenViewer(kLi, &writer);
  ASSERT_NE(viewer, nullptr);
  ASSERT_TRUE(Pump([&] { return viewer->filled(); }));
  EXPECT_EQ(Shown(), "li  []:\nstill queued");
  EXPECT_TRUE(CloseViewer());
}

// A clear while the view still fills empties it for good; a window closed before its log is
// read goes without waiting for the rest.
TEST_F(ConfLogWindowTest, AClearOrACloseWhileTheViewFillsStopsTheFill) {
  WriteLog(kLi, MakeLongLog(2000).file);
  ConfLogWindow* viewer = OpenViewer(kLi);
  ASSERT_NE(viewer, nullptr);
  ASSERT_TRUE(Shows("message 1999 of"));
  ASSERT_FALSE(viewer->filled());
  ASSERT_TRUE(driver_->Click("conflog_dlg/clear"));
  EXPECT_TRUE(viewer->filled());
  for (int i = 0; i < 20; ++i) driver_->ProcessEvents();
  EXPECT_EQ(Shown(), "");
  EXPECT_EQ(env_.Read("77/conflog/78.xml"), "");
  EXPECT_TRUE(CloseViewer());

  WriteLog(kLi, MakeLongLog(1000).file);
  ASSERT_NE(OpenViewer(kLi), nullptr);
  EXPECT_TRUE(CloseViewer());
}

}  // namespace
}  // namespace miravo
