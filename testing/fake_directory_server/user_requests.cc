// The fixture's answers to what the user windows send: the own record (97), the user search
// (51) and friend requests (39, 45, 47), each decoded from its packet layout with the peer's
// own reader.
#include <algorithm>
#include <utility>

#include "testing/fake_directory_server/fake_directory_server.h"

namespace miravo {

namespace {

// Commands and notifications. wire format: do not renumber
constexpr uint16_t kModifyUserInfo = 97;
constexpr uint16_t kModifyUserInfoReply = 98;
constexpr uint16_t kSearchUsers = 51;
constexpr uint16_t kSearchUsersReply = 52;
constexpr uint16_t kFriendRequest = 39;
constexpr uint16_t kAcceptFriend = 45;
constexpr uint16_t kRefuseFriend = 47;
constexpr uint16_t kFriendRequestNotice = 0x8021;
constexpr size_t kUsersPerPage = 10;
// The enterprise a forwarded request names.
constexpr uint32_t kDemoEnterpriseId = 1;
constexpr const char* kDemoEnterpriseName = "Demo Enterprise";

// Makes text fit for a double-quoted attribute value, which is why an apostrophe may pass
// unchanged. Going character by character keeps the ampersands it writes from being escaped again.
std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The friend list with one more user in its last group and the version given.
std::string WithFriend(const std::string& xml, uint32_t version, uint32_t uid, const std::string& name) {
  const std::string entry = "<user uid=\"" + std::to_string(uid) + "\" name=\"" + Escaped(name) + "\"/>";
  const std::string ver = "ver=\"" + std::to_string(version) + "\"";
  // With no list yet, a whole tree with one group is made, so the new user has a place to go.
  if (xml.empty()) return "<friends " + ver + "><group id=\"g1\" name=\"Friends\">" + entry + "</group></friends>";
  std::string out = xml;
  const size_t at = out.rfind("</group>");
  // insert needs a valid position, so a non-empty tree must contain one of the two closing tags.
  // Without a group the entry goes directly under the root.
  out.insert(at != std::string::npos ? at : out.rfind("</friends>"), entry);
  const size_t v = out.find("ver=\"");
  // The 5 skips the characters of ver=" to reach the number, and the + 1 takes in the closing
  // quote. For ver="7" at v the quote is found at v + 6, so 7 characters are replaced.
  if (v != std::string::npos) out.replace(v, out.find('"', v + 5) + 1 - v, ver);
  return out;
}

}  // namespace

std::vector<FakeDirectoryServer::UserRequestSeen> FakeDirectoryServer::UserRequests() const {
  MutexLock lock(&mu_);
  return user_requests_;
}

void FakeDirectoryServer::SetModifyResult(uint16_t result) {
  MutexLock lock(&mu_);
  modify_result_ = result;
}

void FakeDirectoryServer::SetUserRecord(uint32_t uid, std::string record) {
  MutexLock lock(&mu_);
  directory_.user_records[uid] = std::move(record);
}

// Makes the link in both directions. The two locks are taken one after the other and not together,
// so two servers linking to each other at once cannot deadlock. The pointers are not owned, so
// both servers must outlive their use of the link. Call it once per pair: a second call adds
// second entries, and an accepted request would then add the friend twice on the other side.
void FakeDirectoryServer::Link(FakeDirectoryServer* other) {
  {
    MutexLock lock(&mu_);
    linked_.push_back(other);
  }
  MutexLock lock(&other->mu_);
  other->linked_.push_back(this);
}

uint32_t FakeDirectoryServer::LoggedInUid() const {
  MutexLock lock(&mu_);
  return logged_in_uid_;
}

std::string FakeDirectoryServer::FriendsXml() const {
  MutexLock lock(&mu_);
  return directory_.friends_xml;
}

bool FakeDirectoryServer::DeliverFriendRequest(uint32_t from, const std::string& name, const std::string& note,
                                               uint32_t to) {
  uint32_t session = 0;
  {
    MutexLock lock(&mu_);
    // Zero is refused explicitly, as it would otherwise match a logged_in_uid_ of 0.
    if (logged_in_uid_ != to || to == 0) return false;
    // Noted before the notice is sent, so that even an immediate answer finds its request in
    // TakePendingRequest.
    pending_requests_.emplace_back(from, to);
    session = directory_.session_id;
  }
  (void)peer_->Send(PeerMessage(kFriendRequestNotice, to, session,
                                PeerWriter().U32(from).Str16(name).Str16(note).U32(kDemoEnterpriseId).Str16(
                                    kDemoEnterpriseName)));
  return true;
}

// Removes one matching pair in the same locked step that finds it, so a request can be answered
// once and a repeated answer gets false.
bool FakeDirectoryServer::TakePendingRequest(uint32_t from, uint32_t to) {
  MutexLock lock(&mu_);
  auto it = std::find(pending_requests_.begin(), pending_requests_.end(), std::make_pair(from, to));
  if (it == pending_requests_.end()) return false;
  pending_requests_.erase(it);
  return true;
}

void FakeDirectoryServer::AddFriend(uint32_t uid, const std::string& name) {
  MutexLock lock(&mu_);
  // The version goes up first because the new tree carries it. Both change under one lock, so
  // FriendsXml does not return a half-made update.
  ++directory_.friends_version;
  directory_.friends_xml = WithFriend(directory_.friends_xml, directory_.friends_version, uid, name);
}

// Decodes one request, records it for UserRequests and returns the messages to send back. A
// request whose body is too short is recorded too, with what the reader gave. Friend requests and
// their answers return nothing to the sender, and an unknown command is neither answered nor
// recorded.
std::vector<PeerBytes> FakeDirectoryServer::AnswerUserRequest(const SeenMessage& m) {
  const uint32_t from = m.header.user_id;
  const uint32_t sid = m.header.session_id;
  PeerReader in(m.body);
  UserRequestSeen seen;
  seen.command = m.header.command;
  seen.from = from;
  switch (m.header.command) {
    case kModifyUserInfo: {
      seen.text = in.Str16();
      MutexLock lock(&mu_);
      user_requests_.push_back(seen);
      // Only a logged-in user changes a record, and only the own one.
      const bool own = from != 0 && from == logged_in_uid_ && !in.failed() &&
                       seen.text.find("uid=\"" + std::to_string(from) + "\"") != std::string::npos;
      // The quotes in the uid test matter: user 5 looks for uid="5" and so does not match
      // uid="57". A refused change answers 1, and an allowed one answers modify_result_, storing
      // the record when that is 0.
      const uint16_t result = own ? modify_result_ : 1;
      if (result == 0) directory_.user_records[from] = seen.text;
      return {PeerMessage(kModifyUserInfoReply, from, sid, PeerWriter().U16(result))};
    }
    case kSearchUsers: {
      seen.page = in.U16();
      seen.kind = in.U16();
      seen.field = in.Str16();
      seen.text = in.Str16();
      MutexLock lock(&mu_);
      user_requests_.push_back(seen);
      // The pointers lead into directory_.users, so the lock is held until the reply has been
      // built.
      std::vector<const DirectoryUser*> found;
      for (const DirectoryUser& u : directory_.users) {
        // An empty search text would be found in every name, so it is made to match nobody.
        if (!seen.text.empty() && u.true_name.find(seen.text) != std::string::npos) found.push_back(&u);
      }
      std::sort(found.begin(), found.end(), [](const DirectoryUser* a, const DirectoryUser* b) { return a->uid < b->uid; });
      std::string xml = "<userlist>";
      // Pages count from 0. With 12 matches, page 1 covers indexes 10 to 19 and sends the last
      // two, while page 2 starts at 20 and sends an empty list.
      for (size_t i = size_t{seen.page} * kUsersPerPage; i < found.size() && i < (seen.page + 1u) * kUsersPerPage; ++i) {
        xml += "<user number=\"" + std::to_string(found[i]->uid) + "\" TrueName=\"" + Escaped(found[i]->true_name) +
               "\" Unit=\"" + Escaped(found[i]->unit) + "\"/>";
      }
      xml += "</userlist>";
      return {PeerMessage(kSearchUsersReply, from, sid, PeerWriter().U16(in.failed() ? 1 : 0).U16(seen.page).Str16(xml))};
    }
    case kFriendRequest: {
      seen.uid = in.U32();
      seen.text = in.Str16();
      std::string name;
      std::vector<FakeDirectoryServer*> linked;
      {
        MutexLock lock(&mu_);
        user_requests_.push_back(seen);
        for (const DirectoryUser& u : directory_.users) {
          if (u.uid == from) name = u.true_name;
        }
        linked = linked_;
      }
      // Delivered outside this server's lock: the linked server takes its own.
      if (from != 0 && !in.failed()) {
        for (FakeDirectoryServer* other : linked) {
          // The first linked server where the addressee is logged in takes the request. If none
          // does, it is dropped, though it stays recorded.
          if (other->DeliverFriendRequest(from, name, seen.text, seen.uid)) break;
        }
      }
      return {};
    }
    case kAcceptFriend:
    case kRefuseFriend: {
      seen.uid = in.U32();
      if (m.header.command == kRefuseFriend) seen.text = in.Str16();
      std::string requester_name;
      std::string own_name;
      std::vector<FakeDirectoryServer*> linked;
      {
        MutexLock lock(&mu_);
        for (const DirectoryUser& u : directory_.users) {
          if (u.uid == seen.uid) requester_name = u.true_name;
          if (u.uid == from) own_name = u.true_name;
        }
        linked = linked_;
      }
      // Only a request that was made and is answered by its addressee counts. The answer is
      // recorded after its effects on both servers, so a test that sees it sees them too.
      if (!in.failed() && TakePendingRequest(seen.uid, from) && m.header.command == kAcceptFriend) {
        AddFriend(seen.uid, requester_name);
        for (FakeDirectoryServer* other : linked) {
          // The requester's own list grows only on a linked server where the requester is logged
          // in at this moment.
          if (other->LoggedInUid() == seen.uid) other->AddFriend(from, own_name);
        }
      }
      MutexLock lock(&mu_);
      user_requests_.push_back(seen);
      return {};
    }
    default:
      return {};
  }
}

}  // namespace miravo
