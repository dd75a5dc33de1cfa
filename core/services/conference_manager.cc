/*
 * Creates conference sessions, remembers them by name and by instance number, and passes replies,
 * invitations, ticks and closing on to them. CreateRoom, StartConversation and OnInvitation fill a
 * ConferenceSessionInfo, register the session under the lock and only then call the directory
 * client, so a reply finds the name already mapped. Look-ups go from name to number under the
 * lock, then from number to session through the bus. Walks over the open sessions work on a copy
 * of the set, because a session must not be called while the lock is held.
 */
#include "core/services/conference_manager.h"

#include <utility>
#include <vector>

#include "core/data/user_info_cache_api.h"
#include "core/api/main_server_client_api.h"
#include "core/util/guid.h"
#include "core/windows/view_manager_api.h"
#include "core/windows/window_ids.h"

namespace miravo {

ConferenceManager::ConferenceManager(Deps deps)
    : clock_(deps.clock != nullptr ? deps.clock : SystemClock::Default()),
      context_(deps.context != nullptr ? deps.context : ClientContext::Process()),
      files_(deps.files),
      make_transport_(std::move(deps.make_transport)),
      new_name_(std::move(deps.new_name)) {
  // Calling an empty std::function throws, so the default is filled in once here and the create
  // methods can call new_name_ unchecked.
  if (!new_name_) new_name_ = [] { return NewGuidText(); };
}

ConferenceManager::~ConferenceManager() {
  // Sessions are reached through the bus: close them while still attached.
  CloseAllOpen();
  Detach();
  std::map<uint32_t, std::unique_ptr<ConferenceSession>> sessions;
  {
    MutexLock lock(&mu_);
    // Moving the map out under the lock lets the sessions detach and be destroyed without it;
    // tearing a session down may wait for a delivery in progress.
    sessions.swap(sessions_);
  }
  // Each session leaves the bus, then releases its transport (waiting for a delivery).
  for (auto& [instance, session] : sessions) session->Detach();
  sessions.clear();
}

bool ConferenceManager::QueryIf(const InterfaceId* id, void** out) {
  if (id == nullptr || out == nullptr || !(*id == kConferenceManagerId)) return false;
  *out = static_cast<ConferenceManagerApi*>(this);
  return true;
}

bool ConferenceManager::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kConferenceManagerId;
  *count = 1;
  return true;
}

ConferenceSessionApi* ConferenceManager::SessionByInstance(uint32_t instance) const {
  // Numbers start at 100, so 0 is free to mean "name not mapped" and never reaches the bus.
  if (instance == 0) return nullptr;
  return Find<ConferenceSessionApi>(ConferenceSessionId(instance));
}

uint32_t ConferenceManager::CreateSessionLocked(const std::string& name, const ConferenceSessionInfo& info) {
  const uint32_t instance = next_instance_++;
  // An existing entry is overwritten: if "room-x" pointed to 100 and is registered again as 101,
  // the name now leads to 101, while session 100 stays in sessions_ and open_.
  names_[name] = instance;
  ConferenceSession::Deps deps;
  deps.clock = clock_;
  deps.context = context_;
  deps.files = files_;
  deps.make_transport = make_transport_;
  auto session = std::make_unique<ConferenceSession>(std::move(deps));
  // Number and info are set before AttachTo, since the session is found on the bus by its number
  // and a caller may read its info as soon as it is attached.
  session->SetInstance(instance);
  session->SetInfo(info);
  session->AttachTo(Bus());
  sessions_[instance] = std::move(session);
  return instance;
}

// ---- Starting conferences ----

uint32_t ConferenceManager::CreateRoom(std::string_view topic, std::string_view extra) {
  const std::string name = new_name_();
  ConferenceSessionInfo info;
  info.id = name;
  info.topic = std::string(topic);
  info.initiator = 0;
  info.state = static_cast<int32_t>(ConferenceState::kCreating);
  info.kind = kConferenceRoom;
  uint32_t instance = 0;
  {
    // Creation and the insert into open_ share one lock hold, so a CloseAll on another thread sees
    // either nothing of the room or a session it can close.
    MutexLock lock(&mu_);
    instance = CreateSessionLocked(name, info);
    open_.insert(instance);
  }
  if (MainServerClientApi* server = Find<MainServerClientApi>(kMainServerClientId)) {
    (void)server->CreateConference(name, topic, {}, extra);
  }
  return instance;
}

bool ConferenceManager::StartConversation(std::string_view topic, uint32_t uid, bool open_window) {
  const std::string name = new_name_();
  ConferenceSessionInfo info;
  info.id = name;
  info.topic = std::string(topic);
  info.initiator = 1;
  info.members[uid] = kMemberInvited;
  info.state = static_cast<int32_t>(ConferenceState::kCreating);
  info.kind = kConferenceConversation;
  uint32_t instance = 0;
  {
    MutexLock lock(&mu_);
    instance = CreateSessionLocked(name, info);
    open_.insert(instance);
  }
  // Waits for the user-interface thread to open the window: no lock of ours is held.
  if (open_window) {
    if (ViewManagerApi* view = Find<ViewManagerApi>(kViewManagerId)) view->OpenConference(instance, true);
  }
  if (MainServerClientApi* server = Find<MainServerClientApi>(kMainServerClientId)) {
    (void)server->CreateConference(name, topic, {uid}, "");
  }
  return true;
}

void ConferenceManager::OnCreateReply(uint16_t result, std::string_view name, std::string_view server_name,
                                      uint32_t address, uint16_t port) {
  uint32_t instance = 0;
  {
    MutexLock lock(&mu_);
    auto it = names_.find(name);
    // A reply to an unknown name is dropped before the server's name is stored, so it leaves no
    // entry behind.
    if (it == names_.end()) return;
    instance = it->second;
    names_[std::string(server_name)] = instance;
  }
  if (ConferenceSessionApi* session = SessionByInstance(instance)) {
    session->OnCreateResult(result, name, server_name, address, port);
  }
}

void ConferenceManager::OnInvitation(std::string_view name, std::string_view topic, uint16_t request_seq,
                                     uint32_t address, uint16_t port) {
  ConferenceSessionInfo info;
  info.id = std::string(name);
  info.topic = std::string(topic);
  info.initiator = 0;
  // An invited conference already has a server address, so it starts as connected and skips
  // kCreating.
  info.state = static_cast<int32_t>(ConferenceState::kConnected);
  info.kind = kConferenceConversation;
  uint32_t instance = 0;
  {
    MutexLock lock(&mu_);
    instance = CreateSessionLocked(info.id, info);
    open_.insert(instance);
  }
  if (ConferenceSessionApi* session = SessionByInstance(instance)) session->Join(0, address, port);
  if (MainServerClientApi* server = Find<MainServerClientApi>(kMainServerClientId)) {
    (void)server->AnswerInvitation(0, name, request_seq);
  }
}

// ---- Look-ups ----

uint32_t ConferenceManager::InstanceOf(std::string_view name) {
  MutexLock lock(&mu_);
  auto it = names_.find(name);
  return it != names_.end() ? it->second : 0;
}

ConferenceSessionApi* ConferenceManager::Session(std::string_view name) {
  return SessionByInstance(InstanceOf(name));
}

std::string ConferenceManager::FindConversation(uint32_t uid, bool one_to_one_only) {
  std::set<uint32_t> open;
  {
    MutexLock lock(&mu_);
    open = open_;
  }
  UserInfoCacheApi* users = Find<UserInfoCacheApi>(kUserInfoCacheId);
  for (uint32_t instance : open) {
    ConferenceSessionApi* session = SessionByInstance(instance);
    if (session == nullptr) continue;
    const ConferenceSessionInfo info = session->GetInfo();
    // Members are compared only once the list has arrived; before that the map may hold just the
    // invited user.
    if (info.state != static_cast<int32_t>(ConferenceState::kMemberList)) continue;
    auto member = info.members.find(uid);
    if (member == info.members.end()) continue;
    if (!one_to_one_only) return info.id;
    // uid is known to be in the map, so a size of 1 means it is the sole entry.
    if (info.members.size() != 1) continue;
    const uint16_t status = member->second;
    if (status == kMemberInvited || status == 3 || status == kMemberPresent) return info.id;
    // Answer 1 blocks reuse of the conversation unless the user is now offline; without a user
    // cache it blocks in either case.
    if (status == 1 && users != nullptr && users->Status(uid) == kStatusOffline) return info.id;
  }
  return std::string();
}

std::set<uint32_t> ConferenceManager::OpenInstances() {
  MutexLock lock(&mu_);
  return open_;
}

// ---- Clock and closing ----

void ConferenceManager::Tick(uint32_t tick) {
  std::set<uint32_t> open;
  {
    MutexLock lock(&mu_);
    open = open_;
  }
  for (uint32_t instance : open) {
    if (ConferenceSessionApi* session = SessionByInstance(instance)) session->Tick(tick);
  }
}

void ConferenceManager::CloseAll() { CloseAllOpen(); }

void ConferenceManager::CloseAllOpen() {
  std::set<uint32_t> open;
  {
    MutexLock lock(&mu_);
    // The swap empties the set in the same step that takes the copy, so a second close, such as
    // the destructor's after CloseAll, finds nothing to do.
    open.swap(open_);
  }
  for (uint32_t instance : open) {
    if (ConferenceSessionApi* session = SessionByInstance(instance)) session->Close();
  }
}

}  // namespace miravo
