// Latency from a message posted to an engine window (from another thread, through the
// window layer's queue) to its handler on the UI thread, which runs Qt's loop:
//   BM_PostToHandler/idle      the UI thread has nothing else to do
//   BM_PostToHandler/painting  a 800x600 window repaints itself without pause
// The time reported per iteration is that latency (manual time).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QLinearGradient>
#include <QPainter>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/ui/ui_engine.h"

namespace miravo {
namespace {

constexpr uint32_t kMsgStamp = kWmUser + 7;
using SteadyClock = std::chrono::steady_clock;

// Repaints itself again after every paint, with a full-window gradient and text.
class BusyPainter : public QWidget {
 public:
  BusyPainter() { resize(800, 600); }
  uint64_t paints = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient g(0, 0, width(), height());
    g.setColorAt(0, QColor::fromHsv(static_cast<int>(paints % 360), 200, 200));
    g.setColorAt(1, Qt::black);
    p.fillRect(rect(), g);
    for (int i = 0; i < 20; ++i) p.drawText(10, 20 + i * 25, QStringLiteral("painting frame %1").arg(paints));
    ++paints;
    update();
  }
};

class Host : public SkinWindowHost {
 public:
  bool OnEngineMessage(Hwnd, uint32_t message, WParam, LParam, LResult*, int) override {
    if (message != kMsgStamp) return false;
    handled_at = SteadyClock::now();
    if (loop != nullptr) loop->exit(0);
    return true;
  }
  void Detach() override { window = nullptr; }
  bool Attach(UiEngineWindow* w) override {
    window = w;
    return true;
  }
  UiEngineWindow* window = nullptr;
  QEventLoop* loop = nullptr;
  SteadyClock::time_point handled_at;
};

// A thread that posts one stamped message each time it is asked to.
class Poster {
 public:
  Poster(WindowSystem* ws, Hwnd target) : ws_(ws), target_(target), thread_([this] { Run(); }) {}
  ~Poster() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Fire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++requests_;
    }
    cv_.notify_all();
  }
  SteadyClock::time_point posted_at() {
    std::lock_guard<std::mutex> lock(mu_);
    return posted_at_;
  }

 private:
  void Run() {
    uint64_t served = 0;
    for (;;) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stop_ || requests_ > served; });
      if (stop_) return;
      ++served;
      posted_at_ = SteadyClock::now();
      lock.unlock();
      if (!ws_->PostMessage(target_, kMsgStamp, 0, 0)) return;
    }
  }
  WindowSystem* ws_;
  Hwnd target_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  uint64_t requests_ = 0;
  SteadyClock::time_point posted_at_;
  std::thread thread_;
};

void BM_PostToHandler(benchmark::State& state) {
  const bool painting = state.range(0) != 0;
  WindowSystem ws(SystemClock::Default());
  std::unique_ptr<UiEngine> engine = CreateUiEngine(&ws);
  if (engine == nullptr) {
    state.SkipWithError("no engine");
    return;
  }
  Host host;
  if (!engine->CreateTopLevel(kClassWindow, "bench", 0x06CC0000, 0, &host, 0, 0, 100, 100, kNoWindow)) {
    state.SkipWithError("no window");
    return;
  }
  std::unique_ptr<BusyPainter> busy;
  if (painting) {
    busy = std::make_unique<BusyPainter>();
    busy->show();
    QCoreApplication::processEvents();
  }
  Poster poster(&ws, host.window->Handle());
  for (auto _ : state) {
    QEventLoop loop;
    host.loop = &loop;
    poster.Fire();
    loop.exec();
    host.loop = nullptr;
    const auto latency = host.handled_at - poster.posted_at();
    state.SetIterationTime(std::chrono::duration<double>(latency).count());
  }
  if (busy) state.counters["paints"] = static_cast<double>(busy->paints);
  state.SetLabel(painting ? "painting" : "idle");
  host.window->Close();
  busy.reset();
}
BENCHMARK(BM_PostToHandler)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace miravo

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
