// The client put together, driven through the UI driver offscreen, with the real core
// against the directory server fixture over loopback and a fake clock: start-up, logins
// that succeed, fail and time out, the working face with its channel trees, and the
// remembered password and auto-login round trip through local.cfg and uid.cfg.
#include "shell/lumobin/client_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/store/local_store.h"
#include "core/util/time_text.h"
#include "platform/ui/ui_driver.h"
#include "shell/commands/day_files.h"
#include "shell/lumobin/client_app_fixture.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using ClientAppTest = ClientAppFixture;

TEST_F(ClientAppTest, StartUpShowsTheLoginFaceWithTheServerAddress) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  UiEngineWindow* main = W("main_dlg");
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->IsVisible());
  // 336 by 202 is the client area of the login face. The logout test waits for the same numbers to
  // tell that this face is back.
  EXPECT_EQ(main->ClientRect().right, 336);
  EXPECT_EQ(main->ClientRect().bottom, 202);
  EXPECT_EQ(Text("login_dlg/cs_server_addr"), "127.0.0.1");
  // The version check went out with the connection.
  EXPECT_TRUE(env_.server().peer()->WaitUntil([&] { return !env_.server().Commands().empty(); }));
  // front() checks the order as well: command 53 must reach the server before any other, and here
  // no login has been typed yet.
  EXPECT_EQ(env_.server().Commands().front(), 53);
  EXPECT_TRUE(app_->view_manager().published());
}

// Follows one login from the typed fields to what the server received, then to the resized window,
// the contacts, the online state and the saved settings. The server's side is checked first, so a
// failure there points to the sending half.
TEST_F(ClientAppTest, ATypedLoginReachesTheServerAndOpensTheFilledWorkingFace) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  ASSERT_TRUE(driver_->Type("login_dlg/username", "wang"));
  ASSERT_TRUE(driver_->Type("login_dlg/userpwd", "wang-pass"));
  // This choice must arrive at the server as network type 2 and also be saved in local.cfg as
  // nettype 2; both are checked below.
  ASSERT_TRUE(driver_->ChooseCombo("login_dlg/nettype", "网通"));
  ASSERT_TRUE(driver_->Click("login_dlg/login"));
  ASSERT_TRUE(Pump([&] { return Logins() == 1; }));
  const auto seen = env_.server().Logins()[0];
  EXPECT_EQ(seen.user, "wang");
  EXPECT_EQ(seen.password, "wang-pass");
  EXPECT_EQ(seen.login_type, 1u);
  EXPECT_EQ(seen.network_type, 2);

  // Waits for the data and for the new width together, so that the checks below do not run on a
  // window that is filled but still has the login size.
  ASSERT_TRUE(TickUntilShort([&] { return Filled() && W("main_dlg")->Width() == 892; }));
  UiEngineWindow* main = W("main_dlg");
  EXPECT_EQ(main->Height(), 665);
  EXPECT_TRUE(app_->data().contacts().IsFriend(1000));
  EXPECT_EQ(context_.state.Get(), kStatusOnline);
  EXPECT_THAT(Text("login_dlg/login_ret"), HasSubstr("uid:77"));
  EXPECT_THAT(env_.Read("local.cfg"), HasSubstr("nettype=\"2\""));
}

TEST_F(ClientAppTest, ChoosingAChannelInPlayerModeStartsTheLauncherWithTheStreamUrl) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  ASSERT_TRUE(driver_->Type("login_dlg/username", "wang"));
  ASSERT_TRUE(driver_->Type("login_dlg/userpwd", "wang-pass"));
  ASSERT_TRUE(driver_->Click("login_dlg/login"));
  ASSERT_TRUE(TickUntilShort([&] { return Filled(); }));
  // The tree is walked from the top, with the pending events run after each choice, so that the
  // items of an opened folder are laid out before the next one is chosen.
  ASSERT_TRUE(driver_->Click("working_dlg/switch_btn_101"));
  ASSERT_TRUE(driver_->ChooseTree("channel_dlg/tree", "News"));
  driver_->ProcessEvents();  // the opened folder is laid out
  ASSERT_TRUE(driver_->ChooseTree("channel_dlg/tree", "Sport"));
  driver_->ProcessEvents();
  EXPECT_TRUE(spawner_.runs().empty());  // chosen outside player mode: the detail page only
  // The flag is set only after "News" and "Sport" were chosen. The empty run list above thus shows
  // that a choice without it starts nothing, and the first run can only come from "Demo channel".
  context_.flags.Set(kFlagPlayerMode);
  ASSERT_TRUE(driver_->ChooseTree("channel_dlg/tree", "Demo channel"));
  ASSERT_TRUE(Pump([&] { return !spawner_.runs().empty(); }));
  EXPECT_EQ(spawner_.runs()[0],
            (std::vector<std::string>{env_.install() + "/dandry",
                                      "vlx://stream/demo?tip=127.0.0.1:9906&type=asf&ptl=http&typeid=3"
                                      "&id=0123456789abcdef0123456789abcdef&ptlimpl=wmp"}));
}

// Takes a channel through its whole stay in the own list: added by a launch URL, written to the
// user's file, then deleted from both. The tree and the file are checked at each end, since they
// must not drift apart.
TEST_F(ClientAppTest, TheOwnChannelListKeepsLaunchedChannelsAndLosesDeletedOnes) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  ASSERT_TRUE(driver_->Type("login_dlg/username", "wang"));
  ASSERT_TRUE(driver_->Type("login_dlg/userpwd", "wang-pass"));
  ASSERT_TRUE(driver_->Click("login_dlg/login"));
  ASSERT_TRUE(TickUntilShort([&] { return Filled(); }));
  ChannelDialog& own = Working()->channel_panel(4);
  // The launcher's URL names the channel: it joins the own list and its file.
  app_->view_manager().RunCommand("excmd", "vlx://stream/demo?tip=127.0.0.1:9906&id=c-film");
  // The channel is known by the URL's "id". "c-film" passes the check because an id may hold the
  // characters of a stream name, '-' among them.
  ASSERT_TRUE(Pump([&] { return own.channel_count() == 1; }));
  EXPECT_THAT(env_.Read("77/tempxml/channel_200.xml"), HasSubstr("id=\"c-film\""));
  // The streaming shell is given only the name and the server: the id of the launch URL is left
  // out, as VeltoStreamUrl builds the text from those two parts.
  EXPECT_EQ(spawner_.runs().back(),
            (std::vector<std::string>{env_.install() + "/wardle", "velto://stream/demo?tip=127.0.0.1:9906"}));
  // "del" from the list's menu removes the chosen channel from the tree and the file.
  auto* tree = ControlCast<TreeControl>(own.window()->FindChildObject("tree"));
  ASSERT_NE(tree, nullptr);
  // "del" acts on the selected item, so one must be selected first. With a single channel in the
  // list, the first item is the one to go.
  ASSERT_TRUE(tree->Select(tree->FirstItem()));
  // The event is handed straight to the panel instead of being clicked in a menu. The count and
  // the file are read right after it without pumping, so both must be up to date when the call
  // returns.
  own.OnSkinEvent(own.window(), "del", "");
  EXPECT_EQ(own.channel_count(), 0u);
  EXPECT_EQ(env_.Read("77/tempxml/channel_200.xml").find("c-film"), std::string::npos);
}

// The working face's web panels, each seen through the recording browser of its place:
// "big_container" holds the home and the detail panel, "info_top" the top panel and
// "info_bottom" the bottom and the register panel.
class WorkingPanelsTest : public ClientAppFixture {
 protected:
  // The order counts: local.cfg must be there before Start, and the network type is read only
  // after the login, so that it is the one the session really uses. A failed assertion here keeps
  // the test body from running.
  void SetUp() override {
    ClientAppFixture::SetUp();
    ASSERT_TRUE(env_.WriteLocalCfg());
    Start();
    LogInAsWang();
    nettype_ = std::to_string(context_.session.network_type.load());
  }
  // Hands the server's advertisement text to the dialog and waits for the panels' pages.
  void StoreAds(const std::string& xml, size_t pages) {
    // Earlier calls are dropped first, so that `pages` counts only those that this text causes.
    // The wait ends at `pages` or more, and the events still pending are then run before the
    // caller looks at the panels.
    browsing_.Clear();
    Working()->StoreAds(xml);
    ASSERT_TRUE(Pump([&] { return browsing_.Calls().size() >= pages; }));
    driver_->ProcessEvents();
  }
  // Both panels live in "big_container", so a visible detail window is not enough: the home panel
  // must be hidden as well. Both windows must have been built before this is called.
  bool DetailShown() {
    WorkingDialog* w = Working();
    return w->detail_panel().window()->IsVisible() && !w->home_panel().window()->IsVisible();
  }

  // The session's network type as decimal text, for the "nettype" parameter at the end of the
  // expected links.
  std::string nettype_;
};

// The text holds five links, but four pages are awaited: "Search" opens nothing by itself and is
// used only when the user searches.
TEST_F(WorkingPanelsTest, NewAdvertisementsOpenEachPanelsLink) {
  StoreAds("<advertisement UpAD=\"http://ads.example/up\" Client=\"http://ads.example/client?k=1\"/>"
           "<links Bottom=\"http://ads.example/bottom\" Register=\"http://ads.example/reg?from=c\""
           " Search=\"http://s.example/find\"/>",
           4);
  // The network type is joined with '?' when the link has no query and with '&' when it has one:
  // "/up" becomes "/up?nettype=...", "/client?k=1" becomes "/client?k=1&nettype=...". The register
  // link also gets the user's id, 77, before it. ElementsAre checks the order of the pages too.
  EXPECT_THAT(browsing_.Take(),
              ElementsAre("info_top http://ads.example/up?nettype=" + nettype_,
                          "info_bottom http://ads.example/bottom?nettype=" + nettype_,
                          "big_container http://ads.example/client?k=1&nettype=" + nettype_,
                          "info_bottom http://ads.example/reg?from=c&uid=77&nettype=" + nettype_));
  // The register and the bottom panel share "info_bottom". Both load their page, but only the
  // bottom panel may be seen; the register window must exist and stay hidden.
  EXPECT_TRUE(Working()->register_panel().window() != nullptr && !Working()->register_panel().window()->IsVisible());
  EXPECT_TRUE(Working()->bottom_panel().window()->IsVisible());
  EXPECT_TRUE(DetailShown());
  // An empty text keeps the file: the panels open the same links again.
  StoreAds("", 4);
  EXPECT_EQ(browsing_.Take().size(), 4u);
}

TEST_F(WorkingPanelsTest, TheToolbarDrivesTheDetailPanel) {
  StoreAds("<advertisement Client=\"http://ads.example/client\"/>", 1);
  // Drops the advertisement page that was just loaded, so that the list checked below holds the
  // toolbar's calls alone.
  browsing_.Clear();
  WorkingDialog* working = Working();
  // The events go directly to the dialog, and the calls are taken without pumping, so each tool
  // must reach the browser before OnSkinEvent returns. "home" opens the stored "Client" link
  // again.
  for (const char* tool : {"goback", "goforward", "refresh", "stop"}) working->OnSkinEvent(nullptr, "ietool", tool);
  working->OnSkinEvent(nullptr, "toollink", "home");
  EXPECT_THAT(browsing_.Take(), ElementsAre("big_container back", "big_container forward", "big_container refresh",
                                            "big_container stop",
                                            "big_container http://ads.example/client?nettype=" + nettype_));
}

TEST_F(WorkingPanelsTest, TheSearchTextIsEncodedIntoTheSearchLinkOfTheDetailPanel) {
  ASSERT_TRUE(driver_->Type("working_dlg/search_word", "tv & radio?x=1"));
  ASSERT_TRUE(driver_->Click("working_dlg/search_btn"));
  ASSERT_TRUE(Pump([&] { return !browsing_.Calls().empty(); }));
  // The typed text must stay one value of "q": a space becomes %20, '&' %26, '?' %3F and '=' %3D.
  // Left as it is, the '&' would end the value and start another parameter. Unlike the panels'
  // links, this one gets no "nettype".
  EXPECT_THAT(browsing_.Take(), ElementsAre("big_container http://s.example/find?q=tv%20%26%20radio%3Fx%3D1"));
  // Without a search text nothing is searched.
  ASSERT_TRUE(driver_->Type("working_dlg/search_word", ""));
  ASSERT_TRUE(driver_->Click("working_dlg/search_btn"));
  // When nothing is to happen there is no condition to wait for, so the pending events are run
  // once to give an unwanted search the chance to show up. Take() above has already emptied the
  // list.
  driver_->ProcessEvents();
  EXPECT_THAT(browsing_.Calls(), IsEmpty());
}

TEST_F(WorkingPanelsTest, AChosenChannelsDetailPageTakesTheHomePanelsPlace) {
  WorkingDialog* working = Working();
  working->ShowHomePage("http://home.example/");
  EXPECT_THAT(browsing_.Take(), ElementsAre("big_container http://home.example/?nettype=" + nettype_));
  EXPECT_FALSE(DetailShown());
  // The "Detail" link has to be in the user's adinfo.xml before a channel is chosen, because the
  // page's URL is made from it plus the channel's id, its type and the network type.
  ASSERT_TRUE(StoreAdInfo(LocalStore::UserPath("\\adinfo.xml"), "<links Detail=\"http://d.example/ch\"/>"));
  ASSERT_TRUE(driver_->Click("working_dlg/switch_btn_101"));
  ASSERT_TRUE(driver_->ChooseTree("channel_dlg/tree", "News"));
  driver_->ProcessEvents();
  ASSERT_TRUE(driver_->ChooseTree("channel_dlg/tree", "Sport"));
  ASSERT_TRUE(Pump([&] { return browsing_.Calls().size() >= 2; }));
  driver_->ProcessEvents();
  const std::string sport = "big_container http://d.example/ch?channelid=c-sport&typeid=4&nettype=" + nettype_;
  // Two choices were made and at least two calls awaited, but only the page for "Sport" matters
  // here, so the list is searched for it and not compared as a whole.
  EXPECT_THAT(browsing_.Calls(), ::testing::Contains(sport));
  EXPECT_TRUE(DetailShown());
  // The same page again is not reloaded.
  browsing_.Clear();
  // The URL must repeat the open one to the last parameter; the panel then only stops the browser
  // and loads nothing.
  working->Navigate("http://d.example/ch?channelid=c-sport&typeid=4&nettype=" + nettype_);
  EXPECT_THAT(browsing_.Take(), ElementsAre("big_container stop"));
}

TEST_F(ClientAppTest, PopupsAreLoggedInTheDaysSystemLog) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  LogInAsWang();
  app_->view_manager().ShowPopup("user_line", "Li Na <online>");
  // The file is named after the day, the first ten characters of the ISO time. It is taken from
  // the fake clock, so the test does not depend on the real date.
  const std::string day = LocalTimeIso(&clock_).substr(0, 10);
  // Looks only for the part of the text that escaping leaves alone; the escaped angle brackets are
  // checked afterwards on the finished entry.
  ASSERT_TRUE(Pump([&] { return env_.Read("77/syslog/" + day + ".xml").find("Li Na") != std::string::npos; }));
  EXPECT_THAT(env_.Read("77/syslog/" + day + ".xml"), HasSubstr(">Li Na &lt;online&gt;</syslog>"));
}

TEST_F(ClientAppTest, TheTrayIconBringsBackTheHiddenWindowAndLogoutReturnsToLogin) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  ASSERT_EQ(tray_.icons.size(), 1u);
  EXPECT_EQ(tray_.tip, "Miravo");
  // Copies the icon's id and the window it reports to, which are needed to imitate the tray: a
  // double click arrives as a message posted to that window, with the icon in the first parameter
  // and the mouse event in the second.
  const auto [icon, window] = *tray_.icons.begin();
  // Closing hides; the process's client keeps running.
  ASSERT_TRUE(driver_->CloseBox("main_dlg"));
  ASSERT_TRUE(Pump([&] { return !W("main_dlg")->IsVisible(); }));
  ASSERT_TRUE(windows_.PostMessage(window, kWmTrayCallback, icon, kTrayLButtonDblClk));
  ASSERT_TRUE(Pump([&] { return W("main_dlg")->IsVisible(); }));

  LogInAsWang();
  app_->view_manager().RunCommand("logout", "");
  ASSERT_TRUE(Pump([&] { return W("main_dlg")->ClientRect().right == 336; }));
  EXPECT_EQ(W("main_dlg")->ClientRect().bottom, 202);
  EXPECT_EQ(context_.state.Get(), kStatusOffline);
  // The window can change back before the command has crossed the connection, so command 3 is
  // awaited at the server and not just looked up.
  ASSERT_TRUE(env_.server().peer()->WaitUntil([&] {
    const auto commands = env_.server().Commands();
    return std::find(commands.begin(), commands.end(), 3) != commands.end();
  }));
}

TEST_F(ClientAppTest, TheBossKeyHidesAndShowsTheClientOnlyWhenTheSettingEnablesIt) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  const Hwnd main = app_->host().main_frame()->MainHwnd();
  // Ctrl+Alt+X is registered for the main window even while the setting is off. The setting is
  // looked at when the key is pressed, which is why writing it below takes effect without a
  // restart.
  ASSERT_EQ(hot_keys_.registrations(),
            (std::vector<HotKeyRecorder::Registration>{{main, 1, kModControl | kModAlt, 'X'}}));

  // Without "hotkey enabled" a press changes nothing.
  ASSERT_TRUE(hot_keys_.Press(kModControl | kModAlt, 'X'));
  driver_->ProcessEvents();
  EXPECT_TRUE(W("main_dlg")->IsVisible());
  EXPECT_EQ(tray_.icons.size(), 1u);

  ASSERT_TRUE(LocalStore::WriteSection("<hotkey enabled=\"true\"/>"));
  ASSERT_TRUE(hot_keys_.Press(kModControl | kModAlt, 'X'));
  ASSERT_TRUE(Pump([&] { return !W("main_dlg")->IsVisible(); }));
  EXPECT_TRUE(tray_.icons.empty());
  // The flag tells this way of hiding from others. The second press must undo all three changes:
  // window, tray icon and flag.
  EXPECT_TRUE(context_.flags.Has(kFlagHiddenByHotKey));
  ASSERT_TRUE(hot_keys_.Press(kModControl | kModAlt, 'X'));
  ASSERT_TRUE(Pump([&] { return W("main_dlg")->IsVisible(); }));
  EXPECT_EQ(tray_.icons.size(), 1u);
  EXPECT_FALSE(context_.flags.Has(kFlagHiddenByHotKey));

  // The key is given back when the window goes with the client.
  Stop();
  EXPECT_TRUE(hot_keys_.registrations().empty());
}

TEST_F(ClientAppTest, AWrongPasswordShowsItsMessageAndEnablesTheControls) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  ASSERT_TRUE(driver_->Type("login_dlg/username", "wang"));
  ASSERT_TRUE(driver_->Type("login_dlg/userpwd", "nope"));
  // The answer is prepared before the click that leads to the box, so that the box finds it when
  // it opens.
  driver_->AnswerNextMessageBox(kIdOk);
  ASSERT_TRUE(driver_->Click("login_dlg/login"));
  ASSERT_TRUE(Pump([&] { return !driver_->message_boxes().empty(); }));
  EXPECT_EQ(driver_->message_boxes()[0].text, "密码错误!");
  EXPECT_EQ(driver_->message_boxes()[0].caption, "Miravo");
  // Waited for separately, since the box is recorded when it opens and the controls may be enabled
  // only after it was answered.
  ASSERT_TRUE(Pump([&] { return W("login_dlg/login")->IsEnabled(); }));
  EXPECT_THAT(Text("login_dlg/login_ret"), HasSubstr("result:2"));
  EXPECT_EQ(context_.state.Get(), kStatusOffline);
}

TEST_F(ClientAppTest, ALoginWithoutAnswerTimesOutOnTheEleventhSecond) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  // The server still records the login but does not reply, so only the clock can end the attempt.
  env_.server().SetAnswerLogins(false);
  Start();
  ASSERT_TRUE(driver_->Type("login_dlg/username", "wang"));
  ASSERT_TRUE(driver_->Type("login_dlg/userpwd", "wang-pass"));
  ASSERT_TRUE(driver_->Click("login_dlg/login"));
  ASSERT_TRUE(Pump([&] { return Logins() == 1; }));
  EXPECT_FALSE(W("login_dlg/login")->IsEnabled());
  // After 10000 ms the login must still be running; the next 1000 ms bring it to the eleventh
  // second, where it is given up. The two steps pin the limit from both sides.
  Advance(10000);
  EXPECT_TRUE(driver_->message_boxes().empty());
  EXPECT_TRUE(context_.flags.Has(kFlagLoginInProgress));
  driver_->AnswerNextMessageBox(kIdOk);
  Advance(1000);
  ASSERT_TRUE(Pump([&] { return !driver_->message_boxes().empty(); }));
  EXPECT_EQ(driver_->message_boxes()[0].text, "登录超时!");
  EXPECT_TRUE(W("login_dlg/login")->IsEnabled());
  EXPECT_FALSE(context_.flags.Has(kFlagLoginInProgress));
}

TEST_F(ClientAppTest, RememberedPasswordAndAutoLoginRoundTripProtected) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  ASSERT_TRUE(driver_->Type("login_dlg/username", "wang"));
  ASSERT_TRUE(driver_->Type("login_dlg/userpwd", "wang-pass"));
  ASSERT_TRUE(driver_->SetChecked("login_dlg/remember_pwd", true));
  ASSERT_TRUE(driver_->SetChecked("login_dlg/auto_login", true));
  ASSERT_TRUE(driver_->Click("login_dlg/login"));
  // The "pwd=" entry is the sign that the login was taken and the account saved, so the files are
  // read only after it appears.
  ASSERT_TRUE(TickUntilShort([&] { return env_.Read("uid.cfg").find("pwd=") != std::string::npos; }));
  const std::string uids = env_.Read("uid.cfg");
  EXPECT_THAT(uids, HasSubstr("UserName=\"wang\""));
  // The password as typed must not appear anywhere in the file, though the second start below has
  // to get it back from there.
  EXPECT_EQ(uids.find("wang-pass"), std::string::npos) << uids;
  const std::string cfg = env_.Read("local.cfg");
  EXPECT_THAT(cfg, HasSubstr("remember_pwd=\"true\""));
  EXPECT_THAT(cfg, HasSubstr("auto_login=\"true\""));
  EXPECT_THAT(cfg, HasSubstr("uid=\"77\""));
  Stop();

  // Next start: the account and its password are filled in and the first tick logs in.
  env_.StartServer();
  // Sets the same three options that the first run was seen to save. The password is not among
  // them, so the one filled in below must come from what that run stored.
  ASSERT_TRUE(env_.WriteLocalCfg("remember_pwd=\"true\" auto_login=\"true\" uid=\"77\""));
  Start();
  EXPECT_EQ(Text("login_dlg/username"), "wang");
  EXPECT_EQ(Text("login_dlg/userpwd"), "wang-pass");
  Advance(1000);
  ASSERT_TRUE(Pump([&] { return Logins() == 1; }));
  EXPECT_EQ(env_.server().Logins()[0].password, "wang-pass");
}

TEST_F(ClientAppTest, AnAnonymousLoginSendsTheStoredNameAndTheConfiguredPassword) {
  ASSERT_TRUE(env_.WriteLocalCfg("login_anonymous=\"true\" auto_login=\"true\""));
  Start();
  EXPECT_FALSE(W("login_dlg/username")->IsEnabled());
  Advance(1000);
  ASSERT_TRUE(Pump([&] { return Logins() == 1; }));
  const auto seen = env_.server().Logins()[0];
  // An anonymous login is sent as type 4, while the typed login above went out as type 1.
  EXPECT_EQ(seen.login_type, 4u);
  EXPECT_EQ(seen.password, ClientTestEnv::kAnonymousPassword);
  EXPECT_EQ(seen.user.size(), 36u);
  // Nobody typed the name, so the one the server saw is compared with the one kept in local.cfg.
  EXPECT_THAT(env_.Read("local.cfg"), HasSubstr("anonymous=\"" + seen.user + "\""));
}

}  // namespace
}  // namespace miravo
