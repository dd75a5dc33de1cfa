// The main client against the directory server fixture on loopback, offscreen: start-up to
// the login window, and the login click to a filled working window (channel trees and the
// contact trees loaded) with 10, 1,000 and 10,000 contacts. Reports the time per run and
// the resident memory the client holds once filled ("rss_kib").
//
// Contacts travel in one message while they fit (about 2,800); larger trees are the
// user's cached files, as a returning user has them, so the login loads them from disk.
//
// Run: scripts/build release lumobin_bench && build/release/bench/lumobin/lumobin_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QApplication>

#include "base/file_ops.h"
#include "core/store/local_store.h"
#include "lumobin/client_app.h"
#include "platform/ui/ui_driver.h"
#include "testing/client/client_test_env.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

// Runs a full client inside this process. Each pass builds a BenchClient, whose constructor lays
// out a fresh folder tree and starts the server, then calls StartToLoginWindow and, for the login
// benchmark, LoginToFilledWorkingWindow, in that order. Both wait through Pump, which processes
// events against a real-time bound while the client is given a fake clock. LocalStore is reached
// through static calls, so clients are made and destroyed one after another.
constexpr size_t kMaxMessageText = 65534;

// The second field of statm is the resident size in pages: 5,000 pages of 4,096 bytes give 5,000 ×
// 4 = 20,000 KiB. A file that cannot be opened or parsed gives 0.
long RssKib() {
  long pages = 0;
  long resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One client on a fake clock against its own fixture with `contacts` contacts.
class BenchClient {
 public:
  explicit BenchClient(uint32_t contacts) {
    for (const char* d : {"/install", "/data", "/run"}) std::filesystem::create_directories(root_ + d);
    ::chmod((root_ + "/run").c_str(), 0700);
    const char* build = std::getenv("MIRAVO_BINARY_DIR");
    const std::string package = std::string(build != nullptr ? build : MIRAVO_DEFAULT_BINARY_DIR) + "/skin/bin.skn";
    std::filesystem::create_symlink(package, root_ + "/install/bin.skn");
    LocalStore::SetSecretKeyPath(root_ + "/secret.key");
    LocalStore::ClearUser();
    DemoOptions demo;
    demo.contacts = contacts;
    Directory directory = MakeDemoDirectory(demo);
    // One tree over the limit sends both to disk. The server then gets empty trees, and the
    // strings are cleared only after the files were written from them.
    if (directory.org_xml.size() > kMaxMessageText || directory.friends_xml.size() > kMaxMessageText) {
      // The user's cached trees, as current as the server's.
      std::filesystem::create_directories(root_ + "/data/77");
      (void)WriteFileAtomic(root_ + "/data/77/org.cfg", directory.org_xml, 0600);
      (void)WriteFileAtomic(root_ + "/data/77/friends.cfg", directory.friends_xml, 0600);
      directory.org_xml.clear();
      directory.friends_xml.clear();
    }
    server_ = FakeDirectoryServer::Start(std::move(directory));
    (void)WriteFileAtomic(root_ + "/data/local.cfg",
                          "<cfg><cs ip=\"127.0.0.1\" port=\"" + std::to_string(server_->port()) + "\"/></cfg>", 0600);
  }
  ~BenchClient() {
    // Released by hand so that ClearUser runs after the client is gone; members would otherwise
    // outlive this body. The driver goes before the app whose ui it was given, and the app before
    // its server.
    driver_.reset();
    app_.reset();
    server_.reset();
    LocalStore::ClearUser();
  }

  bool StartToLoginWindow() {
    ClientOptions options;
    options.clock = &clock_;
    options.windows = &windows_;
    options.context = &context_;
    options.install_folder = root_ + "/install";
    options.data_folder = root_ + "/data";
    options.skin_root = root_;
    options.rendezvous_folder = root_ + "/run";
    options.spawner = &spawner_;
    // With no clock thread and a sleep that returns at once, time has to be moved by hand, as
    // LoginToFilledWorkingWindow does.
    options.start_clock_thread = false;
    options.sleep = [](uint32_t) {};
    app_ = std::make_unique<ClientApp>(std::move(options));
    if (!app_->Start()) return false;
    driver_ = std::make_unique<UiDriver>(app_->ui());
    return Pump([&] { return driver_->Find("login_dlg/login") != nullptr; });
  }

  bool LoginToFilledWorkingWindow(uint32_t contacts) {
    if (!driver_->Type("login_dlg/username", "wang") || !driver_->Type("login_dlg/userpwd", "wang-pass") ||
        !driver_->Click("login_dlg/login")) {
      return false;
    }
    // The last contact to wait for: 10 contacts give 1009, and 0 means that there is none.
    const uint32_t last = contacts > 0 ? 1000 + contacts - 1 : 0;
    // Each round allows about 20 ms of real time, then moves the fake clock by 100 ms and ticks
    // the clock service. 400 rounds are 40 s of client time, in about 8 s of real time when events
    // are handled quickly.
    for (int i = 0; i < 400; ++i) {
      if (Pump([&] { return Filled(last); }, std::chrono::milliseconds(20))) return true;
      clock_.AdvanceMs(100);
      (void)app_->core().clock_service().Tick();
      windows_.WakeAll();
    }
    return false;
  }

 private:
  bool Filled(uint32_t last_contact) {
    MainFrame* frame = app_->host().main_frame();
    if (frame == nullptr || driver_->Find("main_dlg")->Width() != 892) return false;
    WorkingDialog& working = frame->working_dialog();
    if (working.channel_panel(0).channel_count() == 0 || working.channel_panel(1).channel_count() == 0) return false;
    // A single contact, the one with the highest id, stands for the loaded trees, and it may be in
    // either of them.
    return last_contact == 0 || app_->data().contacts().IsFriend(last_contact) ||
           app_->data().contacts().IsOrgMember(last_contact);
  }
  bool Pump(const std::function<bool()>& done,
            std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
    // Uses the real clock, since the fake one stands still during the wait and the bound would
    // never pass. The condition is tested before the deadline, so a state already reached counts
    // even when time is up.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      driver_ != nullptr ? driver_->ProcessEvents() : QCoreApplication::processEvents();
    }
    return true;
  }

  // The order matters: root_ and windows_ are built from members above them, and app_ is given
  // pointers to the clock, windows, context and spawner, so it must be destroyed before them.
  TempDir dir_{"lumobin_bench"};
  std::string root_ = dir_.path();
  FakeClock clock_{500000};
  WindowSystem windows_{&clock_};
  ClientContext context_;
  RecordingSpawner spawner_;
  std::unique_ptr<FakeDirectoryServer> server_;
  std::unique_ptr<ClientApp> app_;
  std::unique_ptr<UiDriver> driver_;
};

void BM_StartUpToLoginWindow(benchmark::State& state) {
  for (auto _ : state) {
    // Building and destroying the client stay out of the time. The timer is resumed before the
    // pass ends, because the library expects it to be running when the loop finishes.
    state.PauseTiming();
    auto client = std::make_unique<BenchClient>(10);
    state.ResumeTiming();
    if (!client->StartToLoginWindow()) {
      state.SkipWithError("no login window");
      break;
    }
    state.PauseTiming();
    client.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartUpToLoginWindow)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoginToFilledWorkingWindow(benchmark::State& state) {
  const uint32_t contacts = static_cast<uint32_t>(state.range(0));
  long rss = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto client = std::make_unique<BenchClient>(contacts);
    if (!client->StartToLoginWindow()) {
      state.SkipWithError("no login window");
      break;
    }
    state.ResumeTiming();
    if (!client->LoginToFilledWorkingWindow(contacts)) {
      state.SkipWithError("working window not filled");
      break;
    }
    state.PauseTiming();
    // Read before the reset, while the client is still filled. It covers the whole process, and
    // the value of the last pass is the one reported.
    rss = RssKib();
    client.reset();
    state.ResumeTiming();
  }
  state.counters["contacts"] = contacts;
  state.counters["rss_kib"] = static_cast<double>(rss);
}
BENCHMARK(BM_LoginToFilledWorkingWindow)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace miravo

int main(int argc, char** argv) {
  // Qt picks its platform when QApplication is constructed, so this is set first, and only if
  // empty, so that a caller can still choose a real display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
