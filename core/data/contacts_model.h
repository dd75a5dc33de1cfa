// ContactsModel: the data store {20,1} that holds the logged-in user's two contact trees as
// XML documents, plus two texts of the login (the privilege text of the login reply and the
// password typed for it).
//
//   friend document (reply 10, friends.cfg)      organisation document (reply 12, org.cfg)
//   <friends ver="N">                            <organization>
//     <group id=".." name=".."> ... </group>       <inneraccount ver="N"> groups, users </..>
//     <user uid="N" name=".."/>                    <outeraccount ver="N"> groups, users </..>
//   </friends>                                   </organization>
//
// A group element is named "group" (non-empty "id"); any other element is a user element
// ("uid", decimal, not 0). Each load replaces a whole tree and cleans it in document order:
// groups without "id" go with their content; users without a uid, with uid 0, with a uid
// already seen in that document or (friend document only) with the logged-in user's own
// uid go. The uids that stay form the friend set / organisation set; each user's name is
// given to the user information cache (silently) and missing user records are asked for.
// A tree loaded from the server is written to its cache file; the friend tree's editing
// operations set "ver" and write friends.cfg after every change.
//
// Threading: any. Every operation runs entirely under the model's lock, which is held
// while the model calls the user information cache and the data reader (their locks come
// after it) and while it writes the cache files (under LocalStore's file lock).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "core/bus/component_bus.h"
#include "core/data/contacts_model_api.h"

namespace miravo {

class XmlElement;
struct ClientContext;

class ContactsModel final : public BusClient, public ContactsModelApi {
 public:
  struct Deps {
    ClientContext* context = nullptr;  // the own uid; borrowed; null: ClientContext::Process()
  };
  explicit ContactsModel(Deps deps);
  ~ContactsModel() override;

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // All operations: Thread: any.
  void LoadFriends(std::string_view text) override;
  std::string FriendsXml() override;
  bool IsFriend(uint32_t uid) override;
  void AddGroup(std::string_view name, std::string_view id, uint32_t ver) override;
  void RenameGroup(std::string_view name, std::string_view id, uint32_t ver) override;
  std::string GroupName(std::string_view id) override;
  void RemoveGroup(std::string_view id, uint32_t ver) override;
  void RemoveFriend(uint32_t uid, uint32_t ver) override;
  std::string GroupOfFriend(uint32_t uid) override;
  void MoveFriend(uint32_t uid, std::string_view group_id, uint32_t ver) override;
  void AddFriend(uint32_t uid, std::string_view group_id, uint32_t ver) override;
  void LoadOrganization(std::string_view text) override;
  std::string OrganizationXml() override;
  bool IsOrgMember(uint32_t uid) override;
  std::string OrgEntryName(uint16_t account_kind, std::string_view id) override;
  void SetPrivilege(std::string_view text) override;
  std::string Privilege() override;
  char PrivilegeFlag(uint32_t position) override;
  void SetPassword(std::string_view text) override;
  std::string Password() override;

  // The first group (depth first, pre-order) below `element` whose "id" is `id`; the null
  // element when `id` is empty or there is none. Only groups are searched into.
  static XmlElement* FindGroup(XmlElement* element, std::string_view id);
  // The first user element (depth first, searching into groups) whose uid is `uid`.
  static XmlElement* FindUser(XmlElement* element, uint32_t uid);

 private:
  XmlElement* Friends() REQUIRES(mu_);
  // Cleans the children of `element` as described above, adding the surviving uids to
  // `set`; `drop_own` removes the logged-in user's own entry.
  void Normalize(XmlElement* element, std::set<uint32_t>* set, bool drop_own) REQUIRES(mu_);
  void RequestRecords(const std::set<uint32_t>& set) REQUIRES(mu_);
  // Sets "ver" of `friends` and writes friends.cfg.
  void SaveFriends(uint32_t ver) REQUIRES(mu_);

  ClientContext* const context_;
  Mutex mu_;
  std::string privilege_ GUARDED_BY(mu_);
  std::unique_ptr<XmlElement> friends_root_ GUARDED_BY(mu_);
  std::unique_ptr<XmlElement> org_root_ GUARDED_BY(mu_);
  std::set<uint32_t> friend_set_ GUARDED_BY(mu_);
  std::set<uint32_t> org_set_ GUARDED_BY(mu_);
  std::string password_ GUARDED_BY(mu_);
};

}  // namespace miravo
