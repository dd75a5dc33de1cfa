#include "testing/fake_windows/fake_data_stores.h"

#include "core/services/main_server_client_api.h"
#include "platform/secret/secret_store.h"

namespace miravo {

// ---- FakeContactsModel ----

void FakeContactsModel::LoadFriends(std::string_view text) { Record("LoadFriends", std::string(text)); }
std::string FakeContactsModel::FriendsXml() { return ""; }
bool FakeContactsModel::IsFriend(uint32_t) { return false; }
void FakeContactsModel::AddGroup(std::string_view name, std::string_view id, uint32_t ver) {
  Record("AddGroup", CallArgs(name, id, ver));
}
void FakeContactsModel::RenameGroup(std::string_view name, std::string_view id, uint32_t ver) {
  Record("RenameGroup", CallArgs(name, id, ver));
}
std::string FakeContactsModel::GroupName(std::string_view) { return ""; }
void FakeContactsModel::RemoveGroup(std::string_view id, uint32_t ver) { Record("RemoveGroup", CallArgs(id, ver)); }
void FakeContactsModel::RemoveFriend(uint32_t uid, uint32_t ver) { Record("RemoveFriend", CallArgs(uid, ver)); }
std::string FakeContactsModel::GroupOfFriend(uint32_t) { return ""; }
void FakeContactsModel::MoveFriend(uint32_t uid, std::string_view group_id, uint32_t ver) {
  Record("MoveFriend", CallArgs(uid, group_id, ver));
}
void FakeContactsModel::AddFriend(uint32_t uid, std::string_view group_id, uint32_t ver) {
  Record("AddFriend", CallArgs(uid, group_id, ver));
}
void FakeContactsModel::LoadOrganization(std::string_view text) { Record("LoadOrganization", std::string(text)); }
std::string FakeContactsModel::OrganizationXml() { return ""; }
bool FakeContactsModel::IsOrgMember(uint32_t) { return false; }
std::string FakeContactsModel::OrgEntryName(uint16_t, std::string_view) { return ""; }
void FakeContactsModel::SetPrivilege(std::string_view text) {
  {
    MutexLock lock(&mu_);
    privilege_ = std::string(text);
  }
  Record("SetPrivilege", std::string(text));
}
std::string FakeContactsModel::Privilege() {
  MutexLock lock(&mu_);
  return privilege_;
}
char FakeContactsModel::PrivilegeFlag(uint32_t position) {
  MutexLock lock(&mu_);
  return position == 0 || position > privilege_.size() ? '0' : privilege_[position - 1];
}
void FakeContactsModel::SetPassword(std::string_view text) {
  {
    MutexLock lock(&mu_);
    password_ = std::string(text);
  }
  Record("SetPassword", std::to_string(text.size()) + " bytes");
}
std::string FakeContactsModel::Password() {
  MutexLock lock(&mu_);
  return password_;
}

// ---- FakeUserInfoCache ----

void FakeUserInfoCache::SetStatus(uint32_t uid, uint16_t status, bool notify) {
  Record("SetStatus", CallArgs(uid, status, notify));
}
uint16_t FakeUserInfoCache::Status(uint32_t) { return 3; }
void FakeUserInfoCache::SetName(uint32_t uid, std::string_view name, bool silent) {
  Record("SetName", CallArgs(uid, name, silent));
}
std::string FakeUserInfoCache::DisplayName(uint32_t uid) {
  MutexLock lock(&mu_);
  auto it = names_.find(uid);
  return it != names_.end() ? it->second : "[" + std::to_string(uid) + "]";
}
void FakeUserInfoCache::StoreUserInfo(std::string_view record) { Record("StoreUserInfo", std::string(record)); }
std::string FakeUserInfoCache::UserXml(uint32_t uid) {
  MutexLock lock(&mu_);
  auto it = records_.find(uid);
  return it != records_.end() ? it->second : std::string();
}
void FakeUserInfoCache::RequestUserInfo(uint32_t uid, uint32_t flags) { Record("RequestUserInfo", CallArgs(uid, flags)); }
std::string FakeUserInfoCache::UserAttribute(uint32_t, std::string_view) { return ""; }
void FakeUserInfoCache::Clear() { Record("Clear"); }
void FakeUserInfoCache::SetDisplayName(uint32_t uid, std::string name) {
  MutexLock lock(&mu_);
  names_[uid] = std::move(name);
}
void FakeUserInfoCache::SetUserXml(uint32_t uid, std::string xml) {
  MutexLock lock(&mu_);
  records_[uid] = std::move(xml);
}

// ---- FakeDataReader ----

void FakeDataReader::Tick(uint32_t tick) {
  ticks_.fetch_add(1);
  last_tick_.store(tick);
}

void FakeDataReader::Queue(uint32_t id, DataRequestType type, uint32_t flags) {
  Record("Queue", CallArgs(id, static_cast<uint32_t>(type), flags));
  if (!issue_.load() || (flags & kReadSendNow) == 0) return;
  MainServerClientApi* client = nullptr;
  if (!Query(kMainServerClientId, &client)) return;
  switch (type) {
    case DataRequestType::kFriendList:
      client->RequestFriendList();
      break;
    case DataRequestType::kChannelList:
      client->RequestChannelList(static_cast<uint16_t>(id));
      break;
    case DataRequestType::kUserInfo:
      client->RequestUserInfo(id);
      break;
    case DataRequestType::kOrganization:
      break;
  }
}

void FakeDataReader::Done(uint32_t id, DataRequestType type) {
  Record("Done", CallArgs(id, static_cast<uint32_t>(type)));
}
void FakeDataReader::Clear() { Record("Clear"); }

// ---- FakeChannelList ----

void FakeChannelList::StoreGroup(uint16_t group_id, std::string_view xml) { Record("StoreGroup", CallArgs(group_id, xml)); }
std::string FakeChannelList::GroupXml(uint16_t) { return ""; }
std::string FakeChannelList::ChannelXml(std::string_view) { return ""; }
void FakeChannelList::Clear() { Record("Clear"); }
void FakeChannelList::Refresh() { Record("Refresh"); }
void FakeChannelList::SetGroupIds(std::string_view text) { Record("SetGroupIds", std::string(text)); }
void FakeChannelList::GroupIds(std::set<uint16_t>* out) {
  MutexLock lock(&mu_);
  *out = group_ids_;
}
void FakeChannelList::set_group_ids(std::set<uint16_t> ids) {
  MutexLock lock(&mu_);
  group_ids_ = std::move(ids);
}

// ---- FakeConferenceSession ----

void FakeConferenceSession::Record(std::string_view op, const std::string& args) {
  if (log_ != nullptr) log_->Add(who_ + "." + std::string(op) + "(" + args + ")");
}
void FakeConferenceSession::Close() { Record("Close"); }
void FakeConferenceSession::OnCreateResult(uint16_t result, std::string_view name, std::string_view server_name,
                                           uint32_t address, uint16_t port) {
  Record("OnCreateResult", CallArgs(result, name, server_name, address, port));
}
void FakeConferenceSession::Join(uint16_t result, uint32_t address, uint16_t port) {
  Record("Join", CallArgs(result, address, port));
}
void FakeConferenceSession::SetMembers(const std::set<uint32_t>& uids) {
  std::string args;
  for (uint32_t uid : uids) args += (args.empty() ? "" : ",") + std::to_string(uid);
  Record("SetMembers", args);
}
void FakeConferenceSession::MemberEntered(uint32_t uid) { Record("MemberEntered", CallArgs(uid)); }
void FakeConferenceSession::MemberLeft(uint32_t uid) { Record("MemberLeft", CallArgs(uid)); }
void FakeConferenceSession::SetMemberState(uint32_t uid, uint16_t status) {
  Record("SetMemberState", CallArgs(uid, status));
}
void FakeConferenceSession::OnClosed() { Record("OnClosed"); }
void FakeConferenceSession::SetInfo(const ConferenceSessionInfo& info) { Record("SetInfo", info.id); }
ConferenceSessionInfo FakeConferenceSession::GetInfo() { return ConferenceSessionInfo(); }
void FakeConferenceSession::Leave() { Record("Leave"); }
void FakeConferenceSession::SendMessage(std::string_view message_id, std::string_view message_xml) {
  Record("SendMessage", CallArgs(message_id, message_xml));
}
void FakeConferenceSession::MarkActive() { Record("MarkActive"); }
void FakeConferenceSession::Tick(uint32_t tick) { Record("Tick", CallArgs(tick)); }

// ---- FakeConferenceManager ----

void FakeConferenceManager::Tick(uint32_t) { ticks_.fetch_add(1); }
void FakeConferenceManager::CloseAll() { Record("CloseAll"); }
uint32_t FakeConferenceManager::InstanceOf(std::string_view) { return 0; }
ConferenceSessionApi* FakeConferenceManager::Session(std::string_view name) {
  MutexLock lock(&mu_);
  auto it = sessions_.find(name);
  return it == sessions_.end() ? nullptr : it->second.get();
}
std::string FakeConferenceManager::FindConversation(uint32_t, bool) { return ""; }
bool FakeConferenceManager::StartConversation(std::string_view topic, uint32_t uid, bool open_window) {
  Record("StartConversation", CallArgs(topic, uid, open_window));
  return true;
}
uint32_t FakeConferenceManager::CreateRoom(std::string_view topic, std::string_view extra) {
  Record("CreateRoom", CallArgs(topic, extra));
  return 0;
}
void FakeConferenceManager::OnCreateReply(uint16_t result, std::string_view name, std::string_view server_name,
                                          uint32_t address, uint16_t port) {
  Record("OnCreateReply", CallArgs(result, name, server_name, address, port));
}
void FakeConferenceManager::OnInvitation(std::string_view name, std::string_view topic, uint16_t request_seq,
                                         uint32_t address, uint16_t port) {
  Record("OnInvitation", CallArgs(name, topic, request_seq, address, port));
}
FakeConferenceSession* FakeConferenceManager::AddSession(const std::string& name) {
  MutexLock lock(&mu_);
  auto& slot = sessions_[name];
  slot = std::make_unique<FakeConferenceSession>(name, log_);
  return slot.get();
}

// ---- FakeSessionFiles ----

void FakeSessionFiles::Record(std::string_view op, const std::string& args) {
  if (log_ != nullptr) log_->Add("files." + std::string(op) + "(" + args + ")");
}
std::string FakeSessionFiles::ReadSection(std::string_view name) {
  MutexLock lock(&mu_);
  auto it = sections_.find(name);
  return it == sections_.end() ? std::string() : it->second;
}
void FakeSessionFiles::SetUser(uint32_t uid) { Record("SetUser", CallArgs(uid)); }
uint32_t FakeSessionFiles::FriendsVersion(uint32_t) {
  MutexLock lock(&mu_);
  return friends_;
}
uint32_t FakeSessionFiles::OrgInnerVersion(uint32_t) {
  MutexLock lock(&mu_);
  return org_inner_;
}
uint32_t FakeSessionFiles::OrgOuterVersion(uint32_t) {
  MutexLock lock(&mu_);
  return org_outer_;
}
void FakeSessionFiles::RememberAccount(std::string_view user_name, std::string_view euindex, uint32_t uid) {
  Record("RememberAccount", CallArgs(user_name, euindex, uid));
}
void FakeSessionFiles::SetPassword(uint32_t uid, std::string_view stored) {
  {
    MutexLock lock(&mu_);
    if (stored.empty()) {
      passwords_.erase(uid);
    } else {
      passwords_[uid] = std::string(stored);
    }
  }
  const char* form = stored.empty() ? "empty" : SecretStore::IsProtected(stored) ? "protected" : "unprotected";
  Record("SetPassword", CallArgs(uid, form));
}
void FakeSessionFiles::SetSection(const std::string& name, std::string text) {
  MutexLock lock(&mu_);
  sections_[name] = std::move(text);
}
void FakeSessionFiles::SetVersions(uint32_t friends, uint32_t org_inner, uint32_t org_outer) {
  MutexLock lock(&mu_);
  friends_ = friends;
  org_inner_ = org_inner;
  org_outer_ = org_outer;
}
std::string FakeSessionFiles::StoredPassword(uint32_t uid) {
  MutexLock lock(&mu_);
  auto it = passwords_.find(uid);
  return it == passwords_.end() ? std::string() : it->second;
}

}  // namespace miravo
