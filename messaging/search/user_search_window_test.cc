// The user search wizard in the assembled client (offscreen, built skin, UI driver) against
// the directory server fixture: pages of ten fetched once each, the paging rules, "添 加",
// and what the search puts into the user information cache.
#include "messaging/search/user_search_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/fake_directory_peer/fake_directory_peer.h"
#include "testing/messaging/logged_in_client_fixture.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class UserSearchWindowTest : public LoggedInClientTest {
 protected:
  void Open() {
    // As the user does: the working window's menu "系统" / "查找好友".
    ASSERT_TRUE(driver_->ChooseMenuBar("working_dlg/main_menu", "查找好友"));
    ASSERT_TRUE(Pump([&] { return W("searchuser_dlg") != nullptr; }));
  }
  // Types the text on the input page (going back to it first) and goes on; waits for the
  // first page.
  void SearchFor(const std::string& text) {
    if (!W("searchuser_dlg/input")->IsVisible()) {
      ASSERT_TRUE(driver_->Click("searchuser_dlg/prev"));
    }
    UiEngineWindow* edit = W("searchuser_dlg/searchvalue");
    ASSERT_NE(edit, nullptr);
    edit->SetText("");
    ASSERT_TRUE(driver_->Type("searchuser_dlg/searchvalue", text));
    const size_t before = Searches().size();
    ASSERT_TRUE(driver_->Click("searchuser_dlg/next"));
    ASSERT_TRUE(TickUntilShort([&] { return Searches().size() > before && PageShown(); }));
  }
  bool PageShown() {
    const std::string p = Text("searchuser_dlg/pageno");
    return p.rfind("当前为", 0) == 0 || p == "已经到达最后一页";
  }
  void ClickAndWait(const char* button) {
    ASSERT_TRUE(driver_->Click(std::string("searchuser_dlg/") + button));
    ASSERT_TRUE(TickUntilShort([&] { return PageShown(); }));
  }
  ListControl* List() {
    UiEngineWindow* w = W("searchuser_dlg/userlist");
    return w != nullptr ? ControlCast<ListControl>(w->ControlInterface()) : nullptr;
  }
  // Column 0 of every row.
  std::vector<std::string> Uids() {
    std::vector<std::string> out;
    ListControl* list = List();
    for (int r = 0; list != nullptr && r < list->GetItemCount(); ++r) out.push_back(list->ItemText(r, 0));
    return out;
  }
  std::vector<FakeDirectoryServer::UserRequestSeen> Searches() {
    std::vector<FakeDirectoryServer::UserRequestSeen> out;
    for (const auto& r : env_.server().UserRequests()) {
      if (r.command == 51) out.push_back(r);
    }
    return out;
  }
  bool Enabled(const char* control) { return W((std::string("searchuser_dlg/") + control).c_str())->IsEnabled(); }
  std::string LastMessage() {
    return driver_->message_boxes().empty() ? std::string() : driver_->message_boxes().back().text;
  }
  // The row whose uid column reads `uid`, selected as the user does; false when absent.
  bool SelectUid(const std::string& uid) {
    const std::vector<std::string> uids = Uids();
    for (size_t r = 0; r < uids.size(); ++r) {
      if (uids[r] == uid) return driver_->ChooseListRow("searchuser_dlg/userlist", static_cast<int>(r));
    }
    return false;
  }
};

TEST(UserSearchColumnsTest, WidthsFollowTheListWidth) {
  struct Case {
    int width;
    int expected[4];
  } cases[] = {{700, {100, 200, 100, 293}}, {528, {75, 150, 75, 222}}, {7, {1, 2, 1, -4}}};
  for (const Case& c : cases) {
    int out[4];
    UserSearchWindow::ColumnWidths(c.width, out);
    EXPECT_THAT(out, ElementsAre(c.expected[0], c.expected[1], c.expected[2], c.expected[3])) << c.width;
  }
}

TEST_F(UserSearchWindowTest, PagesAreFetchedOnceAndPagingStopsAtAShortPage) {
  Open();
  EXPECT_FALSE(Enabled("prev"));
  EXPECT_EQ(Text("searchuser_dlg/next"), "下一步");
  ASSERT_TRUE(driver_->Screenshot("searchuser_dlg", Artefact("searchuser_dlg_input.png")));
  SearchFor("Li Na");
  ASSERT_EQ(Searches().size(), 1u);
  EXPECT_EQ(Searches()[0].page, 0);
  EXPECT_EQ(Searches()[0].kind, 2);
  EXPECT_EQ(Searches()[0].field, "TrueName");
  EXPECT_EQ(Searches()[0].text, "Li Na");
  EXPECT_EQ(Text("searchuser_dlg/next"), "添 加");
  EXPECT_TRUE(Enabled("prev"));
  EXPECT_EQ(Text("searchuser_dlg/pageno"), "当前为第1页");
  EXPECT_THAT(Uids(), ElementsAre("78", "3001", "3002", "3003", "3004", "3005", "3006", "3007", "3008", "3009"));
  EXPECT_EQ(List()->ItemText(0, 1), "Li Na");
  EXPECT_EQ(List()->ItemText(0, 3), "Head office");
  EXPECT_EQ(List()->ItemText(0, 2), "");
  EXPECT_TRUE(Enabled("next_page"));
  EXPECT_FALSE(Enabled("prev_page"));
  ASSERT_TRUE(driver_->Screenshot("searchuser_dlg", Artefact("searchuser_dlg_result.png")));

  ClickAndWait("next_page");
  EXPECT_EQ(Text("searchuser_dlg/pageno"), "当前为第2页");
  EXPECT_EQ(Uids().front(), "3010");
  EXPECT_TRUE(Enabled("prev_page"));
  ClickAndWait("next_page");
  // Five users: the last page.
  EXPECT_EQ(Text("searchuser_dlg/pageno"), "已经到达最后一页");
  EXPECT_THAT(Uids(), ElementsAre("3020", "3021", "3022", "3023", "3024"));
  EXPECT_FALSE(Enabled("next_page"));
  ASSERT_EQ(Searches().size(), 3u);
  EXPECT_EQ(Searches()[2].page, 2);

  // Back and forth within the pages seen: nothing more is asked.
  ClickAndWait("prev_page");
  ClickAndWait("prev_page");
  EXPECT_EQ(Text("searchuser_dlg/pageno"), "当前为第1页");
  EXPECT_FALSE(Enabled("prev_page"));
  ClickAndWait("next_page");
  ClickAndWait("next_page");
  EXPECT_EQ(Text("searchuser_dlg/pageno"), "已经到达最后一页");
  Advance(500);
  EXPECT_EQ(Searches().size(), 3u);

  // "prev" keeps the pages until the next search.
  ASSERT_TRUE(driver_->Click("searchuser_dlg/prev"));
  EXPECT_TRUE(W("searchuser_dlg/input")->IsVisible());
  EXPECT_FALSE(W("searchuser_dlg/result")->IsVisible());
}

TEST_F(UserSearchWindowTest, AnEmptyTextIsRefusedOnTheInputPage) {
  Open();
  driver_->AnswerNextMessageBox(kIdOk);
  ASSERT_TRUE(driver_->Click("searchuser_dlg/next"));
  EXPECT_EQ(LastMessage(), "请输入查询字符串!");
  EXPECT_EQ(driver_->message_boxes().back().caption, "Miravo");
  EXPECT_TRUE(W("searchuser_dlg/input")->IsVisible());
  Advance(300);
  EXPECT_TRUE(Searches().empty());
}

TEST_F(UserSearchWindowTest, AddRefusesOneselfAndFriendsAndOpensTheRequestForOthers) {
  Open();
  SearchFor("Wang");
  ASSERT_TRUE(driver_->Click("searchuser_dlg/next"));  // no row chosen: nothing
  EXPECT_TRUE(driver_->message_boxes().empty());
  ASSERT_TRUE(SelectUid("77"));
  driver_->AnswerNextMessageBox(kIdOk);
  ASSERT_TRUE(driver_->Click("searchuser_dlg/next"));
  EXPECT_EQ(LastMessage(), "不能添加自己为好友!");

  SearchFor("Contact 1000");
  ASSERT_TRUE(SelectUid("1000"));
  driver_->AnswerNextMessageBox(kIdOk);
  ASSERT_TRUE(driver_->Click("searchuser_dlg/next"));
  EXPECT_EQ(LastMessage(), "用户已经在你有好友列表中!");

  SearchFor("Li Na");
  ASSERT_TRUE(SelectUid("3003"));
  ASSERT_TRUE(driver_->Click("searchuser_dlg/next"));
  ASSERT_TRUE(Pump([&] { return W("addfriend_dlg") != nullptr; }));
  EXPECT_EQ(Text("addfriend_dlg/userid"), "3003");
  EXPECT_EQ(Text("addfriend_dlg/username"), "Li Na 03");
  EXPECT_NE(W("searchuser_dlg"), nullptr);  // the wizard stays open
  EXPECT_EQ(driver_->message_boxes().size(), 2u);
}

TEST_F(UserSearchWindowTest, FoundUsersNeverReplaceCachedRecordsOrTheOwnOne) {
  app_->data().users().StoreUserInfo(
      "<user uid=\"3001\" UserName=\"lina01\" TrueName=\"Li Na 01\" Unit=\"Unit 01\" Tel=\"555-01\"/>");
  ASSERT_TRUE(TickUntilShort([&] { return !app_->data().users().UserXml(77).empty(); }));
  const std::string own = app_->data().users().UserXml(77);
  Open();
  SearchFor("Wang");
  SearchFor("Li Na");
  EXPECT_EQ(app_->data().users().UserXml(77), own);
  EXPECT_THAT(app_->data().users().UserXml(3001), HasSubstr("Tel=\"555-01\""));
  // Users not known before are cached, with the uid the request window reads.
  EXPECT_THAT(app_->data().users().UserXml(3002), HasSubstr("uid=\"3002\""));
}

TEST_F(UserSearchWindowTest, AReplyToAnEarlierSearchDoesNotLandInTheNewOne) {
  Open();
  // The first search's request is lost on the way and resent by the client later, after
  // the second search was answered.
  env_.server().peer()->IgnoreNextReceived(1);
  ASSERT_TRUE(driver_->Type("searchuser_dlg/searchvalue", "Li Na"));
  ASSERT_TRUE(driver_->Click("searchuser_dlg/next"));
  SearchFor("Contact 100");
  EXPECT_THAT(Uids(), ElementsAre("1000", "1001", "1002", "1003", "1004", "1005", "1006", "1007"));
  ASSERT_TRUE(TickUntilShort([&] { return Searches().size() == 2u && Searches()[1].text == "Li Na"; }))
      << "the lost request was not resent";
  Advance(500);
  EXPECT_THAT(Uids(), ElementsAre("1000", "1001", "1002", "1003", "1004", "1005", "1006", "1007"));
  EXPECT_EQ(Text("searchuser_dlg/pageno"), "已经到达最后一页");
}

// A failed reply tells so and ends the search's paging: the page text stays, and no
// further page is asked for.
TEST_F(UserSearchWindowTest, AFailedReplyIsToldAndNoFurtherPageIsAsked) {
  std::atomic<int> refused{0};
  env_.server().SetExtraHandler([&](const SeenMessage& m, std::vector<PeerBytes>* out) {
    if (m.header.command != 51) return false;
    PeerReader in(m.body);
    const uint16_t page = in.U16();
    if (page == 0) return false;  // the first page as the directory has it
    ++refused;
    out->push_back(PeerMessage(52, m.header.user_id, m.header.session_id, PeerWriter().U16(3).U16(page).Str16("")));
    return true;
  });
  Open();
  SearchFor("Li Na");
  ASSERT_EQ(Uids().size(), 10u);
  driver_->AnswerNextMessageBox(kIdOk);
  ASSERT_TRUE(driver_->Click("searchuser_dlg/next_page"));
  ASSERT_TRUE(TickUntilShort([&] { return !driver_->message_boxes().empty(); }));
  EXPECT_EQ(LastMessage(), "查询失败!");
  EXPECT_EQ(driver_->message_boxes().back().caption, "Miravo");
  EXPECT_EQ(Text("searchuser_dlg/pageno"), "正在查询第2页");
  EXPECT_FALSE(Enabled("next_page"));
  // Even stray clicks ask nothing more: back on the first page the failed one counts as
  // the end.
  auto stray_click = [&](const char* button) {
    const std::string path = std::string("searchuser_dlg/") + button;
    (void)W("searchuser_dlg")->Send(kWmCommand, 0, static_cast<LParam>(W(path.c_str())->Handle()));
  };
  stray_click("prev_page");
  EXPECT_EQ(Text("searchuser_dlg/pageno"), "已经到达最后一页");
  EXPECT_FALSE(Enabled("next_page"));
  stray_click("next_page");
  Advance(2000);
  env_.server().SetExtraHandler(nullptr);
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(driver_->message_boxes().size(), 1u);
}

TEST_F(UserSearchWindowTest, APageButtonBeforeTheFirstSearchAsksNothing) {
  Open();
  // As a stray click would: the buttons start disabled, the window's state is defined.
  const Hwnd button = W("searchuser_dlg/next_page")->Handle();
  (void)W("searchuser_dlg")->Send(kWmCommand, 0, static_cast<LParam>(button));
  (void)W("searchuser_dlg")->Send(kWmCommand, 0, static_cast<LParam>(W("searchuser_dlg/prev_page")->Handle()));
  Advance(300);
  EXPECT_TRUE(Searches().empty());
  EXPECT_EQ(Text("searchuser_dlg/pageno"), "");
}

}  // namespace
}  // namespace miravo
