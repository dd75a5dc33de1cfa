// UserInfoCache: the data store {20,2} that remembers, for every user the client has heard
// of since the last Clear, the presence status, the display name and the user record (the
// XML text whose top-level element is `user`, with the record's fields as attributes).
// Every stored record is also written to "\tempxml\u_%u.xml" in the current user's folder
// (LocalStore::UserPath); nothing reads those files back.
//
// Changes of a known user's status, name (unless silent) or record are forwarded to the
// clock service {10,3} after the cache has left its lock, so the clock service may call
// back into it. Reads of missing records are queued at the data reader {20,5}.
//
// Threading: any. Every operation holds the cache's lock for its map work; the data reader
// is called with it held (lock order: contacts model, user information cache, data reader,
// transport); the clock service and the cache file are reached after it is released.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "core/bus/component_bus.h"
#include "core/data/user_info_cache_api.h"

namespace miravo {

// Flag of RequestUserInfo: ask for the record even when one is cached.
inline constexpr uint32_t kUserInfoForceRead = 0x4;

class UserInfoCache final : public BusClient, public UserInfoCacheApi {
 public:
  UserInfoCache() = default;
  ~UserInfoCache() override;

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // All operations: Thread: any.
  void SetStatus(uint32_t uid, uint16_t status, bool notify) override;
  uint16_t Status(uint32_t uid) override;
  void SetName(uint32_t uid, std::string_view name, bool silent) override;
  std::string DisplayName(uint32_t uid) override;
  void StoreUserInfo(std::string_view record) override;
  std::string UserXml(uint32_t uid) override;
  void RequestUserInfo(uint32_t uid, uint32_t flags) override;
  std::string UserAttribute(uint32_t uid, std::string_view name) override;
  void Clear() override;

  // The cache file of a uid: "\tempxml\u_<uid>.xml" in the current user's folder.
  static std::string CacheFilePath(uint32_t uid);

 private:
  struct Entry {
    uint16_t status = 3;  // offline until told otherwise
    std::string name;
    std::string record;
  };
  std::string AttributeLocked(uint32_t uid, std::string_view name) REQUIRES(mu_);

  Mutex mu_;
  std::map<uint32_t, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace miravo
