// Time and memory to build each shipped window from the skin.
//
//   cold  a fresh UI engine, script engine and script host load the skin (parse, scripts)
//         and build the window once; the engine and the host go away after each build
//   warm  the skin is loaded once; each iteration builds the window and closes it
//
// After the table, one line per window gives the memory a built window takes: the growth
// of the heap in use (malloc's count) and of the resident set over 20 copies kept open,
// per copy.
// Runs offscreen; the shipped skin is unpacked from this build's bin.skn.
//
// Threading: single-threaded (the UI thread).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <malloc.h>

#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/skin/cabinet_extractor.h"
#include "platform/script/script_engine.h"
#include "platform/ui/ui_engine.h"
#include "platform/win/window_system.h"
#include "shell/skin/script_host.h"
#include "shell/skin/skin_view.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

const char* const kWindows[] = {"ViewMgr",     "main_dlg",         "login_dlg",      "working_dlg",
                                "channel_dlg", "ie_container_dlg", "player_wap_dlg", "player_dlg"};

std::string g_skin_folder;

// The engine, scripts and host over the unpacked skin.
class World {
 public:
  World() : windows_(SystemClock::Default()) {
    ScriptEngineOptions options;
    options.log = [](std::string_view) {};
    scripts_ = ScriptEngine::Create(options);
    ui_ = CreateUiEngine(&windows_);
    host_ = std::make_unique<ScriptHost>(ui_.get(), scripts_.get());
    if (!host_->Start(g_skin_folder + "/lmskin.xml", g_skin_folder)) std::abort();
  }
  ~World() {
    host_.reset();
    ui_.reset();
    QApplication::processEvents();
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Builds one window of `name`; the view owns it until Close.
  std::unique_ptr<SkinView> Build(const char* name) {
    auto view = std::make_unique<SkinView>(name);
    if (!view->BuildWindow(kNoWindow, "window")) std::abort();
    return view;
  }
  static void Close(std::unique_ptr<SkinView> view) {
    if (view->window() != nullptr) view->window()->Close();
    view.reset();
  }

 private:
  WindowSystem windows_;
  std::unique_ptr<ScriptEngine> scripts_;
  std::unique_ptr<UiEngine> ui_;
  std::unique_ptr<ScriptHost> host_;
};

double HeapKb() { return static_cast<double>(mallinfo2().uordblks) / 1024.0; }

long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_BuildCold(benchmark::State& state) {
  const char* name = kWindows[state.range(0)];
  state.SetLabel(name);
  for (auto _ : state) {
    World world;
    auto view = world.Build(name);
    state.PauseTiming();
    World::Close(std::move(view));
    state.ResumeTiming();
  }
}

void BM_BuildWarm(benchmark::State& state) {
  const char* name = kWindows[state.range(0)];
  state.SetLabel(name);
  World world;
  World::Close(world.Build(name));  // first build outside the measurement
  for (auto _ : state) {
    auto view = world.Build(name);
    state.PauseTiming();
    World::Close(std::move(view));
    QApplication::processEvents();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_BuildCold)->DenseRange(0, std::size(kWindows) - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildWarm)->DenseRange(0, std::size(kWindows) - 1)->Unit(benchmark::kMillisecond);

void PrintMemory() {
  World world;
  std::printf("\nmemory per built window (20 copies kept open): heap in use, resident\n");
  for (const char* name : kWindows) {
    World::Close(world.Build(name));
    QApplication::processEvents();
    double heap_before = HeapKb();
    long before = ResidentKb();
    std::vector<std::unique_ptr<SkinView>> views;
    for (int i = 0; i < 20; ++i) views.push_back(world.Build(name));
    QApplication::processEvents();
    long after = ResidentKb();
    std::printf("  %-18s heap %7.1f KiB  resident %7.1f KiB\n", name, (HeapKb() - heap_before) / 20.0,
                static_cast<double>(after - before) / 20.0);
    for (auto& v : views) World::Close(std::move(v));
    QApplication::processEvents();
  }
}

}  // namespace
}  // namespace miravo

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const miravo::TempDir dir("miravo_skin_bench");
  miravo::g_skin_folder = dir / "skin";
  if (::mkdir(miravo::g_skin_folder.c_str(), 0700) != 0 ||
      !miravo::UnpackSkinPackage(MIRAVO_SKIN_PACKAGE, miravo::g_skin_folder)) {
    std::fprintf(stderr, "cannot unpack %s\n", MIRAVO_SKIN_PACKAGE);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  miravo::PrintMemory();
  benchmark::Shutdown();
  return 0;
}
