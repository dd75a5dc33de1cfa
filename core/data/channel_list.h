// ChannelList: the data store {20,7} that keeps the television channel tree the directory
// server sends per channel group (reply 24). Each stored group is cleaned (elements without
// "id" go), its channels take the group's streaming server address ("P2PServerIP") when
// they have none, the channels are indexed by id (one map for all groups: a later group
// replaces a channel of the same id), the group is written to the cache file
// "\tempxml\channel_%u.xml" in the user's folder, and the group's channel dialog {30,28,G}
// is told to reload.
//
// Group XML: <group id=".." P2PServerIP=".."> channel elements and nested groups </group>.
// Address inheritance goes one level: a nested group without its own address does not take
// its parent's.
//
// Refresh (from the clock, about every 60 s) downloads every group again once more than
// the interval of local.cfg "channel"/"rf" (seconds, at least 180; 3600 when absent) has
// passed since the last store.
//
// Threading: any. Every operation holds the list's lock for its whole run, including the
// calls into the data reader and the channel dialog (which only posts) and the cache-file
// write (under LocalStore's file lock).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "core/bus/component_bus.h"
#include "core/data/channel_list_api.h"

namespace miravo {

class XmlElement;

// Refresh interval of the channel list (seconds).
inline constexpr uint32_t kChannelRefreshDefaultSeconds = 3600;
// Lower bound: a shorter "rf" would have every client download all groups every minute.
inline constexpr uint32_t kChannelRefreshMinSeconds = 180;

class ChannelList final : public BusClient, public ChannelListApi {
 public:
  struct Deps {
    Clock* clock = nullptr;  // calendar time; borrowed for the list's life; null: system
  };
  explicit ChannelList(Deps deps);
  ~ChannelList() override;

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // Thread: the socket thread (reply 24).
  void StoreGroup(uint16_t group_id, std::string_view xml) override;
  // Thread: UI (channel dialogs).
  std::string GroupXml(uint16_t group_id) override;
  std::string ChannelXml(std::string_view channel_id) override;
  // Thread: any (logout). The group ids and the last-store time stay.
  void Clear() override;
  // Thread: clock.
  void Refresh() override;
  // Thread: the socket thread (login reply).
  void SetGroupIds(std::string_view text) override;
  // Thread: any.
  void GroupIds(std::set<uint16_t>* out) override;

  // The cache file of a group: "\tempxml\channel_<group>.xml" in the current user's folder.
  static std::string CacheFilePath(uint16_t group_id);

 private:
  void IndexChannels(XmlElement* element) REQUIRES(mu_);
  uint32_t Now() { return static_cast<uint32_t>(clock_->NowSeconds()); }

  Clock* const clock_;
  Mutex mu_;
  std::map<std::string, std::string, std::less<>> channels_ GUARDED_BY(mu_);
  std::map<uint16_t, std::string> groups_ GUARDED_BY(mu_);
  std::set<uint16_t> group_ids_ GUARDED_BY(mu_);
  uint32_t last_store_ GUARDED_BY(mu_) = 0;  // seconds since 1970; 0 = nothing stored yet
};

}  // namespace miravo
