// DataReader: the data store {20,5} that makes sure the list and user-information
// downloads from the directory server happen. Components queue a read by {type, id}; the
// reader issues the request at once (flag kReadSendNow) or on a later tick, repeats it with
// growing delays until the store that keeps the answer calls Done, and forgets it right
// after its 11th sending. A burst of queued reads is spread over the ticks: at most one
// never-sent entry is sent for the first time per tick, in key order (type, then id).
//
// Resend schedule (ms, tick count; tries = sendings so far, 1 at the first sending):
//
//   first sending at T ---- > 16 s ----> 2nd ---- > 64 s ----> 3rd ---- > 256 s ----> ...
//   a resend is due when now - time > 4^(tries+1) s; each resend moves `time` on by the
//   jitter (time mod 5000) * tries (tries after the resend), never to `now`, so the delays
//   count from the first sending.
//
// Threading: any. Queue, Done, Clear and Tick hold the reader's lock for their whole run;
// requests are sent under it (lock order: data reader, then the transport). The reader
// calls nothing else of the system while holding it and never waits for a reply.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "core/bus/component_bus.h"
#include "core/data/data_reader_api.h"

namespace miravo {

// One queued read.
struct DataRequest {
  uint32_t type = 0;
  uint32_t id = 0;
  uint32_t flags = 0;  // as queued; only kReadSendNow is examined
  uint32_t time = 0;   // tick count (ms) of the first sending, moved on by the jitter
  uint32_t tries = 0;  // sendings so far; 0 = never sent
};

// Sendings after which an unanswered read is forgotten.
inline constexpr uint32_t kDataReadMaxSendings = 11;

class DataReader final : public BusClient, public DataReaderApi {
 public:
  // Receives each trace line ("DataRd type:%u,id:%u,time:%u \n").
  using TraceSink = std::function<void(std::string_view line)>;
  struct Deps {
    Clock* clock = nullptr;  // borrowed for the reader's life; null: the system clock
    TraceSink trace;         // null: the debug channel (logging/debug)
  };

  explicit DataReader(Deps deps);
  ~DataReader() override;

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // Thread: clock. The tick number is not used.
  void Tick(uint32_t tick) override;
  // Thread: any.
  void Queue(uint32_t id, DataRequestType type, uint32_t flags) override;
  void Done(uint32_t id, DataRequestType type) override;
  void Clear() override;

  // A copy of the queue in key order. Thread: any.
  std::vector<DataRequest> Entries();

 private:
  // {type, id}
  using Key = std::pair<uint32_t, uint32_t>;
  // Sends the request of the entry's type through the directory client (when on the bus).
  void Issue(const DataRequest& request, uint32_t now) REQUIRES(mu_);

  Clock* const clock_;
  const TraceSink trace_;
  Mutex mu_;
  std::map<Key, DataRequest> queue_ GUARDED_BY(mu_);
};

}  // namespace miravo
