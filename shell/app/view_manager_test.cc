// The view manager on a real window layer with a fake clock: posted codes, the launcher's
// copy-data text over the real socket, the stream command's URLs and argv, the text
// commands and the exit sequence. Windows and core services are recording fakes.
#include "testing/fake_spawner/recording_spawner.h"
#include "shell/app/view_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "core/buffer/arg_buffer.h"
#include "core/windows/window_work.h"
#include "platform/win/user_folder.h"
#include "shell/commands/sound_notifier.h"
#include "testing/fake_player_views/recording_player_views.h"
#include "testing/fake_windows/call_log.h"
#include "testing/fake_windows/fake_data_stores.h"
#include "testing/fake_windows/fake_provider.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The program's windows as plain windows of the window layer.
class RecordingHost final : public ViewHost {
 public:
  RecordingHost(WindowSystem* windows, CallLog* log) : windows_(windows), log_(log) {}
  // The window procedure hands each message to the manager first and falls back to the default
  // procedure when the manager leaves `handled` false. It captures the bare manager pointer, so
  // the manager must live as long as messages can reach this window.
  Hwnd BuildOwnWindow(ViewManager* manager) override {
    log_->Add("host.BuildOwnWindow()");
    return windows_->CreateWindow(kViewManagerCaption, [this, manager](Hwnd h, uint32_t m, WParam w, LParam l) {
      bool handled = false;
      const LResult r = manager->OnMessage(h, m, w, l, &handled);
      return handled ? r : windows_->DefWindowProc(h, m, w, l);
    });
  }
  // The handle is kept in `main_frame` so that Destroy and Owner can log it as "main" and tests
  // can check whether the window still exists.
  Hwnd OpenMainFrame() override {
    log_->Add("host.OpenMainFrame()");
    main_frame = windows_->CreateWindow("main_dlg", [this](Hwnd h, uint32_t m, WParam w, LParam l) {
      return windows_->DefWindowProc(h, m, w, l);
    });
    return main_frame;
  }
  // BringBack, Activate and Minimize log the number and touch no window, which lets tests pass
  // made-up handles such as 5 or 99.
  void BringBack(Hwnd hwnd) override { log_->Add("host.BringBack(" + std::to_string(hwnd) + ")"); }
  void Activate(Hwnd hwnd) override { log_->Add("host.Activate(" + std::to_string(hwnd) + ")"); }
  void Minimize(Hwnd hwnd) override { log_->Add("host.Minimize(" + std::to_string(hwnd) + ")"); }
  Hwnd OpenPlayer() override {
    log_->Add("host.OpenPlayer");
    return kNoWindow;
  }
  void Destroy(Hwnd hwnd) override {
    // The entry is written before the window goes. A handle other than the main frame's is logged
    // as "own".
    log_->Add("host.Destroy(" + std::string(hwnd == main_frame ? "main" : "own") + ")");
    (void)windows_->DestroyWindow(hwnd);
  }
  // The user windows as plain windows; one that gets a block (code 7) logs its first u32.
  Hwnd OpenUserWindow(ViewCode code, Hwnd parent, uint32_t uid) override {
    // The entry holds the numeric code, whether a parent was given, and the user id; a parent
    // other than kNoWindow reads "own". Code 5 with the manager's window and no user gives
    // "host.OpenUserWindow(5,own,0)".
    log_->Add("host.OpenUserWindow(" + std::to_string(static_cast<int>(code)) + "," +
              (parent == kNoWindow ? "none" : "own") + "," + std::to_string(uid) + ")");
    return windows_->CreateWindow("user", [this](Hwnd h, uint32_t m, WParam w, LParam l) -> LResult {
      // The block arrives as a pointer in `l`, and this window is its last holder: it reads the
      // first number and must then delete the block, or the memory leaks.
      if (m == kWmWork && w == kWorkRoutedReply && l != 0) {
        ArgBuffer in;
        in.Attach(reinterpret_cast<void*>(l), kFriendRequestBlockSize);
        log_->Add("user.block(" + std::to_string(in.GetU32()) + ")");
        ArgBuffer::DeleteBlock(reinterpret_cast<void*>(l));
        return 0;
      }
      return windows_->DefWindowProc(h, m, w, l);
    });
  }
  Hwnd OpenConference(uint32_t instance) override {
    log_->Add("host.OpenConference(" + std::to_string(instance) + ")");
    return Plain("conf_dlg");
  }
  Hwnd OpenEmoticonPicker() override {
    log_->Add("host.OpenEmoticonPicker()");
    return Plain("chatface");
  }
  void OpenToast(std::string_view popo_xml) override { log_->Add("host.OpenToast(" + std::string(popo_xml) + ")"); }
  Hwnd OpenConfLog(uint32_t uid) override {
    log_->Add("host.OpenConfLog(" + std::to_string(uid) + ")");
    return Plain("conflog_dlg");
  }
  // Makes a real window with default behaviour, so the manager gets a valid handle it can keep
  // among its managed windows.
  Hwnd Plain(const char* caption) {
    return windows_->CreateWindow(caption, [this](Hwnd h, uint32_t m, WParam w, LParam l) {
      return windows_->DefWindowProc(h, m, w, l);
    });
  }
  void OpenSysLog(Hwnd owner) override { log_->Add("host.OpenSysLog(" + Owner(owner) + ")"); }
  void OpenNoticeList(Hwnd owner) override { log_->Add("host.OpenNoticeList(" + Owner(owner) + ")"); }
  void OpenSendNotice(Hwnd owner, uint16_t kind, std::string_view recipients) override {
    log_->Add("host.OpenSendNotice(" + Owner(owner) + "," + std::to_string(kind) + "," + std::string(recipients) + ")");
  }
  void OpenSystemSettings(Hwnd owner) override { log_->Add("host.OpenSystemSettings(" + Owner(owner) + ")"); }
  void OpenLoginProxy(Hwnd owner) override { log_->Add("host.OpenLoginProxy(" + Owner(owner) + ")"); }
  void OpenAccountInit(Hwnd owner, std::string_view text) override {
    log_->Add("host.OpenAccountInit(" + Owner(owner) + "," + std::string(text) + ")");
  }
  Hwnd main_frame = kNoWindow;

 private:
  // The test for kNoWindow has to come first: `main_frame` is itself kNoWindow until OpenMainFrame
  // runs, and a missing owner would otherwise read "main". An unexpected owner gives "?", which
  // makes the comparison in the test fail.
  std::string Owner(Hwnd owner) const { return owner == kNoWindow ? "none" : owner == main_frame ? "main" : "?"; }
  WindowSystem* windows_;
  CallLog* log_;
};

class FakeShellMainFrame final : public FakeProvider<MainFrameShellApi> {
 public:
  // Keeps the address of the test's handle and not its value, so the variable must outlive this
  // fake.
  FakeShellMainFrame(CallLog* log, Hwnd* hwnd) : FakeProvider(kMainFrameId, "main_frame", log), hwnd_(hwnd) {}
  bool QueryIf(const InterfaceId* id, void** out) override {
    // Answers to one identifier and leaves `*out` untouched for others. The cast before the
    // conversion to void* matters: the receiver gets an untyped address, which must be that of the
    // MainFrameApi part.
    if (!(*id == kMainFrameId)) return false;
    *out = static_cast<MainFrameApi*>(this);
    return true;
  }
  void SwitchMode(uint8_t mode) override { Record("SwitchMode", CallArgs(mode)); }
  Hwnd MainHwnd() override { return *hwnd_; }
  void SetFixedSize(bool fixed) override { Record("SetFixedSize", CallArgs(fixed)); }

 private:
  Hwnd* hwnd_;
};

// The channel dialog under identifier 200. Its log entries start with "channel200", which is how
// the launcher test sees the channel id arrive.
class FakeOwnChannels final : public FakeProvider<ChannelDialogShellApi> {
 public:
  explicit FakeOwnChannels(CallLog* log) : FakeProvider(ChannelDialogId(200), "channel200", log) {}
  bool QueryIf(const InterfaceId* id, void** out) override {
    if (!(*id == ChannelDialogId(200))) return false;
    *out = static_cast<ChannelDialogApi*>(this);
    return true;
  }
  void Reload() override { Record("Reload"); }
  void AddChannel(std::string_view id) override { Record("AddChannel", std::string(id)); }
  void RemoveChannel(std::string_view id) override { Record("RemoveChannel", std::string(id)); }
};

// A player that records Play and answers the rest with nothing: no window, not playing. Its
// presence on the bus is what switches the manager from the stream shell to local playback.
class FakePlayer final : public FakeProvider<PlayerWindowApi> {
 public:
  explicit FakePlayer(CallLog* log) : FakeProvider(kPlayerWindowId, "player", log) {}
  void Play(std::string_view url, std::string_view type, std::string_view protocol) override {
    Record("Play", CallArgs(url, type, protocol));
  }
  Hwnd WindowHandle() override { return kNoWindow; }
  bool IsPlaying() override { return false; }
  void SetHost(Hwnd) override {}
  void Show(bool) override {}
  void Stop() override {}
  void OnPlayerEvent(const PlayerEvent&) override {}
};

class FakePlayerFrame final : public FakeProvider<PlayerWapWindowApi> {
 public:
  explicit FakePlayerFrame(CallLog* log) : FakeProvider(kPlayerWapWindowId, "player_frame", log) {}
  void Show(bool show) override { Record("Show", CallArgs(show)); }
  Hwnd WindowHandle() override { return kNoWindow; }
};

// A view on the bus under one identifier; what the bus hands out for it is its address.
class FakeView final : public BusClient {
 public:
  explicit FakeView(InterfaceId id) : id_(id) {}
  // The bus hands out this object's address, so it has to leave the bus before the object dies.
  // Tests declare their views as locals, which end before the fixture's bus does.
  ~FakeView() override { Detach(); }
  bool QueryIf(const InterfaceId* id, void** out) override {
    if (!(*id == id_)) return false;
    *out = this;
    return true;
  }
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override {
    ids[0] = id_;
    *count = 1;
    return true;
  }

 private:
  InterfaceId id_;
};

// Member order carries meaning here: the clock, bus, spawner and log are declared before the
// objects that take their addresses, and `temp_` before `root_`, which is initialised from its
// path.
class ViewManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_ + "/rendezvous";
    ASSERT_TRUE(CheckPrivateFolder(folder_, true));
    ViewManager::Deps deps;
    deps.windows = &windows_;
    deps.context = &context_;
    deps.shell = &opener_;
    deps.host = &host_;
    deps.player_views = &views_;
    deps.sounds = &sounds_;
    // Waits become log entries, so tests run without delay and can assert where a wait falls among
    // the other calls.
    deps.sleep = [this](uint32_t ms) { log_.Add("sleep(" + std::to_string(ms) + ")"); };
    // The senders in these tests are given the same folder; it lies in the test's own temporary
    // directory, so they meet this manager and not one from another run.
    deps.copy_data_folder = folder_;
    manager_ = std::make_unique<ViewManager>(std::move(deps));
    manager_->AttachTo(&bus_);
    // Creating the window logs "host.BuildOwnWindow()". Tests that don't clear the log find it as
    // the first entry.
    ASSERT_TRUE(manager_->CreateMainWindow());
  }
  // The manager goes before the members it points to: windows, context, opener, host, views and
  // sounds.
  void TearDown() override {
    manager_.reset();
  }

  // Sends `text` with `tag` as another process does, from another thread, while this
  // thread serves it; the window's answer in `*result`.
  bool SendText(uint32_t tag, const std::string& text, uint32_t size, uint32_t* result) {
    // 0 while the send is under way, 1 when it was delivered, 2 when it failed. A separate value
    // for failure lets the wait below end in both cases.
    std::atomic<int> state{0};
    std::thread sender([&] {
      // `size` is passed apart from the text, so a test decides whether a terminator counts. The
      // wake after the store makes the serving thread look at `state` again; without it the thread
      // could sleep on after the send has finished.
      state = SendCopyData(kViewManagerCaption, tag, text.data(), size, result, folder_) ? 1 : 2;
      windows_.WakeAll();
    });
    // This thread has to serve the send itself, since the window belongs to it and the sender
    // blocks until it gets an answer.
    const bool done = windows_.WaitServingSends([&] { return state.load() != 0; }, 10000);
    // Joined even when the wait gave up: the sender refers to locals of this function, and
    // destroying a joinable std::thread ends the program.
    sender.join();
    return done && state.load() == 1;
  }
  // Sends `text` as the launcher does.
  bool Launch(const std::string& text, uint32_t size) {
    uint32_t result = 7;
    return SendText(kLauncherCopyDataTag, text, size, &result);
  }

  std::vector<std::vector<std::string>> Opened() { return spawner_.runs(); }
  // The argv expected for a stream shell start: the program, then the whole URL as one argument.
  std::vector<std::string> Velto(const std::string& url) { return {"/opt/m/wardle", url}; }

  CallLog log_;
  FakeClock clock_;
  WindowSystem windows_{&clock_};
  ComponentBus bus_;
  ClientContext context_;
  RecordingSpawner spawner_;
  // The default table is built for the folder /opt/m, which is where the expected program path in
  // Velto comes from. The spawner records the argv and starts no process.
  ShellOpener opener_{SchemeTable::Default("/opt/m", ""), &spawner_};
  RecordingHost host_{&windows_, &log_};
  // The player-view manager of a machine with the Windows Media player only.
  CallLog view_calls_;
  RecordingPlayerViews views_{&view_calls_, &log_, false};
  SoundNotifier sounds_{&clock_, "/opt/m", nullptr};
  TempDir temp_{"view_manager"};
  std::string root_ = temp_.path();
  std::string folder_;
  std::unique_ptr<ViewManager> manager_;
};

TEST_F(ViewManagerTest, IsFoundUnderItsCaptionAndProvidesOnlyItsIdentifier) {
  // The caption is written out instead of using the constant, so a change to the constant that
  // other processes search for fails here.
  EXPECT_EQ(windows_.GetWindowText(manager_->window()), "ViewMgr_0101");
  EXPECT_TRUE(manager_->published());
  EXPECT_TRUE(FindCopyDataWindow(kViewManagerCaption, folder_));
  BusClient probe;
  probe.AttachTo(&bus_);
  EXPECT_EQ(FindViewManager(probe), manager_.get());
  SoundNotifierApi* sounds = nullptr;
  // The notifier was given to the manager and not attached to the bus itself, so a successful
  // query shows that the manager passes it on.
  EXPECT_TRUE(probe.Query(kSoundNotifierId, &sounds));
  ViewManagerApi* other = nullptr;
  EXPECT_FALSE(probe.Query(InterfaceId(30, 1, 1), &other));
}

// Traces one launcher text. The surrounding quotes and the upper-case scheme are accepted,
// "news1.asf" loses its extension, and of the parameters only `tip` reaches the stream URL.
// `id=42` goes to the channel dialog instead, after the wait.
TEST_F(ViewManagerTest, TheLauncherTextStartsTheStreamShellWithOneArgument) {
  FakeOwnChannels channels(&log_);
  channels.AttachTo(&bus_);
  const std::string url = "\"VLX://stream/news1.asf?tip=127.0.0.1:9906&type=&ptl=mms&typeid=3&id=42&ptlimpl=wmp\"";
  // The extra "X" stands where the launcher's text has its terminator. It must not show up in the
  // URL, which proves that the last byte is cut off by position and not by value.
  ASSERT_TRUE(Launch(url + "X", static_cast<uint32_t>(url.size() + 1)));  // last byte dropped
  EXPECT_THAT(Opened(), ElementsAre(Velto("velto://stream/news1?tip=127.0.0.1:9906")));
  EXPECT_THAT(log_.Calls(), ElementsAre("host.BuildOwnWindow()", "sleep(200)", "channel200.AddChannel(42)"));
}

// The refused texts cover a shell character in the stream name, one in `tip`, a slash in `ptl`,
// and a scheme that isn't the launcher's.
TEST_F(ViewManagerTest, RefusedOrEmptyLauncherTextsOpenNothing) {
  const char* refused[] = {
      "vlx://stream/a;rm -rf ~?tip=h",
      "vlx://stream/s?tip=h;touch /tmp/x",
      "vlx://stream/s?tip=h&ptl=file/x",
      "velto://stream/s?tip=h",
  };
  for (const char* text : refused) {
    // A true result means just that the message was delivered. The refusal shows in the checks
    // after the loop.
    ASSERT_TRUE(Launch(std::string(text) + '\0', static_cast<uint32_t>(std::strlen(text) + 1))) << text;
  }
  ASSERT_TRUE(Launch("", 0));
  EXPECT_THAT(Opened(), IsEmpty());
  // An accepted text logs "sleep(200)" before anything plays, so a count of zero shows that these
  // were turned away earlier.
  EXPECT_EQ(log_.Count("sleep"), 0u);
}

TEST_F(ViewManagerTest, WithThePlayerOnTheBusTheChannelPlaysLocallyAndTheMainFrameMinimises) {
  FakePlayer player(&log_);
  FakePlayerFrame frame(&log_);
  // Not a real window; the number has to travel from the main frame through the manager to
  // "host.Minimize(99)".
  Hwnd main = 99;
  FakeShellMainFrame main_frame(&log_, &main);
  player.AttachTo(&bus_);
  frame.AttachTo(&bus_);
  main_frame.AttachTo(&bus_);
  // `ptl=rtsp` with `ptlimpl=real` gives the type "rm", the extension ".rm" and an rtsp URL. The
  // player is pointed at the local port, not at the `h:1` of `tip`, which is for the stream shell.
  manager_->RunCommand("excmd", "vlx://stream/s?tip=h:1&ptl=rtsp&ptlimpl=real");
  EXPECT_THAT(log_.Take(), ElementsAre("host.BuildOwnWindow()", "sleep(200)",
                                       "player.Play(rtsp://localhost:9906/s.rm,rm,rtsp)", "host.Minimize(99)",
                                       "player_frame.Show(true)"));
  // In player mode the main frame is neither minimised nor the player frame shown. The second text
  // has no `ptl`, so the protocol falls back to http, with an empty type and no extension.
  context_.flags.Set(kFlagPlayerMode);
  manager_->RunCommand("excmd", "vlx://stream/s?tip=h:1");
  EXPECT_THAT(log_.Take(), ElementsAre("sleep(200)", "player.Play(http://localhost:9906/s,,http)"));
}

TEST_F(ViewManagerTest, TextCommandsMatchWholeWordsWithCase) {
  FakeClockService clock(&log_);
  Hwnd main = 5;
  FakeShellMainFrame main_frame(&log_, &main);
  clock.AttachTo(&bus_);
  main_frame.AttachTo(&bus_);
  log_.Clear();
  // Near misses: wrong case, a longer word, and an unknown word. Each has to leave the log empty.
  manager_->RunCommand("Exit", "");
  manager_->RunCommand("logouts", "");
  manager_->RunCommand("test", "");
  EXPECT_THAT(log_.Take(), IsEmpty());
  manager_->RunCommand("logout", "");
  manager_->RunCommand("showmainface", "");
  // The first entry comes from "logout", the other two from "showmainface", which sets mode 0
  // before it raises the window.
  EXPECT_THAT(log_.Take(), ElementsAre("clock.GoOffline(false)", "main_frame.SwitchMode(0)", "host.BringBack(5)"));
  // Without a player window the logout still stops the streaming shell.
  EXPECT_THAT(Opened(), ElementsAre(Velto("velto:// cmd kill")));
}

// A second start of the program asks with an empty message under its own tag: the main
// window comes back and the answer says so; without a main window the answer is 0. The
// launcher's tag with no text does nothing.
TEST_F(ViewManagerTest, ASecondStartBringsTheMainWindowForward) {
  // Starts at 7, which is neither expected answer, so the 0 below must have been written by the
  // window.
  uint32_t result = 7;
  ASSERT_TRUE(SendText(kBringForwardCopyDataTag, "", 0, &result));
  EXPECT_EQ(result, 0u);
  Hwnd main = 5;
  FakeShellMainFrame main_frame(&log_, &main);
  main_frame.AttachTo(&bus_);
  log_.Clear();
  ASSERT_TRUE(SendText(kLauncherCopyDataTag, "", 0, &result));
  EXPECT_THAT(log_.Take(), IsEmpty());
  ASSERT_TRUE(SendText(kBringForwardCopyDataTag, "", 0, &result));
  EXPECT_EQ(result, 1u);
  // Unlike the "showmainface" command, this path raises the window without a SwitchMode call.
  EXPECT_THAT(log_.Take(), ElementsAre("host.BringBack(5)"));
  EXPECT_THAT(Opened(), IsEmpty());
}

TEST_F(ViewManagerTest, LinkOpensOnlyWebAddressesAndAsOneArgument) {
  SchemeTable table;
  table.Set("http", SchemeHandler{"/usr/bin/xdg-open", {}});
  table.Set("https", SchemeHandler{"/usr/bin/xdg-open", {}});
  // The table does have a handler for vlx, so the refusal of the vlx link must come from the
  // command itself and not from a missing handler.
  table.Set("vlx", SchemeHandler{"/opt/m/dandry", {}});
  ShellOpener opener(table, &spawner_);
  ViewManager::Deps deps;
  deps.windows = &windows_;
  deps.context = &context_;
  deps.shell = &opener;
  deps.host = &host_;
  // This manager is neither attached to the bus nor given a window; "link" works with the opener
  // alone.
  ViewManager manager(std::move(deps));
  manager.RunCommand("link", "vlx://stream/s?tip=h");
  manager.RunCommand("link", "/bin/sh");
  manager.RunCommand("link", "file:///etc/passwd");
  // The space, the semicolon and "$(x)" must arrive unchanged inside one argument, as no shell
  // takes part.
  manager.RunCommand("link", "http://example.org/a b;$(x)");
  EXPECT_THAT(Opened(), ElementsAre(std::vector<std::string>{"/usr/bin/xdg-open", "http://example.org/a b;$(x)"}));
}

TEST_F(ViewManagerTest, CodeOneOpensTheMainFrameAndExitDestroysItAfterTheLogout) {
  FakeClockService clock(&log_);
  clock.AttachTo(&bus_);
  manager_->OpenMainFrame();
  windows_.PumpMessages();
  EXPECT_NE(manager_->main_frame_window(), kNoWindow);
  EXPECT_THAT(manager_->managed_windows(), ElementsAre(manager_->main_frame_window()));
  log_.Clear();

  manager_->Exit();
  Message msg;
  int dispatched = 0;
  // Plays the program's outer loop: GetMessage returns false once the exit has asked to quit,
  // which ends it.
  while (windows_.GetMessage(&msg)) {
    windows_.DispatchMessage(msg);
    ++dispatched;
  }
  EXPECT_EQ(dispatched, 1);
  EXPECT_THAT(Opened(), ElementsAre(Velto("velto:// cmd kill")));
  // The order is the rule: log out and pause the clock while the windows still exist, then destroy
  // the main frame, then the manager's own window.
  EXPECT_THAT(log_.Calls(), ElementsAre("clock.GoOffline(false)", "clock.Pause()", "host.Destroy(main)",
                                        "host.Destroy(own)"));
  EXPECT_FALSE(windows_.IsWindow(host_.main_frame));
  // The manager object is still alive here, yet it can no longer be found by other processes or
  // through the bus.
  EXPECT_FALSE(FindCopyDataWindow(kViewManagerCaption, folder_));
  SoundNotifierApi* sounds = nullptr;
  BusClient probe;
  probe.AttachTo(&bus_);
  EXPECT_FALSE(probe.Query(kSoundNotifierId, &sounds));
}

// The exit asked for while a window's code waits in a nested loop (a message box): the
// loop ends first and that code goes on with its window; the windows go only afterwards,
// from the outer loop.
TEST_F(ViewManagerTest, AnExitInsideANestedLoopEndsItAndRunsFromTheOuterLoop) {
  FakeClockService clock(&log_);
  clock.AttachTo(&bus_);
  manager_->OpenMainFrame();
  windows_.PumpMessages();
  log_.Clear();
  constexpr uint32_t kAsk = kWmUser + 1;
  const Hwnd box_owner = windows_.CreateWindow("box owner", [&](Hwnd h, uint32_t m, WParam w, LParam l) -> LResult {
    if (m != kAsk) return windows_.DefWindowProc(h, m, w, l);
    // Exit has to defer its work: this handler is still running and uses its window after the box
    // returns.
    manager_->Exit();  // the session ends while the box waits
    ModalLoop box;
    // The pending quit ends the loop with answer 0 and sets `quit()`, which tells it apart from an
    // ordinary answer of 0.
    const int answer = windows_.RunModalLoop(&box);
    log_.Add("box " + std::to_string(answer) + (box.quit() ? " quit" : "") + ", main frame " +
             (windows_.IsWindow(host_.main_frame) ? "there" : "gone"));
    return 0;
  });
  ASSERT_TRUE(windows_.PostMessage(box_owner, kAsk, 0, 0));
  Message msg;
  while (windows_.GetMessage(&msg)) windows_.DispatchMessage(msg);
  // "box 0" comes before the logout and the destroy calls, although Exit was called before the box
  // opened.
  EXPECT_THAT(log_.Calls(), ElementsAre("box 0, main frame there", "clock.GoOffline(false)", "clock.Pause()",
                                        "host.Destroy(main)", "host.Destroy(own)"));
  // The nested loop must be counted out again, even though a quit ended it.
  EXPECT_EQ(windows_.NestedLoopDepth(), 0);
}

TEST_F(ViewManagerTest, PlayerViewsAreMadeInTheGivenWindowAndHandedBack) {
  log_.Clear();
  PlayerViewApi* wmp = manager_->CreateWmpView(77);
  ASSERT_NE(views_.wmp, nullptr);
  // The caller gets the very object that the view manager made, not a wrapper around it.
  EXPECT_EQ(wmp, static_cast<PlayerViewApi*>(views_.wmp.get()));
  // The request still reaches the view manager, as "views.CreateRmDlg(78)" in the log shows; its
  // null is passed on to the caller.
  EXPECT_EQ(manager_->CreateRealView(78), nullptr);  // the manager made none
  manager_->OpenPlayer();
  windows_.PumpMessages();
  // Codes 26 and 27 make a view inside the window of their value.
  (void)windows_.SendMessage(manager_->window(), kWmWork, static_cast<WParam>(ViewCode::kWmpView), 79);
  (void)windows_.PostMessage(manager_->window(), kWmWork, static_cast<WParam>(ViewCode::kRealView), 80);
  windows_.PumpMessages();
  EXPECT_THAT(log_.Calls(), ElementsAre("views.CreateWmpDlg(77)", "views.CreateRmDlg(78)", "host.OpenPlayer",
                                        "views.CreateWmpDlg(79)", "views.CreateRmDlg(80)"));
  EXPECT_EQ(views_.wmp->GetWindow(), 79u);
}

// The counterpart of the exit test with a clock: no logout and no "cmd kill" are expected, but the
// own window is still destroyed and the loop still ends.
TEST_F(ViewManagerTest, WithoutTheClockServiceExitNeitherStopsTheStreamShellNorLogsOut) {
  manager_->Exit();
  Message msg;
  while (windows_.GetMessage(&msg)) windows_.DispatchMessage(msg);
  EXPECT_THAT(Opened(), IsEmpty());
  EXPECT_THAT(log_.Calls(), ElementsAre("host.BuildOwnWindow()", "host.Destroy(own)"));
}

TEST_F(ViewManagerTest, BlocksOfCodesWithoutAWindowAreFreed) {
  // Under AddressSanitizer a block that is not freed fails the test at exit.
  manager_->OpenAccountInit("1234");
  manager_->PostCode24(std::string(3000, 'x'));
  manager_->ShowPopup("notice", "hello");
  ArgBuffer out;
  // The block is owned by `block` until it is moved into the manager, which then has to free it or
  // pass it on.
  OwnedBlock block = NewWorkBlock(2048, &out);
  ASSERT_NE(block, nullptr);
  manager_->OpenFriendRequestReply(std::move(block));
  // Four calls post four messages. The fifth is the reply block sent on to the window that code 7
  // opened, where the host's procedure deletes it.
  EXPECT_EQ(windows_.PumpMessages(), 5u);  // the last block went on to its window
}

TEST_F(ViewManagerTest, UserWindowsOpenOncePerUserAndTheRequestBlockGoesToItsWindow) {
  FakeView search(kUserSearchWindowId);
  FakeView card(UserInfoWindowId(78));
  // "userinfo self" has to resolve to this id, hence the entry "(20,none,77)".
  context_.session.user_id = 77;
  log_.Clear();
  manager_->RunCommand("searchuser", "");
  manager_->RunCommand("userinfo", "self");
  manager_->OpenUserInfo(78);
  manager_->OpenModifyUserInfo(77);
  // Both requests for the same user open a window; the plain windows of the host don't put an
  // identifier on the bus.
  manager_->OpenFriendRequest(79);
  manager_->OpenFriendRequest(79);
  windows_.PumpMessages();
  // Attaching these views stands for windows that are already open. The two calls that follow must
  // add nothing to the log.
  search.AttachTo(&bus_);
  card.AttachTo(&bus_);
  manager_->OpenUserSearch();
  manager_->OpenUserInfo(78);
  ArgBuffer out;
  OwnedBlock block = NewWorkBlock(kFriendRequestBlockSize, &out);
  ASSERT_NE(block, nullptr);
  // Written through `out`, which points into the block. The window reads the number back as
  // "user.block(4242)", so the block arrived with its content.
  ASSERT_TRUE(out.PutU32(4242));
  manager_->OpenFriendRequestReply(std::move(block));
  windows_.PumpMessages();
  EXPECT_THAT(log_.Calls(), ElementsAre("host.OpenUserWindow(5,own,0)", "host.OpenUserWindow(20,none,77)",
                                        "host.OpenUserWindow(20,none,78)", "host.OpenUserWindow(21,none,77)",
                                        "host.OpenUserWindow(6,own,79)", "host.OpenUserWindow(6,own,79)",
                                        "host.OpenUserWindow(7,own,0)", "user.block(4242)"));
  // The card and the editor are destroyed at exit with the other managed windows.
  EXPECT_EQ(manager_->managed_windows().size(), 3u);
}

// The account and notice windows open through the host, over the main frame, with the
// values of their blocks; those that exist once are not opened while one is on the bus.
TEST_F(ViewManagerTest, AccountAndNoticeWindowsOpenOverTheMainFrameOncePerIdentifier) {
  manager_->OpenMainFrame();
  windows_.PumpMessages();
  log_.Clear();
  // The system log and the notice list are asked for twice, by method and by text command, so both
  // routes are covered. With no identifier on the bus, both requests open a window.
  const auto open_all = [&] {
    manager_->OpenSendNotice(4, "d1");
    manager_->OpenNoticeList();
    manager_->OpenSysLog();
    manager_->OpenAccountInit("1003.1");
    manager_->RunCommand("loginproxy", "");
    manager_->RunCommand("sysset", "");
    manager_->RunCommand("syslog", "");
    manager_->RunCommand("recvlistnotice", "");
    windows_.PumpMessages();
  };
  open_all();
  EXPECT_THAT(log_.Calls(),
              ElementsAre("host.OpenSendNotice(main,4,d1)", "host.OpenNoticeList(main)", "host.OpenSysLog(main)",
                          "host.OpenAccountInit(main,1003.1)", "host.OpenLoginProxy(main)",
                          "host.OpenSystemSettings(main)", "host.OpenSysLog(main)", "host.OpenNoticeList(main)"));
  std::vector<std::unique_ptr<FakeView>> present;
  for (InterfaceId id : {kNoticeListWindowId, kSysLogWindowId, kAccountInitWindowId, kLoginProxyWindowId,
                         kSystemSettingsWindowId}) {
    // Held by pointer so that the address the bus hands out stays the same while the vector grows.
    present.push_back(std::make_unique<FakeView>(id));
    present.back()->AttachTo(&bus_);
  }
  log_.Clear();
  open_all();
  // Several notice senders may be open at once.
  EXPECT_THAT(log_.Calls(), ElementsAre("host.OpenSendNotice(main,4,d1)"));
}

TEST_F(ViewManagerTest, QueuedWindowsAreActivatedOnTheNextTimerTickOnly) {
  (void)windows_.SendMessage(manager_->window(), kWmViewCreated, 0, 0);
  // Opened straight through the host to get a handle of an existing window, without the manager's
  // part.
  const Hwnd a = host_.OpenMainFrame();
  manager_->QueueActivation(a);
  manager_->QueueActivation(123456);  // no longer a window
  log_.Clear();
  // The fake clock doesn't move by itself. The wake makes the window layer look at the new time,
  // so the timer message is there to be pumped.
  clock_.AdvanceMs(kActivationTimerMs);
  windows_.WakeAll();
  windows_.PumpMessages();
  // A second tick must add no entry, which shows that the first one emptied the queue.
  clock_.AdvanceMs(kActivationTimerMs);
  windows_.WakeAll();
  windows_.PumpMessages();
  EXPECT_THAT(log_.Calls(), ElementsAre("host.Activate(" + std::to_string(a) + ")"));
}

}  // namespace
}  // namespace miravo

namespace miravo {
namespace {

TEST_F(ViewManagerTest, ConversationWindowsOpenOncePerSessionAndTheToastGetsThePopupText) {
  log_.Clear();
  manager_->OpenConference(5, true);  // sent: the window exists when the call returns
  // Checked before messages are pumped: with `true` the work is finished inside the call, while
  // session 6 below is opened with `false` and needs the pump.
  EXPECT_THAT(log_.Calls(), ElementsAre("host.OpenConference(5)"));
  FakeView window(ConferenceWindowId(5));
  window.AttachTo(&bus_);
  log_.Clear();
  manager_->OpenConference(5, true);
  manager_->OpenConference(6, false);
  windows_.PumpMessages();
  EXPECT_THAT(log_.Calls(), ElementsAre("host.OpenConference(6)"));
  // Sessions 5 and 6; the repeated call for 5 added no window.
  EXPECT_EQ(manager_->managed_windows().size(), 2u);

  log_.Clear();
  manager_->OpenEmoticonPicker();
  windows_.PumpMessages();
  FakeView picker(kEmoticonPickerId);
  picker.AttachTo(&bus_);
  manager_->OpenEmoticonPicker();
  manager_->OpenConfLog(78);
  manager_->OpenConfLog(78);  // several logs of one peer may be open
  manager_->ShowPopup("user_line", "li is online");
  windows_.PumpMessages();
  // The picker appears once because its view was on the bus at the second call. The toast gets the
  // popup's type as an attribute and its text as an element.
  EXPECT_THAT(log_.Calls(), ElementsAre("host.OpenEmoticonPicker()", "host.OpenConfLog(78)", "host.OpenConfLog(78)",
                                        "host.OpenToast(<popo type=\"user_line\"><text>li is online</text></popo>)"));
}

}  // namespace
}  // namespace miravo
