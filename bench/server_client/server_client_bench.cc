// How fast the directory client hands the server's messages to the windows:
//   - BM_DispatchNotice: notices (0x8F07) through the dispatcher to a working-window fake
//     that reads and frees each argument block, in-process (no network).
//   - BM_DispatchStatusList: presence lists (0x8005) of 20 users to a counting user cache;
//     reports users per second.
//   - BM_DispatchRoutedReply: search replies (52) routed through the value table and posted
//     to a real window of the window layer, which reads and frees each block.
//   - BM_LoopbackNoticeFlood: a fake directory server floods notices over loopback; the
//     transport acknowledges, de-duplicates and dispatches them; reports notices per second
//     from the first send to the last one handled.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/buffer/arg_buffer.h"
#include "core/bus/component_bus.h"
#include "core/data/user_info_cache_api.h"
#include "core/api/client_state.h"
#include "core/services/main_server_client.h"
#include "core/services/value_table.h"
#include "core/windows/window_ids.h"
#include "core/windows/working_dialog_api.h"
#include "testing/fake_directory_peer/fake_directory_peer.h"
#include "testing/fake_windows/fake_provider.h"

namespace miravo {
namespace {

// Reads each notice block as the working window does, and counts.
class CountingWorkingDialog final : public FakeProvider<WorkingDialogApi> {
 public:
  CountingWorkingDialog() : FakeProvider(kWorkingDialogId, "working", nullptr) {}
  void SetStatus(uint16_t) override {}
  void NoticeArrived(OwnedBlock block) override {
    ArgBuffer in;
    in.Attach(block.get(), kNoticeBlockSize);
    bytes_ += in.GetU32() + in.GetU32() + in.GetString().size();
    count_.fetch_add(1, std::memory_order_release);
  }
  void StoreAds(std::string_view) override {}
  uint64_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> count_{0};
  uint64_t bytes_ = 0;
};

class CountingUsers final : public FakeProvider<UserInfoCacheApi> {
 public:
  CountingUsers() : FakeProvider(kUserInfoCacheId, "users", nullptr) {}
  void SetStatus(uint32_t, uint16_t, bool) override { ++statuses_; }
  uint16_t Status(uint32_t) override { return 3; }
  void SetName(uint32_t, std::string_view name, bool) override { names_ += name.size(); }
  std::string DisplayName(uint32_t) override { return ""; }
  void StoreUserInfo(std::string_view) override {}
  std::string UserXml(uint32_t) override { return ""; }
  void RequestUserInfo(uint32_t, uint32_t) override {}
  std::string UserAttribute(uint32_t, std::string_view) override { return ""; }
  void Clear() override {}
  uint64_t statuses() const { return statuses_; }

 private:
  uint64_t statuses_ = 0;
  uint64_t names_ = 0;
};

PeerBytes Message(uint16_t command, const PeerWriter& body, uint16_t request_seq = 0) {
  PeerHeader h;
  h.command = command;
  h.user_id = 77;
  h.session_id = 1;
  h.request_seq = request_seq;
  h.seq = 1;
  PeerWriter w;
  h.WriteTo(&w);
  w.Raw(body.bytes());
  return w.bytes();
}

// A client with no network, online, on its own bus.
struct Dispatcher {
  Dispatcher() : windows(&clock), client(Deps()) {
    context.state.Set(kStatusOnline);
    context.session.user_id.store(77);
    client.AttachTo(&bus);
  }
  MainServerClient::Deps Deps() {
    MainServerClient::Deps deps;
    deps.clock = &clock;
    deps.context = &context;
    deps.windows = &windows;
    return deps;
  }
  void Dispatch(const PeerBytes& m) { client.OnPacket(m.data(), static_cast<uint32_t>(m.size())); }

  ComponentBus bus;
  FakeClock clock{1000};
  ClientContext context;
  WindowSystem windows;
  MainServerClient client;
};

void BM_DispatchNotice(benchmark::State& state) {
  Dispatcher d;
  CountingWorkingDialog working;
  working.AttachTo(&d.bus);
  const PeerBytes notice = Message(0x8F07, PeerWriter().U32(1).U32(2).Str16(std::string(200, 'n')));
  for (auto _ : state) d.Dispatch(notice);
  state.SetItemsProcessed(static_cast<int64_t>(working.count()));
}
BENCHMARK(BM_DispatchNotice);

void BM_DispatchStatusList(benchmark::State& state) {
  Dispatcher d;
  CountingUsers users;
  users.AttachTo(&d.bus);
  PeerWriter body;
  body.U16(20);
  for (uint32_t uid = 1; uid <= 20; ++uid) body.U32(uid).U16(1).Str16("user" + std::to_string(uid));
  const PeerBytes list = Message(0x8005, body);
  for (auto _ : state) d.Dispatch(list);
  state.SetItemsProcessed(static_cast<int64_t>(users.statuses()));
}
BENCHMARK(BM_DispatchStatusList);

void BM_DispatchRoutedReply(benchmark::State& state) {
  Dispatcher d;
  ValueTable values;
  values.AttachTo(&d.bus);
  uint64_t handled = 0;
  const Hwnd hwnd = d.windows.CreateWindow("search", [&](Hwnd, uint32_t msg, WParam, LParam lp) -> LResult {
    if (msg != kWmWork) return 0;
    ArgBuffer in;
    in.Attach(reinterpret_cast<void*>(lp), kSearchReplyBlockSize);
    benchmark::DoNotOptimize(in.GetU16() + in.GetU16() + in.GetString().size());
    in.Free();
    ++handled;
    return 0;
  });
  std::vector<PeerBytes> replies;
  for (uint16_t seq = 1; seq <= 256; ++seq) {
    replies.push_back(Message(52, PeerWriter().U16(0).U16(seq).Str16("<users><user uid=\"7\"/></users>"), seq));
  }
  for (auto _ : state) {
    for (uint16_t seq = 1; seq <= 256; ++seq) {
      values.SetInt(seq, static_cast<int32_t>(hwnd));
      d.Dispatch(replies[seq - 1]);
    }
    d.windows.PumpMessages();
  }
  state.SetItemsProcessed(static_cast<int64_t>(handled));
}
BENCHMARK(BM_DispatchRoutedReply);

void BM_LoopbackNoticeFlood(benchmark::State& state) {
  const uint64_t kNotices = static_cast<uint64_t>(state.range(0));
  uint64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto peer = FakeDirectoryPeer::Start();
    Dispatcher d;
    CountingWorkingDialog working;
    working.AttachTo(&d.bus);
    MainServerClient::Deps deps = d.Deps();
    deps.clock = SystemClock::Default();
    auto client = std::make_unique<MainServerClient>(std::move(deps));
    d.client.Detach();
    client->AttachTo(&d.bus);
    if (peer == nullptr || !client->Connect(FakeDirectoryPeer::kHost, peer->port()) || client->Keepalive() == 0 ||
        !peer->WaitForMessages(1)) {
      state.SkipWithError("no loopback");
      break;
    }
    const PeerBytes notice = PeerMessage(0x8F07, 77, 1, PeerWriter().U32(1).U32(2).Str16(std::string(200, 'n')));
    state.ResumeTiming();

    for (uint64_t i = 0; i < kNotices; ++i) peer->Send(notice);
    // Datagrams that the burst overflowed are sent again until everything is handled.
    uint64_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (working.count() < kNotices && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (working.count() == seen) peer->ResendUnacked();
      seen = working.count();
    }
    if (working.count() < kNotices) state.SkipWithError("notices lost");
    total += working.count();

    state.PauseTiming();
    client.reset();
    peer.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_LoopbackNoticeFlood)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace miravo

BENCHMARK_MAIN();
