// The interface of the data reader, the data store {20,5} that makes sure the list and
// user-information downloads from the directory server happen: components queue a read by
// type and id, the reader issues the request (at once or on a later tick) and repeats it
// with growing delays until the store that keeps the answer marks it done.
//
// Threading: any; the provider guards its queue with its own lock and sends while holding
// it (lock order: data reader, then the transport).
#pragma once

#include <cstdint>

#include "core/bus/component_bus.h"

namespace miravo {

// What a read fetches. wire format: do not renumber
enum class DataRequestType : uint32_t {
  kOrganization = 12,  // no request: the entry waits for reply 12
  kFriendList = 13,    // request 9
  kChannelList = 14,   // request 23; id = channel group id
  kUserInfo = 22,      // request 49; id = user id
};

// Flags of Queue. wire format: do not renumber
inline constexpr uint32_t kReadSendNow = 0x8;   // issue the request at once
inline constexpr uint32_t kReadScheduled = 0x2; // issued by the reader's own schedule
// What the login road and the clock service pass: send now.
inline constexpr uint32_t kReadNow = kReadSendNow | kReadScheduled;  // 10

// The operations, in slot order.
class DataReaderApi {
 public:
  // 0: the clock's tick (about every 100 ms).
  virtual void Tick(uint32_t tick) = 0;
  // 1
  virtual void Queue(uint32_t id, DataRequestType type, uint32_t flags) = 0;
  // 2: the answer was stored; the read is not issued again.
  virtual void Done(uint32_t id, DataRequestType type) = 0;
  // 3: forgets every queued read.
  virtual void Clear() = 0;

 protected:
  ~DataReaderApi() = default;
};

}  // namespace miravo
