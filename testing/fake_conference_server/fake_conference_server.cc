#include "testing/fake_conference_server/fake_conference_server.h"

#include <chrono>
#include <thread>
#include <utility>

namespace miravo {

namespace {

// Commands as the layouts number them (the fixture's own list, not the client's).
constexpr uint16_t kCreate = 65;
constexpr uint16_t kCreated = 66;
constexpr uint16_t kLeave = 69;
constexpr uint16_t kLeft = 70;
constexpr uint16_t kKicked = 0x8041;
constexpr uint16_t kInvitation = 0x8043;
constexpr uint16_t kInvitationAnswer = 0x8044;
constexpr uint16_t kMemberLeft = 0x8045;
constexpr uint16_t kMemberEntered = 0x8053;
constexpr uint16_t kMemberList = 0x8055;
constexpr uint16_t kKeepalive = 73;
constexpr uint16_t kChat = 113;
constexpr uint16_t kChatResult = 114;
constexpr uint16_t kChatRelayed = 0x8071;
// 127.0.0.1 as the address field carries it.
constexpr uint32_t kLoopback = 0x7F000001;

}  // namespace

std::unique_ptr<FakeConferenceHub> FakeConferenceHub::Start(const Directory& directory,
                                                            const std::vector<uint32_t>& lines, uint16_t first_port) {
  if (first_port != 0 && first_port + lines.size() - 1 > 65535) return nullptr;
  std::unique_ptr<FakeConferenceHub> hub(new FakeConferenceHub());
  uint16_t port = first_port;
  for (uint32_t uid : lines) {
    std::unique_ptr<FakeDirectoryServer> server = FakeDirectoryServer::Start(directory, port);
    if (port != 0) ++port;
    if (server == nullptr) return nullptr;
    FakeConferenceHub* self = hub.get();
    server->SetExtraHandler([self, uid](const SeenMessage& m, std::vector<PeerBytes>*) { return self->OnDirectory(uid, m); });
    hub->lines_[uid] = std::move(server);
  }
  return hub;
}

FakeConferenceHub::~FakeConferenceHub() {
  // The lines first: their handlers reach the conferences.
  for (auto& [uid, line] : lines_) line->SetExtraHandler(nullptr);
  lines_.clear();
  std::map<std::string, Conference> conferences;
  {
    MutexLock lock(&mu_);
    conferences.swap(conferences_);
  }
}

FakeDirectoryServer* FakeConferenceHub::directory(uint32_t uid) {
  auto it = lines_.find(uid);
  return it != lines_.end() ? it->second.get() : nullptr;
}

uint16_t FakeConferenceHub::directory_port(uint32_t uid) {
  FakeDirectoryServer* line = directory(uid);
  return line != nullptr ? line->port() : 0;
}

std::vector<std::string> FakeConferenceHub::Events() const {
  MutexLock lock(&mu_);
  return events_;
}

bool FakeConferenceHub::WaitForEvent(const std::string& prefix, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& e : Events()) {
      if (e.rfind(prefix, 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::set<uint32_t> FakeConferenceHub::Members(const std::string& conference) const {
  MutexLock lock(&mu_);
  auto it = conferences_.find(conference);
  return it != conferences_.end() ? it->second.members : std::set<uint32_t>();
}

void FakeConferenceHub::Record(std::string event) {
  MutexLock lock(&mu_);
  events_.push_back(std::move(event));
}

void FakeConferenceHub::Notify(uint32_t uid, const PeerBytes& message) {
  if (FakeDirectoryServer* line = directory(uid)) (void)line->peer()->Send(message);
}

void FakeConferenceHub::Kick(uint32_t uid, uint16_t code) {
  Record("kick " + std::to_string(uid));
  Notify(uid, PeerMessage(kKicked, uid, 0, PeerWriter().U16(code)));
}

bool FakeConferenceHub::OnDirectory(uint32_t line, const SeenMessage& m) {
  switch (m.header.command) {
    case kCreate:
      OnCreate(line, m);
      return true;
    case kInvitationAnswer:
      OnAnswer(line, m);
      return true;
    case kLeave:
      OnLeave(line, m);
      return true;
    default:
      return false;
  }
}

uint16_t FakeConferenceHub::ServerPort(Conference* c, uint32_t member) {
  std::unique_ptr<FakeDirectoryPeer>& server = c->servers[member];
  if (server == nullptr) {
    server = FakeDirectoryPeer::Start();
    if (server == nullptr) return 0;
    const std::string name = c->name;
    FakeDirectoryPeer* peer = server.get();
    server->SetHandler([this, name, member, peer](const SeenMessage& m) {
      // Answers go where the session's socket is.
      const std::vector<SeenDatagram> seen = peer->Datagrams();
      if (!seen.empty()) peer->SetClient(seen.back().from_port);
      OnConferenceMessage(name, member, m);
      return std::vector<PeerBytes>();
    });
  }
  return server->port();
}

void FakeConferenceHub::OnCreate(uint32_t uid, const SeenMessage& m) {
  PeerReader in(m.body);
  const std::string guid = in.Str16();
  const std::string topic = in.Str16();
  std::set<uint32_t> invited;
  for (uint16_t n = in.U16(); n > 0 && !in.failed(); --n) invited.insert(in.U32());
  const std::string key = in.Str16();
  if (in.failed()) return;
  std::string name;
  uint16_t port = 0;
  std::vector<std::pair<uint32_t, uint16_t>> invitations;
  std::set<uint32_t> before;
  bool room = false;
  {
    MutexLock lock(&mu_);
    room = invited.empty() && !key.empty();
    auto known = room ? rooms_.find(key) : rooms_.end();
    if (known != rooms_.end()) {
      name = known->second;
    } else {
      name = (room ? "room-" : "conv-") + std::to_string(next_conference_++);
      if (room) rooms_[key] = name;
      Conference& c = conferences_[name];
      c.name = name;
      c.topic = topic;
      c.room = room;
    }
    Conference& c = conferences_[name];
    before = c.members;
    c.members.insert(uid);
    port = ServerPort(&c, uid);
    for (uint32_t other : invited) {
      if (other == uid || lines_.count(other) == 0) continue;
      c.invited.insert(other);
      invitations.emplace_back(other, ServerPort(&c, other));
    }
  }
  Record("create " + name + " by " + std::to_string(uid));
  if (FakeDirectoryServer* line = directory(uid)) {
    (void)line->peer()->Send(
        PeerMessage(kCreated, uid, 0, PeerWriter().U16(0).Str16(guid).Str16(name).U32(kLoopback).U16(port)),
        m.header.request_seq);
  }
  for (const auto& [other, other_port] : invitations) {
    Notify(other, PeerMessage(kInvitation, other, 0, PeerWriter().Str16(name).Str16(topic).U32(kLoopback).U16(other_port)));
  }
  if (room) {
    const std::string user = directory(uid) != nullptr ? directory(uid)->UserName(uid) : std::string();
    for (uint32_t other : before) {
      if (other != uid) Notify(other, PeerMessage(kMemberEntered, other, 0, PeerWriter().Str16(name).U32(uid).Str16(user)));
    }
    SendMemberList(name);
  }
}

void FakeConferenceHub::OnAnswer(uint32_t uid, const SeenMessage& m) {
  PeerReader in(m.body);
  const uint16_t result = in.U16();
  const std::string name = in.Str16();
  if (in.failed()) return;
  {
    MutexLock lock(&mu_);
    auto it = conferences_.find(name);
    if (it == conferences_.end() || it->second.invited.erase(uid) == 0) return;
    if (result == 0) it->second.members.insert(uid);
  }
  Record("join " + name + " " + std::to_string(uid) + " answer " + std::to_string(result));
  if (result == 0) SendMemberList(name);
}

void FakeConferenceHub::SendMemberList(const std::string& name) {
  std::set<uint32_t> members;
  {
    MutexLock lock(&mu_);
    auto it = conferences_.find(name);
    if (it == conferences_.end()) return;
    members = it->second.members;
  }
  for (uint32_t to : members) {
    PeerWriter body;
    body.Str16(name).U16(static_cast<uint16_t>(members.size()));
    for (uint32_t uid : members) body.U32(uid).Str16(directory(uid) != nullptr ? directory(uid)->UserName(uid) : "");
    Notify(to, PeerMessage(kMemberList, to, 0, body));
  }
}

void FakeConferenceHub::OnLeave(uint32_t uid, const SeenMessage& m) {
  PeerReader in(m.body);
  const std::string name = in.Str16();
  if (in.failed()) return;
  std::set<uint32_t> staying;
  {
    MutexLock lock(&mu_);
    auto it = conferences_.find(name);
    if (it != conferences_.end()) {
      it->second.members.erase(uid);
      staying = it->second.members;
    }
  }
  Record("leave " + name + " " + std::to_string(uid));
  if (FakeDirectoryServer* line = directory(uid)) {
    (void)line->peer()->Send(PeerMessage(kLeft, uid, 0, PeerWriter().U16(0).Str16(name)), m.header.request_seq);
  }
  const std::string user = directory(uid) != nullptr ? directory(uid)->UserName(uid) : std::string();
  for (uint32_t other : staying) {
    Notify(other, PeerMessage(kMemberLeft, other, 0, PeerWriter().Str16(name).U32(uid).Str16(user)));
  }
}

void FakeConferenceHub::OnConferenceMessage(const std::string& name, uint32_t member, const SeenMessage& m) {
  // The member's session is known from now on: what waited for it goes out.
  std::vector<PeerBytes> waiting;
  FakeDirectoryPeer* self = nullptr;
  {
    MutexLock lock(&mu_);
    auto it = conferences_.find(name);
    if (it == conferences_.end()) return;
    waiting.swap(it->second.pending[member]);
    self = it->second.servers[member].get();
  }
  for (const PeerBytes& message : waiting) (void)self->Send(message);
  if (m.header.command == kKeepalive) return;
  if (m.header.command != kChat) return;
  PeerReader in(m.body);
  (void)in.Str16();
  const uint32_t value = in.U32();
  const std::string message_id = in.Str16();
  const uint16_t value16 = in.U16();
  const std::string xml = in.Str16();
  if (in.failed()) return;
  const PeerBytes relayed = PeerMessage(kChatRelayed, 0, 0, PeerWriter().Str16(name).U32(member).U16(0).Str16(xml));
  std::vector<FakeDirectoryPeer*> others;
  FakeDirectoryPeer* own = nullptr;
  {
    MutexLock lock(&mu_);
    auto it = conferences_.find(name);
    if (it == conferences_.end()) return;
    for (auto& [uid, server] : it->second.servers) {
      if (uid == member) {
        own = server.get();
      } else if (it->second.members.count(uid) != 0) {
        if (server->client_port() != 0) {
          others.push_back(server.get());
        } else {
          it->second.pending[uid].push_back(relayed);
        }
      }
    }
  }
  Record("relay " + name + " " + std::to_string(member) + " " + xml);
  if (own != nullptr) {
    (void)own->Send(PeerMessage(kChatResult, member, 0,
                                PeerWriter().U16(0).Str16(name).U32(value).Str16(message_id).U16(value16).Str16(xml)),
                    m.header.request_seq);
  }
  for (FakeDirectoryPeer* other : others) (void)other->Send(relayed);
}

}  // namespace miravo
