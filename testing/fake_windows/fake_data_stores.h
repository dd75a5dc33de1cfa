// Recording fakes of the data stores and conference components that the directory client
// and the clock service call: contacts model {20,1}, user information cache {20,2}, data
// reader {20,5}, channel list {20,7}, conference manager {10,5} with its sessions, and the
// local files (SessionFiles). Each records its calls into a CallLog (fake_provider.h) and
// answers what the test configured.
//
// FakeDataReader can also issue the request of a read queued with "send now" at once
// through the directory client found on the bus (as the real reader does), so that a
// loopback test sees the follow-up requests of a login on the wire. Ticks are counted,
// not logged.
//
// Threading: any.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/mutex.h"
#include "core/data/channel_list_api.h"
#include "core/data/contacts_model_api.h"
#include "core/data/data_reader_api.h"
#include "core/data/user_info_cache_api.h"
#include "core/api/clock_service_api.h"
#include "core/services/conference_api.h"
#include "core/api/main_server_client_api.h"
#include "core/services/session_files.h"
#include "platform/secret/secret_store.h"
#include "testing/fake_windows/fake_provider.h"

namespace miravo {

// Logs as "contacts.<Op>(...)"; keeps the privilege and password texts.
class FakeContactsModel final : public FakeProvider<ContactsModelApi> {
 public:
  explicit FakeContactsModel(CallLog* log) : FakeProvider(kContactsModelId, "contacts", log) {}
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
  // Logged without the text: "contacts.SetPassword(<n> bytes)".
  void SetPassword(std::string_view text) override;
  std::string Password() override;

 private:
  Mutex mu_;
  std::string privilege_ GUARDED_BY(mu_);
  std::string password_ GUARDED_BY(mu_);
};

// Logs as "users.<Op>(...)". DisplayName, UserXml and Status answer what the test set
// (Status: 3, offline, for a user not set).
class FakeUserInfoCache final : public FakeProvider<UserInfoCacheApi> {
 public:
  explicit FakeUserInfoCache(CallLog* log) : FakeProvider(kUserInfoCacheId, "users", log) {}
  void SetStatus(uint32_t uid, uint16_t status, bool notify) override;
  uint16_t Status(uint32_t uid) override;
  void SetName(uint32_t uid, std::string_view name, bool silent) override;
  std::string DisplayName(uint32_t uid) override;
  void StoreUserInfo(std::string_view record) override;
  std::string UserXml(uint32_t uid) override;
  void RequestUserInfo(uint32_t uid, uint32_t flags) override;
  std::string UserAttribute(uint32_t uid, std::string_view name) override;
  void Clear() override;

  void SetDisplayName(uint32_t uid, std::string name);
  void SetUserXml(uint32_t uid, std::string xml);
  void SetUserStatus(uint32_t uid, uint16_t status);

 private:
  Mutex mu_;
  std::map<uint32_t, uint16_t> statuses_ GUARDED_BY(mu_);
  std::map<uint32_t, std::string> names_ GUARDED_BY(mu_);
  std::map<uint32_t, std::string> records_ GUARDED_BY(mu_);
};

// Logs as "server.<Op>(...)" and answers seq numbers counting from 1 (0 after
// set_fail(true)); Tick is counted, not logged. For components that send through the
// directory client without a network.
class FakeMainServerClient final : public FakeProvider<MainServerClientApi> {
 public:
  explicit FakeMainServerClient(CallLog* log) : FakeProvider(kMainServerClientId, "server", log) {}
  uint16_t Login(std::string_view user, std::string_view password, uint32_t login_type, uint32_t friends_version,
                 uint32_t org_inner_version, uint32_t org_outer_version, uint16_t network_type,
                 uint32_t reserved) override;
  uint16_t Logout() override;
  uint16_t RequestFriendList() override;
  uint16_t Keepalive() override;
  uint16_t ChangeStatus(uint16_t status) override;
  uint16_t RequestUserInfo(uint32_t user_id) override;
  uint16_t Request33(std::string_view text) override;
  uint16_t Request37(std::string_view a, std::string_view b) override;
  uint16_t Request35(std::string_view text) override;
  uint16_t SendFriendRequest(uint32_t user_id, std::string_view note) override;
  uint16_t AcceptFriendRequest(uint32_t user_id) override;
  uint16_t RefuseFriendRequest(uint32_t user_id, std::string_view reason) override;
  uint16_t Request43(uint32_t value, std::string_view text) override;
  uint16_t Request41(uint32_t value) override;
  uint16_t SearchUsers(uint16_t page, uint16_t value, std::string_view a, std::string_view b,
                       Hwnd reply_window) override;
  uint16_t SendNotice(std::string_view notice_id, uint16_t recipient_kind, std::string_view recipients,
                      std::string_view text, Hwnd reply_window) override;
  uint16_t ReportMachineId() override;
  uint16_t ModifyUserInfo(std::string_view user_xml, Hwnd reply_window) override;
  uint16_t CheckVersion(uint32_t version) override;
  uint16_t ActivateUser(uint16_t value, uint32_t user_index, uint32_t sub_user_index, std::string_view empty_text,
                        std::string_view user_xml, std::string_view new_password, Hwnd reply_window) override;
  uint16_t Request5(std::string_view a, std::string_view b, std::string_view c) override;
  uint16_t RequestChannelList(uint16_t group_id) override;
  uint16_t CreateConference(std::string_view name, std::string_view topic, const std::set<uint32_t>& user_ids,
                            std::string_view extra) override;
  uint16_t AnswerInvitation(uint16_t result, std::string_view name, uint16_t request_seq) override;
  uint16_t LeaveConference(std::string_view name) override;
  uint16_t Request71(std::string_view text) override;
  uint16_t InviteToConference(std::string_view name, const std::set<uint32_t>& user_ids) override;
  void OnPacket(const uint8_t* data, uint32_t length) override;
  void Tick(uint32_t tick) override;
  bool Connect(std::string_view host, uint16_t port) override;
  std::string MacAddressText() override;

  void set_fail(bool fail) { fail_.store(fail); }
  uint32_t ticks() const { return ticks_.load(); }

 private:
  uint16_t Sent(std::string_view op, const std::string& args);
  std::atomic<bool> fail_{false};
  std::atomic<uint16_t> seq_{0};
  std::atomic<uint32_t> ticks_{0};
};

// Logs as "clock.<Op>(...)"; changes nothing else (the test sets the client state itself).
class FakeClockService final : public FakeProvider<ClockServiceApi> {
 public:
  explicit FakeClockService(CallLog* log) : FakeProvider(kClockServiceId, "clock", log) {}
  void OnLoginComplete() override { Record("OnLoginComplete"); }
  void SetOnline() override { Record("SetOnline"); }
  void ResetAll(bool unused) override { Record("ResetAll", CallArgs(unused)); }
  void ReturnToLogin(bool switch_window) override { Record("ReturnToLogin", CallArgs(switch_window)); }
  void GoOffline(bool connection_lost) override { Record("GoOffline", CallArgs(connection_lost)); }
  void KickedOffline(uint16_t code) override { Record("KickedOffline", CallArgs(code)); }
  void Pause() override { Record("Pause"); }
  void OnUserStatus(uint32_t uid, uint16_t new_status, uint16_t old_status, bool notify) override {
    Record("OnUserStatus", CallArgs(uid, new_status, old_status, notify));
  }
  void OnUserName(uint32_t uid, std::string_view name) override { Record("OnUserName", CallArgs(uid, name)); }
  void OnOwnUserInfo(uint32_t uid) override { Record("OnOwnUserInfo", CallArgs(uid)); }
  void SetState(uint16_t status) override { Record("SetState", CallArgs(status)); }
  void RefreshOwnStatus(uint32_t user_index) override { Record("RefreshOwnStatus", CallArgs(user_index)); }
};

// Logs as "reader.Queue(id,type,flags)", "reader.Done(id,type)", "reader.Clear()".
class FakeDataReader final : public FakeProvider<DataReaderApi> {
 public:
  explicit FakeDataReader(CallLog* log) : FakeProvider(kDataReaderId, "reader", log) {}
  void Tick(uint32_t tick) override;
  void Queue(uint32_t id, DataRequestType type, uint32_t flags) override;
  void Done(uint32_t id, DataRequestType type) override;
  void Clear() override;

  // When on, Queue with kReadSendNow sends the type's request through {10,1}.
  void set_issue_requests(bool on) { issue_.store(on); }
  uint32_t ticks() const { return ticks_.load(); }
  uint32_t last_tick() const { return last_tick_.load(); }

 private:
  std::atomic<bool> issue_{false};
  std::atomic<uint32_t> ticks_{0};
  std::atomic<uint32_t> last_tick_{0};
};

// Logs as "channels.<Op>(...)"; GroupIds answers the set the test gave.
class FakeChannelList final : public FakeProvider<ChannelListApi> {
 public:
  explicit FakeChannelList(CallLog* log) : FakeProvider(kChannelListId, "channels", log) {}
  void StoreGroup(uint16_t group_id, std::string_view xml) override;
  std::string GroupXml(uint16_t group_id) override;
  std::string ChannelXml(std::string_view channel_id) override;
  void Clear() override;
  void Refresh() override;
  void SetGroupIds(std::string_view text) override;
  void GroupIds(std::set<uint16_t>* out) override;

  void set_group_ids(std::set<uint16_t> ids);

 private:
  Mutex mu_;
  std::set<uint16_t> group_ids_ GUARDED_BY(mu_);
};

// Logs as "session:<name>.<Op>(...)"; not on the bus (the fake manager hands it out).
class FakeConferenceSession final : public ConferenceSessionApi {
 public:
  FakeConferenceSession(std::string name, CallLog* log) : who_("session:" + std::move(name)), log_(log) {}
  void Close() override;
  void OnCreateResult(uint16_t result, std::string_view name, std::string_view server_name, uint32_t address,
                      uint16_t port) override;
  void Join(uint16_t result, uint32_t address, uint16_t port) override;
  void SetMembers(const std::set<uint32_t>& uids) override;
  void MemberEntered(uint32_t uid) override;
  void MemberLeft(uint32_t uid) override;
  void SetMemberState(uint32_t uid, uint16_t status) override;
  void OnClosed() override;
  void SetInfo(const ConferenceSessionInfo& info) override;
  ConferenceSessionInfo GetInfo() override;
  void Leave() override;
  bool SendMessage(std::string_view message_id, std::string_view message_xml) override;
  void MarkActive() override;
  void Tick(uint32_t tick) override;

 private:
  void Record(std::string_view op, const std::string& args = std::string());
  const std::string who_;
  CallLog* const log_;
};

// Logs as "conferences.<Op>(...)"; Session(name) answers a session added by AddSession.
class FakeConferenceManager final : public FakeProvider<ConferenceManagerApi> {
 public:
  explicit FakeConferenceManager(CallLog* log) : FakeProvider(kConferenceManagerId, "conferences", log), log_(log) {}
  void Tick(uint32_t tick) override;
  void CloseAll() override;
  uint32_t InstanceOf(std::string_view name) override;
  ConferenceSessionApi* Session(std::string_view name) override;
  std::string FindConversation(uint32_t uid, bool one_to_one_only) override;
  bool StartConversation(std::string_view topic, uint32_t uid, bool open_window) override;
  uint32_t CreateRoom(std::string_view topic, std::string_view extra) override;
  void OnCreateReply(uint16_t result, std::string_view name, std::string_view server_name, uint32_t address,
                     uint16_t port) override;
  void OnInvitation(std::string_view name, std::string_view topic, uint16_t request_seq, uint32_t address,
                    uint16_t port) override;

  // A session known under `name` from now on.
  FakeConferenceSession* AddSession(const std::string& name);
  uint32_t ticks() const { return ticks_.load(); }

 private:
  CallLog* const log_;
  std::atomic<uint32_t> ticks_{0};
  Mutex mu_;
  std::map<std::string, std::unique_ptr<FakeConferenceSession>, std::less<>> sessions_ GUARDED_BY(mu_);
};

// Local files in memory. Logs as "files.<Op>(...)"; SetPassword logs only whether the
// stored text is empty or protected ("files.SetPassword(uid,protected)"), never the text.
// Passwords are protected and revealed with the secret store given (a real one on a
// temporary key); without one ProtectPassword answers "" and stored texts are used as they
// stand.
class FakeSessionFiles final : public SessionFiles {
 public:
  explicit FakeSessionFiles(CallLog* log, const SecretStore* secrets = nullptr) : log_(log), secrets_(secrets) {}
  std::string ReadSection(std::string_view name) override;
  void SetUser(uint32_t uid) override;
  uint32_t FriendsVersion(uint32_t uid) override;
  uint32_t OrgInnerVersion(uint32_t uid) override;
  uint32_t OrgOuterVersion(uint32_t uid) override;
  void RememberAccount(std::string_view user_name, std::string_view euindex, uint32_t uid) override;
  void SetPassword(uint32_t uid, std::string_view stored) override;
  std::string ProtectPassword(std::string_view plain) override;
  std::string RevealProxyPassword(std::string_view stored) override;

  void SetSection(const std::string& name, std::string text);
  // The versions the cached files of every user hold.
  void SetVersions(uint32_t friends, uint32_t org_inner, uint32_t org_outer);
  // The stored password of `uid` ("" when none).
  std::string StoredPassword(uint32_t uid);

 private:
  void Record(std::string_view op, const std::string& args = std::string());
  CallLog* const log_;
  const SecretStore* const secrets_;
  Mutex mu_;
  std::map<std::string, std::string, std::less<>> sections_ GUARDED_BY(mu_);
  uint32_t friends_ GUARDED_BY(mu_) = 0;
  uint32_t org_inner_ GUARDED_BY(mu_) = 0;
  uint32_t org_outer_ GUARDED_BY(mu_) = 0;
  std::map<uint32_t, std::string> passwords_ GUARDED_BY(mu_);
};

}  // namespace miravo
