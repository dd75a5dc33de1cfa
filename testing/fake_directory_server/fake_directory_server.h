// A fake directory server with a small directory: users who can log in, a friend list, an
// organisation tree and channel groups. It answers the main client's requests over the
// reliable datagram protocol of FakeDirectoryPeer, whose message layouts it writes byte by
// byte (never with the client's codec):
//
//   53 version check -> 54 {u16 answer}
//   1  login         -> 2 {u16 result, ...} (ids in the header); after a success, when the
//                       client's cached organisation is older, 12 {u16, u16 0, str16 org}
//   9  friend list   -> 10 {u16, u16 0, str16 friends}
//   49 user record   -> 50 {u16 0, u16 0, str16 <user .../>}
//   19 status        -> 20 {u16, u16 status}
//   23 channel group -> 24 {u16 result, u16 group, u16 0, str32 group XML}
//   17 keepalive     -> 18 {u16 0}
//   0xF05 machine id -> 0xF06 {u16 0, str32 advertisement XML}
//   3  logout        -> recorded, no answer
//   user requests (user_requests.cc):
//   97 own record    -> 98 {u16 result}; a success replaces the record that 49 answers
//   51 user search   -> 52 {u16 0, u16 page, str16 <userlist><user number= TrueName= Unit=/>...}
//                       users whose TrueName holds the text, ten to a page, by uid
//   39 friend request -> no answer; 0x8021 {u32 uid, str16 name, str16 note, u32 eid,
//                       str16 ename} to the target's client (on a linked server)
//   45 accept / 47 refuse -> no answer; an accepted request puts each user into the
//                       other's friend list (a new version: the next login loads it)
//   0xF07 notice     -> 0xF08 {u16 result, str16 notice id as sent}; the notice goes to its
//                       recipients as 0x8F07 {u32 sender, u32 kind, str16 notice XML}, each
//                       after its user's next machine-id report (account_notice_handlers.cc)
//   7  account set-up -> 8 {u16 result}: 0 sets up a user not yet initialised (new name,
//                       names and password), 1 for any other
//
// Login results: 1 no such user, 2 wrong password, 3 the user is not initialised; login
// type 4 (anonymous) needs the configured anonymous password.
//
// Clients: answers go to the port the request came from, and repeats are told apart per
// client port, so a restarted client or a second client process (each numbering its
// messages from its own start) is served like the first; what the server sends on its own
// goes to the client that logged in last.
//
// Threading: any; the peer's thread runs the handler, which reads the directory under the
// server's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "testing/fake_directory_peer/fake_directory_peer.h"

namespace miravo {

struct DirectoryUser {
  uint32_t uid = 0;
  std::string name;       // "UserName", for login type 1
  std::string password;
  uint32_t user_index = 0;
  uint32_t sub_user_index = 0;  // login type 2 uses "<user_index>.<sub_user_index>"
  std::string true_name;
  bool initialised = true;  // false: login result 3
  std::string unit;         // "Unit" of search results
};

struct Directory {
  std::vector<DirectoryUser> users;
  std::string privilege = "1111";
  std::string friends_xml;        // <friends ver=...>...</friends>
  uint32_t friends_version = 1;
  std::string org_xml;            // <organization><inneraccount ver=..>...
  uint32_t org_inner_version = 1;
  uint32_t org_outer_version = 1;
  std::map<uint16_t, std::string> channel_groups;  // group id -> <group ...>...</group>
  std::string ad_xml;
  uint16_t version_answer = 0;
  std::string anonymous_password;
  uint32_t session_id = 0x5E55;
  // Records that 49 answers instead of the one made from `users` (97 replaces them).
  std::map<uint32_t, std::string> user_records;
};

struct DemoOptions {
  uint32_t contacts = 8;            // friends and colleagues in the trees
  uint32_t namesakes = 24;          // users "Li Na 01".. (uids from 3001), for the search
  std::string tracker_host = "127.0.0.1";
  std::string stream_name = "demo";
  std::string channel_id = "0123456789abcdef0123456789abcdef";
  std::string ptl = "http";
  std::string type = "asf";
};

// Three users: "wang" / "wang-pass" (uid 77, index 1001.1), "li" / "li-pass" (uid 78,
// 1002.1), "zhao" / "zhao-pass" (uid 79, not initialised); `contacts` contacts split between
// the friend list and the organisation tree (users "Contact <uid>" who cannot log in), and
// `namesakes` more users who cannot log in; channel groups 1 ("Live", holding the demo
// channel whose stream is served from the tracker host) and 2 ("Films").
Directory MakeDemoDirectory(const DemoOptions& options);
// The uids of the demo directory's users who can log in.
inline constexpr uint32_t kDemoWang = 77;
inline constexpr uint32_t kDemoLi = 78;

// The XML texts of the trees for `count` contacts with uids from 1000 on.
std::string DemoFriendsXml(uint32_t count, uint32_t version);
std::string DemoOrganizationXml(uint32_t count, uint32_t inner_version, uint32_t outer_version);

class FakeDirectoryServer {
 public:
  // Binds 127.0.0.1:`port` (0: a free port); null when no socket can be had.
  static std::unique_ptr<FakeDirectoryServer> Start(Directory directory, uint16_t port = 0);
  // Stops the peer's thread first: it runs the handler, which reads the members below.
  ~FakeDirectoryServer() { peer_.reset(); }

  uint16_t port() const { return peer_->port(); }
  FakeDirectoryPeer* peer() { return peer_.get(); }

  // The login requests seen so far, in order.
  struct LoginSeen {
    std::string user;
    std::string password;
    uint32_t login_type = 0;
    uint16_t network_type = 0;
    uint16_t result = 0;
  };
  std::vector<LoginSeen> Logins() const;
  // Commands received, in order (acknowledgements and duplicates left out).
  std::vector<uint16_t> Commands() const;
  // Drop login requests unanswered (a server that stopped answering).
  void SetAnswerLogins(bool on);
  // Asked first for every message (on the peer's thread, without the server's lock): true
  // when it took the message, with the answers in *out. The conference fixture answers
  // the conference commands this way (testing/fake_conference_server).
  using ExtraHandler = std::function<bool(const SeenMessage& m, std::vector<PeerBytes>* out)>;
  void SetExtraHandler(ExtraHandler handler);
  // What a user's record says: "TrueName", else "UserName"; "" for an unknown uid.
  std::string UserName(uint32_t uid) const;

  // The user requests seen (user_requests.cc), decoded from their layouts.
  struct UserRequestSeen {
    uint16_t command = 0;
    uint32_t from = 0;     // the header's user id
    uint32_t uid = 0;      // 39, 45, 47: the other user
    std::string text;      // 39 note, 47 reason, 97 record, 51 search text
    uint16_t page = 0;     // 51
    uint16_t kind = 0;     // 51
    std::string field;     // 51
  };
  std::vector<UserRequestSeen> UserRequests() const;
  // The result of the next answers to 97 (0: accepted).
  void SetModifyResult(uint16_t result);
  // The record that 49 answers for `uid` from now on, as a 97 of that user would leave it.
  void SetUserRecord(uint32_t uid, std::string record);
  // Serves friend requests between this server's client and `other`'s (each server has one
  // client); both directions. `other` must outlive this server's traffic.
  void Link(FakeDirectoryServer* other);
  // The uid of the last successful login, 0 before one.
  uint32_t LoggedInUid() const;
  // The friend list this server gives its client now.
  std::string FriendsXml() const;
  // Notices and account set-up (account_notice_handlers.cc).
  struct NoticeSeen {
    uint32_t sender = 0;
    std::string id;
    uint16_t kind = 0;
    std::string recipients;
    std::string xml;
    std::vector<uint32_t> delivered_to;  // uids the notice was queued for
  };
  std::vector<NoticeSeen> Notices() const;
  // The result of the next notice answers (0 = sent).
  void SetNoticeResult(uint16_t result);
  // The notices not yet delivered, by recipient uid, taken; and handed to another server
  // (a test that moves a user to a server of its own).
  std::map<uint32_t, std::vector<PeerBytes>> TakeWaitingNotices();
  void HoldNotices(std::map<uint32_t, std::vector<PeerBytes>> waiting);
  struct ActivationSeen {
    uint16_t kind = 0;
    std::string text;
    uint32_t user_index = 0;
    uint32_t sub_user_index = 0;
    std::string password;
    std::string user_xml;
    uint16_t result = 0;
  };
  std::vector<ActivationSeen> Activations() const;

 private:
  FakeDirectoryServer() = default;
  std::vector<PeerBytes> Answer(const SeenMessage& m);
  std::vector<PeerBytes> AnswerLogin(const SeenMessage& m);
  std::vector<PeerBytes> AnswerUserRequest(const SeenMessage& m);
  // Linked servers: the request from `from` (with its display name) reaches the client of
  // the linked server logged in as `to`. False when none is.
  bool DeliverFriendRequest(uint32_t from, const std::string& name, const std::string& note, uint32_t to);
  bool TakePendingRequest(uint32_t from, uint32_t to);
  void AddFriend(uint32_t uid, const std::string& name);
  std::vector<PeerBytes> AnswerNotice(const SeenMessage& m);
  std::vector<PeerBytes> AnswerActivateUser(const SeenMessage& m);
  // The notices waiting for `uid`, taken.
  std::vector<PeerBytes> TakeNotices(uint32_t uid, uint32_t sid);

  std::unique_ptr<FakeDirectoryPeer> peer_;
  mutable Mutex mu_;
  Directory directory_ GUARDED_BY(mu_);
  std::vector<LoginSeen> logins_ GUARDED_BY(mu_);
  std::map<std::string, uint32_t> anonymous_uids_ GUARDED_BY(mu_);
  bool answer_logins_ GUARDED_BY(mu_) = true;
  ExtraHandler extra_ GUARDED_BY(mu_);
  uint32_t logged_in_uid_ GUARDED_BY(mu_) = 0;
  uint16_t modify_result_ GUARDED_BY(mu_) = 0;
  std::vector<UserRequestSeen> user_requests_ GUARDED_BY(mu_);
  std::vector<std::pair<uint32_t, uint32_t>> pending_requests_ GUARDED_BY(mu_);  // (from, to)
  std::vector<FakeDirectoryServer*> linked_ GUARDED_BY(mu_);
  std::vector<NoticeSeen> notices_ GUARDED_BY(mu_);
  std::map<uint32_t, std::vector<PeerBytes>> waiting_notices_ GUARDED_BY(mu_);
  uint16_t notice_result_ GUARDED_BY(mu_) = 0;
  std::vector<ActivationSeen> activations_ GUARDED_BY(mu_);
};

}  // namespace miravo
