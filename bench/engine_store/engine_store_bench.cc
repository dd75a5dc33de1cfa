// Benchmarks of the engine's block pool, packet file store and cache range map, each beside
// its baseline in one run, followed by summary lines with the ratios.
//
//   engine_store_bench                      # whole run, well under a minute
//   engine_store_bench --benchmark_filter=Pool
//
// Block pool: allocate/free of 1152-byte blocks (the packet store's size, 128 per chunk)
// at 10000 live blocks, FIFO (free the oldest) and LIFO (free the newest), in bursts of 64,
// against malloc/free. Goal: faster than malloc, no heap call in steady state.
//
// Packet file store: 100000 packets stored as the channel manager stores them (NewSlot,
// then Write of 1152 bytes; packets older than the newest 20000 are removed, as purging
// does) at the engine's memory limit of 10000. The write-out of 1000 blocks runs inside
// NewSlot or Write under the channel manager's lock on the receive thread, so its maximum
// latency should stay far below the 100 ms engine tick.
//
// Cache range map: marks on a map that already holds N held ranges (and N - 1 gaps), for
// N = 100, 1000, 10000, with ids arriving in order, shuffled within blocks of 64, or
// alternating (every other id, so each mark adds a held range and a gap).
//
// Threading: single-threaded.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/store/block_pool.h"
#include "engine/store/cache_range_map.h"
#include "engine/store/packet_file_store.h"

namespace miravo {
namespace {

// --- Block pool ---------------------------------------------------------------------------

constexpr uint32_t kPoolBlock = 1152;
constexpr uint32_t kPoolPerChunk = 128;
constexpr size_t kLiveBlocks = 10000;
constexpr size_t kBurst = 64;

struct PoolAllocator {
  BlockPool pool{kPoolBlock, kPoolPerChunk};
  void* Get() { return pool.Allocate(); }
  void Put(void* p) { (void)pool.Free(p); }
  uint64_t HeapCalls() const { return pool.HeapCalls(); }
};

struct MallocAllocator {
  uint64_t calls = 0;
  void* Get() {
    ++calls;
    return std::malloc(kPoolBlock);
  }
  void Put(void* p) {
    ++calls;
    std::free(p);
  }
  uint64_t HeapCalls() const { return calls; }
};

// A ring of live blocks: FIFO frees from the front, LIFO from the back; both allocate at
// the back. Each allocated block gets its first 8 bytes written, as a user would.
template <class Allocator, bool kFifo>
void BM_Churn(benchmark::State& state) {
  Allocator alloc;
  constexpr size_t kRing = 16384;  // a power of two above kLiveBlocks + kBurst: no division
  static_assert(kRing >= kLiveBlocks + kBurst && (kRing & (kRing - 1)) == 0);
  std::vector<void*> ring(kRing);
  size_t head = 0;
  size_t count = 0;
  auto push = [&](void* p) {
    ring[(head + count) & (kRing - 1)] = p;
    ++count;
  };
  auto pop = [&]() -> void* {
    void* p;
    if (kFifo) {
      p = ring[head];
      head = (head + 1) & (kRing - 1);
    } else {
      p = ring[(head + count - 1) & (kRing - 1)];
    }
    --count;
    return p;
  };
  uint64_t stamp = 0;
  auto cycle = [&] {
    for (size_t i = 0; i < kBurst; ++i) alloc.Put(pop());
    for (size_t i = 0; i < kBurst; ++i) {
      void* p = alloc.Get();
      *static_cast<uint64_t*>(p) = ++stamp;
      benchmark::DoNotOptimize(p);
      push(p);
    }
  };
  for (size_t i = 0; i < kLiveBlocks; ++i) push(alloc.Get());
  for (size_t i = 0; i < 2 * kLiveBlocks / kBurst; ++i) cycle();  // reach the steady state
  const uint64_t heap_before = alloc.HeapCalls();
  for (auto _ : state) cycle();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
  state.counters["heap_calls"] = static_cast<double>(alloc.HeapCalls() - heap_before);
  while (count > 0) alloc.Put(pop());
}

// --- Packet file store ------------------------------------------------------------------

constexpr uint32_t kStoreBlock = 1152;
constexpr uint32_t kStoreLimit = 10000;
constexpr uint32_t kStorePackets = 100000;
constexpr uint32_t kStoreKept = 20000;

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_PacketStore(benchmark::State& state) {
  std::vector<double> new_slot_us(kStorePackets);
  std::vector<double> write_us(kStorePackets);
  std::vector<uint32_t> slots(kStorePackets);
  std::vector<uint8_t> packet(kStoreBlock, 0x5a);
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    PacketFileStore store;
    if (!store.Open(kStoreBlock, 100, kStoreLimit)) {
      state.SkipWithError("cannot open the packet store");
      return;
    }
    for (uint32_t i = 0; i < kStorePackets; ++i) {
      const auto t0 = Clock::now();
      slots[i] = store.NewSlot();
      const auto t1 = Clock::now();
      packet[0] = static_cast<uint8_t>(i);
      const uint32_t wrote = store.Write(slots[i], packet.data(), kStoreBlock);
      const auto t2 = Clock::now();
      if (slots[i] == 0 || wrote != kStoreBlock) {
        state.SkipWithError("store failed");
        return;
      }
      new_slot_us[i] = std::chrono::duration<double, std::micro>(t1 - t0).count();
      write_us[i] = std::chrono::duration<double, std::micro>(t2 - t1).count();
      if (i >= kStoreKept) store.Remove(slots[i - kStoreKept]);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kStorePackets));
  state.counters["new_slot_p50_us"] = Percentile(new_slot_us, 0.50);
  state.counters["new_slot_p99_us"] = Percentile(new_slot_us, 0.99);
  state.counters["new_slot_max_us"] = *std::max_element(new_slot_us.begin(), new_slot_us.end());
  state.counters["write_p50_us"] = Percentile(write_us, 0.50);
  state.counters["write_p99_us"] = Percentile(write_us, 0.99);
  state.counters["write_max_us"] = *std::max_element(write_us.begin(), write_us.end());
}

// --- Cache range map --------------------------------------------------------------------

enum class Arrival { kInOrder, kShuffled64, kAlternating };

constexpr uint32_t kMarkBatch = 64;

// Marks the ids of the next batch, starting at `base`, in the given arrival order.
void MarkBatch(CacheRangeMap* map, Arrival arrival, uint32_t base, const std::vector<uint32_t>& shuffle) {
  for (uint32_t i = 0; i < kMarkBatch; ++i) {
    switch (arrival) {
      case Arrival::kInOrder:
        map->MarkOk(base + i);
        break;
      case Arrival::kShuffled64:
        map->MarkOk(base + shuffle[i]);
        break;
      case Arrival::kAlternating:
        map->MarkOk(base + 2 * i);
        break;
    }
  }
}

void BM_RangeMark(benchmark::State& state, Arrival arrival) {
  const auto n = static_cast<uint32_t>(state.range(0));
  std::vector<uint32_t> shuffle(kMarkBatch);
  std::iota(shuffle.begin(), shuffle.end(), 0);
  std::mt19937 rng(42);
  std::shuffle(shuffle.begin(), shuffle.end(), rng);
  const uint32_t span = arrival == Arrival::kAlternating ? 2 * kMarkBatch : kMarkBatch;
  // The map is rebuilt (outside the timing) after marking n / 2 ids, so it holds between
  // n and about 2n held ranges throughout.
  const uint32_t batches_per_build = std::max<uint32_t>(1, n / 2 / kMarkBatch);

  CacheRangeMap map;
  uint32_t base = 0;
  uint32_t batches = 0;
  auto rebuild = [&] {
    map.Clear();
    for (uint32_t i = 0; i < n; ++i) map.MarkOk(2 * i);
    base = 2 * n + 1;
    batches = 0;
  };
  rebuild();
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    if (batches == batches_per_build) rebuild();  // manual timing: the rebuild is not counted
    const auto t0 = Clock::now();
    MarkBatch(&map, arrival, base, shuffle);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    base += span;
    ++batches;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMarkBatch));
}

// Lookups on a map of n held ranges and n - 1 gaps.
void BM_RangeFind(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  CacheRangeMap map;
  for (uint32_t i = 0; i < n; ++i) map.MarkOk(2 * i);
  uint32_t id = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.Find(id));
    id = (id + 7919) % (2 * n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// --- Summary ----------------------------------------------------------------------------

// Keeps every run's time per item and counters for the summary lines.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Result {
    double ns_per_item = 0;
    std::map<std::string, double> counters;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Result r;
      const double items = run.counters.count("items_per_second") != 0
                               ? run.counters.at("items_per_second").value * run.real_accumulated_time
                               : static_cast<double>(run.iterations);
      r.ns_per_item = run.real_accumulated_time * 1e9 / std::max(items, 1.0);
      for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
      results_[BaseName(run.benchmark_name())] = r;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The name without the "/min_time:...", "/iterations:..." and "/real_time" parts.
  static std::string BaseName(const std::string& name) {
    std::string out;
    size_t start = 0;
    while (start <= name.size()) {
      size_t end = name.find('/', start);
      if (end == std::string::npos) end = name.size();
      const std::string part = name.substr(start, end - start);
      if (part.rfind("min_time:", 0) != 0 && part.rfind("iterations:", 0) != 0 && part != "real_time" &&
          part != "manual_time") {
        if (!out.empty()) out += '/';
        out += part;
      }
      start = end + 1;
    }
    return out;
  }

  const Result* Find(const std::string& name) const {
    auto it = results_.find(name);
    return it == results_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Result> results_;
};

void PrintSummary(const SummaryReporter& rep) {
  std::printf("\nSummary\n");
  for (const char* order : {"Fifo", "Lifo"}) {
    const auto* pool = rep.Find(std::string("BM_Pool") + order);
    const auto* heap = rep.Find(std::string("BM_Malloc") + order);
    if (pool == nullptr || heap == nullptr) continue;
    std::printf(
        "block pool %s at %zu live blocks: pool %.1f ns, malloc %.1f ns per free+allocate; "
        "malloc/pool = %.2fx; pool heap calls in steady state: %.0f\n",
        order, kLiveBlocks, pool->ns_per_item, heap->ns_per_item, heap->ns_per_item / pool->ns_per_item,
        pool->counters.at("heap_calls"));
  }
  if (const auto* store = rep.Find("BM_PacketStore")) {
    const auto& c = store->counters;
    std::printf(
        "packet store, %u packets at limit %u: %.0f packets/s (NewSlot+Write); NewSlot p50 %.2f us, "
        "p99 %.2f us, max %.2f ms; Write p50 %.2f us, p99 %.2f us, max %.2f ms (engine tick: 100 ms)\n",
        kStorePackets, kStoreLimit, 1e9 / store->ns_per_item, c.at("new_slot_p50_us"), c.at("new_slot_p99_us"),
        c.at("new_slot_max_us") / 1000, c.at("write_p50_us"), c.at("write_p99_us"), c.at("write_max_us") / 1000);
  }
  for (const int n : {100, 1000, 10000}) {
    std::string suffix = "/";
    suffix += std::to_string(n);
    const auto* in_order = rep.Find("BM_RangeMark/in_order" + suffix);
    const auto* shuffled = rep.Find("BM_RangeMark/shuffled64" + suffix);
    const auto* alternating = rep.Find("BM_RangeMark/alternating" + suffix);
    const auto* find = rep.Find("BM_RangeFind" + suffix);
    if (in_order == nullptr || shuffled == nullptr || alternating == nullptr || find == nullptr) continue;
    std::printf(
        "range map at %5d held ranges: mark in order %.1f ns, shuffled/in-order = %.2fx, "
        "alternating/in-order = %.2fx; find %.1f ns\n",
        n, in_order->ns_per_item, shuffled->ns_per_item / in_order->ns_per_item,
        alternating->ns_per_item / in_order->ns_per_item, find->ns_per_item);
  }
  const auto* small = rep.Find("BM_RangeMark/in_order/100");
  const auto* large = rep.Find("BM_RangeMark/in_order/10000");
  if (small != nullptr && large != nullptr) {
    std::printf("range map scaling, in-order mark at 10^4 vs 10^2 ranges: %.2fx\n",
                large->ns_per_item / small->ns_per_item);
  }
}

}  // namespace
}  // namespace miravo

int main(int argc, char** argv) {
  using namespace miravo;
  benchmark::RegisterBenchmark("BM_PoolFifo", BM_Churn<PoolAllocator, true>)->MinTime(0.3);
  benchmark::RegisterBenchmark("BM_MallocFifo", BM_Churn<MallocAllocator, true>)->MinTime(0.3);
  benchmark::RegisterBenchmark("BM_PoolLifo", BM_Churn<PoolAllocator, false>)->MinTime(0.3);
  benchmark::RegisterBenchmark("BM_MallocLifo", BM_Churn<MallocAllocator, false>)->MinTime(0.3);
  benchmark::RegisterBenchmark("BM_PacketStore", BM_PacketStore)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  const std::pair<const char*, Arrival> arrivals[] = {
      {"in_order", Arrival::kInOrder}, {"shuffled64", Arrival::kShuffled64}, {"alternating", Arrival::kAlternating}};
  for (const auto& [name, arrival] : arrivals) {
    std::string full = "BM_RangeMark/";
    full += name;
    benchmark::RegisterBenchmark(full.c_str(),
                                 [arrival = arrival](benchmark::State& s) { BM_RangeMark(s, arrival); })
        ->Arg(100)->Arg(1000)->Arg(10000)->MinTime(0.1)->UseManualTime();
  }
  benchmark::RegisterBenchmark("BM_RangeFind", BM_RangeFind)->Arg(100)->Arg(1000)->Arg(10000)->MinTime(0.1);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter);
  benchmark::Shutdown();
  return 0;
}
