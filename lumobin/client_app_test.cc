// The client put together, driven through the UI driver offscreen, with the real core
// against the directory server fixture over loopback and a fake clock: start-up, logins
// that succeed, fail and time out, the working face with its channel trees, and the
// remembered password and auto-login round trip through local.cfg and uid.cfg.
#include "lumobin/client_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTimer>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QWidget>

#include "core/buffer/arg_buffer.h"
#include "core/services/clock_service.h"
#include "core/store/local_store.h"
#include "core/util/time_text.h"
#include "core/windows/window_work.h"
#include "platform/ui/qt_engine_window.h"
#include "platform/ui/ui_driver.h"
#include "shell/commands/day_files.h"
#include "shell/windows/skin_menu_sink.h"
#include "testing/client/client_app_fixture.h"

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
  EXPECT_EQ(main->ClientRect().right, 336);
  EXPECT_EQ(main->ClientRect().bottom, 202);
  EXPECT_EQ(Text("login_dlg/cs_server_addr"), "127.0.0.1");
  // The version check went out with the connection.
  EXPECT_TRUE(env_.server().peer()->WaitUntil([&] { return !env_.server().Commands().empty(); }));
  EXPECT_EQ(env_.server().Commands().front(), 53);
  EXPECT_TRUE(app_->view_manager().published());
}

// Settings that do not parse are not overwritten by the next save: they are kept as
// local.cfg.damaged, the client says so in its log and starts from the shipped ones.
TEST_F(ClientAppTest, SettingsThatDoNotParseAreSetAsideAndTheShippedOnesUsed) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  ASSERT_TRUE(WriteFileAtomic(env_.install() + "/local.cfg", env_.Read("local.cfg"), 0644));  // shipped
  const std::string damaged = "<cfg><login uid=\"77\" remember_pwd=\"true\"/><cs ip=\"10.9.8.7\"></login></cfg>";
  ASSERT_TRUE(WriteFileAtomic(env_.data() + "/local.cfg", damaged, 0600));
  Start();
  EXPECT_EQ(env_.Read("local.cfg.damaged"), damaged);
  EXPECT_EQ(env_.Read("local.cfg"), env_.Read("../install/local.cfg"));
  EXPECT_EQ(Text("login_dlg/cs_server_addr"), "127.0.0.1");
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_THAT(logged_[0], HasSubstr("local.cfg.damaged"));
  // A login saves its settings over the shipped ones; the damaged file stays as it was.
  LogInAsWang();
  EXPECT_THAT(env_.Read("local.cfg"), HasSubstr("uid=\"77\""));
  EXPECT_EQ(env_.Read("local.cfg.damaged"), damaged);
}

TEST_F(ClientAppTest, ATypedLoginReachesTheServerAndOpensTheFilledWorkingFace) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  ASSERT_TRUE(driver_->Type("login_dlg/username", "wang"));
  ASSERT_TRUE(driver_->Type("login_dlg/userpwd", "wang-pass"));
  ASSERT_TRUE(driver_->ChooseCombo("login_dlg/nettype", "网通"));
  ASSERT_TRUE(driver_->Click("login_dlg/login"));
  ASSERT_TRUE(Pump([&] { return Logins() == 1; }));
  const auto seen = env_.server().Logins()[0];
  EXPECT_EQ(seen.user, "wang");
  EXPECT_EQ(seen.password, "wang-pass");
  EXPECT_EQ(seen.login_type, 1u);
  EXPECT_EQ(seen.network_type, 2);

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
  LogInAsWang();
  ASSERT_TRUE(driver_->Click("working_dlg/switch_btn_101"));
  ASSERT_TRUE(driver_->ChooseTree("channel_dlg/tree", "News"));
  driver_->ProcessEvents();  // the opened folder is laid out
  ASSERT_TRUE(driver_->ChooseTree("channel_dlg/tree", "Sport"));
  driver_->ProcessEvents();
  EXPECT_TRUE(spawner_.runs().empty());  // chosen outside player mode: the detail page only
  context_.flags.Set(kFlagPlayerMode);
  ASSERT_TRUE(driver_->ChooseTree("channel_dlg/tree", "Demo channel"));
  ASSERT_TRUE(Pump([&] { return !spawner_.runs().empty(); }));
  EXPECT_EQ(spawner_.runs()[0],
            (std::vector<std::string>{env_.install() + "/dandry",
                                      "vlx://stream/demo?tip=127.0.0.1:9906&type=asf&ptl=http&typeid=3"
                                      "&id=0123456789abcdef0123456789abcdef&ptlimpl=wmp"}));
}

// The channel dialog, pinned: a channel without an address for the network type starts
// with its "P2PServerIP"; a folder chosen again folds; a channel added twice is listed once.
TEST_F(ClientAppTest, ChannelsFallBackToTheP2PServerFoldAndAreListedOnce) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  LogInAsWang();
  ASSERT_TRUE(driver_->Click("working_dlg/switch_btn_101"));
  ASSERT_TRUE(driver_->ChooseTree("channel_dlg/tree", "News"));
  driver_->ProcessEvents();
  context_.flags.Set(kFlagPlayerMode);
  ASSERT_TRUE(driver_->ChooseTree("channel_dlg/tree", "Sport"));  // no "ip<n>" at all
  ASSERT_TRUE(Pump([&] { return !spawner_.runs().empty(); }));
  EXPECT_EQ(spawner_.runs()[0].back(),
            "vlx://stream/sport?tip=127.0.0.1:9906&type=asf&ptl=http&typeid=4&id=c-sport&ptlimpl=wmp");
  context_.flags.Clear(kFlagPlayerMode);

  auto* tree = ControlCast<TreeControl>(Working()->channel_panel(0).window()->FindChildObject("tree"));
  ASSERT_NE(tree, nullptr);
  std::function<TreeItem(TreeItem)> find_news = [&](TreeItem first) {
    for (TreeItem i = first; i != kNoTreeItem; i = tree->NextItem(i)) {
      if (tree->ItemText(i) == "News") return i;
      if (TreeItem found = find_news(tree->ChildItem(i)); found != kNoTreeItem) return found;
    }
    return kNoTreeItem;
  };
  const TreeItem news = find_news(tree->FirstItem());
  ASSERT_NE(news, kNoTreeItem);
  ASSERT_TRUE(tree->IsExpanded(news));
  ASSERT_TRUE(driver_->ChooseTree("channel_dlg/tree", "News"));
  EXPECT_TRUE(Pump([&] { return !tree->IsExpanded(news); }));

  ChannelDialog& own = Working()->channel_panel(4);
  for (int i = 0; i < 2; ++i) own.AddChannel("c-film");
  ASSERT_TRUE(Pump([&] { return own.channel_count() == 1; }));
  driver_->ProcessEvents();
  EXPECT_EQ(own.channel_count(), 1u);
  const std::string list = env_.Read("77/tempxml/channel_200.xml");
  EXPECT_EQ(list.find("c-film"), list.rfind("c-film")) << list;
}

TEST_F(ClientAppTest, TheOwnChannelListKeepsLaunchedChannelsAndLosesDeletedOnes) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  LogInAsWang();
  ChannelDialog& own = Working()->channel_panel(4);
  // The launcher's URL names the channel: it joins the own list and its file.
  app_->view_manager().RunCommand("excmd", "vlx://stream/demo?tip=127.0.0.1:9906&id=c-film");
  ASSERT_TRUE(Pump([&] { return own.channel_count() == 1; }));
  EXPECT_THAT(env_.Read("77/tempxml/channel_200.xml"), HasSubstr("id=\"c-film\""));
  EXPECT_EQ(spawner_.runs().back(),
            (std::vector<std::string>{env_.install() + "/wardle", "velto://stream/demo?tip=127.0.0.1:9906"}));
  // "del" from the list's menu removes the chosen channel from the tree and the file.
  auto* tree = ControlCast<TreeControl>(own.window()->FindChildObject("tree"));
  ASSERT_NE(tree, nullptr);
  ASSERT_TRUE(tree->Select(tree->FirstItem()));
  own.OnSkinEvent(own.window(), "del", "");
  EXPECT_EQ(own.channel_count(), 0u);
  EXPECT_EQ(env_.Read("77/tempxml/channel_200.xml").find("c-film"), std::string::npos);
}

// The working face's web panels, each seen through the recording browser of its place:
// "big_container" holds the home and the detail panel, "info_top" the top panel and
// "info_bottom" the bottom and the register panel.
class WorkingPanelsTest : public ClientAppFixture {
 protected:
  void SetUp() override {
    ClientAppFixture::SetUp();
    ASSERT_TRUE(env_.WriteLocalCfg());
    Start();
    LogInAsWang();
    nettype_ = std::to_string(context_.session.network_type.load());
  }
  // Hands the server's advertisement text to the dialog and waits for the panels' pages.
  void StoreAds(const std::string& xml, size_t pages) {
    browsing_.Clear();
    Working()->StoreAds(xml);
    ASSERT_TRUE(Pump([&] { return browsing_.Calls().size() >= pages; }));
    driver_->ProcessEvents();
  }
  bool DetailShown() {
    WorkingDialog* w = Working();
    return w->detail_panel().window()->IsVisible() && !w->home_panel().window()->IsVisible();
  }

  std::string nettype_;
};

TEST_F(WorkingPanelsTest, NewAdvertisementsOpenEachPanelsLink) {
  StoreAds("<advertisement UpAD=\"http://ads.example/up\" Client=\"http://ads.example/client?k=1\"/>"
           "<links Bottom=\"http://ads.example/bottom\" Register=\"http://ads.example/reg?from=c\""
           " Search=\"http://s.example/find\"/>",
           4);
  EXPECT_THAT(browsing_.Take(),
              ElementsAre("info_top http://ads.example/up?nettype=" + nettype_,
                          "info_bottom http://ads.example/bottom?nettype=" + nettype_,
                          "big_container http://ads.example/client?k=1&nettype=" + nettype_,
                          "info_bottom http://ads.example/reg?from=c&uid=77&nettype=" + nettype_));
  EXPECT_TRUE(Working()->register_panel().window() != nullptr && !Working()->register_panel().window()->IsVisible());
  EXPECT_TRUE(Working()->bottom_panel().window()->IsVisible());
  EXPECT_TRUE(DetailShown());
  // An empty text keeps the file: the panels open the same links again.
  StoreAds("", 4);
  EXPECT_EQ(browsing_.Take().size(), 4u);
}

// "DownAD" loads in the hidden browser that fills "search_ie", before the panels' links.
TEST_F(WorkingPanelsTest, TheDownloadAdvertisementLoadsInTheHiddenBrowser) {
  StoreAds("<advertisement DownAD=\"http://ads.example/down\" UpAD=\"http://ads.example/up\"/>", 2);
  EXPECT_THAT(browsing_.Take(), ElementsAre("working_panel http://ads.example/down",
                                            "info_top http://ads.example/up?nettype=" + nettype_));
  // Only a changed file sends it there again.
  StoreAds("", 1);
  EXPECT_THAT(browsing_.Take(), ElementsAre("info_top http://ads.example/up?nettype=" + nettype_));
}

TEST_F(WorkingPanelsTest, TheToolbarDrivesTheDetailPanel) {
  StoreAds("<advertisement Client=\"http://ads.example/client\"/>", 1);
  browsing_.Clear();
  WorkingDialog* working = Working();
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
  EXPECT_THAT(browsing_.Take(), ElementsAre("big_container http://s.example/find?q=tv%20%26%20radio%3Fx%3D1"));
  // Without a search text nothing is searched.
  ASSERT_TRUE(driver_->Type("working_dlg/search_word", ""));
  ASSERT_TRUE(driver_->Click("working_dlg/search_btn"));
  driver_->ProcessEvents();
  EXPECT_THAT(browsing_.Calls(), IsEmpty());
}

TEST_F(WorkingPanelsTest, AChosenChannelsDetailPageTakesTheHomePanelsPlace) {
  WorkingDialog* working = Working();
  working->ShowHomePage("http://home.example/");
  EXPECT_THAT(browsing_.Take(), ElementsAre("big_container http://home.example/?nettype=" + nettype_));
  EXPECT_FALSE(DetailShown());
  ASSERT_TRUE(StoreAdInfo(LocalStore::UserPath("\\adinfo.xml"), "<links Detail=\"http://d.example/ch\"/>"));
  ASSERT_TRUE(driver_->Click("working_dlg/switch_btn_101"));
  ASSERT_TRUE(driver_->ChooseTree("channel_dlg/tree", "News"));
  driver_->ProcessEvents();
  ASSERT_TRUE(driver_->ChooseTree("channel_dlg/tree", "Sport"));
  ASSERT_TRUE(Pump([&] { return browsing_.Calls().size() >= 2; }));
  driver_->ProcessEvents();
  const std::string sport = "big_container http://d.example/ch?channelid=c-sport&typeid=4&nettype=" + nettype_;
  EXPECT_THAT(browsing_.Calls(), ::testing::Contains(sport));
  EXPECT_TRUE(DetailShown());
  // The same page again is not reloaded.
  browsing_.Clear();
  working->Navigate("http://d.example/ch?channelid=c-sport&typeid=4&nettype=" + nettype_);
  EXPECT_THAT(browsing_.Take(), ElementsAre("big_container stop"));
}

TEST_F(ClientAppTest, PopupsAreLoggedInTheDaysSystemLog) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  LogInAsWang();
  app_->view_manager().ShowPopup("user_line", "Li Na <online>");
  const std::string day = LocalTimeIso(&clock_).substr(0, 10);
  ASSERT_TRUE(Pump([&] { return env_.Read("77/syslog/" + day + ".xml").find("Li Na") != std::string::npos; }));
  EXPECT_THAT(env_.Read("77/syslog/" + day + ".xml"), HasSubstr(">Li Na &lt;online&gt;</syslog>"));
}

TEST_F(ClientAppTest, TheTrayIconBringsBackTheHiddenWindowAndLogoutReturnsToLogin) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  ASSERT_EQ(tray_.icons.size(), 1u);
  EXPECT_EQ(tray_.tip, "Miravo");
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
  ASSERT_TRUE(env_.server().peer()->WaitUntil([&] {
    const auto commands = env_.server().Commands();
    return std::find(commands.begin(), commands.end(), 3) != commands.end();
  }));
}

TEST_F(ClientAppTest, TheBossKeyHidesAndShowsTheClientOnlyWhenTheSettingEnablesIt) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  const Hwnd main = app_->host().main_frame()->MainHwnd();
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
  EXPECT_TRUE(context_.flags.Has(kFlagHiddenByHotKey));
  ASSERT_TRUE(hot_keys_.Press(kModControl | kModAlt, 'X'));
  ASSERT_TRUE(Pump([&] { return W("main_dlg")->IsVisible(); }));
  EXPECT_EQ(tray_.icons.size(), 1u);
  EXPECT_FALSE(context_.flags.Has(kFlagHiddenByHotKey));

  // The key is given back when the window goes with the client.
  Stop();
  EXPECT_TRUE(hot_keys_.registrations().empty());
}

// A login reconnects with the current "cs" settings once the version check was answered or
// more than 3 s have passed since it; before that it keeps the connection the check opened.
struct ReconnectCase {
  bool version_answered;
  uint32_t wait_ms;  // fake time between the start and the login
  bool reconnects;
};
class LoginReconnectTest : public ClientAppFixture, public ::testing::WithParamInterface<ReconnectCase> {};

TEST_P(LoginReconnectTest, ALoginReconnectsOnlyAfterTheVersionAnswerOrThreeSeconds) {
  const ReconnectCase c = GetParam();
  ASSERT_TRUE(env_.WriteLocalCfg());
  if (!c.version_answered) {
    env_.server().SetExtraHandler([](const SeenMessage& m, std::vector<PeerBytes>*) { return m.header.command == 53; });
  }
  std::unique_ptr<FakeDirectoryServer> moved = FakeDirectoryServer::Start(MakeDemoDirectory(DemoOptions{}));
  ASSERT_NE(moved, nullptr);
  Start();
  if (c.version_answered) {
    ASSERT_TRUE(Pump([&] {
      const std::vector<uint16_t> seen = env_.server().Commands();
      return std::find(seen.begin(), seen.end(), uint16_t{53}) != seen.end();
    }));
  }
  Advance(c.wait_ms);
  driver_->ProcessEvents();
  // The settings now name another server.
  ASSERT_TRUE(WriteFileAtomic(env_.data() + "/local.cfg",
                              "<cfg><login/><cs ip=\"127.0.0.1\" port=\"" + std::to_string(moved->port()) + "\"/></cfg>",
                              0600));
  SubmitLogin("wang", "wang-pass");
  FakeDirectoryServer& reached = c.reconnects ? *moved : env_.server();
  FakeDirectoryServer& other = c.reconnects ? env_.server() : *moved;
  ASSERT_TRUE(Pump([&] { return reached.Logins().size() == 1; }));
  EXPECT_TRUE(other.Logins().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LoginReconnectTest,
                         ::testing::Values(ReconnectCase{false, 0, false}, ReconnectCase{false, 2900, false},
                                           ReconnectCase{false, 4000, true}, ReconnectCase{true, 0, true}));

// The login face opens centred and keeps its size against the user (no thick frame); the
// working face opens centred and can be resized. After a logout the login face is centred
// again, and a password that is not remembered is gone from it.
TEST_F(ClientAppTest, BothFacesAreCentredAndOnlyTheWorkingFaceResizes) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  QWidget* main = W("main_dlg")->Widget();
  const UiRect desk = app_->ui()->DesktopRect();
  const auto centred = [&](int width, int height) {
    return QPoint((desk.width() - width) / 2, (desk.height() - height) / 2);
  };
  EXPECT_EQ(main->pos(), centred(336, 202));
  EXPECT_EQ(main->size(), QSize(336, 202));
  EXPECT_EQ(main->minimumSize(), main->maximumSize());
  W("main_dlg")->SetPos(10, 20, true);  // moved by the user: the working face centres anyway
  LogInAsWang();
  EXPECT_EQ(main->size(), QSize(892, 665));
  // (The offscreen screen is narrower than the face and may nudge it by its frame.)
  EXPECT_LE((main->geometry().topLeft() - centred(892, 665)).manhattanLength(), 4) << main->geometry().x();
  EXPECT_NE(main->minimumSize(), main->maximumSize());
  main->resize(700, 600);
  EXPECT_EQ(main->size(), QSize(700, 600));
  app_->view_manager().RunCommand("logout", "");
  ASSERT_TRUE(TickUntilShort([&] { return main->size() == QSize(336, 202); }));
  EXPECT_EQ(main->minimumSize(), main->maximumSize());
  EXPECT_EQ(main->pos(), centred(336, 202));
  EXPECT_EQ(Text("login_dlg/username"), "wang");
  EXPECT_EQ(Text("login_dlg/userpwd"), "");
}

// The main frame, pinned: the tray tip takes 1 to 127 bytes and keeps the last good one;
// the login face refuses the maximise (caption box, system menu, caption double click) and
// keeps its 336 x 202 panel; the working face takes it.
TEST_F(ClientAppTest, TheMainFramesTipLengthsMaximiseRuleAndLoginPanel) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  MainFrame* frame = app_->host().main_frame();
  EXPECT_EQ(tray_.tip, "Miravo");
  const struct {
    std::string tip;
    int result;
    const char* kept;
  } tips[] = {{std::string(127, 'a'), 1, "a"}, {std::string(128, 'b'), -1, "a"}, {"", -1, "a"}, {"x", 1, "x"}};
  for (const auto& t : tips) {
    EXPECT_EQ(frame->SetTip(t.tip), t.result) << t.tip.size();
    EXPECT_EQ(tray_.tip.substr(0, 1), t.kept) << t.tip.size();
  }
  EXPECT_EQ(W("main_dlg/login_panel")->Widget()->size(), QSize(336, 202));
  UiEngineWindow* main = W("main_dlg");
  struct Refusal {
    uint32_t message;
    WParam wparam;
  };
  const Refusal refusals[] = {{kWmSysCommand, kScMaximize}, {kWmNcLButtonDblClk, 0}};
  for (const Refusal& r : refusals) {
    bool handled = false;
    (void)frame->OnMessage(frame->window(), r.message, r.wparam, 0, &handled);
    EXPECT_TRUE(handled) << r.message;
  }
  ASSERT_TRUE(driver_->MaximizeBox("main_dlg"));
  EXPECT_TRUE(Pump([&] { return !main->IsMaximized(); }));  // undone at once
  LogInAsWang();
  for (const Refusal& r : refusals) {
    bool handled = true;
    (void)frame->OnMessage(frame->window(), r.message, r.wparam, 0, &handled);
    EXPECT_FALSE(handled) << r.message;
  }
  ASSERT_TRUE(driver_->MaximizeBox("main_dlg"));
  ASSERT_TRUE(Pump([&] { return main->IsMaximized(); }));
}

// The working dialog, pinned: the status words after the name, the tray menu's items by
// state, the top panel's 580 minimum, "switch_panel" 200 and a panel switch that restores
// the minimised client, the notice count and the date.
TEST_F(ClientAppTest, TheWorkingDialogsStatusTrayMenuPanelsNoticesAndDate) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  LogInAsWang();
  WorkingDialog* working = Working();
  const std::pair<uint16_t, const char*> words[] = {
      {kStatusOnline, "(在  线)"}, {kStatusBusy, "(忙  碌)"}, {kStatusLeave, "(离  开)"}, {kStatusLeaveEat, "(外出就餐)"},
      {kStatusOffline, "(unknow)"}};
  for (const auto& [state, word] : words) {
    context_.state.Set(state);
    working->SetStatus(state);
    ASSERT_TRUE(Pump([&] { return Text("working_dlg/username").find(word) != std::string::npos; })) << word;
    EXPECT_EQ(Text("working_dlg/username").rfind(word), Text("working_dlg/username").size() - std::strlen(word));
  }

  // The tray menu: 1, 2, 3 always; 4001, 6 and 12 online only; 5 offline only.
  auto enabled = [&](const char* caption) {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr) return std::string("no menu");
    for (QAction* a : menu->actions()) {
      if (a->text() == QString::fromUtf8(caption)) return std::string(a->isEnabled() ? "on" : "off");
    }
    return std::string("missing");
  };
  const char* captions[] = {"打开主面板", "系统设置", "退出", "注销", "登录", "修改个人资料", "公告通知"};
  const struct {
    uint16_t state;
    std::vector<std::string> expected;
  } trays[] = {{kStatusOnline, {"on", "on", "on", "on", "off", "on", "on"}},
               {kStatusOffline, {"on", "on", "on", "off", "on", "off", "off"}}};
  for (const auto& t : trays) {
    context_.state.Set(t.state);
    working->ShowTrayMenu();
    ASSERT_TRUE(Pump([&] { return driver_->IsMenuShowing(); }));
    std::vector<std::string> seen;
    for (const char* caption : captions) seen.push_back(enabled(caption));
    EXPECT_EQ(seen, t.expected) << t.state;
    QApplication::activePopupWidget()->hide();
  }
  context_.state.Set(kStatusOnline);

  // The top panel is never narrower than 580 and 26 lower than its place.
  W("working_dlg/info_top")->SetSize(400, 100, true);
  ASSERT_TRUE(Pump([&] { return working->top_panel().window()->Width() == 580; }));
  EXPECT_EQ(working->top_panel().window()->Height(), 74);

  working->OnSkinEvent(nullptr, "switch_panel", "200");
  ASSERT_TRUE(Pump([&] { return working->channel_panel(4).window()->IsVisible(); }));
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(working->channel_panel(i).window()->IsVisible()) << i;
  // A panel chosen by its skin event brings a minimised client back.
  W("main_dlg")->ShowCmd(kSwShowMinimized);
  ASSERT_TRUE(Pump([&] { return W("main_dlg")->IsMinimized(); }));
  working->OnSkinEvent(nullptr, "switch_panel", "102");
  EXPECT_TRUE(working->channel_panel(1).window()->IsVisible());
  EXPECT_TRUE(Pump([&] { return !W("main_dlg")->IsMinimized(); }));

  for (const char* count : {"公告通知(1)", "公告通知(2)"}) {
    ArgBuffer out;
    OwnedBlock block = NewWorkBlock(2048, &out);
    ASSERT_TRUE(out.PutU32(1) && out.PutU32(2) &&
                out.PutString("<noticeinfo date=\"2026-01-01\" senduid=\"78\" senduname=\"li\">hi</noticeinfo>"));
    working->NoticeArrived(std::move(block));
    ASSERT_TRUE(Pump([&] { return Text("working_dlg/notice_btn") == count; })) << Text("working_dlg/notice_btn");
  }
  const QRegularExpression date(QStringLiteral("^\\d{4}年\\d{2}月\\d{2}日   欢迎光临$"));
  EXPECT_TRUE(date.match(QString::fromStdString(Text("working_dlg/datetime"))).hasMatch()) << Text("working_dlg/datetime");
}

// The popup menus, pinned: found by the tag "menu" and their name only, dressed by the
// template "menu" when they name none, and items enabled and disabled by number.
TEST_F(ClientAppTest, PopupMenusComeFromMenuElementsWithTheDefaultLookAndEnableByNumber) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  EXPECT_EQ(SkinMenuSink::FromSkin("main_dlg"), nullptr);  // a window of that name is no menu
  EXPECT_EQ(SkinMenuSink::FromSkin("nothing"), nullptr);
  SkinMenuSink* menu = SkinMenuSink::FromSkin("menu_icon");
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->engine_window()->Widget()->palette().color(QPalette::Window), QColor(250, 252, 255));
  EXPECT_TRUE(menu->IsItemEnabled(4001));
  EXPECT_TRUE(menu->EnableItem(false, 4001));
  EXPECT_FALSE(menu->IsItemEnabled(4001));
  EXPECT_TRUE(menu->EnableItem(true, 4001));
  EXPECT_TRUE(menu->IsItemEnabled(4001));
  EXPECT_FALSE(menu->EnableItem(false, 999));
  menu->DetachEngine();
  menu->Release();
}

// The status menu opens under the user name, wherever the main window stands on screen.
TEST_F(ClientAppTest, TheStatusMenuOpensUnderTheUserName) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  LogInAsWang();
  W("main_dlg")->SetPos(40, 30, true);
  ASSERT_TRUE(driver_->Click("working_dlg/status_btn"));
  ASSERT_TRUE(Pump([&] { return driver_->IsMenuShowing(); }));
  QWidget* name = W("working_dlg/username")->Widget();
  const QPoint under = name->mapToGlobal(QPoint(0, name->height()));
  ASSERT_NE(under, QPoint(0, name->height()));  // the name does not sit in the corner
  EXPECT_EQ(QApplication::activePopupWidget()->pos(), under);
  QApplication::activePopupWidget()->hide();
}

// Each popup menu of the working face opens again after it closed, whichever way it
// closed: an item chosen, a click elsewhere, Escape. Once a closing menu was taken for
// the close box of its engine window, which went, and the menu never opened again.
TEST_F(ClientAppTest, EveryPopupMenuOpensAgainAfterEachWayOfClosing) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  LogInAsWang();
  ChannelDialog& own = Working()->channel_panel(4);
  const auto [icon, tray_window] = *tray_.icons.begin();
  const struct {
    const char* menu;
    std::function<bool()> pop;
    const char* item;
  } menus[] = {
      {"status", [&] { return driver_->Click("working_dlg/status_btn"); }, "忙碌"},
      {"tray",
       [&, icon = icon, tray_window = tray_window] {
         return windows_.PostMessage(tray_window, kWmTrayCallback, icon, kTrayRButtonUp);
       },
       "打开主面板"},
      {"my channels",
       [&] {
         // Its item removes the channel: it is listed again for the next right click.
         if (own.channel_count() == 0) own.AddChannel("c-film");
         if (!Pump([&] { return own.channel_count() == 1; })) return false;
         Working()->OnSkinEvent(nullptr, "switch_panel", "200");
         // The own list's tree (the other channel panels' trees share its path).
         auto* tree = ControlCast<TreeControl>(own.window()->FindChildObject("tree"));
         return tree != nullptr && driver_->ChooseTree(tree->Window(), tree->ItemText(tree->FirstItem()),
                                                       /*open=*/false, /*context=*/true);
       },
       "从我的频道删除"},
  };
  const char* ways[] = {"item chosen", "click elsewhere", "Escape", "(opens once more)"};
  for (const auto& m : menus) {
    for (const char* way : ways) {
      ASSERT_TRUE(m.pop()) << m.menu << " before " << way;
      ASSERT_TRUE(Pump([&] { return driver_->IsMenuShowing(); })) << m.menu << " before " << way;
      if (way == ways[0]) {
        ASSERT_TRUE(driver_->ChooseMenu(m.item)) << m.menu;
      } else {
        ASSERT_TRUE(driver_->DismissMenu(way == ways[1] ? UiDriver::MenuDismissal::kClickElsewhere
                                                        : UiDriver::MenuDismissal::kEscape));
      }
      ASSERT_TRUE(Pump([&] { return !driver_->IsMenuShowing(); })) << m.menu << " " << way;
    }
  }
  // The status chosen went to the server (request 19).
  EXPECT_TRUE(env_.server().peer()->WaitUntil([&] {
    const auto commands = env_.server().Commands();
    return std::find(commands.begin(), commands.end(), 19) != commands.end();
  }));
}

TEST_F(ClientAppTest, AWrongPasswordShowsItsMessageAndEnablesTheControls) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  driver_->AnswerNextMessageBox(kIdOk);
  SubmitLogin("wang", "nope");
  ASSERT_TRUE(Pump([&] { return !driver_->message_boxes().empty(); }));
  EXPECT_EQ(driver_->message_boxes()[0].text, "密码错误!");
  EXPECT_EQ(driver_->message_boxes()[0].caption, "Miravo");
  ASSERT_TRUE(Pump([&] { return W("login_dlg/login")->IsEnabled(); }));
  EXPECT_THAT(Text("login_dlg/login_ret"), HasSubstr("result:2"));
  EXPECT_EQ(context_.state.Get(), kStatusOffline);
}

TEST_F(ClientAppTest, ALoginWithoutAnswerTimesOutOnTheEleventhSecond) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  env_.server().SetAnswerLogins(false);
  Start();
  SubmitLogin("wang", "wang-pass");
  ASSERT_TRUE(Pump([&] { return Logins() == 1; }));
  EXPECT_FALSE(W("login_dlg/login")->IsEnabled());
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
  ASSERT_TRUE(TickUntilShort([&] { return env_.Read("uid.cfg").find("pwd=") != std::string::npos; }));
  const std::string uids = env_.Read("uid.cfg");
  EXPECT_THAT(uids, HasSubstr("UserName=\"wang\""));
  EXPECT_EQ(uids.find("wang-pass"), std::string::npos) << uids;
  const std::string cfg = env_.Read("local.cfg");
  EXPECT_THAT(cfg, HasSubstr("remember_pwd=\"true\""));
  EXPECT_THAT(cfg, HasSubstr("auto_login=\"true\""));
  EXPECT_THAT(cfg, HasSubstr("uid=\"77\""));
  Stop();

  // Next start, on the same server: the account and its password are filled in and the
  // first tick logs in.
  ASSERT_TRUE(env_.WriteLocalCfg("remember_pwd=\"true\" auto_login=\"true\" uid=\"77\""));
  Start();
  EXPECT_EQ(Text("login_dlg/username"), "wang");
  EXPECT_EQ(Text("login_dlg/userpwd"), "wang-pass");
  Advance(1000);
  ASSERT_TRUE(Pump([&] { return Logins() == 2; }));
  EXPECT_EQ(env_.server().Logins()[1].password, "wang-pass");
  EXPECT_TRUE(TickUntilShort([&] { return W("main_dlg")->Width() == 892; })) << "the second run was not answered";
}

// The login dialog, pinned: each failed result's messages (99 two in a row, 8 none), a
// session ended from elsewhere, and a password kept only when "remember" was checked.
TEST_F(ClientAppTest, LoginResultsTheirMessagesAndAPasswordKeptOnlyWhenRemembered) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  LoginDialog& login = app_->host().main_frame()->login_dialog();
  const struct {
    uint16_t result;
    std::vector<std::string> messages;
  } results[] = {{1, {"用户不存在!"}},     {3, {"用户未初始化!"}}, {7, {"帐号已经停用!"}},
                 {99, {"登录参数错误!", "数据服务器未反应!"}}, {8, {}}};
  // Result 3 also opens the account set-up form, modal over the login window: each time it
  // shows, its index line is read and it is closed.
  std::vector<std::string> forms;
  QTimer closer;
  closer.setInterval(5);
  QObject::connect(&closer, &QTimer::timeout, &closer, [&] {
    UiEngineWindow* form = W("active_user_dlg");
    if (form == nullptr || !form->IsVisible()) return;
    forms.push_back(Text("active_user_dlg/userindex"));
    (void)driver_->Click("active_user_dlg/cancel");
  });
  closer.start();
  ASSERT_TRUE(driver_->Type("login_dlg/username", "1001.3"));
  for (const auto& r : results) {
    // Unanswered, each box is recorded and closed by the driver.
    const size_t before = driver_->message_boxes().size();
    login.OnLoginReply(r.result, "why");
    ASSERT_TRUE(Pump([&] { return Text("login_dlg/login_ret").find("result:" + std::to_string(r.result)) !=
                                  std::string::npos; }));
    (void)PumpShort([] { return false; });
    std::vector<std::string> seen;
    for (size_t i = before; i < driver_->message_boxes().size(); ++i) seen.push_back(driver_->message_boxes()[i].text);
    EXPECT_EQ(seen, r.messages) << r.result;
    EXPECT_THAT(Text("login_dlg/login_ret"), HasSubstr("desc:why"));
  }
  // Only result 3 opened the form, for the typed account.
  EXPECT_EQ(forms, std::vector<std::string>{"1001.3"});
  closer.stop();
  login.LoggedInElsewhere(1);
  ASSERT_TRUE(Pump([&] { return driver_->message_boxes().back().text == "用户已经在其它地方上线!"; }));

  // Unchecked "remember": the account is kept, its password is not.
  ASSERT_TRUE(Retype("login_dlg/username", "wang"));
  ASSERT_TRUE(Retype("login_dlg/userpwd", "wang-pass"));
  ASSERT_TRUE(driver_->SetChecked("login_dlg/remember_pwd", false));
  ASSERT_TRUE(driver_->Click("login_dlg/login"));
  ASSERT_TRUE(TickUntilShort([&] { return env_.Read("uid.cfg").find("UserName=\"wang\"") != std::string::npos; }));
  EXPECT_EQ(env_.Read("uid.cfg").find("pwd="), std::string::npos) << env_.Read("uid.cfg");
  EXPECT_EQ(env_.Read("local.cfg").find("remember_pwd"), std::string::npos);
}

// The last account's remembered password fills the password field only while "remember"
// is checked: a password left in uid.cfg is not shown once the user unchecked it.
TEST_F(ClientAppTest, ARememberedPasswordIsFilledInOnlyWhenRememberIsChecked) {
  const std::string stored = LocalStore::ProtectPassword("wang-pass");
  ASSERT_FALSE(stored.empty());
  ASSERT_TRUE(WriteFileAtomic(env_.data() + "/uid.cfg",
                              "<uids><uid UserName=\"wang\" euindex=\"1001.1\" uid=\"77\" pwd=\"" + stored + "\"/></uids>",
                              0600));
  const std::pair<const char*, const char*> cases[] = {{"remember_pwd=\"true\" uid=\"77\"", "wang-pass"},
                                                       {"uid=\"77\"", ""}};
  for (const auto& [login, password] : cases) {
    ASSERT_TRUE(env_.WriteLocalCfg(login));
    Start();
    EXPECT_EQ(Text("login_dlg/username"), "wang") << login;
    EXPECT_EQ(Text("login_dlg/userpwd"), password) << login;
    Stop();
  }
}

// The session ends (the exit is asked for, as on SIGTERM) while one of the login dialog's
// boxes waits: the box ends, the dialog goes on with its own window, and the exit
// sequence runs from the outer loop. The auto-login box of an empty account (in the
// dialog's timer) and the box of result 3 (in its login result) each once read the freed
// dialog after the exit had run inside them.
TEST_F(ClientAppTest, TheExitAskedWhileALoginBoxWaitsRunsAfterTheBoxReturns) {
  const struct {
    const char* login;  // local.cfg's "login" attributes
    const char* box;
  } cases[] = {{"auto_login=\"true\"", "输入的用户名与密码不能为空!"}, {"", "用户未初始化!"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(env_.WriteLocalCfg(c.login));
    Start();
    std::vector<std::string> boxes;
    auto* engine = dynamic_cast<QtUiEngine*>(app_->ui());
    ASSERT_NE(engine, nullptr);
    // The box is not answered: the exit comes while it waits.
    engine->SetMessageBoxObserver([&](QMessageBox* box) {
      boxes.push_back(box->text().toStdString());
      app_->view_manager().Exit();
    });
    if (std::string(c.login).empty()) {
      app_->host().main_frame()->login_dialog().OnLoginReply(3, "");
    } else {
      Advance(1000);  // the dialog's first tick logs in
    }
    ASSERT_TRUE(Pump([&] { return app_->view_manager().window() == kNoWindow; })) << c.box;
    driver_->ProcessEvents();
    EXPECT_EQ(boxes, std::vector<std::string>{c.box});
    EXPECT_EQ(app_->host().main_frame(), nullptr) << c.box;
    EXPECT_EQ(windows_.NestedLoopDepth(), 0);
    engine->SetMessageBoxObserver(nullptr);
    Stop();
  }
}

// An account login after an anonymous one goes by the account login type (by user name
// here, none having been chosen): it once went as anonymous (type 4) with the account's
// name and password, and the server refused the password.
TEST_F(ClientAppTest, AnAccountLoginAfterAnAnonymousOneIsSentAsAnAccountLogin) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  ASSERT_TRUE(driver_->SetChecked("login_dlg/login_anonymous", true));
  ASSERT_TRUE(driver_->Click("login_dlg/login"));
  ASSERT_TRUE(TickUntilShort([&] { return W("main_dlg")->Width() == 892; }));
  app_->view_manager().RunCommand("logout", "");
  ASSERT_TRUE(Pump([&] { return W("main_dlg")->ClientRect().right == 336 && W("login_dlg/login")->IsEnabled(); }));
  ASSERT_TRUE(driver_->SetChecked("login_dlg/login_anonymous", false));
  LogInAsWang();
  const auto logins = env_.server().Logins();
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].login_type, 4u);
  EXPECT_EQ(logins[1].login_type, 1u);
  EXPECT_EQ(logins[1].user, "wang");
  EXPECT_EQ(logins[1].result, 0u);
}

// A session that ends because the server fell silent stops the channel as a logout does
// (the streaming shell is told to stop) and the login face says that the connection to
// the server was lost; once wardle went on running hidden, holding the stream port.
TEST_F(ClientAppTest, ASessionEndedBySilenceStopsTheChannelAndSaysTheConnectionWasLost) {
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  LogInAsWang();
  app_->view_manager().RunCommand("excmd", "vlx://stream/demo?tip=127.0.0.1:9906&id=c-film");
  ASSERT_TRUE(Pump([&] { return !spawner_.runs().empty(); }));
  ASSERT_EQ(spawner_.runs().back(),
            (std::vector<std::string>{env_.install() + "/wardle", "velto://stream/demo?tip=127.0.0.1:9906"}));
  // The server stops answering anything.
  env_.server().SetExtraHandler([](const SeenMessage&, std::vector<PeerBytes>*) { return true; });
  Advance(kSilenceLimitMs + 5000);
  ASSERT_TRUE(Pump([&] { return W("main_dlg")->ClientRect().right == 336; }));
  EXPECT_EQ(context_.state.Get(), kStatusOffline);
  EXPECT_EQ(spawner_.runs().back(), (std::vector<std::string>{env_.install() + "/wardle", "velto://cmdkill"}));
  EXPECT_EQ(Text("login_dlg/login_ret"), kConnectionLostText);

  // A logout stops the channel once, and says nothing of a lost connection.
  env_.server().SetExtraHandler(nullptr);
  LogInAsWang();
  app_->view_manager().RunCommand("excmd", "vlx://stream/demo?tip=127.0.0.1:9906&id=c-film");
  const size_t runs = spawner_.runs().size();
  app_->view_manager().RunCommand("logout", "");
  ASSERT_TRUE(Pump([&] { return W("main_dlg")->ClientRect().right == 336; }));
  driver_->ProcessEvents();
  EXPECT_EQ(spawner_.runs().size(), runs + 1);
  EXPECT_EQ(Text("login_dlg/login_ret"), "");
}

TEST_F(ClientAppTest, AnAnonymousLoginSendsTheStoredNameAndTheConfiguredPassword) {
  ASSERT_TRUE(env_.WriteLocalCfg("login_anonymous=\"true\" auto_login=\"true\""));
  Start();
  EXPECT_FALSE(W("login_dlg/username")->IsEnabled());
  Advance(1000);
  ASSERT_TRUE(Pump([&] { return Logins() == 1; }));
  const auto seen = env_.server().Logins()[0];
  EXPECT_EQ(seen.login_type, 4u);
  EXPECT_EQ(seen.password, ClientTestEnv::kAnonymousPassword);
  EXPECT_EQ(seen.user.size(), 36u);
  EXPECT_THAT(env_.Read("local.cfg"), HasSubstr("anonymous=\"" + seen.user + "\""));
}

}  // namespace
}  // namespace miravo
