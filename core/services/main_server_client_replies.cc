// MainServerClient: the receive dispatcher and its handlers (the socket thread).
#include <set>
#include <string>

#include "core/data/channel_list_api.h"
#include "core/data/contacts_model_api.h"
#include "core/data/data_reader_api.h"
#include "core/data/user_info_cache_api.h"
#include "core/api/clock_service_api.h"
#include "core/services/conference_api.h"
#include "core/services/main_server_client.h"
#include "core/windows/login_dialog_api.h"
#include "core/windows/view_manager_api.h"
#include "core/windows/window_ids.h"
#include "core/windows/window_work.h"
#include "core/windows/working_dialog_api.h"

namespace miravo {

namespace {

// Commands that pass the receive gate while the client is offline.
bool PassesOfflineGate(DirectoryCommand command) {
  // The login reply has to be in this list because its handler is what calls SetOnline; held back
  // here, a login could not complete. kModifyResult is left out although it shares OnRequestResult
  // with kRequestResult, so it is dropped while offline.
  return command == DirectoryCommand::kLoginReply || command == DirectoryCommand::kReply6 ||
         command == DirectoryCommand::kRequestResult || command == DirectoryCommand::kVersionReply;
}

}  // namespace

// The length test must stay ahead of the subtraction below. Both values are unsigned, so a packet
// one byte shorter than the header would wrap to a huge body length. A packet of exactly the
// header size passes, with an empty body.
void MainServerClient::OnPacket(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length < static_cast<uint32_t>(kServerHeaderSize)) return;
  ServerPacket in;
  in.AttachReadOnly(data, static_cast<int32_t>(length - kServerHeaderSize));
  const uint16_t command = in.Command();
  // The gate looks at the state for each packet, so a logout takes effect with the next one. The
  // command stays a raw number until here, and values unknown to the enum simply reach the default
  // case.
  if (context_->state.IsOffline() && !PassesOfflineGate(static_cast<DirectoryCommand>(command))) return;
  switch (static_cast<DirectoryCommand>(command)) {
    case DirectoryCommand::kLoginReply: OnLoginReply(in); break;
    // One handler serves both commands because the request sequence alone finds the waiting
    // window; the command number is not needed for that.
    case DirectoryCommand::kRequestResult: case DirectoryCommand::kModifyResult: OnRequestResult(in); break;
    case DirectoryCommand::kFriendList: OnFriendList(in); break;
    case DirectoryCommand::kOrganization: OnOrganization(in); break;
    case DirectoryCommand::kKeepaliveReply: OnKeepaliveReply(in); break;
    case DirectoryCommand::kStatusChanged: OnStatusChanged(in); break;
    case DirectoryCommand::kChannelList: OnChannelList(in); break;
    case DirectoryCommand::kUserInfo: OnUserInfo(in); break;
    case DirectoryCommand::kSearchReply: OnSearchReply(in); break;
    case DirectoryCommand::kVersionReply: OnVersionReply(in); break;
    case DirectoryCommand::kConferenceCreated: OnConferenceCreated(in); break;
    case DirectoryCommand::kConferenceLeft: OnConferenceLeft(in); break;
    case DirectoryCommand::kAdInfo: OnAdInfo(in); break;
    case DirectoryCommand::kNoticeSent: OnNoticeSent(in); break;
    // The flag goes through to SetStatus as its notify argument. It is the one difference between
    // a plain status list and a list of changes.
    case DirectoryCommand::kStatusList: OnStatusList(in, false); break;
    case DirectoryCommand::kStatusListChanged: OnStatusList(in, true); break;
    case DirectoryCommand::kFriendRequest: OnFriendRequest(in); break;
    case DirectoryCommand::kKicked: OnKicked(in); break;
    case DirectoryCommand::kInvitation: OnInvitation(in); break;
    case DirectoryCommand::kMemberLeft: OnMemberChange(in, false); break;
    case DirectoryCommand::kMemberState: OnMemberState(in); break;
    case DirectoryCommand::kMemberEntered: OnMemberChange(in, true); break;
    case DirectoryCommand::kMemberList: OnMemberList(in); break;
    case DirectoryCommand::kNotice: OnNotice(in); break;
    // 34, 36, 38, 42, 44, 0x802D and 0x802F belong to a window that nothing provides: they
    // are dropped, like every other command.
    default: break;
  }
}

// The login road: session values from the reply, online, folders, the lists loaded from the
// cache or queued, then (now, or with the friend list) the clock service's last steps.
void MainServerClient::OnLoginReply(ServerPacket& in) {
  const uint16_t result = in.GetU16();
  // A reply that finds no login in progress is dropped before it can touch the session values or
  // call SetOnline.
  if (in.Failed() || !context_->flags.Has(kFlagLoginInProgress)) return;
  LoginDialogApi* login = Find<LoginDialogApi>(kLoginDialogId);
  // On a refusal the dialog gets the server's code and its controls back. The return comes before
  // the first store, so the session keeps the values it had.
  if (result != 0) {
    if (login != nullptr) {
      login->OnLoginReply(result, "");
      login->EnableControls();
    }
    return;
  }

  // The user and session ids come from the packet header, everything after them from the body.
  const uint32_t user_id = in.UserId();
  SessionValues& session = context_->session;
  session.user_id.store(user_id);
  session.session_id.store(in.SessionId());
  // The body is read strictly in sequence: two indexes, three list versions, then three strings.
  // Moving or removing one read shifts every field behind it.
  session.user_index.store(in.GetU32());
  session.sub_user_index.store(in.GetU32());
  const uint32_t org_inner = in.GetU32();
  const uint32_t org_outer = in.GetU32();
  const uint32_t friends = in.GetU32();
  const std::string privilege = in.GetString16();
  (void)in.GetString16();
  // The string before this one is read and thrown away only so that this read lands on the group
  // ids.
  const std::string group_ids = in.GetString16();

  ContactsModelApi* contacts = Find<ContactsModelApi>(kContactsModelId);
  if (contacts != nullptr) contacts->SetPrivilege(privilege);
  ClockServiceApi* clock = Find<ClockServiceApi>(kClockServiceId);
  if (clock != nullptr) clock->SetOnline();
  if (ChannelListApi* channels = Find<ChannelListApi>(kChannelListId)) channels->SetGroupIds(group_ids);
  if (files_ != nullptr) files_->SetUser(user_id);
  if (login != nullptr) login->OnLoginReply(0, "");

  DataReaderApi* reader = Find<DataReaderApi>(kDataReaderId);
  bool friends_pending = false;
  // Only a strictly newer server version causes a request. With 12 in the reply and 11 cached the
  // list is queued; with 12 and 12 the local copy is loaded. Without a file service the cached
  // version counts as 0, so every version from 1 up is queued.
  if (friends > (files_ != nullptr ? files_->FriendsVersion(user_id) : 0)) {
    // OnFriendList clears this flag when the reply arrives. The local variable remembers the same
    // fact for the end of this method, where the clock service is told or not.
    context_->flags.Set(kFlagFriendListPending);
    friends_pending = true;
    if (reader != nullptr) reader->Queue(0, DataRequestType::kFriendList, kReadNow);
  } else if (contacts != nullptr) {
    contacts->LoadFriends(kLoadFromLocal);
  }
  // The organization has two versions but a single request. If either half is newer the whole is
  // queued: inner 4 against 4 and outer 6 against 5 is enough.
  const uint32_t cached_inner = files_ != nullptr ? files_->OrgInnerVersion(user_id) : 0;
  const uint32_t cached_outer = files_ != nullptr ? files_->OrgOuterVersion(user_id) : 0;
  if (org_inner > cached_inner || org_outer > cached_outer) {
    if (reader != nullptr) reader->Queue(0, DataRequestType::kOrganization, kReadNow);
  } else if (contacts != nullptr) {
    contacts->LoadOrganization(kLoadFromLocal);
  }
  // The last steps run here when the friends needed no request; otherwise OnFriendList runs them.
  // A queued organization does not hold them back.
  if (!friends_pending && clock != nullptr) clock->OnLoginComplete();
}

// Replies 8 and 98: the u16 result to the window that sent request 7 or 97.
void MainServerClient::OnRequestResult(ServerPacket& in) {
  const uint16_t result = in.GetU16();
  // The route is looked up by the sequence number of the original request, which the server
  // repeats in its reply. When no window is waiting for it, the result ends here.
  const Hwnd window = TakeRoute(in.RequestSeq());
  if (window == kNoWindow) return;
  (void)PostWork(windows_, window, kWorkRoutedReply, result);
}

void MainServerClient::OnFriendList(ServerPacket& in) {
  (void)in.GetU16();
  // The first u16 is only skipped, and the check follows at once: a body too short even for that
  // field leaves the pending flag and the contacts as they were.
  if (in.Failed()) return;
  const uint16_t result = in.GetU16();
  const std::string xml = in.GetString16();
  // The flag goes down whatever the result is, so a refused request does not stay marked as
  // pending.
  context_->flags.Clear(kFlagFriendListPending);
  if (result == 0) {
    if (ContactsModelApi* contacts = Find<ContactsModelApi>(kContactsModelId)) contacts->LoadFriends(xml);
  }
  // This is the other end of the branch in OnLoginReply. It runs for a nonzero result too, so a
  // login still gets its last steps when the server could not deliver the friends.
  if (ClockServiceApi* clock = Find<ClockServiceApi>(kClockServiceId)) clock->OnLoginComplete();
}

void MainServerClient::OnOrganization(ServerPacket& in) {
  (void)in.GetU16();
  if (in.Failed()) return;
  const uint16_t result = in.GetU16();
  const std::string xml = in.GetString16();
  // Same pattern as the friend list, but with no call to the clock service afterwards, because the
  // login does not wait for the organization.
  context_->flags.Clear(kFlagOrganizationPending);
  if (result == 0) {
    if (ContactsModelApi* contacts = Find<ContactsModelApi>(kContactsModelId)) contacts->LoadOrganization(xml);
  }
}

// Refreshes the silence clock; it stays stopped (0) outside a session, so a late reply
// after a logout does not start it again.
void MainServerClient::OnKeepaliveReply(ServerPacket& in) {
  const uint16_t result = in.GetU16();
  if (result != 0 || context_->session.last_keepalive_reply.load() == 0) return;
  const uint32_t now = clock_->TickCount();
  // Zero means stopped, and the 32-bit tick count can itself be 0. Storing 1 instead costs a
  // millisecond at most and keeps the clock running.
  context_->session.last_keepalive_reply.store(now != 0 ? now : 1);
}

void MainServerClient::OnStatusChanged(ServerPacket& in) {
  (void)in.GetU16();
  // The status is the second field of the body; the one before it is read only to get past it.
  const uint16_t status = in.GetU16();
  if (ClockServiceApi* clock = Find<ClockServiceApi>(kClockServiceId)) clock->SetState(status);
}

void MainServerClient::OnChannelList(ServerPacket& in) {
  const uint16_t result = in.GetU16();
  const uint16_t group_id = in.GetU16();
  if (result != 0) return;
  const uint16_t second = in.GetU16();
  const std::string xml = in.GetString32();
  // The text is stored only when both the result and this second value are 0. The group id from
  // the reply says where it belongs, so answers for different groups may arrive in any order.
  if (second != 0) return;
  if (ChannelListApi* channels = Find<ChannelListApi>(kChannelListId)) channels->StoreGroup(group_id, xml);
}

void MainServerClient::OnUserInfo(ServerPacket& in) {
  if (in.GetU16() != 0) return;
  // Both leading values must be 0 before the record is read. It then goes to the cache as it came;
  // nothing here takes it apart.
  if (in.GetU16() != 0) return;
  const std::string record = in.GetString16();
  if (UserInfoCacheApi* users = Find<UserInfoCacheApi>(kUserInfoCacheId)) users->StoreUserInfo(record);
}

// Reply 52: {u16, u16, result list} in a 4096-byte block to the window that sent request 51.
void MainServerClient::OnSearchReply(ServerPacket& in) {
  const uint16_t a = in.GetU16();
  const uint16_t b = in.GetU16();
  const std::string list = in.GetString16();
  const Hwnd window = TakeRoute(in.RequestSeq());
  if (window == kNoWindow) return;
  ArgBuffer out;
  // The block and its writer are made together, and the values go in as u16, u16, string. The
  // window must read them back in that order. PostWorkBlock takes the block over by move, so it
  // must not be used afterwards.
  OwnedBlock block = NewWorkBlock(kSearchReplyBlockSize, &out);
  if (block == nullptr) return;
  (void)out.PutU16(a);
  (void)out.PutU16(b);
  (void)out.PutString(list);
  (void)PostWorkBlock(windows_, window, kWorkRoutedReply, std::move(block));
}

void MainServerClient::OnVersionReply(ServerPacket& in) {
  const uint16_t value = in.GetU16();
  // The value goes to the dialog unjudged, zero included. This reply passes the offline gate,
  // since the dialog that wants it is open before any session exists.
  if (LoginDialogApi* login = Find<LoginDialogApi>(kLoginDialogId)) login->UpdateNeeded(value);
}

void MainServerClient::OnConferenceCreated(ServerPacket& in) {
  const uint16_t result = in.GetU16();
  const std::string name = in.GetString16();
  const std::string server_name = in.GetString16();
  const uint32_t address = in.GetU32();
  const uint16_t port = in.GetU16();
  if (ConferenceManagerApi* manager = Find<ConferenceManagerApi>(kConferenceManagerId)) {
    // The manager is called for failures as well and judges the result itself, so the remaining
    // fields are read without looking at it first.
    manager->OnCreateReply(result, name, server_name, address, port);
  }
}

void MainServerClient::OnConferenceLeft(ServerPacket& in) {
  (void)in.GetU16();
  const std::string name = in.GetString16();
  ConferenceManagerApi* manager = Find<ConferenceManagerApi>(kConferenceManagerId);
  if (manager == nullptr) return;
  // The name selects the session. A name the manager does not know gives null, and the message is
  // dropped.
  if (ConferenceSessionApi* session = manager->Session(name)) session->OnClosed();
}

void MainServerClient::OnAdInfo(ServerPacket& in) {
  (void)in.GetU16();
  const std::string xml = in.GetString32();
  if (WorkingDialogApi* working = Find<WorkingDialogApi>(kWorkingDialogId)) working->StoreAds(xml);
}

// Reply 0xF08: only a notice id that this client sent with a window reaches that window;
// the handle inside the echoed text is never trusted.
void MainServerClient::OnNoticeSent(ServerPacket& in) {
  const uint16_t result = in.GetU16();
  const std::string notice_id = in.GetString16();
  Hwnd window = kNoWindow;
  {
    // Finding and erasing happen under one lock, so two replies with the same id cannot both get
    // the window: the second finds nothing and returns. The lock ends before the post, which keeps
    // routes_mu_ free while the window system works.
    MutexLock lock(&routes_mu_);
    auto it = notices_.find(notice_id);
    if (it == notices_.end()) return;
    window = it->second.window;
    notices_.erase(it);
  }
  (void)PostWork(windows_, window, kWorkRoutedReply, result);
}

void MainServerClient::OnStatusList(ServerPacket& in, bool notify) {
  // The count is taken as signed. A value above 0x7FFF turns negative, 0xFFFF becoming -1, and the
  // loop then does not run at all.
  const int16_t count = static_cast<int16_t>(in.GetU16());
  UserInfoCacheApi* users = Find<UserInfoCacheApi>(kUserInfoCacheId);
  for (int16_t i = 0; i < count; ++i) {
    const uint32_t uid = in.GetU32();
    const uint16_t status = in.GetU16();
    const std::string name = in.GetString16();
    // The check comes after all three reads, so an entry cut off in the middle is not stored. The
    // entries before it stay in the cache.
    if (in.Failed()) break;
    if (users == nullptr) continue;
    // An empty name means that the entry carries only a status, so the name already cached is
    // kept. The name goes in first and is therefore in place when SetStatus runs.
    if (!name.empty()) users->SetName(uid, name, true);
    users->SetStatus(uid, status, notify);
  }
}

void MainServerClient::OnFriendRequest(ServerPacket& in) {
  const uint32_t user_id = in.GetU32();
  const std::string user_name = in.GetString16();
  const std::string note = in.GetString16();
  const uint32_t enterprise_id = in.GetU32();
  const std::string enterprise_name = in.GetString16();
  ViewManagerApi* view = Find<ViewManagerApi>(kViewManagerId);
  if (view == nullptr) return;
  ArgBuffer out;
  // The block repeats the packet's fields in the packet's order, and its reader depends on that
  // order. The view becomes its owner through the move below; without a view no block is made.
  OwnedBlock block = NewWorkBlock(kFriendRequestBlockSize, &out);
  if (block == nullptr) return;
  (void)out.PutU32(user_id);
  (void)out.PutString(user_name);
  (void)out.PutString(note);
  (void)out.PutU32(enterprise_id);
  (void)out.PutString(enterprise_name);
  view->OpenFriendRequestReply(std::move(block));
}

void MainServerClient::OnKicked(ServerPacket& in) {
  const uint16_t code = in.GetU16();
  if (ClockServiceApi* clock = Find<ClockServiceApi>(kClockServiceId)) clock->KickedOffline(code);
}

void MainServerClient::OnInvitation(ServerPacket& in) {
  const std::string name = in.GetString16();
  const std::string topic = in.GetString16();
  const uint32_t address = in.GetU32();
  const uint16_t port = in.GetU16();
  if (ConferenceManagerApi* manager = Find<ConferenceManagerApi>(kConferenceManagerId)) {
    // The invitation's sequence number goes along because the answer has to carry it:
    // AnswerInvitation sends it back as the request sequence.
    manager->OnInvitation(name, topic, in.RequestSeq(), address, port);
  }
}

// 0x8053 (entered) and 0x8045 (left).
void MainServerClient::OnMemberChange(ServerPacket& in, bool entered) {
  const std::string name = in.GetString16();
  const uint32_t uid = in.GetU32();
  const std::string user_name = in.GetString16();
  // The name is cached before the session is looked up, so it is kept even when this conference is
  // not open here. A uid of 0 stands for no user and gets no cache entry.
  if (uid != 0) {
    if (UserInfoCacheApi* users = Find<UserInfoCacheApi>(kUserInfoCacheId)) users->SetName(uid, user_name, true);
  }
  ConferenceManagerApi* manager = Find<ConferenceManagerApi>(kConferenceManagerId);
  ConferenceSessionApi* session = manager != nullptr ? manager->Session(name) : nullptr;
  if (session == nullptr) return;
  if (entered) {
    session->MemberEntered(uid);
  } else {
    session->MemberLeft(uid);
  }
}

void MainServerClient::OnMemberState(ServerPacket& in) {
  const std::string name = in.GetString16();
  const uint32_t uid = in.GetU32();
  const uint16_t state = in.GetU16();
  ConferenceManagerApi* manager = Find<ConferenceManagerApi>(kConferenceManagerId);
  ConferenceSessionApi* session = manager != nullptr ? manager->Session(name) : nullptr;
  if (session != nullptr) session->SetMemberState(uid, state);
}

void MainServerClient::OnMemberList(ServerPacket& in) {
  const std::string name = in.GetString16();
  const uint16_t count = in.GetU16();
  UserInfoCacheApi* users = Find<UserInfoCacheApi>(kUserInfoCacheId);
  // A set, so a uid listed twice counts once.
  std::set<uint32_t> uids;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t uid = in.GetU32();
    const std::string user_name = in.GetString16();
    if (in.Failed()) break;
    // The entry's name has already been read at this point, so skipping a zero uid leaves the
    // reader at the start of the next entry.
    if (uid == 0) continue;
    if (users != nullptr) users->SetName(uid, user_name, true);
    uids.insert(uid);
  }
  ConferenceManagerApi* manager = Find<ConferenceManagerApi>(kConferenceManagerId);
  ConferenceSessionApi* session = manager != nullptr ? manager->Session(name) : nullptr;
  // The session gets all members in one call after the loop, not one by one. The names were cached
  // on the way and stay there even if no session has this name.
  if (session != nullptr) session->SetMembers(uids);
}

void MainServerClient::OnNotice(ServerPacket& in) {
  const uint32_t a = in.GetU32();
  const uint32_t b = in.GetU32();
  const std::string notice = in.GetString16();
  WorkingDialogApi* working = Find<WorkingDialogApi>(kWorkingDialogId);
  if (working == nullptr) return;
  ArgBuffer out;
  // Built like the friend request block: two u32 values and the text, in packet order, then handed
  // over to the dialog by move.
  OwnedBlock block = NewWorkBlock(kNoticeBlockSize, &out);
  if (block == nullptr) return;
  (void)out.PutU32(a);
  (void)out.PutU32(b);
  (void)out.PutString(notice);
  working->NoticeArrived(std::move(block));
}

}  // namespace miravo
