// The player views and their factory with a fake player control and a recording player
// window on a real bus: the slot table, the event names and their values, the mouse-move
// limit, the views' life with their host windows; and one view that really plays a file
// from a loopback HTTP fixture.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "base/clock.h"
#include "controls/playerviews/player_views.h"
#include "testing/http_fixture/http_fixture.h"
#include "testing/media/media_files.h"
#include "testing/player/player_test_util.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

using media::PlayerState;

// One event flattened for comparison. What the fields hold depends on the event: "media_open"
// fills ints with height and width and number with the duration, a mouse move fills ints with its
// three values, and the rest leave both empty.
struct Event {
  std::string name;
  std::vector<int32_t> ints;
  double number = 0;
};

// The picture widget inside a view's window (it has no meta-object of its own).
media::VideoWidget* VideoIn(QWidget* w) {
  // findChildren searches the whole subtree, so the search works from a view's window and equally
  // from the host above it. With several views under the host the first match wins.
  for (QWidget* child : w->findChildren<QWidget*>()) {
    if (auto* video = dynamic_cast<media::VideoWidget*>(child)) return video;
  }
  return nullptr;
}

// Stands in for the player window: it joins the bus as a client, answers for the player window
// events interface and keeps what the views send, in order of arrival. The tests also use it as
// their own way to query the bus.
class RecordingPlayerWindow final : public BusClient, public PlayerEventSink {
 public:
  // Leaves the bus before the object goes. The bus must therefore outlive the window, which is why
  // both users of this class declare the bus first.
  ~RecordingPlayerWindow() override { Detach(); }
  bool QueryIf(const InterfaceId* id, void** out) override {
    // Other ids are refused, so a query for a view's id can't be answered by this window by
    // mistake.
    if (*id != kPlayerWindowEventsId) return false;
    *out = static_cast<PlayerEventSink*>(this);
    return true;
  }
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override {
    // Must name the same id that QueryIf answers.
    ids[0] = kPlayerWindowEventsId;
    *count = 1;
    return true;
  }
  void OnPlayerEvent(const PlayerEvent& event) override {
    Event e{std::string(PlayerEventName(event.kind)), {}, 0};
    if (event.kind == PlayerEventKind::kMediaOpen) {
      // Height comes before width here: a picture 160 wide and 120 high is recorded as {120, 160}.
      e.ints = {event.height, event.width};
      e.number = event.duration_s;
    } else if (event.kind == PlayerEventKind::kMouseMove) {
      e.ints = {event.mouse.begin(), event.mouse.end()};
    } else {
      // The other events carry no values.
      EXPECT_EQ(event.height, 0);
      EXPECT_EQ(event.width, 0);
      EXPECT_EQ(event.duration_s, 0);
      EXPECT_EQ(event.mouse, (std::array<int32_t, 3>{}));
    }
    events.push_back(e);
  }
  // The names keep the order and number of the events, so an index found here is also valid in
  // events. The playback test relies on that.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
  std::vector<Event> events;
};

// A player control without a player. Commands are logged as text in calls, the getters answer from
// public fields that a test sets directly, and the listener is kept so that a test can play the
// part of the player.
class FakePlayerControl final : public PlayerControl {
 public:
  explicit FakePlayerControl(media::PlayerListener* listener) : listener(listener) {}
  void Open(const std::string& url) override { calls.push_back("open " + url); }
  // The one command that reports back. The listener is called before Stop returns, so the view
  // sees the player's state change in the middle of its own Stop.
  void Stop() override {
    calls.push_back("stop");
    state = PlayerState::kStopped;
    listener->OnState(PlayerState::kStopped, 0);
  }
  void Pause(bool pause) override { calls.push_back(pause ? "pause" : "play"); }
  // std::to_string writes six decimals, so a seek to 12.3456 is logged as "seek 12.345600".
  void Seek(double seconds) override { calls.push_back("seek " + std::to_string(seconds)); }
  PlayerState State() override { return state; }
  int BufferingProgress() override { return progress; }
  double Position() override { return position; }
  media::MediaInfo Info() override { return {}; }
  int Volume() override { return volume; }
  void SetVolume(int v) override { volume = v; }
  void SetMute(bool m) override { mute = m; }

  media::PlayerListener* listener;
  std::vector<std::string> calls;
  PlayerState state = PlayerState::kIdle;
  int progress = 0;
  double position = 0;
  int volume = 50;
  bool mute = false;
};

// Common ground for the factory tests: one shown host of 320 x 240 under handle 41, the recording
// window on the bus, and a factory that makes fake controls. The factory isn't given the bus here;
// a test that wants its views on the bus calls SetBus before CreateView.
class PlayerViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = new QWidget();
    host_->resize(320, 240);
    host_->show();
    hosts_[41] = host_;
    window_.AttachTo(&bus_);
    factory_ = std::make_unique<PlayerViewFactory>(
        [this](PlayerViewHwnd h) -> QWidget* {
          // A handle missing from the map yields null, which is how the test with handle 99 gets
          // its "no window" case.
          auto it = hosts_.find(h);
          return it == hosts_.end() ? nullptr : it->second;
        },
        [this](media::PlayerKind, media::PlayerListener* listener, media::VideoOutput*, QObject*) {
          auto control = std::make_unique<FakePlayerControl>(listener);
          // A borrowed pointer to the control made last; the owner is whoever receives the
          // unique_ptr. After a second CreateView it refers to the second view's control, and it
          // must not be used once that view is gone.
          control_ = control.get();
          return std::unique_ptr<PlayerControl>(std::move(control));
        },
        &clock_);
  }
  void TearDown() override {
    // Runs while the bus, the clock and the factory still exist. A test that deletes the host
    // itself must set host_ to null, so that this delete does nothing.
    delete host_;  // takes the views with it
    // Also catches a view that stayed behind as a window of its own, since such a view would be
    // listed here.
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
  }
  // Asks the bus through the recording window. Null means that no client answers for the id, which
  // the tests use to show that a view has left the bus or never joined it.
  template <class Api>
  Api* Find(InterfaceId id) {
    Api* api = nullptr;
    return window_.Query(id, &api) ? api : nullptr;
  }

  // Members are destroyed in reverse order, so the bus, being first, is still there when window_
  // detaches.
  ComponentBus bus_;
  FakeClock clock_{1000};
  RecordingPlayerWindow window_;
  QWidget* host_ = nullptr;
  std::map<PlayerViewHwnd, QWidget*> hosts_;
  std::unique_ptr<PlayerViewFactory> factory_;
  FakePlayerControl* control_ = nullptr;
};

TEST_F(PlayerViewsTest, FactoryMakesViewsThatJoinTheBusAndHandsThemBack) {
  factory_->SetBus(&bus_);
  // The returned pointer and the one found on the bus must be the same object; the cast below
  // brings both to the same type for the comparison.
  PlayerViewApi* made = factory_->CreateView(PlayerViewKind::kWindowsMedia, 41);
  WmpPlayerViewApi* wmp = Find<WmpPlayerViewApi>(kWmpPlayerViewId);
  ASSERT_NE(wmp, nullptr);
  EXPECT_EQ(made, static_cast<PlayerViewApi*>(wmp));
  EXPECT_EQ(wmp->GetWindow(), 41u);
  // A second view in the same host is added beside the first and doesn't replace it, hence the two
  // children below.
  made = factory_->CreateView(PlayerViewKind::kReal, 41);
  EXPECT_NE(made, nullptr);
  EXPECT_EQ(Find<PlayerViewApi>(kRealPlayerViewId), made);
  // Both fill their host and follow its size.
  ASSERT_EQ(host_->children().size(), 2);
  auto* dialog = qobject_cast<QWidget*>(host_->children()[0]);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->geometry(), QRect(0, 0, 320, 240));
  // No event loop runs between the resize and the check, so the view has to follow within the
  // resize call.
  host_->resize(400, 300);
  EXPECT_EQ(dialog->geometry(), QRect(0, 0, 400, 300));
  // A handle without a window makes no view.
  EXPECT_EQ(factory_->CreateView(PlayerViewKind::kWindowsMedia, 99), nullptr);
  // The views end with their host window and leave the bus.
  delete host_;
  // Keeps TearDown from deleting the host a second time.
  host_ = nullptr;
  EXPECT_EQ(Find<PlayerViewApi>(kWmpPlayerViewId), nullptr);
  EXPECT_EQ(Find<PlayerViewApi>(kRealPlayerViewId), nullptr);
}

TEST_F(PlayerViewsTest, WithoutTheBusAViewIsMadeButCannotBeFound) {
  EXPECT_NE(factory_->CreateView(PlayerViewKind::kWindowsMedia, 41), nullptr);
  EXPECT_EQ(host_->children().size(), 1);
  EXPECT_EQ(Find<PlayerViewApi>(kWmpPlayerViewId), nullptr);
  ASSERT_NE(control_, nullptr);
  // The view has a listener and a working control but no bus, so a state that otherwise gives
  // "playing" must pass without reaching the window.
  control_->listener->OnState(PlayerState::kPlaying, 0);
  EXPECT_TRUE(window_.events.empty());
}

TEST_F(PlayerViewsTest, WindowsMediaViewReportsThePlayStates) {
  factory_->SetBus(&bus_);
  (void)factory_->CreateView(PlayerViewKind::kWindowsMedia, 41);
  WmpPlayerViewApi* view = Find<WmpPlayerViewApi>(kWmpPlayerViewId);
  ASSERT_NE(view, nullptr);
  view->Play("http://localhost:9906/5eed.asf");
  EXPECT_EQ(control_->calls.back(), "open http://localhost:9906/5eed.asf");
  media::PlayerListener* l = control_->listener;
  // Eight calls give six events: kMediaOpen adds nothing to the "media_open" that OnMediaOpen
  // already caused, and kError sends no event.
  l->OnState(PlayerState::kOpening, 0);
  l->OnState(PlayerState::kWaiting, 0);
  l->OnMediaOpen({160, 120, 3.5, true, true});
  l->OnState(PlayerState::kMediaOpen, 0);
  l->OnState(PlayerState::kBuffering, 40);
  l->OnState(PlayerState::kPlaying, 0);
  l->OnState(PlayerState::kPaused, 0);
  l->OnState(PlayerState::kError, 0);
  EXPECT_EQ(window_.Names(), (std::vector<std::string>{"transitioning", "waiting", "media_open", "buffering",
                                                        "playing", "paused"}));
  const Event& open = window_.events[2];
  EXPECT_EQ(open.ints, (std::vector<int32_t>{120, 160}));  // height, width
  EXPECT_DOUBLE_EQ(open.number, 3.5);

  // The slot table reaches the player.
  control_->state = PlayerState::kBuffering;
  // No OnState call comes before this, so the view must ask its control for the state at the time
  // of the call. It answers with numbers: 6 for buffering, 3 for playing.
  EXPECT_EQ(view->GetPlayState(), 6);
  control_->state = PlayerState::kPlaying;
  EXPECT_EQ(view->GetPlayState(), 3);
  control_->progress = 70;
  EXPECT_EQ(view->GetBufferingProgress(), 70);
  EXPECT_EQ(view->GetVolume(), 50);
  view->SetVolume(80);
  EXPECT_EQ(view->GetVolume(), 80);
  view->SetMute(true);
  EXPECT_TRUE(control_->mute);
  control_->position = 1.25;
  EXPECT_DOUBLE_EQ(view->GetPosition(), 1.25);
  // A dropped call leaves no text behind, so the count is compared. A negative position must end
  // in the view and never become a seek.
  const size_t calls = control_->calls.size();
  view->SetPosition(-1);
  EXPECT_EQ(control_->calls.size(), calls);
  // This view passes the fraction on uncut, unlike the RealPlayer view, which cuts it to
  // milliseconds.
  view->SetPosition(12.3456);
  EXPECT_EQ(control_->calls.back(), "seek 12.345600");
  view->Pause(true);
  EXPECT_EQ(control_->calls.back(), "pause");
  view->Pause(false);
  EXPECT_EQ(control_->calls.back(), "play");

  // Stop says "stopped" itself; the player's own change says it again.
  window_.events.clear();
  view->Stop();
  EXPECT_EQ(window_.Names(), (std::vector<std::string>{"stopped", "stopped"}));
  // "play" after a stop starts the media again.
  view->Pause(false);
  // Pause(false) carries no address, so the view must have kept the one from Play. Before the stop
  // the same call only gave "play".
  EXPECT_EQ(control_->calls.back(), "open http://localhost:9906/5eed.asf");
}

TEST_F(PlayerViewsTest, RealPlayerViewReportsItsStates) {
  factory_->SetBus(&bus_);
  (void)factory_->CreateView(PlayerViewKind::kReal, 41);
  PlayerViewApi* view = Find<PlayerViewApi>(kRealPlayerViewId);
  ASSERT_NE(view, nullptr);
  view->Play("rtsp://localhost:9906/5eed.rm");
  media::PlayerListener* l = control_->listener;
  // Ten calls give seven events. "buffering" comes before "media_open" and so belongs to the
  // waiting state; the two kBuffering calls after the opening add none, nor does kMediaOpen.
  l->OnState(PlayerState::kOpening, 0);
  l->OnState(PlayerState::kWaiting, 0);
  l->OnMediaOpen({160, 120, 12.3456, true, false});
  l->OnState(PlayerState::kMediaOpen, 0);
  l->OnState(PlayerState::kBuffering, 0);
  l->OnState(PlayerState::kBuffering, 50);
  l->OnState(PlayerState::kPlaying, 0);
  l->OnState(PlayerState::kSeeking, 0);
  l->OnState(PlayerState::kPaused, 0);
  l->OnState(PlayerState::kStopped, 0);
  EXPECT_EQ(window_.Names(), (std::vector<std::string>{"contacting", "buffering", "media_open", "playing", "seeking",
                                                        "paused", "stopped"}));
  EXPECT_EQ(window_.events[2].ints, (std::vector<int32_t>{120, 160}));
  // Cut to whole milliseconds, not rounded: 12.3456 s is 12345.6 ms and becomes 12.345, where
  // rounding would give 12.346.
  EXPECT_DOUBLE_EQ(window_.events[2].number, 12.345);

  control_->state = PlayerState::kPlaying;
  EXPECT_EQ(view->GetPlayState(), 3);
  control_->position = 2.0006;
  // Cut the same way: 2000.6 ms becomes 2000 ms.
  EXPECT_DOUBLE_EQ(view->GetPosition(), 2.0);
  const size_t calls = control_->calls.size();
  view->SetPosition(-1);
  EXPECT_EQ(control_->calls.size(), calls);
  view->SetPosition(12.3456);  // whole milliseconds: 12345
  EXPECT_EQ(control_->calls.back(), "seek 12.345000");
}

// Full screen follows the flag in both views: true leaves the host for a full-screen
// window, false comes back into the host.
TEST_F(PlayerViewsTest, FullScreenFollowsItsFlag) {
  factory_->SetBus(&bus_);
  (void)factory_->CreateView(PlayerViewKind::kWindowsMedia, 41);
  (void)factory_->CreateView(PlayerViewKind::kReal, 41);
  for (InterfaceId id : {kWmpPlayerViewId, kRealPlayerViewId}) {
    PlayerViewApi* view = Find<PlayerViewApi>(id);
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(view->IsFullScreen());
    // Clearing the flag on a view that is already in its host must change nothing.
    view->SetFullScreen(false);
    EXPECT_FALSE(view->IsFullScreen());
    EXPECT_TRUE(QApplication::topLevelWidgets().size() == 1);  // the host only
    view->SetFullScreen(true);
    EXPECT_TRUE(view->IsFullScreen());
    // The host plus the view, which is now a top-level window itself.
    EXPECT_EQ(QApplication::topLevelWidgets().size(), 2);
    // Setting the flag again must not open another window, so the count stays at two.
    view->SetFullScreen(true);
    EXPECT_EQ(QApplication::topLevelWidgets().size(), 2);
    view->SetFullScreen(false);
    EXPECT_FALSE(view->IsFullScreen());
    EXPECT_EQ(QApplication::topLevelWidgets().size(), 1);
  }
  // Back in the host, the views must also have their old geometry again, not the size of the
  // screen.
  for (QObject* child : host_->children()) {
    auto* dialog = qobject_cast<QWidget*>(child);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->geometry(), QRect(0, 0, 320, 240));
  }
}

// Full screen has its ways out: Esc and a double click on the picture; and a view in full
// screen (a top-level window then) ends with its host, leaving nothing on the bus.
TEST_F(PlayerViewsTest, EscAndDoubleClickLeaveFullScreenAndTheHostTakesAFullScreenView) {
  factory_->SetBus(&bus_);
  (void)factory_->CreateView(PlayerViewKind::kWindowsMedia, 41);
  PlayerViewApi* view = Find<PlayerViewApi>(kWmpPlayerViewId);
  ASSERT_NE(view, nullptr);
  // The pointer is taken while the view is still a child of the host, and the same widget is used
  // through all the changes below.
  QWidget* dialog = qobject_cast<QWidget*>(host_->children().value(0));
  ASSERT_NE(dialog, nullptr);
  view->SetFullScreen(true);
  ASSERT_TRUE(dialog->isWindow());
  auto press_escape = [&] {
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent delivers straight to the widget before it returns, so neither keyboard focus nor
    // an event loop matters.
    QCoreApplication::sendEvent(dialog, &escape);
  };
  press_escape();
  EXPECT_FALSE(view->IsFullScreen());
  EXPECT_EQ(dialog->parentWidget(), host_);
  view->SetFullScreen(true);
  QWidget* picture = dialog->findChild<media::VideoWidget*>();
  ASSERT_NE(picture, nullptr);
  QMouseEvent double_click(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                           Qt::NoModifier);
  // The click goes to the picture, not to the view's window, because the picture is what lies
  // under the mouse.
  QCoreApplication::sendEvent(picture, &double_click);
  EXPECT_FALSE(view->IsFullScreen());
  // Outside full screen the keys and clicks are the picture's own.
  press_escape();
  EXPECT_FALSE(view->IsFullScreen());

  view->SetFullScreen(true);
  // The host goes while the view is still in full screen, the case where the view isn't simply
  // sitting inside it.
  delete host_;
  host_ = nullptr;
  EXPECT_EQ(Find<PlayerViewApi>(kWmpPlayerViewId), nullptr);
  EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
}

// A burst of mouse moves yields at most one "mousemove" per 300 ms, with the players'
// values: Windows Media shift * 65536 + button, x, y; RealPlayer button, shift, x.
TEST_F(PlayerViewsTest, MouseMovesAtMostOncePer300Ms) {
  factory_->SetBus(&bus_);
  (void)factory_->CreateView(PlayerViewKind::kWindowsMedia, 41);
  auto* dialog = qobject_cast<QWidget*>(host_->children()[0]);
  ASSERT_NE(dialog, nullptr);
  auto* video = VideoIn(dialog);
  ASSERT_NE(video, nullptr);
  for (int i = 0; i < 10; ++i) {
    // In a move event the button argument is NoButton; the held button is in the buttons argument,
    // and that is where the reported value 1 comes from.
    QMouseEvent move(QEvent::MouseMove, QPointF(10 + i, 20), QPointF(10 + i, 20), Qt::NoButton, Qt::LeftButton,
                     Qt::ShiftModifier);
    QApplication::sendEvent(video, &move);
    // The moves fall at 1000, 1100 and so on to 1900. The one at 1300 is exactly 300 after the
    // first and is still dropped, so the gap must be more than 300; 1400 passes with x = 14, and
    // 1800 with x = 18.
    clock_.AdvanceMs(100);
  }
  // Sent at 1000 (more than 300 after 0), 1400, 1800: every fourth move of the burst.
  ASSERT_EQ(window_.events.size(), 3u) << ::testing::PrintToString(window_.Names());
  EXPECT_EQ(window_.events[0].ints, (std::vector<int32_t>{1 * 65536 + 1, 10, 20}));
  EXPECT_EQ(window_.events[1].ints[1], 14);
  EXPECT_EQ(window_.events[2].ints[1], 18);

  window_.events.clear();
  (void)factory_->CreateView(PlayerViewKind::kReal, 41);
  auto* real_dialog = qobject_cast<QWidget*>(host_->children()[1]);
  auto* real_video = VideoIn(real_dialog);
  // The clock stands at 2000 after the burst and now at 2301, far enough from the last event and
  // from the making of the second view.
  clock_.AdvanceMs(301);
  QMouseEvent move(QEvent::MouseMove, QPointF(7, 9), QPointF(7, 9), Qt::NoButton, Qt::RightButton,
                   Qt::ControlModifier);
  QApplication::sendEvent(real_video, &move);
  // The clock hasn't moved since the first send, so this repeat must be swallowed.
  QApplication::sendEvent(real_video, &move);
  ASSERT_EQ(window_.events.size(), 1u);
  // The right button gives 2, Control gives 2, and x is 7; y, here 9, isn't among the values.
  EXPECT_EQ(window_.events[0].ints, (std::vector<int32_t>{2, 2, 7}));
}

// A Windows Media view with a real player session plays an ffmpeg-made file from a
// loopback HTTP server: the player window hears "media_open" with the picture's size and
// "playing", and the view shows the picture.
TEST(PlayerViewPlaybackTest, ViewPlaysAFileFromAnHttpServer) {
  const TempDir temp("miravo-media");
  const std::string& dir = temp.path();
  std::string error;
  ASSERT_TRUE(MakeTestAsf(dir + "/clip.asf", &error)) << error;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(ReadBinaryFile(dir + "/clip.asf", &bytes));
  testing::HttpFixture http;
  ASSERT_TRUE(http.Start());
  testing::HttpFixtureRoute route;
  route.headers = {{"Content-Type", "video/x-ms-asf"}};
  route.body.assign(bytes.begin(), bytes.end());
  http.Set("/clip.asf", route);

  ComponentBus bus;
  RecordingPlayerWindow window;
  window.AttachTo(&bus);
  auto* host = new QWidget();
  host->resize(320, 240);
  host->show();
  PlayerViewFactory factory([host](PlayerViewHwnd h) { return h == 7 ? host : nullptr; },
                            SessionPlayerControlFactory(), SystemClock::Default());
  factory.SetBus(&bus);
  (void)factory.CreateView(PlayerViewKind::kWindowsMedia, 7);
  WmpPlayerViewApi* view = nullptr;
  ASSERT_TRUE(window.Query(kWmpPlayerViewId, &view));
  view->Play(http.Url("/clip.asf"));
  // Keeps events flowing until "playing" has been recorded; a false result means it never came,
  // and the names heard so far are printed.
  ASSERT_TRUE(media::PumpUntil([&] {
    const auto names = window.Names();
    return std::find(names.begin(), names.end(), "playing") != names.end();
  })) << ::testing::PrintToString(window.Names());
  const auto names = window.Names();
  const auto open = std::find(names.begin(), names.end(), "media_open");
  ASSERT_NE(open, names.end());
  // The position of "media_open" is searched for, since a real player may send a varying number of
  // events before it.
  const Event& e = window.events[static_cast<size_t>(open - names.begin())];
  EXPECT_EQ(e.ints, (std::vector<int32_t>{120, 160}));
  EXPECT_NEAR(e.number, 3.0, 0.5);
  auto* video = VideoIn(host);
  ASSERT_NE(video, nullptr);
  // "playing" alone doesn't promise a decoded picture, so the first frame is awaited separately.
  ASSERT_TRUE(media::PumpUntil([&] { return !video->frame().isNull(); }));
  // The picture is drawn, stretched over the view: not all black.
  const QImage shot = host->grab().toImage();
  EXPECT_EQ(shot.size(), QSize(320, 240));
  // The centre of the 320 x 240 view.
  EXPECT_NE(shot.pixel(160, 120), QColor(Qt::black).rgb());
  // Order matters: the player stops first, then the view ends with its host while bus and factory
  // still live, and the server it read from goes last.
  view->Stop();
  delete host;
  http.Stop();
}

}  // namespace
}  // namespace miravo
