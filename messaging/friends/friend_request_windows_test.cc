// The friend-request windows in the assembled client (offscreen, built skin, UI driver)
// against the directory server fixture: what "addfriend_dlg" shows and sends (39), and the
// answer windows that requests forwarded by the server (0x8021) pop up, each answering its
// own requester (45, 47).
#include "messaging/friends/friend_request_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <QApplication>
#include <QWidget>

#include "testing/messaging/logged_in_client_fixture.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;

class FriendRequestWindowsTest : public LoggedInClientTest {
 protected:
  // The friend requests and answers the server saw, as "command uid note".
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& r : env_.server().UserRequests()) {
      if (r.command == 39 || r.command == 45 || r.command == 47) {
        out.push_back(std::to_string(r.command) + " " + std::to_string(r.uid) + " " + r.text);
      }
    }
    return out;
  }
  // The server forwards another user's request to this client.
  void Forward(uint32_t uid, const std::string& name, const std::string& note, uint32_t eid, const std::string& ename) {
    (void)env_.server().peer()->Send(
        PeerMessage(0x8021, 77, 0x5E55, PeerWriter().U32(uid).Str16(name).Str16(note).U32(eid).Str16(ename)));
  }
  bool Gone(const char* name) { return Pump([&] { return W(name) == nullptr; }); }
};

struct RequestCase {
  uint32_t uid;
  bool cached;
  const char* note;
  const char* button;
  const char* shown_uid;
  const char* shown_name;
  const char* sent;  // "" when nothing is sent
};

TEST_F(FriendRequestWindowsTest, TheRequestWindowShowsTheTargetAndSendsTheNoteOnce) {
  app_->data().users().StoreUserInfo("<user uid=\"3001\" number=\"3001\" TrueName=\"Li Na 01\" Unit=\"Unit 01\"/>");
  const RequestCase cases[] = {
      {3001, true, "Hello from Wang", "ok", "3001", "Li Na 01", "39 3001 Hello from Wang"},
      {3001, true, "", "ok", "3001", "Li Na 01", "39 3001 "},
      {4444, false, "who?", "ok", "", "", "39 4444 who?"},
      {3001, true, "never mind", "cancel", "3001", "Li Na 01", ""},
  };
  std::vector<std::string> expected;
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.note);
    app_->view_manager().OpenFriendRequest(c.uid);
    ASSERT_TRUE(Pump([&] { return W("addfriend_dlg") != nullptr; }));
    EXPECT_EQ(Text("addfriend_dlg/userid"), c.shown_uid);
    EXPECT_EQ(Text("addfriend_dlg/username"), c.shown_name);
    ASSERT_TRUE(driver_->Type("addfriend_dlg/checkinfo", c.note));
    if (c.cached && *c.note == 'H') {
      ASSERT_TRUE(driver_->Screenshot("addfriend_dlg", Artefact("addfriend_dlg.png")));
    }
    ASSERT_TRUE(driver_->Click(std::string("addfriend_dlg/") + c.button));
    ASSERT_TRUE(Gone("addfriend_dlg"));
    if (*c.sent != '\0') expected.push_back(c.sent);
  }
  ASSERT_TRUE(TickUntilShort([&] { return Sent().size() >= expected.size(); }));
  Advance(300);
  EXPECT_EQ(Sent(), expected);
}

TEST_F(FriendRequestWindowsTest, EachForwardedRequestOpensAWindowThatAnswersItsOwnRequester) {
  struct Request {
    uint32_t uid;
    const char* name;
    const char* note;
    uint32_t eid;
    const char* ename;
  } requests[] = {{78, "Li Na", "Please add me", 5, "Demo Enterprise"}, {79, "Zhao Lei", "", 6, "Other Enterprise"}};
  for (const Request& r : requests) Forward(r.uid, r.name, r.note, r.eid, r.ename);
  auto windows = [] {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) n += w->isVisible() && w->windowTitle() == "好友请求";
    return n;
  };
  ASSERT_TRUE(TickUntilShort([&] { return windows() == 2 && !Text("retaddfriend_dlg/userid").empty(); }));
  Advance(200);  // both have their requests
  ASSERT_TRUE(driver_->Screenshot("retaddfriend_dlg", Artefact("retaddfriend_dlg.png")));
  // The windows are answered in the order the driver finds them, each for its own request.
  std::vector<std::string> expected;
  for (const char* button : {"accept", "refuse"}) {
    SCOPED_TRACE(button);
    const std::string uid = Text("retaddfriend_dlg/userid");
    const Request* r = uid == "78" ? &requests[0] : &requests[1];
    ASSERT_EQ(uid, std::to_string(r->uid));
    EXPECT_EQ(Text("retaddfriend_dlg/username"), r->name);
    EXPECT_EQ(Text("retaddfriend_dlg/checkinfo"), r->note);
    EXPECT_EQ(Text("retaddfriend_dlg/eid"), std::to_string(r->eid));
    EXPECT_EQ(Text("retaddfriend_dlg/ename"), r->ename);
    const int before = windows();
    ASSERT_TRUE(driver_->Click(std::string("retaddfriend_dlg/") + button));
    ASSERT_TRUE(Pump([&] { return windows() == before - 1; }));
    // Neither answer carries the enterprise; a refusal has an empty reason.
    expected.push_back(std::string(*button == 'a' ? "45 " : "47 ") + uid + " ");
  }
  ASSERT_TRUE(TickUntilShort([&] { return Sent().size() >= 2; }));
  EXPECT_EQ(Sent(), expected);

  // Closed by its close box, a request is not answered.
  Forward(80, "Sun Li", "", 0, "");
  ASSERT_TRUE(TickUntilShort([&] { return W("retaddfriend_dlg") != nullptr; }));
  ASSERT_TRUE(driver_->CloseBox("retaddfriend_dlg"));
  ASSERT_TRUE(Gone("retaddfriend_dlg"));
  Advance(300);
  EXPECT_EQ(Sent().size(), 2u);
}

}  // namespace
}  // namespace miravo
