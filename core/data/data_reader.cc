#include "core/data/data_reader.h"

#include <cstdio>
#include <string>

#include "core/api/main_server_client_api.h"
#include "logging/debug/debug_channel.h"

namespace miravo {
namespace {

// Delay (ms) after which an entry sent `tries` times is due again: 4^(tries+1) s. Held in
// 64 bits: for tries 10 it is 4194304 s, and the sum with a tick count would wrap 32 bits.
uint64_t ResendDelayMs(uint32_t tries) { return (uint64_t{4} << (2 * tries)) * 1000; }

}  // namespace

DataReader::DataReader(Deps deps)
    : clock_(deps.clock != nullptr ? deps.clock : SystemClock::Default()),
      trace_(deps.trace ? std::move(deps.trace) : TraceSink([](std::string_view line) { DebugChannelWrite(line); })) {}

DataReader::~DataReader() { Detach(); }

bool DataReader::QueryIf(const InterfaceId* id, void** out) {
  if (id == nullptr || out == nullptr || !(*id == kDataReaderId)) return false;
  *out = static_cast<DataReaderApi*>(this);
  return true;
}

bool DataReader::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kDataReaderId;
  *count = 1;
  return true;
}

void DataReader::Issue(const DataRequest& request, uint32_t now) {
  char line[96];
  std::snprintf(line, sizeof(line), "DataRd type:%u,id:%u,time:%u \n", request.type, request.id, now);
  trace_(line);
  MainServerClientApi* client = nullptr;
  if (!Query(kMainServerClientId, &client)) return;
  switch (static_cast<DataRequestType>(request.type)) {
    case DataRequestType::kFriendList:
      (void)client->RequestFriendList();
      break;
    case DataRequestType::kChannelList:
      (void)client->RequestChannelList(static_cast<uint16_t>(request.id));
      break;
    case DataRequestType::kUserInfo:
      (void)client->RequestUserInfo(request.id);
      break;
    default:  // the organisation tree has no request; it waits for reply 12
      break;
  }
}

void DataReader::Tick(uint32_t) {
  MutexLock lock(&mu_);
  const uint32_t now = clock_->TickCount();
  bool first_sent = false;
  for (auto it = queue_.begin(); it != queue_.end();) {
    DataRequest& r = it->second;
    // "Never sent" is tries 0 rather than time 0, so a first sending at tick count 0
    // is not mistaken for none.
    if (r.tries == 0) {
      if (!first_sent) {
        first_sent = true;
        r.time = now;
        r.tries = 1;
        Issue(r, now);
      }
    } else if (static_cast<uint64_t>(static_cast<uint32_t>(now - r.time)) > ResendDelayMs(r.tries)) {
      // Compared as an unsigned difference, so the schedule holds across the wrap of the
      // 32-bit tick count.
      ++r.tries;
      r.time += (r.time % 5000) * r.tries;
      Issue(r, now);
    }
    if (r.tries >= kDataReadMaxSendings) {
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
}

void DataReader::Queue(uint32_t id, DataRequestType type, uint32_t flags) {
  MutexLock lock(&mu_);
  const Key key(static_cast<uint32_t>(type), id);
  if ((flags & kReadSendNow) != 0) {
    const uint32_t now = clock_->TickCount();
    auto [it, added] = queue_.try_emplace(key, DataRequest{key.first, id, flags, now, 1});
    Issue(it->second, now);
    return;
  }
  queue_.try_emplace(key, DataRequest{key.first, id, flags, 0, 0});
}

void DataReader::Done(uint32_t id, DataRequestType type) {
  MutexLock lock(&mu_);
  queue_.erase(Key(static_cast<uint32_t>(type), id));
}

void DataReader::Clear() {
  MutexLock lock(&mu_);
  queue_.clear();
}

std::vector<DataRequest> DataReader::Entries() {
  MutexLock lock(&mu_);
  std::vector<DataRequest> out;
  out.reserve(queue_.size());
  for (const auto& [key, request] : queue_) out.push_back(request);
  return out;
}

}  // namespace miravo
