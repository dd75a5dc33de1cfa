// The interface of the contacts model, the data store {20,1} that holds the logged-in
// user's two contact trees (organisation and friend list) as XML, the privilege text of the
// login and the password typed for it. The directory client loads the trees into it after a
// login and from the server's replies; the clock service reads the password when it
// remembers the account.
//
// Threading: any; the provider guards itself with its own lock and calls the user
// information cache and the data reader while holding it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bus/component_bus.h"

namespace miravo {

// Text for LoadFriends / LoadOrganization: load from the user's cached file instead.
inline constexpr std::string_view kLoadFromLocal = "loadfromlocal";

// The operations, in slot order.
class ContactsModelApi {
 public:
  // 0: replaces the friend tree by `text` (server XML), or by `friends.cfg` for
  // kLoadFromLocal; marks the friend-list read done.
  virtual void LoadFriends(std::string_view text) = 0;
  // 1
  virtual std::string FriendsXml() = 0;
  // 2
  virtual bool IsFriend(uint32_t uid) = 0;
  // 3
  virtual void AddGroup(std::string_view name, std::string_view id, uint32_t ver) = 0;
  // 4
  virtual void RenameGroup(std::string_view name, std::string_view id, uint32_t ver) = 0;
  // 5
  virtual std::string GroupName(std::string_view id) = 0;
  // 6
  virtual void RemoveGroup(std::string_view id, uint32_t ver) = 0;
  // 7
  virtual void RemoveFriend(uint32_t uid, uint32_t ver) = 0;
  // 8
  virtual std::string GroupOfFriend(uint32_t uid) = 0;
  // 9
  virtual void MoveFriend(uint32_t uid, std::string_view group_id, uint32_t ver) = 0;
  // 10
  virtual void AddFriend(uint32_t uid, std::string_view group_id, uint32_t ver) = 0;
  // 11: as LoadFriends, for the organisation tree and `org.cfg`.
  virtual void LoadOrganization(std::string_view text) = 0;
  // 12
  virtual std::string OrganizationXml() = 0;
  // 13
  virtual bool IsOrgMember(uint32_t uid) = 0;
  // 14
  virtual std::string OrgEntryName(uint16_t account_kind, std::string_view id) = 0;
  // 15: the privilege text of the login reply.
  virtual void SetPrivilege(std::string_view text) = 0;
  // 16
  virtual std::string Privilege() = 0;
  // 17: the character at the 1-based position; '0' for 0 or beyond the text.
  virtual char PrivilegeFlag(uint32_t position) = 0;
  // 18: the password typed for this login.
  virtual void SetPassword(std::string_view text) = 0;
  // 19
  virtual std::string Password() = 0;

 protected:
  ~ContactsModelApi() = default;
};

}  // namespace miravo
