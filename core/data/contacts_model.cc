/*
 * Keeps two XML trees and, beside each, a set of the uids in it, so membership is answered from
 * the set while names and groups are read from the tree. A load parses text from the server or the
 * local store, filters it, passes names and record requests to the user information cache, and
 * saves server text in its filtered form. Edits change the friend tree, save it, and adjust the
 * set where a uid comes or goes. Operations on this state lock once at the public entry; the
 * private helpers expect the lock to be held.
 */
#include "core/data/contacts_model.h"

#include "core/data/data_reader_api.h"
#include "core/data/user_info_cache.h"
#include "core/api/client_state.h"
#include "core/store/local_store.h"
#include "core/xml/xml_element.h"

namespace miravo {
namespace {

constexpr std::string_view kGroup = "group";
// Flags of the user-record reads of a loaded tree: only records that are not cached.
constexpr uint32_t kMissingRecordsOnly = kReadScheduled;

}  // namespace

ContactsModel::ContactsModel(Deps deps)
    : context_(deps.context != nullptr ? deps.context : ClientContext::Process()),
      friends_root_(XmlElement::NewRoot()),
      org_root_(XmlElement::NewRoot()) {}

// Leaves the bus in the destructor body, while the trees, the sets and the lock still exist;
// members are destroyed after it.
ContactsModel::~ContactsModel() { Detach(); }

bool ContactsModel::QueryIf(const InterfaceId* id, void** out) {
  // The out pointer must carry the ContactsModelApi base: the class has two bases, and a caller
  // reads the void pointer back as that interface.
  if (id == nullptr || out == nullptr || !(*id == kContactsModelId)) return false;
  *out = static_cast<ContactsModelApi*>(this);
  return true;
}

bool ContactsModel::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kContactsModelId;
  *count = 1;
  return true;
}

XmlElement* ContactsModel::FindGroup(XmlElement* element, std::string_view id) {
  // An empty id matches no group; AddFriend relies on this to place a user directly under the
  // friends element.
  if (id.empty() || !element->IsValid()) return XmlNullElement();
  for (XmlElement* child = element->FirstChildElement(); child->IsValid(); child = child->NextSiblingElement()) {
    if (child->NameView() != kGroup) continue;
    if (child->Attribute("id").ValueView() == id) return child;
    XmlElement* found = FindGroup(child, id);
    if (found->IsValid()) return found;
  }
  return XmlNullElement();
}

XmlElement* ContactsModel::FindUser(XmlElement* element, uint32_t uid) {
  for (XmlElement* child = element->FirstChildElement(); child->IsValid(); child = child->NextSiblingElement()) {
    if (child->NameView() == kGroup) {
      XmlElement* found = FindUser(child, uid);
      if (found->IsValid()) return found;
    } else if (child->Attribute("uid").AsUnsigned() == uid) {
      return child;
    }
  }
  return XmlNullElement();
}

XmlElement* ContactsModel::Friends() { return friends_root_->ChildByName("friends"); }

// Walks depth first with one set shared by the whole recursion, so the first occurrence of a uid
// wins even when the repeat sits in another group.
void ContactsModel::Normalize(XmlElement* element, std::set<uint32_t>* set, bool drop_own) {
  UserInfoCacheApi* users = nullptr;
  if (!Query(kUserInfoCacheId, &users)) users = nullptr;
  const uint32_t own = context_->session.user_id.load();
  XmlElement* child = element->FirstChildElement();
  while (child->IsValid()) {
    if (child->NameView() == kGroup) {
      // Dropping the group before descending keeps its uids out of the set, so a later entry with
      // the same uid can still survive.
      if (child->Attribute("id").ValueView().empty()) {
        // Remove hands back the element to go on with; the removed child must not be used to step
        // forward.
        child = child->Remove();
        continue;
      }
      Normalize(child, set, drop_own);
      child = child->NextSiblingElement();
      continue;
    }
    const uint32_t uid = child->Attribute("uid").AsUnsigned();
    if ((drop_own && uid == own) || uid == 0 || set->count(uid) != 0) {
      child = child->Remove();
      continue;
    }
    set->insert(uid);
    if (users != nullptr) users->SetName(uid, child->Attribute("name").ValueView(), true);
    child = child->NextSiblingElement();
  }
}

void ContactsModel::RequestRecords(const std::set<uint32_t>& set) {
  UserInfoCacheApi* users = nullptr;
  if (!Query(kUserInfoCacheId, &users)) return;
  // The set iterates in ascending uid order, not document order: 12 then 5 in the tree is asked
  // for as 5, 12.
  for (uint32_t uid : set) users->RequestUserInfo(uid, kMissingRecordsOnly);
}

void ContactsModel::SaveFriends(uint32_t ver) {
  (void)Friends()->SetAttributeNumber("ver", ver);
  // Not reported: the tree in memory stays current.
  (void)LocalStore::SaveFriendsText(friends_root_->ToString());
}

void ContactsModel::LoadFriends(std::string_view text) {
  MutexLock lock(&mu_);
  DataReaderApi* reader = nullptr;
  if (Query(kDataReaderId, &reader)) reader->Done(0, DataRequestType::kFriendList);
  friends_root_->Clear();
  friend_set_.clear();
  const bool from_server = text != kLoadFromLocal;
  const bool whole = friends_root_->Parse(from_server ? std::string(text) : LocalStore::LoadFriendsText());
  // Without a friends element this walks nothing, so loading an absent file leaves an empty tree
  // and an empty set.
  Normalize(Friends(), &friend_set_, true);
  RequestRecords(friend_set_);
  // A server text that did not parse to its end is kept in memory but not cached: its
  // "ver" would make the next logins trust a cut list and never download it again.
  if (from_server && whole) (void)LocalStore::SaveFriendsText(friends_root_->ToString());
}

void ContactsModel::LoadOrganization(std::string_view text) {
  MutexLock lock(&mu_);
  DataReaderApi* reader = nullptr;
  if (Query(kDataReaderId, &reader)) reader->Done(0, DataRequestType::kOrganization);
  org_set_.clear();
  org_root_->Clear();
  const bool from_server = text != kLoadFromLocal;
  const bool whole = org_root_->Parse(from_server ? std::string(text) : LocalStore::LoadOrgText());
  XmlElement* organization = org_root_->ChildByName("organization");
  // Both accounts share one set and the inner one goes first, so a uid listed in both stays in the
  // inner account.
  Normalize(organization->ChildByName("inneraccount"), &org_set_, false);
  Normalize(organization->ChildByName("outeraccount"), &org_set_, false);
  RequestRecords(org_set_);
  if (from_server && whole) (void)LocalStore::SaveOrgText(org_root_->ToString());
}

std::string ContactsModel::FriendsXml() {
  MutexLock lock(&mu_);
  return friends_root_->ToString();
}

bool ContactsModel::IsFriend(uint32_t uid) {
  MutexLock lock(&mu_);
  return friend_set_.count(uid) != 0;
}

void ContactsModel::AddGroup(std::string_view name, std::string_view id, uint32_t ver) {
  MutexLock lock(&mu_);
  XmlElement* friends = Friends();
  if (!friends->IsValid()) return;
  XmlElement* group = friends->AddChild(kGroup);
  (void)group->SetAttribute("name", name);
  (void)group->SetAttribute("id", id);
  SaveFriends(ver);
}

void ContactsModel::RenameGroup(std::string_view name, std::string_view id, uint32_t ver) {
  MutexLock lock(&mu_);
  // Unlike FindGroup, FindByAttribute does not reach a group nested in another one, so such an id
  // leaves tree, version and file untouched.
  XmlElement* group = Friends()->FindByAttribute("id", id);
  if (!group->IsValid()) return;
  (void)group->SetAttribute("name", name);
  SaveFriends(ver);
}

std::string ContactsModel::GroupName(std::string_view id) {
  MutexLock lock(&mu_);
  return Friends()->FindByAttribute("id", id)->Attribute("name").ValueOrEmpty();
}

void ContactsModel::RemoveGroup(std::string_view id, uint32_t ver) {
  MutexLock lock(&mu_);
  XmlElement* friends = Friends();
  XmlElement* group = friends->FindByAttribute("id", id);
  if (!group->IsValid()) return;
  // Copies the content out before the group goes. It comes back directly under friends, behind the
  // existing children, so its users remain friends and the set needs no change.
  const std::string members = group->InnerText(true);
  (void)group->Remove();
  (void)friends->InsertXml(members);
  SaveFriends(ver);
}

void ContactsModel::RemoveFriend(uint32_t uid, uint32_t ver) {
  MutexLock lock(&mu_);
  XmlElement* user = FindUser(Friends(), uid);
  if (!user->IsValid()) return;
  (void)user->Remove();
  SaveFriends(ver);
  friend_set_.erase(uid);
}

std::string ContactsModel::GroupOfFriend(uint32_t uid) {
  MutexLock lock(&mu_);
  XmlElement* user = FindUser(Friends(), uid);
  if (!user->IsValid()) return std::string();
  // For a user directly under friends the parent is that element, which has no id in the
  // documented form, so the result is empty as for an unknown uid.
  return user->parent()->Attribute("id").ValueOrEmpty();
}

void ContactsModel::MoveFriend(uint32_t uid, std::string_view group_id, uint32_t ver) {
  MutexLock lock(&mu_);
  XmlElement* friends = Friends();
  XmlElement* user = FindUser(friends, uid);
  if (!user->IsValid()) return;
  // Finds the target before taking the user out, so an unknown group costs no entry. The uid stays
  // a friend, so the set is left alone.
  XmlElement* group = FindGroup(friends, group_id);
  if (!group->IsValid()) return;
  const std::string text = user->ToString();
  (void)user->Remove();
  (void)group->InsertXml(text);
  SaveFriends(ver);
}

void ContactsModel::AddFriend(uint32_t uid, std::string_view group_id, uint32_t ver) {
  MutexLock lock(&mu_);
  if (friend_set_.count(uid) != 0 || uid == context_->session.user_id.load()) return;
  XmlElement* friends = Friends();
  XmlElement* target = FindGroup(friends, group_id);
  if (!target->IsValid()) target = friends;
  XmlElement* user = target->AddChild("user");
  (void)user->SetAttributeNumber("uid", uid);
  UserInfoCacheApi* users = nullptr;
  if (Query(kUserInfoCacheId, &users)) (void)user->SetAttribute("name", users->DisplayName(uid));
  // With no friends element loaded, AddChild yields an invalid element; returning here keeps the
  // uid out of the set and writes no file.
  if (!user->IsValid()) return;
  SaveFriends(ver);
  friend_set_.insert(uid);
}

std::string ContactsModel::OrganizationXml() {
  MutexLock lock(&mu_);
  return org_root_->ToString();
}

bool ContactsModel::IsOrgMember(uint32_t uid) {
  MutexLock lock(&mu_);
  return org_set_.count(uid) != 0;
}

std::string ContactsModel::OrgEntryName(uint16_t account_kind, std::string_view id) {
  MutexLock lock(&mu_);
  // Kind 1 selects the inner account; any other value, 0 included, reads the outer one. The same
  // group id may occur in both.
  XmlElement* account =
      org_root_->ChildByName("organization")->ChildByName(account_kind == 1 ? "inneraccount" : "outeraccount");
  return FindGroup(account, id)->Attribute("name").ValueOrEmpty();
}

void ContactsModel::SetPrivilege(std::string_view text) {
  MutexLock lock(&mu_);
  privilege_ = text;
}

std::string ContactsModel::Privilege() {
  MutexLock lock(&mu_);
  return privilege_;
}

char ContactsModel::PrivilegeFlag(uint32_t position) {
  MutexLock lock(&mu_);
  // Rejects 0 before the subtraction, which would wrap around for an unsigned position. For the
  // text 1011, position 2 reads index 1, and position 5 is past the end.
  if (position == 0 || position > privilege_.size()) return '0';
  return privilege_[position - 1];
}

void ContactsModel::SetPassword(std::string_view text) {
  MutexLock lock(&mu_);
  password_ = text;
}

std::string ContactsModel::Password() {
  MutexLock lock(&mu_);
  return password_;
}

}  // namespace miravo
