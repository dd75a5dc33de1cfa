// The toast in the assembled client (offscreen, the shipped skin, the UI driver), logged in
// as wang (77) against the directory fixture: what a notice from the server shows and
// leaves in the system log, the sound it asks for, where it comes to rest, and that it
// leaves the keyboard where the user types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QWidget>

#include <string>
#include <vector>

#include "core/store/xml_log_writer.h"
#include "core/util/time_text.h"
#include "messaging/conference/popup_toast.h"
#include "platform/media/sound_clip_player.h"
#include "testing/fake_directory_peer/fake_directory_peer.h"
#include "testing/messaging/logged_in_client_fixture.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

class PopupToastTest : public LoggedInClientTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LoggedInClientTest::SetUp());
    Advance(2100);  // past the quiet time after start: a toast may sound
    ASSERT_EQ(W("popo_dlg"), nullptr);
    sounds_.End();
    sounds_before_ = sounds_.played().size();
  }
  // The sounds asked for since SetUp.
  std::vector<std::string> Played() {
    return {sounds_.played().begin() + static_cast<ptrdiff_t>(sounds_before_), sounds_.played().end()};
  }
  std::string Shown() {
    UiEngineWindow* w = W("popo_dlg/popo_info");
    auto* view = w != nullptr ? ControlCast<TranscriptView>(w->ControlInterface()) : nullptr;
    return view != nullptr ? view->PlainText() : std::string("<missing>");
  }
  // A notice as the directory server sends it to its recipients (0x8F07).
  void NoticeFromServer(const std::string& xml) {
    ASSERT_NE(env_.server().peer()->Send(PeerMessage(0x8F07, kWang, 0, PeerWriter().U32(78).U32(3).Str16(xml))), 0);
  }
  // The day file of the system log, with every entry stored so far: the log writer appends
  // on a thread of its own, which may come after the toast shows.
  std::string SysLogToday() {
    XmlLogWriter::Process()->Flush();
    return env_.Read("77/syslog/" + LocalTimeIso(&clock_).substr(0, 10) + ".xml");
  }
  // The one sound asked for since SetUp is the shipped file `name`, and it is a sound.
  void ExpectOneShippedSound(const char* name) {
    ASSERT_THAT(Played(), ElementsAre(EndsWith(std::string("/snd/") + name)));
    media::SoundClip clip;
    std::string error;
    EXPECT_TRUE(media::DecodeSoundClip(Played()[0], &clip, &error)) << error;
  }
  // Moves the fake clock one toast tick (50 ms) at a time and lets the timers run.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      clock_.AdvanceMs(kToastTimerMs);
      windows_.WakeAll();
      driver_->ProcessEvents();
    }
  }

  size_t sounds_before_ = 0;
};

// The toast shows the notice as the reader sees it, the system log keeps that text once
// escaped, and the business sound is asked for, which the client ships.
TEST_F(PopupToastTest, ANoticeShowsItsPlainTextAndSoundsTheBusinessSound) {
  // The log writer writes only when flushed: the toast shows before the entry is in the
  // file, as it may on a busy machine.
  struct HeldWriter {
    HeldWriter() { XmlLogWriter::Process()->SetHeld(true); }
    ~HeldWriter() { XmlLogWriter::Process()->SetHeld(false); }
  } held;
  ASSERT_NO_FATAL_FAILURE(NoticeFromServer(
      "<noticeinfo date=\"2026-03-04T05:06:07.890\" senduid=\"78\" senduname=\"Li Na\">"
      "power off tomorrow &amp; more <b>from noon</b></noticeinfo>"));
  ASSERT_TRUE(Pump([&] { return W("popo_dlg") != nullptr; }));
  EXPECT_TRUE(Pump([&] { return Shown().find("power off") != std::string::npos; }));
  EXPECT_EQ(Shown(), "power off tomorrow & more from noon");
  const std::string log = SysLogToday();
  EXPECT_THAT(log, HasSubstr(">power off tomorrow &amp; more from noon</syslog>"));
  EXPECT_THAT(log, Not(HasSubstr("&amp;amp;")));
  EXPECT_THAT(log, Not(HasSubstr("&lt;b")));
  ExpectOneShippedSound("business.wav");
}

TEST_F(PopupToastTest, AContactComingOnlineSoundsTheUserSound) {
  app_->view_manager().ShowPopup("user_line", "li 上线了");
  ASSERT_TRUE(Pump([&] { return !Played().empty(); }));
  ExpectOneShippedSound("user.wav");
}

// Slid in, the toast lies wholly on the screen, its right edge on the screen's.
TEST_F(PopupToastTest, TheToastComesToRestAtTheScreensRightEdge) {
  app_->view_manager().ShowPopup("notice", "x");
  ASSERT_TRUE(Pump([&] { return W("popo_dlg") != nullptr; }));
  UiEngineWindow* toast = W("popo_dlg");
  const UiRect screen = app_->ui()->DesktopRect();
  ASSERT_NE(toast->Width() % static_cast<int>(kToastSlideTicks), 0) << "the skin's toast hides the fault";
  Ticks(static_cast<int>(kToastSlideTicks));
  EXPECT_EQ(toast->WindowRect().right, screen.right);
  EXPECT_EQ(toast->WindowRect().left, screen.right - toast->Width());
  Ticks(5);
  EXPECT_EQ(toast->WindowRect().right, screen.right);
}

// The toast is shown without being activated: the window system is told to leave the
// keyboard with the window the user types in.
TEST_F(PopupToastTest, TheToastIsShownWithoutTakingTheKeyboard) {
  app_->view_manager().ShowPopup("notice", "x");
  ASSERT_TRUE(Pump([&] { return W("popo_dlg") != nullptr && W("popo_dlg")->IsVisible(); }));
  EXPECT_TRUE(W("popo_dlg")->Widget()->testAttribute(Qt::WA_ShowWithoutActivating));
}

}  // namespace
}  // namespace miravo
