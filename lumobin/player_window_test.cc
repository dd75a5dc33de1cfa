// The player window, its floating frame and their web panels in the assembled client (real
// skin and UI engine, fake clock), with recording browsers and a recording player-view
// manager whose views join the client's bus as the real ones do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

#include <QWidget>

#include "controls/playerviews/orvane_api.h"
#include "core/store/local_store.h"
#include "platform/com/com_runtime.h"
#include "platform/win/stream_port.h"
#include "shell/commands/day_files.h"
#include "shell/windows/player_window.h"
#include "testing/client/client_app_fixture.h"
#include "testing/fake_player_views/recording_player_views.h"
#include "testing/fake_windows/call_log.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PlayerWindowTest : public ClientAppFixture {
 protected:
  void SetUp() override {
    ClientAppFixture::SetUp();
    player_views_ = &views_;
    ASSERT_TRUE(env_.WriteLocalCfg());
    Start();
    ASSERT_TRUE(Pump([&] { return W("player_wap_dlg") != nullptr && W("player_dlg") != nullptr; }));
  }
  void TearDown() override {
    ClientAppFixture::TearDown();
    views_.wmp.reset();
    views_.real.reset();
  }

  PlayerWindowApi* Player() { return FindPlayerWindow(app_->view_manager()); }
  // Logs in (the user's folder exists then) and writes its adinfo.xml.
  void LogInWithAds(const std::string& xml) {
    LogInAsWang();
    ASSERT_TRUE(StoreAdInfo(LocalStore::UserPath("\\adinfo.xml"), xml));
    browsing_.Clear();
  }
  void RunStream(const std::string& url) { app_->view_manager().RunCommand("excmd", url); }
  std::vector<std::vector<std::string>> Opened() { return spawner_.runs(); }

  CallLog calls_;
  RecordingPlayerViews views_{&calls_};
};

TEST_F(PlayerWindowTest, TheStreamNameIsTheLastPathPieceWithoutQueryAndExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:9906/00ab.asf?x=1", "00ab"}, {"rtsp://h/x/a.b.rm", "a.b"}, {"c:\\x\\y.asf", "y"},
      {"abc", "abc"}, {"http://h/dir/", ""},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(PlayerStreamName(url), name) << url;
}

TEST_F(PlayerWindowTest, PanelQueriesJoinAnExistingQueryWithAnAmpersand) {
  EXPECT_EQ(WithPanelQuery("http://a/p", false, 7, 2), "http://a/p?nettype=2");
  EXPECT_EQ(WithPanelQuery("http://a/p", true, 7, 2), "http://a/p?uid=7&nettype=2");
  EXPECT_EQ(WithPanelQuery("https://a/p?k=1", true, 7, 1), "https://a/p?k=1&uid=7&nettype=1");
}

TEST_F(PlayerWindowTest, AChannelShowsTheAdvertisementForTenSecondsThenPlaysInTheWindowsMediaView) {
  LogInWithAds("<advertisement VideoAD=\"http://ads/v?k=1\" GoAD=\"one\n\ntwo\"/>"
               "<links Leftcorner=\"https://ads/corner\"/>");
  const std::string uid = std::to_string(context_.session.user_id.load());
  // The Windows Media view was made with the window, inside "wmp".
  ASSERT_NE(views_.wmp, nullptr);
  EXPECT_EQ(views_.wmp->GetWindow(), W("player_dlg/wmp")->Handle());
  RunStream("vlx://stream/demo.asf?tip=127.0.0.1:9906&type=asf&ptl=http&typeid=1&id=7&ptlimpl=wmp");
  EXPECT_THAT(browsing_.Take(), ElementsAre("ie about:blank", "ie http://ads/v?k=1&nettype=1",
                                            "bottom https://ads/corner?uid=" + uid + "&nettype=1"));
  EXPECT_TRUE(W("player_wap_dlg")->IsVisible());
  EXPECT_TRUE(W("main_dlg")->IsMinimized());
  EXPECT_TRUE(W("player_dlg/ie")->IsVisible());
  EXPECT_FALSE(W("player_dlg/wmp")->IsVisible());
  EXPECT_FALSE(Player()->IsPlaying());

  Advance(9900);
  EXPECT_THAT(calls_.Calls(), IsEmpty());  // still the advertisement
  Advance(200);
  EXPECT_THAT(calls_.Take(), ElementsAre("wmp.Play http://localhost:9906/demo.asf"));
  EXPECT_TRUE(Player()->IsPlaying());
  EXPECT_TRUE(W("player_dlg/wmp")->IsVisible());
  EXPECT_FALSE(W("player_dlg/ie")->IsVisible());

  // A live stream: no duration, so the time bar covers three hours and stays off.
  views_.wmp->Send(PlayerEvent::MediaOpen(240, 320, 0));
  views_.wmp->Send(PlayerEventKind::kPlaying);
  EXPECT_EQ(Text("player_dlg/wmp_info"), "播放中...");
  auto* time_bar = ControlCast<TrackbarControl>(W("player_dlg/time_trackbar"));
  ASSERT_NE(time_bar, nullptr);
  EXPECT_EQ(time_bar->Max(), 10800);
  EXPECT_FALSE(W("player_dlg/time_trackbar")->IsEnabled());
  EXPECT_EQ(ControlCast<TrackbarControl>(W("player_dlg/sound_trackbar"))->Pos(), 30);

  // Timer 55 every 3 s: the buffering percentage, then the position alone with six blanks
  // on each side; timer 14 every 10 s: the advertisement texts in turn (timer 55 shows
  // nothing while the view neither buffers nor plays).
  views_.wmp->state = 6;
  Advance(3000);
  EXPECT_EQ(Text("player_dlg/wmp_info"), "缓冲中(42%)...");
  views_.wmp->state = 3;
  views_.wmp->position = 75.9;
  Advance(3000);
  EXPECT_EQ(Text("player_dlg/wmp_info"), "      00:01:15      ");
  EXPECT_EQ(ControlCast<TrackbarControl>(W("player_dlg/time_trackbar"))->Pos(), 75);
  views_.wmp->state = 0;
  Advance(10000);
  EXPECT_EQ(Text("player_dlg/wmp_info"), "one");
  Advance(10000);
  EXPECT_EQ(Text("player_dlg/wmp_info"), "two");
  Advance(10000);
  EXPECT_EQ(Text("player_dlg/wmp_info"), "one");
  views_.wmp->Send(PlayerEventKind::kStopped);
  EXPECT_EQ(Text("player_dlg/wmp_info"), "已停止");
  EXPECT_TRUE(W("player_dlg/play")->IsVisible());
  EXPECT_FALSE(W("player_dlg/pause")->IsVisible());
}

TEST_F(PlayerWindowTest, EachEventOfTheViewShowsItsWordInTheStatusLine) {
  ASSERT_NE(views_.wmp, nullptr);
  const std::pair<PlayerEventKind, const char*> cases[] = {
      {PlayerEventKind::kStopped, "已停止"},          {PlayerEventKind::kPaused, "已暂停"},
      {PlayerEventKind::kScanForward, "查找中..."},   {PlayerEventKind::kScanReverse, "查找中..."},
      {PlayerEventKind::kSeeking, "查找中..."},       {PlayerEventKind::kTransitioning, "获得媒体..."},
      {PlayerEventKind::kContacting, "正在连接..."},  {PlayerEventKind::kWaiting, "等待..."},
      {PlayerEventKind::kPlaying, "播放中..."},       {PlayerEventKind::kBuffering, "缓冲中..."},
  };
  for (const auto& [kind, text] : cases) {
    views_.wmp->Send(kind);
    EXPECT_EQ(Text("player_dlg/wmp_info"), text) << PlayerEventName(kind);
  }
  // Mouse moves and the opened media change nothing there.
  views_.wmp->Send(PlayerEvent::MouseMove(1, 2, 3));
  views_.wmp->Send(PlayerEvent::MediaOpen(240, 320, 0));
  EXPECT_EQ(Text("player_dlg/wmp_info"), "缓冲中...");
}

// The player asks the port the user's own engine published (another user's engine may hold
// 9906); without one it asks 9906. Only a local stream URL is changed.
TEST_F(PlayerWindowTest, ThePlayerAsksThePortItsOwnUsersEnginePublished) {
  EXPECT_EQ(WithLocalStreamPort("http://localhost:9906/a.asf", 9907), "http://localhost:9907/a.asf");
  EXPECT_EQ(WithLocalStreamPort("mms://localhost:9906/a", 0), "mms://localhost:9906/a");
  EXPECT_EQ(WithLocalStreamPort("http://ads/?u=http://localhost:9906/a", 9907), "http://ads/?u=http://localhost:9906/a");
  LogInWithAds("<advertisement/>");
  RunStream("vlx://stream/demo.asf?tip=127.0.0.1:9906&type=asf&ptl=http&typeid=1&id=7&ptlimpl=wmp");
  Advance(10100);
  EXPECT_THAT(calls_.Take(), ElementsAre("wmp.Play http://localhost:9906/demo.asf"));
  ASSERT_TRUE(PublishStreamPort(env_.rendezvous(), 9907));
  RunStream("vlx://stream/demo.asf?tip=127.0.0.1:9906&type=asf&ptl=http&typeid=1&id=7&ptlimpl=wmp");
  Advance(10100);
  EXPECT_THAT(calls_.Take(), ElementsAre("wmp.Stop", "wmp.Play http://localhost:9907/demo.asf"));
  // A port file others may write is not believed.
  ASSERT_EQ(::chmod((env_.rendezvous() + "/" + kStreamPortFileName).c_str(), 0622), 0);
  RunStream("vlx://stream/demo.asf?tip=127.0.0.1:9906&type=asf&ptl=http&typeid=1&id=7&ptlimpl=wmp");
  Advance(10100);
  EXPECT_THAT(calls_.Take(), ElementsAre("wmp.Stop", "wmp.Play http://localhost:9906/demo.asf"));
}

TEST_F(PlayerWindowTest, RealMediaTypesPlayInTheRealPlayerViewAndASecondPlayRestartsTheWait) {
  LogInWithAds("<advertisement/>");
  Player()->Play("rtsp://localhost:9906/a.rm", "rm", "rtsp");
  Advance(5000);
  Player()->Play("rtsp://localhost:9906/b.rmvb", "rmvb", "rtsp");
  Advance(9000);
  EXPECT_THAT(calls_.Calls(), IsEmpty());  // the ten seconds began again
  Advance(1100);
  ASSERT_NE(views_.real, nullptr);
  EXPECT_THAT(calls_.Take(), ElementsAre("real.Play rtsp://localhost:9906/b.rmvb"));
  // Capitals are not a RealMedia type.
  Player()->Play("http://localhost:9906/c.RM", "RM", "http");
  EXPECT_THAT(calls_.Take(), ElementsAre("wmp.Stop", "real.Stop"));  // a new play stops both
  Advance(10100);
  EXPECT_THAT(calls_.Take(), ElementsAre("wmp.Play http://localhost:9906/c.RM"));
}

TEST_F(PlayerWindowTest, ButtonsAndTrackbarsDriveTheCurrentView) {
  LogInWithAds("<advertisement/>");
  FindPlayerFrame(app_->view_manager())->Show(true);
  Player()->Play("http://localhost:9906/demo.asf", "asf", "http");
  Advance(10100);
  calls_.Clear();
  views_.wmp->Send(PlayerEvent::MediaOpen(0, 0, 600));
  views_.wmp->Send(PlayerEventKind::kPlaying);
  EXPECT_TRUE(W("player_dlg/time_trackbar")->IsEnabled());
  EXPECT_TRUE(W("player_dlg/pause")->IsEnabled());
  ASSERT_TRUE(driver_->Click("player_dlg/pause"));
  ASSERT_TRUE(driver_->Click("player_dlg/play"));
  ASSERT_TRUE(driver_->Click("player_dlg/mute"));
  EXPECT_TRUE(W("player_dlg/speaker")->IsVisible());
  // Moving the volume while muted unmutes first.
  W("player_dlg")->Send(kWmHScroll, MakeLong(kTbThumbTrack, 70), W("player_dlg/sound_trackbar")->Handle());
  EXPECT_TRUE(W("player_dlg/mute")->IsVisible());
  // Releasing the time bar seeks, unless at or past the end.
  W("player_dlg")->Send(kWmHScroll, MakeLong(kTbEndTrack, 120), W("player_dlg/time_trackbar")->Handle());
  W("player_dlg")->Send(kWmHScroll, MakeLong(kTbEndTrack, 600), W("player_dlg/time_trackbar")->Handle());
  ASSERT_TRUE(driver_->Click("player_dlg/max_go"));
  EXPECT_THAT(calls_.Take(), ElementsAre("wmp.Pause 1", "wmp.Pause 0", "wmp.SetMute 1", "wmp.SetMute 0",
                                         "wmp.SetVolume 70", "wmp.SetPosition 120", "wmp.SetFullScreen 1"));
}

TEST_F(PlayerWindowTest, ClosingTheFrameStopsTheStreamShellAndBringsBackTheMainWindow) {
  LogInWithAds("<advertisement/>");
  RunStream("vlx://stream/demo?tip=127.0.0.1:9906&type=&ptl=mms&typeid=1&id=7&ptlimpl=wmp");
  Advance(10100);
  EXPECT_THAT(calls_.Take(), ElementsAre("wmp.Play mms://localhost:9906/demo"));
  ASSERT_TRUE(W("main_dlg")->IsMinimized());
  W("player_wap_dlg")->Send(kWmClose, 0, 0);
  EXPECT_FALSE(W("player_wap_dlg")->IsVisible());
  EXPECT_FALSE(Player()->IsPlaying());
  EXPECT_THAT(calls_.Take(), ElementsAre("wmp.Stop"));
  EXPECT_FALSE(W("main_dlg")->IsMinimized());
  EXPECT_TRUE(W("main_dlg")->IsVisible());
  const std::vector<std::string> last = Opened().back();
  EXPECT_EQ(last.back(), "velto://cmdkill");
  // In player mode closing the frame only hides it.
  context_.flags.Set(kFlagPlayerMode);
  W("player_wap_dlg")->Show(true);
  W("player_wap_dlg")->Send(kWmClose, 0, 0);
  EXPECT_FALSE(W("player_wap_dlg")->IsVisible());
  EXPECT_THAT(calls_.Calls(), IsEmpty());
}

// Logout ends the user's channel as the exit does: the player stops (and with it the
// streaming shell) and its floating frame closes, also while the advertisement still runs,
// so nothing of it plays on into the next user's session.
TEST_F(PlayerWindowTest, LogoutStopsTheChannelAndClosesTheFloatingPlayer) {
  LogInWithAds("<advertisement/>");
  RunStream("vlx://stream/demo?tip=127.0.0.1:9906&type=asf&ptl=http&typeid=1&id=7&ptlimpl=wmp");
  Advance(10100);
  ASSERT_TRUE(Player()->IsPlaying());
  ASSERT_TRUE(W("player_wap_dlg")->IsVisible());
  calls_.Clear();
  app_->view_manager().RunCommand("logout", "");
  EXPECT_FALSE(Player()->IsPlaying());
  EXPECT_FALSE(W("player_wap_dlg")->IsVisible());
  EXPECT_THAT(calls_.Take(), ElementsAre("wmp.Stop"));
  EXPECT_EQ(Opened().back().back(), "velto://cmdkill");
  ASSERT_TRUE(Pump([&] { return W("main_dlg")->Width() == 336; }));  // the login face

  // A channel still in its advertisement never starts once the session is gone.
  LogInWithAds("<advertisement/>");
  RunStream("vlx://stream/demo?tip=127.0.0.1:9906&type=asf&ptl=http&typeid=1&id=7&ptlimpl=wmp");
  Advance(5000);
  app_->view_manager().RunCommand("logout", "");
  EXPECT_FALSE(W("player_wap_dlg")->IsVisible());
  Advance(6000);
  EXPECT_THAT(calls_.Take(), ElementsAre("wmp.Stop"));
  EXPECT_FALSE(Player()->IsPlaying());
}

// At start (2251 code 29) the floating frame is centred and laid out once with one pixel
// more of client height than its template: the player fills it, the screen and its bar
// follow the extra pixel, and the chat column keeps its 270 pixels beside them.
TEST_F(PlayerWindowTest, TheFrameOpensCentredAndLaidOut) {
  QWidget* frame = W("player_wap_dlg")->Widget();
  const UiRect desk = app_->ui()->DesktopRect();
  EXPECT_EQ(frame->pos(), QPoint((desk.width() - frame->width()) / 2, (desk.height() - frame->height()) / 2));
  EXPECT_EQ(W("player_wap_dlg")->ClientRect().bottom, 561);  // the template's 560, plus 1
  FindPlayerFrame(app_->view_manager())->Show(true);  // a hidden window gets its size when shown
  driver_->ProcessEvents();
  EXPECT_EQ(W("player_dlg")->Widget()->size(), QSize(920, 561));
  EXPECT_EQ(W("player_dlg/wmp")->Widget()->geometry(), QRect(12, 0, 611, 367));
  EXPECT_EQ(W("player_dlg/wmp_contrl")->Widget()->geometry(), QRect(12, 367, 611, 40));
  EXPECT_EQ(W("player_dlg/chat")->Widget()->geometry(), QRect(638, 0, 270, 549));
}

// The fold buttons: folding the chat column makes the frame 270 pixels narrower and gives
// the screen the column's margin; folding the advertisement row makes it 127 lower.
// Unfolding gives both back.
TEST_F(PlayerWindowTest, TheFoldButtonsFoldTheFrameByTheChatColumnAndTheAdvertisementRow) {
  FindPlayerFrame(app_->view_manager())->Show(true);
  driver_->ProcessEvents();
  QWidget* frame = W("player_wap_dlg")->Widget();
  const QSize before = frame->size();
  ASSERT_TRUE(driver_->Click("player_dlg/folder_button"));
  ASSERT_TRUE(Pump([&] { return frame->width() == before.width() - 270; }));
  EXPECT_EQ(W("player_dlg/wmp")->Widget()->width(), W("player_dlg")->Widget()->width() - 27);
  EXPECT_EQ(W("player_dlg/chat")->Widget()->width(), 0);
  ASSERT_TRUE(driver_->Click("player_dlg/folder_button2"));
  ASSERT_TRUE(Pump([&] { return frame->height() == before.height() - 127; }));
  EXPECT_EQ(W("player_dlg/bottom")->Widget()->height(), 0);
  ASSERT_TRUE(driver_->Click("player_dlg/folder_button"));
  ASSERT_TRUE(driver_->Click("player_dlg/folder_button2"));
  ASSERT_TRUE(Pump([&] { return frame->size() == before; }));
  EXPECT_EQ(W("player_dlg/chat")->Widget()->width(), 270);
  EXPECT_EQ(W("player_dlg/wmp")->Widget()->width(), W("player_dlg")->Widget()->width() - 309);
}

// The status text is light on the dark bar, the fold buttons show which way they fold, and
// the chat column is a light pane before any room fills it.
TEST_F(PlayerWindowTest, TheBarTextIsReadableAndTheFoldButtonsAndChatColumnHaveTheirLook) {
  FindPlayerFrame(app_->view_manager())->Show(true);
  driver_->ProcessEvents();
  EXPECT_GT(W("player_dlg/wmp_info")->Widget()->palette().color(QPalette::WindowText).lightness(), 200);
  auto lightness = [&](const char* path, int x, int y) {
    return W(path)->Widget()->grab().toImage().pixelColor(x, y).lightness();
  };
  // The side button: an arrow to the right (fold the chat away), to the left once folded.
  EXPECT_GT(lightness("player_dlg/folder_button", 5, 15), 150);
  EXPECT_LT(lightness("player_dlg/folder_button", 1, 2), 100);
  EXPECT_GT(lightness("player_dlg/folder_button2", 20, 6), 150);
  EXPECT_GT(lightness("player_dlg/chat", 100, 100), 200);
  ASSERT_TRUE(driver_->Click("player_dlg/folder_button"));
  EXPECT_TRUE(ControlCast<ButtonControl>(W("player_dlg/folder_button"))->IsChecked());
  EXPECT_LT(lightness("player_dlg/folder_button", 5, 15), 100);
}

// The boss key leaves nothing of the client on screen: the playing floating player goes
// with the main window and comes back with it.
TEST_F(PlayerWindowTest, TheBossKeyHidesAndBringsBackThePlayingFloatingPlayer) {
  LogInWithAds("<advertisement/>");
  ASSERT_TRUE(LocalStore::WriteSection("<hotkey enabled=\"true\"/>"));
  RunStream("vlx://stream/demo?tip=127.0.0.1:9906&type=asf&ptl=http&typeid=1&id=7&ptlimpl=wmp");
  Advance(10100);
  ASSERT_TRUE(Player()->IsPlaying());
  ASSERT_TRUE(W("player_wap_dlg")->IsVisible());
  ASSERT_TRUE(hot_keys_.Press(kModControl | kModAlt, 'X'));
  ASSERT_TRUE(Pump([&] { return !W("main_dlg")->IsVisible(); }));
  EXPECT_FALSE(W("player_wap_dlg")->IsVisible());
  ASSERT_TRUE(hot_keys_.Press(kModControl | kModAlt, 'X'));
  ASSERT_TRUE(Pump([&] { return W("main_dlg")->IsVisible(); }));
  EXPECT_TRUE(W("player_wap_dlg")->IsVisible());
  // In player mode the player lives in the working face: the frame stays hidden.
  context_.flags.Set(kFlagPlayerMode);
  W("player_wap_dlg")->Show(false);
  ASSERT_TRUE(hot_keys_.Press(kModControl | kModAlt, 'X'));
  ASSERT_TRUE(Pump([&] { return !W("main_dlg")->IsVisible(); }));
  ASSERT_TRUE(hot_keys_.Press(kModControl | kModAlt, 'X'));
  ASSERT_TRUE(Pump([&] { return W("main_dlg")->IsVisible(); }));
  EXPECT_FALSE(W("player_wap_dlg")->IsVisible());
}

TEST_F(PlayerWindowTest, PlayerModeMovesThePlayerIntoTheWorkingFaceAndBack) {
  LogInWithAds("<advertisement/>");
  RunStream("vlx://stream/demo?tip=127.0.0.1:9906&type=asf&ptl=http&typeid=1&id=7&ptlimpl=wmp");
  Advance(10100);
  ASSERT_TRUE(Player()->IsPlaying());
  QWidget* player = W("player_dlg")->Widget();
  ASSERT_TRUE(driver_->Click("working_dlg/playermode_btn"));
  ASSERT_TRUE(Pump([&] { return player->parentWidget() == W("working_dlg/player_wap")->Widget(); }));
  EXPECT_FALSE(W("player_wap_dlg")->IsVisible());
  EXPECT_EQ(player->size(), W("working_dlg/player_wap")->Widget()->size());
  EXPECT_FALSE(W("player_dlg/chat")->IsVisible());  // the player-mode layout
  ASSERT_TRUE(driver_->Click("working_dlg/playermode_btn"));
  ASSERT_TRUE(Pump([&] { return player->parentWidget() == W("player_wap_dlg")->Widget(); }));
  EXPECT_TRUE(W("player_wap_dlg")->IsVisible());  // shown again: the channel plays
  EXPECT_TRUE(W("player_dlg/chat")->IsVisible());
}

// Without an injected manager the program takes the player-view component shipped in its
// install folder, registering it on first start.
class ShippedPlayerViewsTest : public ClientAppFixture {
 protected:
  void SetUp() override {
    ClientAppFixture::SetUp();
    const char* old = std::getenv("XDG_CONFIG_HOME");
    saved_config_ = old != nullptr ? old : "";
    setenv("XDG_CONFIG_HOME", (env_.root() + "/config").c_str(), 1);  // the class registry's folder
  }
  void TearDown() override {
    ClientAppFixture::TearDown();
    if (saved_config_.empty()) {
      unsetenv("XDG_CONFIG_HOME");
    } else {
      setenv("XDG_CONFIG_HOME", saved_config_.c_str(), 1);
    }
  }
  std::string saved_config_;
};

TEST_F(ShippedPlayerViewsTest, ThePlayerWindowGetsItsViewFromTheRegisteredComponent) {
  const std::string library = std::string(std::getenv("MIRAVO_BINARY_DIR")) + "/bin/" + kOrvaneIdentity.library_file;
  std::filesystem::create_symlink(library, env_.install() + "/" + kOrvaneIdentity.library_file);
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  ASSERT_TRUE(Pump([&] { return W("player_dlg/wmp") != nullptr; }));
  EXPECT_EQ(std::filesystem::canonical(com::RegisteredLibrary(kOrvaneIdentity.clsid)), std::filesystem::canonical(library));
  BusClient probe;
  probe.AttachTo(&app_->bus());
  PlayerViewApi* view = nullptr;
  ASSERT_TRUE(probe.Query(kWmpPlayerViewId, &view));
  EXPECT_EQ(view->GetWindow(), W("player_dlg/wmp")->Handle());
  probe.Detach();
}

}  // namespace
}  // namespace miravo
