// The fixture of the client's widget tests: a ClientApp on a fake clock and a window
// layer of its own, the UI driver, and the test environment of client_test_env.h. The web
// panels get recording browsers: each logs into `browsing_` under the name of the control
// that holds its panel, e.g. "info_top http://ads.example/up?nettype=1".
//
// Threading: the test's thread (the UI thread).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>

#include "lumobin/client_app.h"
#include "platform/ui/ui_driver.h"
#include "platform/win/hot_keys.h"
#include "shell/skin/skin_window.h"
#include "testing/client/client_test_env.h"
#include "testing/fake_windows/call_log.h"

namespace miravo {

// A browser that records what its panel asks of it, under the name of its panel's place.
class RecordingBrowser final : public PanelBrowser {
 public:
  RecordingBrowser(std::string who, CallLog* log) : who_(std::move(who)), log_(log) {}
  void Navigate(std::string_view url) override { log_->Add(who_ + " " + std::string(url)); }
  void GoBack() override { log_->Add(who_ + " back"); }
  void GoForward() override { log_->Add(who_ + " forward"); }
  void Stop() override { log_->Add(who_ + " stop"); }
  void Refresh() override { log_->Add(who_ + " refresh"); }
  void Move(int, int, int, int) override {}

 private:
  std::string who_;
  CallLog* log_;
};

// The options of a client in the test environment `env`, on a fake clock and a window
// layer of its own, with `spawner` in place of the programs it starts and no clock thread
// (the test ticks the clock service). All borrowed.
inline ClientOptions TestClientOptions(const ClientTestEnv& env, FakeClock* clock, WindowSystem* windows,
                                       ClientContext* context, Spawner* spawner) {
  ClientOptions options;
  options.clock = clock;
  options.windows = windows;
  options.context = context;
  options.install_folder = env.install();
  options.data_folder = env.data();
  options.skin_root = env.root();
  options.rendezvous_folder = env.rendezvous();
  options.spawner = spawner;
  options.start_clock_thread = false;
  return options;
}

// Runs a client on a fake clock: Qt and the window layer in real time (bounded), and the
// fake clock in 100 ms steps, each ticking the client's clock service and letting the
// timers run.
class ClientPump {
 public:
  // Borrowed; they outlive the pump.
  ClientPump(FakeClock* clock, WindowSystem* windows) : clock_(clock), windows_(windows) {}
  // The client and its driver (borrowed; null while none runs).
  void Bind(ClientApp* app, UiDriver* driver) {
    app_ = app;
    driver_ = driver;
  }
  // Lets Qt and the window layer run until `done` holds; false after `ms` of real time.
  // The fake clock does not move.
  bool Pump(const std::function<bool()>& done, int ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      driver_ != nullptr ? driver_->ProcessEvents() : QCoreApplication::processEvents();
    }
    return true;
  }
  // Moves the fake clock by `ms`, ticking the clock service for every 100 ms.
  void Advance(uint32_t ms) {
    for (uint32_t done = 0; done < ms; done += 100) {
      clock_->AdvanceMs(100);
      (void)app_->core().clock_service().Tick();
      windows_->WakeAll();
      driver_->ProcessEvents();
    }
  }
  // At most `steps` steps of 100 ms of fake time until `done` holds; each step first waits
  // up to 50 ms of real time for it, so fake time never runs far ahead of real time (a
  // server's real answer must not lose a race against the client's time-outs).
  bool TickUntil(const std::function<bool()>& done, int steps) {
    for (int i = 0; i < steps; ++i) {
      if (Pump(done, 50)) return true;
      Advance(100);
    }
    return done();
  }

 private:
  FakeClock* const clock_;
  WindowSystem* const windows_;
  ClientApp* app_ = nullptr;
  UiDriver* driver_ = nullptr;
};

class ClientAppFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env_.ok()); }
  void TearDown() override { Stop(); }

  void Start() {
    ClientOptions options = TestClientOptions(env_, &clock_, &windows_, &context_, &spawner_);
    options.tray = &tray_;
    options.sounds = &sounds_;
    options.hot_keys = hot_keys_in_use_;
    options.sleep = [](uint32_t) {};
    options.browsers = browsers_;
    options.player_views = player_views_;
    options.log = [this](std::string_view line) { logged_.emplace_back(line); };
    app_ = std::make_unique<ClientApp>(std::move(options));
    ASSERT_TRUE(app_->Start()) << app_->error();
    driver_ = std::make_unique<UiDriver>(app_->ui());
    pump_.Bind(app_.get(), driver_.get());
    ASSERT_TRUE(Pump([&] { return driver_->Find("main_dlg") != nullptr; }));
  }
  void Stop() {
    pump_.Bind(nullptr, nullptr);
    driver_.reset();
    app_.reset();
    context_.state.Set(kStatusOffline);
    context_.flags.Clear(~0u);
  }

  // Lets Qt and the window layer run until `done` holds (at most 10 s of real time).
  bool Pump(const std::function<bool()>& done) { return pump_.Pump(done, 10000); }
  // Moves the fake clock by `ms` in 100 ms steps.
  void Advance(uint32_t ms) { pump_.Advance(ms); }
  // Runs what is pending for a moment; true as soon as `done` holds.
  bool PumpShort(const std::function<bool()>& done) { return pump_.Pump(done, 50); }
  // Ticks (100 ms of fake time each) until `done` holds; at most 20 s of fake time.
  bool TickUntilShort(const std::function<bool()>& done) { return pump_.TickUntil(done, 200); }

  UiEngineWindow* W(const char* path) { return driver_->Find(path); }
  std::string Text(const char* path) {
    UiEngineWindow* w = W(path);
    return w != nullptr ? w->Text() : std::string("<missing>");
  }
  size_t Logins() { return env_.server().Logins().size(); }
  WorkingDialog* Working() {
    MainFrame* frame = app_->host().main_frame();
    return frame != nullptr ? &frame->working_dialog() : nullptr;
  }
  // Empties a text field (an edit, or a combo box's edit) and types `text` into it.
  bool Retype(const char* path, const std::string& text) {
    UiEngineWindow* w = W(path);
    if (w == nullptr) return false;
    auto* edit = qobject_cast<QLineEdit*>(w->Widget());
    if (auto* combo = qobject_cast<QComboBox*>(w->Widget())) edit = combo->lineEdit();
    if (edit == nullptr) return false;
    edit->clear();
    return driver_->Type(path, text);
  }
  // Types an account over what the fields hold and clicks login.
  void SubmitLogin(const std::string& user, const std::string& password) {
    ASSERT_TRUE(Retype("login_dlg/username", user));
    ASSERT_TRUE(Retype("login_dlg/userpwd", password));
    ASSERT_TRUE(driver_->Click("login_dlg/login"));
  }
  // Logs the demo user in and waits for the filled working face.
  void LogInAsWang() {
    SubmitLogin("wang", "wang-pass");
    ASSERT_TRUE(TickUntilShort([&] { return Filled() && W("main_dlg")->Width() == 892; }));
  }
  bool Filled() {
    WorkingDialog* working = Working();
    return working != nullptr && working->channel_panel(0).channel_count() > 0 &&
           working->channel_panel(1).channel_count() > 0 && app_->data().contacts().IsOrgMember(1001);
  }

  ClientTestEnv env_;
  FakeClock clock_{500000};
  WindowSystem windows_{&clock_};
  ClientContext context_;
  ClientPump pump_{&clock_, &windows_};
  RecordingSpawner spawner_;
  RecordingTray tray_;
  SoundRecorder sounds_;  // the notification sounds asked for
  HotKeyRecorder hot_keys_{&windows_};
  HotKeys* hot_keys_in_use_ = &hot_keys_;  // a test may give the client real ones
  CallLog browsing_;
  // Recording browsers named after the control that holds the panel ("ie" lies in the
  // panel's window, which lies in that control); null: the registered component.
  PanelBrowserFactory browsers_ = [this](Hwnd host) -> std::unique_ptr<PanelBrowser> {
    UiEngineWindow* ie = app_->ui()->FromHandle(host);
    UiEngineWindow* place = ie != nullptr && ie->Parent() != nullptr ? ie->Parent()->Parent() : nullptr;
    SkinWindow* control = place != nullptr ? ControlObjectFromHwnd(place->Handle()) : nullptr;
    return std::make_unique<RecordingBrowser>(control != nullptr ? control->Name() : "?", &browsing_);
  };
  PlayerViewSource* player_views_ = nullptr;  // null: the program's own
  std::vector<std::string> logged_;  // the client's log lines
  std::unique_ptr<ClientApp> app_;
  std::unique_ptr<UiDriver> driver_;
};

}  // namespace miravo
