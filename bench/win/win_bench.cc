// Costs of the window layer: posting work with an argument block and pumping it on the
// same thread, a cross-thread send round trip, and a copy-data exchange over the socket.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/clock.h"
#include "core/buffer/arg_buffer.h"
#include "platform/win/copy_data.h"
#include "platform/win/window_system.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

// Each iteration posts a whole batch and then pumps it on the same thread, so no thread switch
// enters the figure. Items are counted as messages, iterations times batch, which makes the runs
// with 1 and 100 comparable per message.
void BM_PostBlockAndPump(benchmark::State& state) {
  FakeClock clock;
  WindowSystem ws(&clock);
  uint64_t sum = 0;
  const Hwnd h = ws.CreateWindow("w", [&sum](Hwnd, uint32_t msg, WParam, LParam lp) -> LResult {
    if (msg != kWmWork) return 0;
    ArgBuffer b;
    b.Attach(reinterpret_cast<void*>(lp), 256);
    // The fields are read in the order the posting loop put them, first the 16-bit number and then
    // the string. Changing one side means changing the other.
    sum += b.GetU16() + b.GetString().size();
    b.Free();
    return 0;
  });
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      ArgBuffer b;
      if (!b.Alloc(256) || !b.PutU16(1) || !b.PutString("status text")) state.SkipWithError("put");
      // Release detaches the block from b, which goes out of scope before the message is pumped.
      // The handler frees the block once it has read it.
      if (!ws.PostMessage(h, kWmWork, 1, MakeOwnedBlock(b.Release(), &ArgBuffer::DeleteBlock))) {
        state.SkipWithError("post");
      }
    }
    ws.PumpMessages();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PostBlockAndPump)->Arg(1)->Arg(100);

void BM_CrossThreadSend(benchmark::State& state) {
  FakeClock clock;
  WindowSystem ws(&clock);
  std::atomic<Hwnd> h{kNoWindow};
  std::thread owner([&] {
    // The reply is wp + 1, so the benchmark's send of 1 brings back 2 in r. A kWmClose also ends
    // the owner's message loop, without which the join below would wait forever.
    h = ws.CreateWindow("w", [&ws](Hwnd, uint32_t msg, WParam wp, LParam) -> LResult {
      if (msg == kWmClose) ws.PostQuitMessage(0);
      return static_cast<LResult>(wp + 1);
    });
    ws.RunMessageLoop();
  });
  while (h.load() == kNoWindow) std::this_thread::yield();
  LResult r = 0;
  for (auto _ : state) {
    if (!ws.SendMessage(h, kWmUser, 1, 0, &r)) state.SkipWithError("send");
  }
  benchmark::DoNotOptimize(r);
  if (!ws.PostMessage(h, kWmClose, 0, 0)) state.SkipWithError("close");
  owner.join();
}
BENCHMARK(BM_CrossThreadSend)->UseRealTime();

void BM_CopyDataRoundTrip(benchmark::State& state) {
  FakeClock clock;
  WindowSystem ws(&clock);
  const TempDir dir("miravo-bench");
  const std::string folder = dir / "copydata";
  std::atomic<Hwnd> h{kNoWindow};
  std::atomic<bool> stop{false};
  std::unique_ptr<CopyDataReceiver> receiver;
  std::thread owner([&] {
    const Hwnd w = ws.CreateWindow("w", [](Hwnd, uint32_t, WParam, LParam) -> LResult { return 1; });
    // The receiver is created before h is published, so the benchmark thread, which spins on h,
    // cannot send before there is something to receive.
    receiver = CopyDataReceiver::Create(&ws, w, "bench", folder);
    h = w;
    ws.WaitServingSends([&] { return stop.load(); }, 600000);
    receiver.reset();
  });
  while (h.load() == kNoWindow) std::this_thread::yield();
  const std::string url(static_cast<size_t>(state.range(0)), 'u');
  uint32_t result = 0;
  for (auto _ : state) {
    if (!SendCopyData("bench", 0x41, url.data(), static_cast<uint32_t>(url.size()), &result, folder)) {
      state.SkipWithError("send");
      break;
    }
  }
  // The flag is set before the wake-up, so that the owner finds its condition true when it checks
  // again.
  stop = true;
  ws.WakeAll();
  owner.join();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyDataRoundTrip)->Arg(64)->Arg(4096)->UseRealTime();

}  // namespace
}  // namespace miravo

BENCHMARK_MAIN();
