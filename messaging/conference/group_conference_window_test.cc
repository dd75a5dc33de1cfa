// The channel room pane inside the player window of the assembled client (offscreen, the
// shipped skin), logged in as wang (77), bound to a room session of the core that the test
// feeds with the server's membership and messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/services/conference_session.h"
#include "messaging/conference/channel_room_pane.h"
#include "messaging/conference/group_conference_window.h"
#include "testing/messaging/logged_in_client_fixture.h"
#include "shell/windows/player_window.h"
#include "testing/fake_directory_peer/fake_directory_peer.h"

namespace miravo {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint32_t kRoom = 950;

// Puts the player window's room pane on a connected session with known member names. The tests
// then change session_ and read the outcome back from the pane's own controls, so the path from
// session to screen is covered.
class RoomPaneTest : public ConferenceClientTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ConferenceClientTest::SetUp());
    for (auto [uid, name] : {std::pair<uint32_t, const char*>{78, "li"}, {79, "zhao"}, {80, "qian"}}) {
      // AddUserRow takes the row text from the user cache, so the names have to be there before a
      // member is listed.
      app_->data().users().SetName(uid, name, true);
    }
    ConferenceSessionInfo info;
    info.id = "room-1";
    info.kind = kConferenceRoom;
    info.state = static_cast<int32_t>(ConferenceState::kConnected);
    StartSession(kRoom, info);
    PlayerWindow* player = FindPlayer();
    ASSERT_NE(player, nullptr);
    auto* room = dynamic_cast<ChannelRoomPane*>(player->room_pane());
    ASSERT_NE(room, nullptr);
    pane_ = &room->window();
    ASSERT_NE(pane_->window(), nullptr);
    // The room as a user sees it: in the player frame, shown (hidden windows get neither
    // input nor their size events).
    PlayerWapWindowApi* frame = FindPlayerFrame(app_->view_manager());
    ASSERT_NE(frame, nullptr);
    frame->Show(true);
    driver_->ProcessEvents();
    // What the player window does when a channel starts.
    pane_->LeaveSession();
    // The pane is off the bus while its session number changes, and attaches again under the new
    // one.
    pane_->Detach();
    pane_->SetSession(kRoom);
    pane_->AttachTo(&app_->bus());
  }
  PlayerWindow* FindPlayer() {
    PlayerWindowApi* api = FindPlayerWindow(app_->view_manager());
    // The cast is unchecked: it relies on the view manager's player interface being a
    // PlayerWindow. A null result stays null, and SetUp asserts on it.
    return static_cast<PlayerWindow*>(api);
  }
  ListControl* List() { return ControlCast<ListControl>(pane_->window()->FindChildObject("userlist")); }
  // One string per row, the name cell's text and the uid joined by "=", so li's row ends in "=78".
  // A missing list also gives an empty result.
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    ListControl* list = List();
    for (int r = 0; list != nullptr && r < list->GetItemCount(); ++r) {
      rows.push_back(list->ItemText(r, 0) + "=" + std::to_string(list->GetItemData(r)));
    }
    return rows;
  }
  // The marker text for a missing control keeps an expectation of an empty transcript from passing
  // when the control was not found.
  std::string Shown() {
    auto* t = ControlCast<TranscriptView>(pane_->window()->FindChildObject("conf_edit_out"));
    return t != nullptr ? t->PlainText() : std::string("<missing>");
  }
  std::string LogFile(uint32_t peer) { return Stored(peer); }
  // Subtracts the pane's own corner from the control's rectangle, so the results compare directly
  // with the layout's y values wherever the player window stands. A missing control gives all
  // zeros.
  UiRect Place(const char* control) {
    SkinWindow* c = pane_->FindControl(control);
    if (c == nullptr) return UiRect{};
    const UiRect w = c->GetWindowRect();
    const UiRect p = pane_->window()->GetWindowRect();
    return UiRect{w.left - p.left, w.top - p.top, w.right - p.left, w.bottom - p.top};
  }

  GroupConferenceWindow* pane_ = nullptr;
};

TEST_F(RoomPaneTest, TheMemberListFollowsTheRoomWithTheUserListedAndNoRowTwice) {
  session_->SetMembers({kWang, 78, 79});
  ASSERT_TRUE(Pump([&] { return Rows().size() == 3; }));
  EXPECT_THAT(Rows(), ElementsAre(HasSubstr("=77"), AllOf(HasSubstr("li"), HasSubstr("=78")),
                                  AllOf(HasSubstr("zhao"), HasSubstr("=79"))));
  session_->MemberEntered(80);
  // The repeated entry must not add a row: three members, plus 80, minus 79, leaves three, where a
  // duplicate would leave four.
  session_->MemberEntered(80);
  session_->MemberLeft(79);
  session_->MemberLeft(81);  // never listed
  // The count alone would already hold before these changes are handled. Finding qian in the third
  // row shows that 80 was added behind 79 and that 79 has since gone.
  ASSERT_TRUE(Pump([&] { return Rows().size() == 3 && Rows()[2].find("qian") != std::string::npos; }));
  EXPECT_EQ(pane_->FindUserRow(79), -1);
  EXPECT_EQ(pane_->FindUserRow(80), 2);
  EXPECT_EQ(Shown(), "");  // a room shows no status lines
  ListControl* list = List();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->ColumnCount(), 2);
}

TEST_F(RoomPaneTest, MessagesGoToTheSendersFileAndTheUsersOwnToEveryOtherMembersFile) {
  session_->Join(0, 0x7F000001, 9);
  session_->SetMembers({kWang, 78, 79});
  ASSERT_TRUE(Pump([&] { return Rows().size() == 3; }));
  // The 78 in the packet is the sender's uid; it decides both the name shown above the message and
  // the file the message is stored in.
  const PeerBytes packet = PeerMessage(kConferenceMessage, 0, 0,
                                       PeerWriter().Str16("room-1").U32(78).U16(0).Str16(
                                           "<message><object type=\"text\"><font color=\"0,0,0\">goal!</font></object>"
                                           "</message>"));
  session_->HandlePacket(packet.data(), static_cast<uint32_t>(packet.size()));
  ASSERT_TRUE(Pump([&] { return Shown().find("goal!") != std::string::npos; }));
  EXPECT_THAT(Shown(), HasSubstr("li  说:"));
  EXPECT_THAT(LogFile(78), HasSubstr("uid=\"78\" uname=\"li\""));
  // A received message is stored under its sender alone, so the other member's file is still
  // empty.
  EXPECT_EQ(LogFile(79), "");

  // The user's own message has no single peer in a room, so a copy is expected in the file of 78
  // and of 79, and none under the user's own uid.
  ASSERT_TRUE(driver_->Type("conf2_dlg/conf_edit_in", "what a match"));
  ASSERT_TRUE(driver_->PressKey("conf2_dlg/conf_edit_in", Qt::Key_Return));
  ASSERT_TRUE(Pump([&] { return Shown().find("what a match") != std::string::npos; }));
  EXPECT_THAT(LogFile(78), HasSubstr("what a match"));
  EXPECT_THAT(LogFile(79), HasSubstr("what a match"));
  EXPECT_EQ(LogFile(kWang), "");

  // Leaving empties the pane; the room is left.
  pane_->LeaveSession();
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(Shown(), "");
  // The session object still answers after LeaveSession, which starts the leaving but does not
  // remove the instance.
  EXPECT_EQ(session_->GetInfo().state, static_cast<int32_t>(ConferenceState::kLeaving));
}

// At height 301 half is (301 - 100) / 2 = 100, which puts the tool bar at 200 and the input at 200
// + 24 - 2 = 222. At 100, the smallest height laid out, half is 0 and only the tool bar and input
// have any height.
TEST_F(RoomPaneTest, ThePaneSplitsItsHeightBetweenListAndTranscriptAboveAFixedInput) {
  struct Case {
    int height;
    int list_h, out_y, tool_y, in_y;
  } cases[] = {
      {100, 0, 0, 0, 22},
      {301, 100, 100, 200, 222},
  };
  for (const Case& c : cases) {
    pane_->window()->SetClientSize(270, c.height, true);
    driver_->ProcessEvents();
    EXPECT_EQ(Place("userlist_panel").bottom - Place("userlist_panel").top, c.list_h) << c.height;
    EXPECT_EQ(Place("conf_out").top, c.out_y) << c.height;
    EXPECT_EQ(Place("conf_input_tool").top, c.tool_y) << c.height;
    EXPECT_EQ(Place("conf_in").top, c.in_y) << c.height;
    EXPECT_EQ(Place("conf_in").bottom - Place("conf_in").top, 78) << c.height;
  }
  // Below 100 nothing moves.
  pane_->window()->SetClientSize(270, 99, true);
  driver_->ProcessEvents();
  // The 200 is left over from the 301 case, so that case has to stay last in the table.
  EXPECT_EQ(Place("conf_input_tool").top, 200);
}

}  // namespace
}  // namespace miravo
