// Two users talk: two client processes on one display, each the assembled client (what
// lumobin runs) driven through the UI driver as its user would, each logged in to its own
// line of the conference fixture (testing/fake_conference_server). This process is wang
// (77); it starts li (78) as a second process of this same program, which answers and
// reports what it saw on its standard output (testing/conversation_road).
//
//   wang: log in, open a conversation with li, type text and an emoticon, Enter
//   li:   the window opens by itself with "Wang Wei  说:" and the text; answer, Alt+S
//   wang: sees the answer; both transcript files hold both messages; the log viewer
//         shows them and clears the file
//   wang logs out (or is kicked): li sees "用户离开:77"; wang's session is closed and its
//         transport released
//
// The channel room: both play the same channel; each player window's member list shows
// both users, and a message in one room appears in the other.
//
// The processes meet only through the fixture and one marker file ("li is online").
#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <QApplication>

#include "base/file_ops.h"
#include "core/services/conference_manager.h"
#include "testing/conversation_road/conversation_road.h"
#include "testing/fake_conference_server/fake_conference_server.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

using ::testing::HasSubstr;

class ConversationRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = FakeConferenceHub::Start(MakeDemoDirectory(DemoOptions{}), {kDemoWang, kDemoLi});
    ASSERT_NE(hub_, nullptr);
  }
  void TearDown() override {
    if (li_ > 0) {
      ::kill(li_, SIGKILL);
      (void)WaitForPeer(li_, 10, nullptr);
    }
    hub_.reset();
  }

  // li in its own process, and wang here, both logged in.
  void MeetLi(bool room) {
    li_ = SpawnAnsweringPeer(hub_->directory_port(kDemoLi), meeting_, meeting_ + "/li.txt", room);
    ASSERT_GT(li_, 0);
    ASSERT_TRUE(wang_.Start(hub_->directory_port(kDemoWang)));
    ASSERT_TRUE(wang_.LogIn("wang", "wang-pass", kDemoWang));
    ASSERT_TRUE(wang_.WaitFor([&] { return std::filesystem::exists(meeting_ + "/li-online"); })) << LiSaid();
  }
  // li's exit code once it ended.
  int LiEnds() {
    const int code = WaitForPeer(li_, kRoadWaitSeconds, [&] { wang_.driver().ProcessEvents(); });
    if (code != -1000) li_ = -1;
    return code;
  }
  std::string LiSaid() {
    std::string text;
    return ReadFileToString(meeting_ + "/li.txt", &text) ? text : std::string();
  }

  TempDir temp_{"road"};
  std::string meeting_ = temp_.path();
  std::unique_ptr<FakeConferenceHub> hub_;
  pid_t li_ = -1;
  RoadClient wang_;
};

class ConversationEndingTest : public ConversationRoadTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ConversationEndingTest, TwoClientsTalkAndTheSessionEndsOnBothSidesWhenOneGoesOffline) {
  const std::string ending = GetParam();
  ASSERT_NO_FATAL_FAILURE(MeetLi(false));

  // What a contact list does with a chosen user: a conversation with its window.
  ConferenceManagerApi* conferences = nullptr;
  ASSERT_TRUE(wang_.app().bus().Query(&kConferenceManagerId, reinterpret_cast<void**>(&conferences)));
  ASSERT_TRUE(conferences->StartConversation("", kDemoLi, true));
  ASSERT_NE(wang_.driver().Find("conf_dlg"), nullptr);
  EXPECT_TRUE(wang_.Shows("创建会话,等待回应中..."));
  ASSERT_TRUE(wang_.Shows("收到ACK List:1")) << wang_.Shown("conf_dlg/conf_edit_out");
  ASSERT_TRUE(wang_.WaitFor([&] { return wang_.driver().Find("conf_dlg/user_name")->Text() == "Li Na"; }));

  ASSERT_TRUE(wang_.driver().Type("conf_dlg/conf_edit_in", "hello li"));
  ASSERT_TRUE(wang_.driver().Click("conf_dlg/syspic"));
  wang_.driver().ProcessEvents();
  EXPECT_TRUE(wang_.Screenshot("chatface", "emoticon_picker_" + ending + ".png"));
  ASSERT_TRUE(wang_.driver().ChoosePicture(0));
  ASSERT_TRUE(wang_.driver().PressKey("conf_dlg/conf_edit_in", Qt::Key_Return));
  EXPECT_TRUE(wang_.Shows("Wang Wei  说:"));
  ASSERT_TRUE(wang_.Shows("got it wang")) << LiSaid();
  EXPECT_TRUE(wang_.Shows("Li Na  说:"));
  EXPECT_TRUE(wang_.Screenshot("conf_dlg", "wang_conference_window_" + ending + ".png"));

  const std::string file = wang_.LogFile(kDemoWang, kDemoLi);
  EXPECT_THAT(file, HasSubstr("<conflog><message "));
  EXPECT_THAT(file, HasSubstr("uid=\"77\" uname=\"Wang Wei\"><object type=\"text\"><font color="));
  EXPECT_THAT(file, HasSubstr("hello li</font></object><object type=\"face\" index=\"0\"/></message>"));
  EXPECT_THAT(file, HasSubstr("uid=\"78\" uname=\"Li Na\""));
  EXPECT_THAT(file, HasSubstr("got it wang</font></object></message></conflog>"));

  // The log viewer from the window: both messages, then cleared.
  ASSERT_TRUE(wang_.driver().Click("conf_dlg/conflog"));
  ASSERT_TRUE(wang_.WaitFor([&] { return wang_.driver().Find("conflog_dlg") != nullptr; }));
  EXPECT_TRUE(wang_.Shows("Wang Wei  [", "conflog_dlg/conf_log"));
  EXPECT_TRUE(wang_.Shows("hello li", "conflog_dlg/conf_log"));
  EXPECT_TRUE(wang_.Shows("Li Na  [", "conflog_dlg/conf_log"));
  EXPECT_TRUE(wang_.Shows("got it wang", "conflog_dlg/conf_log"));
  EXPECT_TRUE(wang_.Screenshot("conflog_dlg", "conference_log_" + ending + ".png"));
  ASSERT_TRUE(wang_.driver().Click("conflog_dlg/clear"));
  EXPECT_EQ(wang_.LogFile(kDemoWang, kDemoLi), "");
  ASSERT_TRUE(wang_.driver().Click("conflog_dlg/cancel"));

  // Going offline with the conversation open.
  ConferenceSession* session = wang_.Session(kFirstConferenceInstance);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->HasTransport());
  if (ending == std::string("logout")) {
    wang_.app().view_manager().RunCommand("logout", "");
  } else {
    wang_.driver().AnswerNextMessageBox(kIdOk);  // "logged in elsewhere"
    hub_->Kick(kDemoWang);
  }
  ASSERT_TRUE(wang_.WaitFor([&] { return wang_.context().state.Get() == kStatusOffline; }));
  EXPECT_TRUE(wang_.WaitFor([&] { return wang_.driver().Find("conf_dlg") == nullptr; }));
  EXPECT_EQ(session->GetInfo().state, static_cast<int32_t>(ConferenceState::kClosed));
  EXPECT_FALSE(session->HasTransport());
  EXPECT_TRUE(hub_->WaitForEvent("leave conv-1 77"));

  EXPECT_EQ(LiEnds(), 0) << LiSaid();
  EXPECT_THAT(LiSaid(), HasSubstr("li ok"));
}

INSTANTIATE_TEST_SUITE_P(Endings, ConversationEndingTest, ::testing::Values("logout", "kick"));

TEST_F(ConversationRoadTest, BothPlayingTheChannelMeetInItsRoomAndHearEachOther) {
  ASSERT_NO_FATAL_FAILURE(MeetLi(true));
  wang_.app().view_manager().RunCommand("excmd", kRoadChannelCommand);
  ASSERT_TRUE(wang_.WaitFor([&] { return RoomMembers(&wang_).size() == 2; })) << LiSaid();
  EXPECT_THAT(RoomMembers(&wang_), ::testing::ElementsAre(HasSubstr("Wang Wei=77"), HasSubstr("Li Na=78")));
  EXPECT_TRUE(hub_->WaitForEvent("create room-1 by 78"));
  EXPECT_TRUE(hub_->WaitForEvent("create room-1 by 77"));

  ASSERT_TRUE(wang_.driver().Type("conf2_dlg/conf_edit_in", "hello room"));
  ASSERT_TRUE(wang_.driver().PressKey("conf2_dlg/conf_edit_in", Qt::Key_Return));
  ASSERT_TRUE(wang_.Shows("room answer", "conf2_dlg/conf_edit_out")) << LiSaid();
  EXPECT_TRUE(wang_.Shows("Li Na  说:", "conf2_dlg/conf_edit_out"));
  EXPECT_TRUE(wang_.Screenshot("player_wap_dlg", "wang_channel_room.png"));
  EXPECT_THAT(wang_.LogFile(kDemoWang, kDemoLi), HasSubstr("room answer"));

  // Logging out leaves the room: li's list loses wang's row.
  wang_.app().view_manager().RunCommand("logout", "");
  EXPECT_EQ(LiEnds(), 0) << LiSaid();
  EXPECT_THAT(LiSaid(), HasSubstr("li ok"));
}

}  // namespace
}  // namespace miravo

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  QApplication app(argc, argv);
  int peer_code = 0;
  if (miravo::RunAsPeerIfAsked(&peer_code)) return peer_code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
