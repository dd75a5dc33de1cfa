// The road of a channel through the real programs, as a user takes it: the client (the
// lumobin assembly, driven through the UI driver on a real X display) logs in to the
// directory server fixture, the channel is opened in the channel dialog, the launcher
// (dandry) hands it to the view manager, which starts the streaming shell (wardle) with the
// streaming control (libtessaro.so); its engine fetches the channel from the tracking-server
// fixture and its media server serves it on 9906, where the player window's Windows Media
// view plays it: "playing", the first picture equal to ffmpeg's first decoded frame, and a
// screenshot of the display showing the picture.
//
// The test runs in a network namespace of its own (see CMakeLists.txt), so the fixed
// ports of the road (9906 for the tracker and for the local stream) are its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "controls/playerviews/player_views.h"
#include "lumobin/client_app.h"
#include "platform/ui/ui_driver.h"
#include "testing/client/client_app_fixture.h"
#include "testing/client/client_test_env.h"
#include "testing/media/media_files.h"
#include "testing/player/player_test_util.h"
#include "testing/wait/wait_until.h"

extern char** environ;

namespace miravo {
namespace {

// The channel: its stream name is its id as the engine reads it (hexadecimal).
constexpr char kChannel[] = "de30c4a77e1";

DemoOptions RoadDemo() {
  DemoOptions o;
  o.stream_name = kChannel;
  o.type = "asf";
  o.ptl = "http";
  return o;
}

// Spawns for real and keeps every child's id, so the test ends what it started.
class KeepingSpawner final : public Spawner {
 public:
  bool Spawn(const std::vector<std::string>& argv, pid_t* pid) override {
    pid_t child = 0;
    if (!PosixSpawner::Default()->Spawn(argv, &child)) return false;
    {
      MutexLock lock(&mu_);
      children_.push_back(child);
      runs_.push_back(argv);
    }
    if (pid != nullptr) *pid = child;
    return true;
  }
  std::vector<pid_t> children() {
    MutexLock lock(&mu_);
    return children_;
  }
  std::vector<std::vector<std::string>> runs() {
    MutexLock lock(&mu_);
    return runs_;
  }

 private:
  Mutex mu_;
  std::vector<pid_t> children_ GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> runs_ GUARDED_BY(mu_);
};

// Player sessions without sound that hash every decoded picture, as ffmpeg's framemd5
// does, into `frames`.
SessionControlOptions HashingSessions(media::FrameRecorder* frames) {
  SessionControlOptions options;
  options.sound = false;
  options.hash_frames = true;
  options.frame_observer = [frames](const media::DecodedFrame& f) { frames->Add(f); };
  return options;
}

class ChannelRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok());
    const std::string root = env_.root();
    for (const char* sub : {"/home", "/config", "/state", "/cache", "/xdg-run"}) std::filesystem::create_directories(root + sub);
    std::filesystem::permissions(root + "/xdg-run", std::filesystem::perms::owner_all);
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/xdg-run").c_str(), 1);
    const std::string bin = std::string(std::getenv("MIRAVO_BINARY_DIR")) + "/bin";
    for (const char* program : {"dandry", "wardle"}) {
      std::filesystem::create_symlink(bin + "/" + program, env_.install() + "/" + program);
    }
    std::string out;
    ASSERT_EQ(RunCommand("'" + bin + "/wardle' --register", &out), 0) << out;

    media_ = root + "/channel.asf";
    std::string error;
    ASSERT_TRUE(MakeTestAsf(media_, &error)) << error;
    StartTracker();
    ASSERT_TRUE(env_.WriteLocalCfg());
  }

  void TearDown() override {
    if (driver_ != nullptr) {
      for (const UiDriver::MessageBoxSeen& box : driver_->message_boxes()) {
        ADD_FAILURE() << "a message box came up on the road: " << box.text;
      }
    }
    pump_.Bind(nullptr, nullptr);
    driver_.reset();
    app_.reset();
    // What the road started: wardle ends on its stop word (the player's Stop sent it);
    // whatever still runs then is ended here.
    std::vector<pid_t> pids = spawner_.children();
    if (tracker_ > 0) pids.push_back(tracker_);
    for (pid_t pid : pids) {
      if (!ExitsWithin(pid, pid == tracker_ ? 0 : 10000)) {
        kill(pid, SIGKILL);
        (void)waitpid(pid, nullptr, 0);
      }
    }
  }

  // The tracking-server fixture on UDP 127.0.0.1:9906 (the tracker port a channel names).
  void StartTracker() {
    const std::string fixture = std::string(std::getenv("MIRAVO_BINARY_DIR")) +
                                "/testing/fake_tracking_server/fake_tracking_server";
    const std::string log = env_.root() + "/tracker.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {fixture, "127.0.0.1", "9906", "--asf", media_, "vod", kChannel};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&tracker_, fixture.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(WaitReal([&] {
      std::ifstream in(log);
      std::string line;
      return std::getline(in, line) && line.rfind("listening", 0) == 0;
    }, 10000)) << "the tracking-server fixture did not start";
  }

  static bool ExitsWithin(pid_t pid, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      if (waitpid(pid, nullptr, WNOHANG) != 0) return true;
      if (ms == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    if (ms == 0) {
      kill(pid, SIGTERM);
      return ExitsWithin(pid, 5000);
    }
    return false;
  }

  // Whether something accepts connections on 127.0.0.1:9906.
  static bool StreamPortOpen() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9906);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return open;
  }

  // Waits for `done` in real time (nothing is pumped), at most `ms`.
  static bool WaitReal(const std::function<bool()>& done, int ms) {
    return testing::WaitUntil(done, std::chrono::milliseconds(ms));
  }

  void StartClient() {
    ClientOptions options = TestClientOptions(env_, &clock_, &windows_, &context_, &spawner_);
    // The real streaming shell publishes its port in the user's own folder.
    options.rendezvous_folder.clear();
    options.player_views = &views_;
    app_ = std::make_unique<ClientApp>(std::move(options));
    ASSERT_TRUE(app_->Start()) << app_->error();
    driver_ = std::make_unique<UiDriver>(app_->ui());
    pump_.Bind(app_.get(), driver_.get());
    ASSERT_TRUE(Pump([&] { return driver_->Find("main_dlg") != nullptr; }, 10000));
  }

  // Runs Qt and the window layer (real time bounded) until `done` holds.
  bool Pump(const std::function<bool()>& done, int ms) { return pump_.Pump(done, ms); }
  // Fake time for the client: 100 ms steps, each ticking the clock service.
  void Advance(uint32_t ms) { pump_.Advance(ms); }
  // Fake time never runs ahead of real time by more than twice. Unpaced, a loaded machine
  // let the client's clock pass its login time-out (11 s) before the server's real answer
  // arrived; the time-out's message box then held the test in its nested loop until ctest
  // killed it.
  bool TickUntil(const std::function<bool()>& done) { return pump_.TickUntil(done, 300); }
  std::string Info() {
    UiEngineWindow* w = driver_->Find("player_dlg/wmp_info");
    return w != nullptr ? w->Text() : "";
  }

  ClientTestEnv env_{RoadDemo()};
  FakeClock clock_{500000};
  WindowSystem windows_{&clock_};
  ClientPump pump_{&clock_, &windows_};
  ClientContext context_;
  KeepingSpawner spawner_;
  media::FrameRecorder frames_;
  PlayerViewFactory views_{EngineHostResolver(), SessionPlayerControlFactory(HashingSessions(&frames_)),
                           SystemClock::Default()};
  std::string media_;
  pid_t tracker_ = -1;
  std::unique_ptr<ClientApp> app_;
  std::unique_ptr<UiDriver> driver_;
};

TEST_F(ChannelRoadTest, AChannelOpenedInTheChannelDialogPlaysInThePlayerWindow) {
  const std::vector<std::string> expected = media::FfmpegVideoMd5s(media_);
  ASSERT_FALSE(expected.empty());
  StartClient();
  ASSERT_TRUE(driver_->Type("login_dlg/username", "wang"));
  ASSERT_TRUE(driver_->Type("login_dlg/userpwd", "wang-pass"));
  ASSERT_TRUE(driver_->Click("login_dlg/login"));
  ASSERT_TRUE(TickUntil([&] { return driver_->Find("main_dlg")->Width() == 892; }));
  ASSERT_TRUE(driver_->Click("working_dlg/switch_btn_101"));
  ASSERT_TRUE(TickUntil([&] { return driver_->ChooseTree("channel_dlg/tree", "News"); }));
  driver_->ProcessEvents();
  ASSERT_TRUE(driver_->ChooseTree("channel_dlg/tree", "Demo channel", /*open=*/true));

  // dandry -> view manager -> wardle; then the player window's advertisement wait.
  ASSERT_TRUE(Pump([&] { return spawner_.runs().size() >= 2; }, 20000)) << spawner_.runs().size();
  EXPECT_EQ(spawner_.runs()[0][0], env_.install() + "/dandry");
  EXPECT_EQ(spawner_.runs()[1],
            (std::vector<std::string>{env_.install() + "/wardle", std::string("velto://stream/") + kChannel +
                                                                      "?tip=127.0.0.1:9906"}));
  ASSERT_TRUE(Pump([&] { return driver_->Find("player_wap_dlg")->IsVisible(); }, 5000));
  // The advertisement's ten seconds pass on the client's clock; the streaming shell needs
  // real time to start its media server, which a person's ten seconds would give it.
  ASSERT_TRUE(WaitReal([] { return StreamPortOpen(); }, 30000)) << "no media server on 9906";
  Advance(10100);
  ASSERT_TRUE(Pump([&] { return Info() == "播放中..."; }, 60000)) << "the view reports: " << Info();
  ASSERT_TRUE(Pump([&] { return !frames_.Video().empty(); }, 10000));
  EXPECT_EQ(frames_.Video()[0].md5, expected[0]);

  // The picture on the display: the screen control holds many colours (the test pattern),
  // not one background. The presenter shows pictures at their times and the X server
  // draws them after that: photograph until one is there.
  const char* keep = std::getenv("MIRAVO_SCREENSHOT_DIR");
  const std::string shot = (keep != nullptr ? std::string(keep) : env_.root()) + "/player_playing.png";
  const UiRect r = driver_->Find("player_dlg/wmp")->WindowRect();
  size_t colours_seen = 0;
  const bool shown = Pump([&] {
    std::string out;
    if (RunCommand("/usr/bin/import -window root '" + shot + "'", &out) != 0) return false;
    const QImage image(QString::fromStdString(shot));
    std::set<QRgb> colours;
    for (int y = r.top + 2; y < r.bottom - 2 && y < image.height(); y += 3) {
      for (int x = r.left + 2; x < r.right - 2 && x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    }
    colours_seen = colours.size();
    return colours_seen > 20;
  }, 20000);
  EXPECT_TRUE(shown) << "the screen area shows no picture (" << colours_seen << " colours)";
  // Letter-boxed: the 4:3 picture in the wider screen control leaves black bars at its
  // sides; the status text on the bar is light.
  const QImage image(QString::fromStdString(shot));
  const int middle = (r.top + r.bottom) / 2;
  EXPECT_EQ(image.pixelColor(r.left + 3, middle), QColor(Qt::black));
  EXPECT_EQ(image.pixelColor(r.right - 4, middle), QColor(Qt::black));
  const UiRect info = driver_->Find("player_dlg/wmp_info")->WindowRect();
  int light = 0;
  for (int y = info.top; y < info.bottom && y < image.height(); ++y) {
    for (int x = info.left; x < info.right && x < image.width(); ++x) light += image.pixelColor(x, y).lightness() > 200;
  }
  EXPECT_GT(light, 10) << "no readable text in the player's status";

  // Stopping the player stops the streaming shell.
  FindPlayerWindow(app_->view_manager())->Stop();
  EXPECT_EQ(spawner_.runs().back(), (std::vector<std::string>{env_.install() + "/wardle", "velto://cmdkill"}));
  EXPECT_TRUE(ExitsWithin(spawner_.children()[1], 10000)) << "wardle did not stop";
}

}  // namespace
}  // namespace miravo
