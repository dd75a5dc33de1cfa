// The conversation log viewer in the assembled client (offscreen, the shipped skin, the UI
// driver), logged in as wang (77), over transcript files the test writes.
#include "messaging/conference/conflog_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file_ops.h"
#include "core/store/xml_log_file.h"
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
  // Opens the viewer of `peer`'s log and answers what it shows; closes it again ("cancel").
  std::string ShownFor(uint32_t peer, bool clear = false) {
    app_->view_manager().OpenConfLog(peer);
    if (!Pump([&] { return W("conflog_dlg") != nullptr; })) return "<no viewer>";
    if (clear && !driver_->Click("conflog_dlg/clear")) return "<no clear>";
    UiEngineWindow* log = W("conflog_dlg/conf_log");
    TranscriptView* t = log != nullptr ? ControlCast<TranscriptView>(log->ControlInterface()) : nullptr;
    const std::string shown = t != nullptr ? t->PlainText() : std::string("<missing>");
    if (!driver_->Click("conflog_dlg/cancel") || !Pump([&] { return W("conflog_dlg") == nullptr; })) return "<open>";
    return shown;
  }
};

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

}  // namespace
}  // namespace miravo
