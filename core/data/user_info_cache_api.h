// The interface of the user information cache, the data store {20,2} that remembers each
// known user's presence status, display name and user record (XML). Presence and
// conference notifications write names and statuses into it; reply 50 stores records.
// Changes of a known user are forwarded to the clock service after the cache left its lock.
//
// Threading: any; the provider guards itself with its own lock and calls the clock service
// only after leaving it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bus/component_bus.h"

namespace miravo {

// The operations, in slot order.
class UserInfoCacheApi {
 public:
  // 0: `status` is a presence status (kStatusOnline ... of core/api/client_state.h).
  virtual void SetStatus(uint32_t uid, uint16_t status, bool notify) = 0;
  // 1: 3 (offline) for a uid never seen.
  virtual uint16_t Status(uint32_t uid) = 0;
  // 2
  virtual void SetName(uint32_t uid, std::string_view name, bool silent) = 0;
  // 3: the name, else the record's "TrueName", else "[uid]".
  virtual std::string DisplayName(uint32_t uid) = 0;
  // 4: stores a user record (its `user` element carries "uid") and writes its cache file.
  virtual void StoreUserInfo(std::string_view record) = 0;
  // 5: "" when none.
  virtual std::string UserXml(uint32_t uid) = 0;
  // 6: queues a user-record read at the data reader when needed.
  virtual void RequestUserInfo(uint32_t uid, uint32_t flags) = 0;
  // 7: an attribute of the stored record's `user` element; "" when absent.
  virtual std::string UserAttribute(uint32_t uid, std::string_view name) = 0;
  // 8: forgets every entry.
  virtual void Clear() = 0;

 protected:
  ~UserInfoCacheApi() = default;
};

}  // namespace miravo
