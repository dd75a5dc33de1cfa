// The interface of the channel list, the data store {20,7} that keeps the television
// channel tree that the directory server sends per channel group (reply 24), indexes the
// channels by id and tells a group's channel dialog to reload.
//
// Threading: any; the provider holds its own lock for every operation.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/bus/component_bus.h"

namespace miravo {

// The operations, in slot order.
class ChannelListApi {
 public:
  // 0: the group's XML as the server sent it.
  virtual void StoreGroup(uint16_t group_id, std::string_view xml) = 0;
  // 1: "" when not stored.
  virtual std::string GroupXml(uint16_t group_id) = 0;
  // 2: "" when not stored.
  virtual std::string ChannelXml(std::string_view channel_id) = 0;
  // 3: forgets all groups and channels (the group ids stay).
  virtual void Clear() = 0;
  // 4: downloads the groups again when the refresh interval has passed.
  virtual void Refresh() = 0;
  // 5: comma-separated group ids of the login reply.
  virtual void SetGroupIds(std::string_view text) = 0;
  // 6: a copy of the group-id set (replacing `out`'s content).
  virtual void GroupIds(std::set<uint16_t>* out) = 0;

 protected:
  ~ChannelListApi() = default;
};

}  // namespace miravo
