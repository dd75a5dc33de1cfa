#include "testing/fake_windows/fake_data_stores.h"

#include "core/api/main_server_client_api.h"
#include "platform/secret/secret_store.h"

namespace miravo {

// ---- FakeContactsModel ----

void FakeContactsModel::LoadFriends(std::string_view text) { Record("LoadFriends", std::string(text)); }
// A fixed answer, not the text given to LoadFriends.
std::string FakeContactsModel::FriendsXml() { return ""; }
// Answers false for each uid, including one passed to AddFriend before.
bool FakeContactsModel::IsFriend(uint32_t) { return false; }
void FakeContactsModel::AddGroup(std::string_view name, std::string_view id, uint32_t ver) {
  // The arguments are joined with commas and not escaped: name "Team", id "7" and version 3 give
  // "Team,7,3".
  Record("AddGroup", CallArgs(name, id, ver));
}
void FakeContactsModel::RenameGroup(std::string_view name, std::string_view id, uint32_t ver) {
  Record("RenameGroup", CallArgs(name, id, ver));
}
std::string FakeContactsModel::GroupName(std::string_view) { return ""; }
void FakeContactsModel::RemoveGroup(std::string_view id, uint32_t ver) { Record("RemoveGroup", CallArgs(id, ver)); }
void FakeContactsModel::RemoveFriend(uint32_t uid, uint32_t ver) { Record("RemoveFriend", CallArgs(uid, ver)); }
std::string FakeContactsModel::GroupOfFriend(uint32_t) { return ""; }
// Leaves a log entry only. No membership is kept, so GroupOfFriend answers the same before and
// after.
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
// The text is stored before the entry is logged, so a test that waited for the entry reads the new
// value. The inner block ends the lock first, so mu_ is not held during Record.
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
  // Positions count from 1: with "101", position 2 gives the middle '0', and positions 0 and 4
  // fall outside and also give '0'. Testing for 0 first keeps position - 1 from wrapping.
  return position == 0 || position > privilege_.size() ? '0' : privilege_[position - 1];
}
void FakeContactsModel::SetPassword(std::string_view text) {
  {
    MutexLock lock(&mu_);
    password_ = std::string(text);
  }
  // Only the length reaches the log, so a six-letter password appears as "6 bytes". Password()
  // still returns the full text.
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
uint16_t FakeUserInfoCache::Status(uint32_t uid) {
  MutexLock lock(&mu_);
  auto it = statuses_.find(uid);
  // A uid without a stored status answers 3.
  return it != statuses_.end() ? it->second : 3;
}
// Prepares the answer of Status and writes no log entry, so a test's setup does not mix with the
// calls it checks.
void FakeUserInfoCache::SetUserStatus(uint32_t uid, uint16_t status) {
  MutexLock lock(&mu_);
  statuses_[uid] = status;
}
// Does not touch names_, so DisplayName keeps answering what SetDisplayName stored.
void FakeUserInfoCache::SetName(uint32_t uid, std::string_view name, bool silent) {
  Record("SetName", CallArgs(uid, name, silent));
}
std::string FakeUserInfoCache::DisplayName(uint32_t uid) {
  MutexLock lock(&mu_);
  auto it = names_.find(uid);
  // Without a stored name, uid 42 answers "[42]".
  return it != names_.end() ? it->second : "[" + std::to_string(uid) + "]";
}
// The record is logged but not kept; UserXml reads what SetUserXml stored.
void FakeUserInfoCache::StoreUserInfo(std::string_view record) { Record("StoreUserInfo", std::string(record)); }
std::string FakeUserInfoCache::UserXml(uint32_t uid) {
  MutexLock lock(&mu_);
  auto it = records_.find(uid);
  return it != records_.end() ? it->second : std::string();
}
void FakeUserInfoCache::RequestUserInfo(uint32_t uid, uint32_t flags) { Record("RequestUserInfo", CallArgs(uid, flags)); }
std::string FakeUserInfoCache::UserAttribute(uint32_t, std::string_view) { return ""; }
// Logs the call and leaves the statuses, names and records a test prepared in place.
void FakeUserInfoCache::Clear() { Record("Clear"); }
void FakeUserInfoCache::SetDisplayName(uint32_t uid, std::string name) {
  MutexLock lock(&mu_);
  names_[uid] = std::move(name);
}
void FakeUserInfoCache::SetUserXml(uint32_t uid, std::string xml) {
  MutexLock lock(&mu_);
  records_[uid] = std::move(xml);
}

// ---- FakeMainServerClient ----

namespace {
// Joins the ids with spaces, so that a whole set stays one argument among the commas of CallArgs.
// The set is sorted, so 7 and 3 come out as "3 7" whatever the order of insertion.
std::string UidList(const std::set<uint32_t>& uids) {
  std::string out;
  for (uint32_t uid : uids) out += (out.empty() ? "" : " ") + std::to_string(uid);
  return out;
}
}  // namespace

// Common end of the request methods: logs the request and answers its sequence number, or 0 when
// sends are set to fail. The entry is written first, so a failed request is in the log too.
uint16_t FakeMainServerClient::Sent(std::string_view op, const std::string& args) {
  Record(op, args);
  if (fail_.load()) return 0;
  // fetch_add returns the value before the addition, hence the + 1: a counter at 4 answers 5.
  // Being atomic, it gives two threads different steps of the counter.
  uint16_t seq = static_cast<uint16_t>(seq_.fetch_add(1) + 1);
  // 0 means failure, so it must not go out as a sequence number. When 65535 steps to 65536, the
  // cut to 16 bits gives 0, and the next step answers 1.
  return seq != 0 ? seq : static_cast<uint16_t>(seq_.fetch_add(1) + 1);
}
// The password is logged by its length only.
uint16_t FakeMainServerClient::Login(std::string_view user, std::string_view password, uint32_t login_type,
                                     uint32_t friends_version, uint32_t org_inner_version,
                                     uint32_t org_outer_version, uint16_t network_type, uint32_t reserved) {
  // The length text takes the password's place, so the other arguments keep their positions in the
  // entry.
  return Sent("Login", CallArgs(user, std::to_string(password.size()) + " bytes", login_type, friends_version,
                                org_inner_version, org_outer_version, network_type, reserved));
}
uint16_t FakeMainServerClient::Logout() { return Sent("Logout", ""); }
// No reply follows from a request here; the caller gets just the sequence number.
uint16_t FakeMainServerClient::RequestFriendList() { return Sent("RequestFriendList", ""); }
uint16_t FakeMainServerClient::Keepalive() { return Sent("Keepalive", ""); }
uint16_t FakeMainServerClient::ChangeStatus(uint16_t status) { return Sent("ChangeStatus", CallArgs(status)); }
uint16_t FakeMainServerClient::RequestUserInfo(uint32_t user_id) { return Sent("RequestUserInfo", CallArgs(user_id)); }
uint16_t FakeMainServerClient::Request33(std::string_view text) { return Sent("Request33", CallArgs(text)); }
uint16_t FakeMainServerClient::Request37(std::string_view a, std::string_view b) {
  return Sent("Request37", CallArgs(a, b));
}
uint16_t FakeMainServerClient::Request35(std::string_view text) { return Sent("Request35", CallArgs(text)); }
uint16_t FakeMainServerClient::SendFriendRequest(uint32_t user_id, std::string_view note) {
  return Sent("SendFriendRequest", CallArgs(user_id, note));
}
uint16_t FakeMainServerClient::AcceptFriendRequest(uint32_t user_id) {
  return Sent("AcceptFriendRequest", CallArgs(user_id));
}
uint16_t FakeMainServerClient::RefuseFriendRequest(uint32_t user_id, std::string_view reason) {
  return Sent("RefuseFriendRequest", CallArgs(user_id, reason));
}
uint16_t FakeMainServerClient::Request43(uint32_t value, std::string_view text) {
  return Sent("Request43", CallArgs(value, text));
}
uint16_t FakeMainServerClient::Request41(uint32_t value) { return Sent("Request41", CallArgs(value)); }
uint16_t FakeMainServerClient::SearchUsers(uint16_t page, uint16_t value, std::string_view a, std::string_view b,
                                           Hwnd reply_window) {
  // The reply window is logged as a value and no message is posted to it.
  return Sent("SearchUsers", CallArgs(page, value, a, b, reply_window));
}
uint16_t FakeMainServerClient::SendNotice(std::string_view notice_id, uint16_t recipient_kind,
                                          std::string_view recipients, std::string_view text, Hwnd reply_window) {
  return Sent("SendNotice", CallArgs(notice_id, recipient_kind, recipients, text, reply_window));
}
uint16_t FakeMainServerClient::ReportMachineId() { return Sent("ReportMachineId", ""); }
uint16_t FakeMainServerClient::ModifyUserInfo(std::string_view user_xml, Hwnd reply_window) {
  return Sent("ModifyUserInfo", CallArgs(user_xml, reply_window));
}
uint16_t FakeMainServerClient::CheckVersion(uint32_t version) { return Sent("CheckVersion", CallArgs(version)); }
uint16_t FakeMainServerClient::ActivateUser(uint16_t value, uint32_t user_index, uint32_t sub_user_index,
                                            std::string_view empty_text, std::string_view user_xml,
                                            std::string_view new_password, Hwnd reply_window) {
  // The new password is logged by its length, as in Login; user_xml is logged in full.
  return Sent("ActivateUser", CallArgs(value, user_index, sub_user_index, empty_text, user_xml,
                                       std::to_string(new_password.size()) + " bytes", reply_window));
}
uint16_t FakeMainServerClient::Request5(std::string_view a, std::string_view b, std::string_view c) {
  return Sent("Request5", CallArgs(a, b, c));
}
uint16_t FakeMainServerClient::RequestChannelList(uint16_t group_id) {
  return Sent("RequestChannelList", CallArgs(group_id));
}
uint16_t FakeMainServerClient::CreateConference(std::string_view name, std::string_view topic,
                                                const std::set<uint32_t>& user_ids, std::string_view extra) {
  // The ids form a single argument: users 7 and 3 appear as "3 7" between the topic and the extra
  // text.
  return Sent("CreateConference", CallArgs(name, topic, UidList(user_ids), extra));
}
uint16_t FakeMainServerClient::AnswerInvitation(uint16_t result, std::string_view name, uint16_t request_seq) {
  return Sent("AnswerInvitation", CallArgs(result, name, request_seq));
}
uint16_t FakeMainServerClient::LeaveConference(std::string_view name) {
  return Sent("LeaveConference", CallArgs(name));
}
uint16_t FakeMainServerClient::Request71(std::string_view text) { return Sent("Request71", CallArgs(text)); }
uint16_t FakeMainServerClient::InviteToConference(std::string_view name, const std::set<uint32_t>& user_ids) {
  return Sent("InviteToConference", CallArgs(name, UidList(user_ids)));
}
// Logs the length and does not read the bytes.
void FakeMainServerClient::OnPacket(const uint8_t*, uint32_t length) { Record("OnPacket", CallArgs(length)); }
// Ticks are counted and not logged, so periodic calls do not crowd the entries a test looks for.
void FakeMainServerClient::Tick(uint32_t) { ticks_.fetch_add(1); }
// Does not look at fail_, so a connection succeeds even while requests are set to fail.
bool FakeMainServerClient::Connect(std::string_view host, uint16_t port) {
  Record("Connect", CallArgs(host, port));
  return true;
}
// A fixed text, so results do not depend on the machine that runs the test.
std::string FakeMainServerClient::MacAddressText() { return "0A0B0C0D0E0F"; }

// ---- FakeDataReader ----

void FakeDataReader::Tick(uint32_t tick) {
  // The count rises before the tick value is stored, so another thread may briefly see the new
  // count with the previous tick.
  ticks_.fetch_add(1);
  last_tick_.store(tick);
}

// Each request is logged. It goes on to the main server client only when issuing is switched on
// and the flags contain kReadSendNow; otherwise the entry is the whole effect.
void FakeDataReader::Queue(uint32_t id, DataRequestType type, uint32_t flags) {
  Record("Queue", CallArgs(id, static_cast<uint32_t>(type), flags));
  if (!issue_.load() || (flags & kReadSendNow) == 0) return;
  MainServerClientApi* client = nullptr;
  // With no main server client to be found, the request ends here, already logged.
  if (!Query(kMainServerClientId, &client)) return;
  switch (type) {
    case DataRequestType::kFriendList:
      client->RequestFriendList();
      break;
    case DataRequestType::kChannelList:
      // The id is a group id in this case and is cut to 16 bits, so 65537 would ask for group 1.
      client->RequestChannelList(static_cast<uint16_t>(id));
      break;
    case DataRequestType::kUserInfo:
      client->RequestUserInfo(id);
      break;
    // Organization data has no request to pass on, so the log entry is all that happens.
    case DataRequestType::kOrganization:
      break;
  }
}

void FakeDataReader::Done(uint32_t id, DataRequestType type) {
  // The type is written as its number, as in Queue, so a test can match the two entries. No
  // pending list exists from which to remove the request.
  Record("Done", CallArgs(id, static_cast<uint32_t>(type)));
}
void FakeDataReader::Clear() { Record("Clear"); }

// ---- FakeChannelList ----

void FakeChannelList::StoreGroup(uint16_t group_id, std::string_view xml) { Record("StoreGroup", CallArgs(group_id, xml)); }
// A fixed answer that does not depend on what StoreGroup received.
std::string FakeChannelList::GroupXml(uint16_t) { return ""; }
std::string FakeChannelList::ChannelXml(std::string_view) { return ""; }
void FakeChannelList::Clear() { Record("Clear"); }
void FakeChannelList::Refresh() { Record("Refresh"); }
// The text is logged and not parsed; GroupIds answers the set given to set_group_ids.
void FakeChannelList::SetGroupIds(std::string_view text) { Record("SetGroupIds", std::string(text)); }
// Copies the set under the lock and replaces whatever *out held before. out must not be null.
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
  // The log is optional, and without one the calls still work and leave no trace. With who_ as
  // "room", MemberLeft(7) is logged as "room.MemberLeft(7)".
  if (log_ != nullptr) log_->Add(who_ + "." + std::string(op) + "(" + args + ")");
}
// Closing leaves an entry and changes no state, so the session still accepts and logs calls
// afterwards.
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
  // The set is sorted, so members 9 and 4 are logged as "4,9". An empty set leaves the brackets
  // empty.
  for (uint32_t uid : uids) args += (args.empty() ? "" : ",") + std::to_string(uid);
  Record("SetMembers", args);
}
void FakeConferenceSession::MemberEntered(uint32_t uid) { Record("MemberEntered", CallArgs(uid)); }
void FakeConferenceSession::MemberLeft(uint32_t uid) { Record("MemberLeft", CallArgs(uid)); }
void FakeConferenceSession::SetMemberState(uint32_t uid, uint16_t status) {
  Record("SetMemberState", CallArgs(uid, status));
}
void FakeConferenceSession::OnClosed() { Record("OnClosed"); }
// Only the id is logged and the rest of the info is dropped; GetInfo answers a default object
// whatever was set.
void FakeConferenceSession::SetInfo(const ConferenceSessionInfo& info) { Record("SetInfo", info.id); }
ConferenceSessionInfo FakeConferenceSession::GetInfo() { return ConferenceSessionInfo(); }
void FakeConferenceSession::Leave() { Record("Leave"); }
// Reports success each time; the entry is the only place where the message can be seen.
bool FakeConferenceSession::SendMessage(std::string_view message_id, std::string_view message_xml) {
  Record("SendMessage", CallArgs(message_id, message_xml));
  return true;
}
void FakeConferenceSession::MarkActive() { Record("MarkActive"); }
// Logged with its value, unlike the manager's Tick, which only counts.
void FakeConferenceSession::Tick(uint32_t tick) { Record("Tick", CallArgs(tick)); }

// ---- FakeConferenceManager ----

void FakeConferenceManager::Tick(uint32_t) { ticks_.fetch_add(1); }
void FakeConferenceManager::CloseAll() { Record("CloseAll"); }
uint32_t FakeConferenceManager::InstanceOf(std::string_view) { return 0; }
// Answers a borrowed pointer, or null for a name that AddSession has not added. The lock covers
// the lookup, not the later use of the session.
ConferenceSessionApi* FakeConferenceManager::Session(std::string_view name) {
  MutexLock lock(&mu_);
  auto it = sessions_.find(name);
  return it == sessions_.end() ? nullptr : it->second.get();
}
std::string FakeConferenceManager::FindConversation(uint32_t, bool) { return ""; }
bool FakeConferenceManager::StartConversation(std::string_view topic, uint32_t uid, bool open_window) {
  // Reports success without adding a session, so Session() does not find one until the test adds
  // it.
  Record("StartConversation", CallArgs(topic, uid, open_window));
  return true;
}
uint32_t FakeConferenceManager::CreateRoom(std::string_view topic, std::string_view extra) {
  Record("CreateRoom", CallArgs(topic, extra));
  return 0;
}
void FakeConferenceManager::OnCreateReply(uint16_t result, std::string_view name, std::string_view server_name,
                                          uint32_t address, uint16_t port) {
  // Only logged here; it is not passed on to a session's OnCreateResult.
  Record("OnCreateReply", CallArgs(result, name, server_name, address, port));
}
void FakeConferenceManager::OnInvitation(std::string_view name, std::string_view topic, uint16_t request_seq,
                                         uint32_t address, uint16_t port) {
  Record("OnInvitation", CallArgs(name, topic, request_seq, address, port));
}
// Adding a name again destroys the earlier session, and pointers to it become invalid. The new
// session writes to the manager's log, so the entries of both stand in one order.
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
  // A section that was not set reads the same as one set to empty text.
  return it == sections_.end() ? std::string() : it->second;
}
// Logged only; the chosen user has no effect on which sections or versions are answered.
void FakeSessionFiles::SetUser(uint32_t uid) { Record("SetUser", CallArgs(uid)); }
// The uid is ignored: the three version getters answer the numbers of SetVersions for any user.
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
    // An empty value removes the entry instead of storing an empty one.
    if (stored.empty()) {
      passwords_.erase(uid);
    } else {
      passwords_[uid] = std::string(stored);
    }
  }
  // The log says which form the value had, not the value itself, so a test can check that a
  // password arrived protected without the text appearing in the log.
  const char* form = stored.empty() ? "empty" : SecretStore::IsProtected(stored) ? "protected" : "unprotected";
  Record("SetPassword", CallArgs(uid, form));
}
std::string FakeSessionFiles::ProtectPassword(std::string_view plain) {
  // Without a secret store the answer is empty rather than the plain text.
  return secrets_ != nullptr ? secrets_->Protect(plain) : std::string();
}
std::string FakeSessionFiles::RevealProxyPassword(std::string_view stored) {
  std::string plain;
  // A value the store can open wins. Otherwise text without the protected form is taken as the
  // password itself, which also holds when there is no store.
  if (secrets_ != nullptr && secrets_->Reveal(stored, &plain)) return plain;
  // Like the local store: a protected value that does not open is no password.
  return SecretStore::IsProtected(stored) ? std::string() : std::string(stored);
}
void FakeSessionFiles::SetSection(const std::string& name, std::string text) {
  MutexLock lock(&mu_);
  sections_[name] = std::move(text);
}
// The three numbers change under one lock, but each getter locks separately, so a reader on
// another thread may combine old and new ones.
void FakeSessionFiles::SetVersions(uint32_t friends, uint32_t org_inner, uint32_t org_outer) {
  MutexLock lock(&mu_);
  friends_ = friends;
  org_inner_ = org_inner;
  org_outer_ = org_outer;
}
// Gives back the text as SetPassword received it, still protected if it was; a removed or unknown
// user gives an empty string.
std::string FakeSessionFiles::StoredPassword(uint32_t uid) {
  MutexLock lock(&mu_);
  auto it = passwords_.find(uid);
  return it == passwords_.end() ? std::string() : it->second;
}

}  // namespace miravo
