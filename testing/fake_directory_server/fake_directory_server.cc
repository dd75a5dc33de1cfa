/*
 * Plays the directory side of the protocol for tests, out of a Directory held in memory. Start
 * stores the directory, brings up a FakeDirectoryPeer and hooks Answer to it. Answer offers a
 * message to the extra handler first, then replies from the directory or passes it to AnswerLogin,
 * AnswerNotice, AnswerActivateUser or AnswerUserRequest. The peer's thread and the test's share
 * the directory, the login log and the settings, so these are touched under mu_. MakeDemoDirectory
 * and the two XML builders supply a ready directory whose uids and versions agree with each other.
 */
#include "testing/fake_directory_server/fake_directory_server.h"

#include <set>
#include <utility>

namespace miravo {

namespace {

// Login results. wire format: do not renumber
constexpr uint16_t kLoginOk = 0;
constexpr uint16_t kLoginNoUser = 1;
constexpr uint16_t kLoginBadPassword = 2;
constexpr uint16_t kLoginNotInitialised = 3;
constexpr uint32_t kAnonymousType = 4;
constexpr uint32_t kFirstAnonymousUid = 900000;
// Contacts count up from 1000 and namesakes from 3001, so contacts must stay at 2001 or fewer to
// keep uids unique: contact number 2002 would get 1000 + 2001 = 3001.
constexpr uint32_t kFirstContactUid = 1000;
constexpr uint32_t kFirstNamesakeUid = 3000;

// Unit is left out altogether when empty, not written as an empty attribute. The texts go in as
// they stand, so they must already be valid inside an XML attribute.
std::string UserRecord(const DirectoryUser& u) {
  return "<user uid=\"" + std::to_string(u.uid) + "\" UserName=\"" + u.name + "\" UserIndex=\"" +
         std::to_string(u.user_index) + "\" SubUserIndex=\"" + std::to_string(u.sub_user_index) +
         "\" TrueName=\"" + u.true_name + "\"" + (u.unit.empty() ? "" : " Unit=\"" + u.unit + "\"") + "/>";
}

std::string ContactElement(uint32_t uid) {
  return "<user uid=\"" + std::to_string(uid) + "\" name=\"Contact " + std::to_string(uid) + "\"/>";
}

}  // namespace

std::string DemoFriendsXml(uint32_t count, uint32_t version) {
  std::string xml = "<friends ver=\"" + std::to_string(version) + "\"><group id=\"g1\" name=\"Friends\">";
  // Steps of two take the even offsets, and DemoOrganizationXml takes the odd ones, so no contact
  // is in both trees. With count 20 the friends are 1000, 1002 up to 1018, and the organisation
  // gets 1001, 1003 up to 1019.
  for (uint32_t i = 0; i < count; i += 2) xml += ContactElement(kFirstContactUid + i);
  return xml + "</group></friends>";
}

std::string DemoOrganizationXml(uint32_t count, uint32_t inner_version, uint32_t outer_version) {
  std::string xml = "<organization><inneraccount ver=\"" + std::to_string(inner_version) +
                    "\"><group id=\"d1\" name=\"Head office\">";
  // These two are in the tree whatever the count; their uids and names must match the users that
  // MakeDemoDirectory creates.
  xml += "<user uid=\"77\" name=\"Wang Wei\"/><user uid=\"78\" name=\"Li Na\"/>";
  for (uint32_t i = 1; i < count; i += 2) xml += ContactElement(kFirstContactUid + i);
  return xml + "</group></inneraccount><outeraccount ver=\"" + std::to_string(outer_version) + "\"/></organization>";
}

Directory MakeDemoDirectory(const DemoOptions& o) {
  Directory d;
  d.users = {
      {77, "wang", "wang-pass", 1001, 1, "Wang Wei", true, "Head office"},
      {78, "li", "li-pass", 1002, 1, "Li Na", true, "Head office"},
      {79, "zhao", "zhao-pass", 1003, 1, "Zhao Lei", false, "Head office"},
  };
  // The contacts of the trees and the namesakes of "Li Na" can be found by the user
  // search; none of them logs in.
  for (uint32_t i = 0; i < o.contacts; ++i) {
    const uint32_t uid = kFirstContactUid + i;
    // The empty password is what keeps a contact from logging in: AnswerLogin refuses such a user
    // even when the request's password is empty too.
    d.users.push_back({uid, "contact" + std::to_string(uid), "", 2000 + i, 1, "Contact " + std::to_string(uid), true,
                       "Branch office"});
  }
  for (uint32_t i = 1; i <= o.namesakes; ++i) {
    // Padded to two digits, so that i = 3 gives lina03, "Li Na 03" and uid 3003, and names sort in
    // number order up to 99.
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    d.users.push_back({kFirstNamesakeUid + i, "lina" + n, "", 3000 + i, 1, "Li Na " + n, true, "Unit " + n});
  }
  // Versions are set before the trees are built because the XML repeats them. The login reply
  // carries the same numbers, so the two must not drift apart.
  d.friends_version = 3;
  d.friends_xml = DemoFriendsXml(o.contacts, d.friends_version);
  d.org_inner_version = 5;
  d.org_outer_version = 6;
  d.org_xml = DemoOrganizationXml(o.contacts, d.org_inner_version, d.org_outer_version);
  // The map key must equal the id inside the XML: a login reply lists the keys, and command 23
  // looks a group up by its key.
  d.channel_groups[1] =
      "<group id=\"1\" name=\"Live\" typeid=\"0\"><group id=\"11\" name=\"News\" typeid=\"0\">"
      "<channel id=\"" + o.channel_id + "\" name=\"Demo channel\" typeid=\"3\" iden=\"" + o.stream_name +
      "\" type=\"" + o.type + "\" ptl=\"" + o.ptl + "\" ptlimpl=\"wmp\" ip1=\"" + o.tracker_host +
      "\" P2PServerIP=\"" + o.tracker_host + "\"/></group>"
      "<channel id=\"c-sport\" name=\"Sport\" typeid=\"4\" iden=\"sport\" type=\"asf\" ptl=\"http\" "
      "ptlimpl=\"wmp\" P2PServerIP=\"" + o.tracker_host + "\"/></group>";
  d.channel_groups[2] =
      "<group id=\"2\" name=\"Films\" typeid=\"0\"><channel id=\"c-film\" name=\"Film of the week\" "
      "typeid=\"5\" iden=\"film\" type=\"asf\" ptl=\"http\" ptlimpl=\"wmp\" P2PServerIP=\"" + o.tracker_host +
      "\"/></group>";
  d.ad_xml = "<advertisement DownAD=\"\"/><links Search=\"\" Detail=\"\"/>";
  return d;
}

std::unique_ptr<FakeDirectoryServer> FakeDirectoryServer::Start(Directory directory, uint16_t port) {
  std::unique_ptr<FakeDirectoryServer> server(new FakeDirectoryServer());
  {
    // The directory is in place before the peer exists, so no request can find it empty.
    MutexLock lock(&server->mu_);
    server->directory_ = std::move(directory);
  }
  server->peer_ = FakeDirectoryPeer::Start(port);
  if (server->peer_ == nullptr) return nullptr;
  FakeDirectoryServer* self = server.get();
  // The handler holds a plain pointer. It stays valid when the unique_ptr is moved, since the
  // object itself does not move, and the destructor ends the peer before the other members go.
  server->peer_->SetHandler([self](const SeenMessage& m) { return self->Answer(m); });
  return server;
}

std::vector<FakeDirectoryServer::LoginSeen> FakeDirectoryServer::Logins() const {
  MutexLock lock(&mu_);
  return logins_;
}

std::vector<uint16_t> FakeDirectoryServer::Commands() const {
  std::vector<uint16_t> out;
  for (const SeenMessage& m : peer_->Messages()) out.push_back(m.header.command);
  return out;
}

// While off, logins are still recorded, with result left at 0; a 0 in Logins() therefore means
// success only if answering was on.
void FakeDirectoryServer::SetAnswerLogins(bool on) {
  MutexLock lock(&mu_);
  answer_logins_ = on;
}

void FakeDirectoryServer::SetExtraHandler(ExtraHandler handler) {
  MutexLock lock(&mu_);
  extra_ = std::move(handler);
}

// An anonymous login is not added to the directory's users by AnswerLogin, so its uid yields the
// empty string here.
std::string FakeDirectoryServer::UserName(uint32_t uid) const {
  MutexLock lock(&mu_);
  for (const DirectoryUser& u : directory_.users) {
    if (u.uid == uid) return !u.true_name.empty() ? u.true_name : u.name;
  }
  return std::string();
}

std::vector<PeerBytes> FakeDirectoryServer::Answer(const SeenMessage& m) {
  const uint32_t uid = m.header.user_id;
  const uint32_t sid = m.header.session_id;
  PeerReader in(m.body);
  // A client connects anew for its version check and its login (a new socket, a new
  // port): answers go where the request came from, as a real server's do, and what the
  // server sends by itself goes to the client that logged in last.
  if (m.header.command == 53 || m.header.command == 1) peer_->SetClient(m.from_port);
  ExtraHandler extra;
  {
    MutexLock lock(&mu_);
    // Copied under the lock and called after its release, so the handler may itself use methods
    // that take mu_, such as UserName, and may be replaced while a call is running.
    extra = extra_;
  }
  std::vector<PeerBytes> taken;
  // Returning true with nothing in taken leaves the message unanswered; after false, anything put
  // there is dropped and the normal answer follows.
  if (extra && extra(m, &taken)) return taken;
  switch (m.header.command) {
    case 53: {
      MutexLock lock(&mu_);
      return {PeerMessage(54, 0, 0, PeerWriter().U16(directory_.version_answer))};
    }
    case 1:
      return AnswerLogin(m);
    case 9: {
      MutexLock lock(&mu_);
      return {PeerMessage(10, uid, sid, PeerWriter().U16(0).U16(0).Str16(directory_.friends_xml))};
    }
    case 49: {
      const uint32_t wanted = in.U32();
      MutexLock lock(&mu_);
      // A stored record wins over the one built from users, so a replaced record is seen by the
      // next lookup. A uid found in neither place gets result 1 and no record.
      auto record = directory_.user_records.find(wanted);
      if (record != directory_.user_records.end()) {
        return {PeerMessage(50, uid, sid, PeerWriter().U16(0).U16(0).Str16(record->second))};
      }
      for (const DirectoryUser& u : directory_.users) {
        if (u.uid == wanted) return {PeerMessage(50, uid, sid, PeerWriter().U16(0).U16(0).Str16(UserRecord(u)))};
      }
      return {PeerMessage(50, uid, sid, PeerWriter().U16(1))};
    }
    case 19: {
      const uint16_t status = in.U16();
      return {PeerMessage(20, uid, sid, PeerWriter().U16(0).U16(status))};
    }
    case 23: {
      const uint16_t group = in.U16();
      MutexLock lock(&mu_);
      auto it = directory_.channel_groups.find(group);
      if (it == directory_.channel_groups.end()) {
        return {PeerMessage(24, uid, sid, PeerWriter().U16(1).U16(group))};
      }
      return {PeerMessage(24, uid, sid, PeerWriter().U16(0).U16(group).U16(0).Str32(it->second))};
    }
    case 17:
      return {PeerMessage(18, uid, sid, PeerWriter().U16(0))};
    case 0xF05: {
      std::vector<PeerBytes> out;
      {
        // The inner scope gives up mu_ before TakeNotices is called. The advertisement goes into
        // the list ahead of the notices.
        MutexLock lock(&mu_);
        out.push_back(PeerMessage(0xF06, uid, sid, PeerWriter().U16(0).Str32(directory_.ad_xml)));
      }
      for (PeerBytes& notice : TakeNotices(uid, sid)) out.push_back(std::move(notice));
      return out;
    }
    case 0xF07:
      return AnswerNotice(m);
    case 7:
      return AnswerActivateUser(m);
    default:
      return AnswerUserRequest(m);
  }
}

std::vector<PeerBytes> FakeDirectoryServer::AnswerLogin(const SeenMessage& m) {
  PeerReader in(m.body);
  LoginSeen seen;
  // Reads advance through the body, so they must keep the wire order; even a value that is not
  // used has to be read to reach the next one.
  seen.user = in.Str16();
  seen.password = in.Str16();
  seen.login_type = in.U32();
  const uint32_t org_inner = in.U32();
  const uint32_t org_outer = in.U32();
  (void)in.U32();  // the cached friend list's version: the client compares it itself
  seen.network_type = in.U16();

  MutexLock lock(&mu_);
  if (!answer_logins_) {
    logins_.push_back(seen);
    return {};
  }
  const DirectoryUser* user = nullptr;
  // Declared out here because user may point to it until the reply is built.
  DirectoryUser anonymous;
  if (seen.login_type == kAnonymousType) {
    if (!directory_.anonymous_password.empty() && seen.password == directory_.anonymous_password &&
        !seen.user.empty()) {
      // The size is taken before the insertion, so the first name gets 900000 and the second
      // 900001. For a name already present emplace changes nothing, and the login gets its earlier
      // uid back.
      auto [it, added] = anonymous_uids_.emplace(
          seen.user, kFirstAnonymousUid + static_cast<uint32_t>(anonymous_uids_.size()));
      anonymous.uid = it->second;
      anonymous.name = seen.user;
      user = &anonymous;
    } else {
      seen.result = kLoginBadPassword;
    }
  } else {
    for (const DirectoryUser& u : directory_.users) {
      // Type 2 compares with the index pair, "1001.1" for wang; other types that reach this loop
      // compare with the name. The first match wins.
      const std::string euindex = std::to_string(u.user_index) + "." + std::to_string(u.sub_user_index);
      if ((seen.login_type == 2 && seen.user == euindex) || (seen.login_type != 2 && seen.user == u.name)) {
        user = &u;
        break;
      }
    }
    // The order of the checks decides the result: zhao with a wrong password gets 2, and only the
    // right password brings out 3.
    if (user == nullptr) {
      seen.result = kLoginNoUser;
    } else if (user->password.empty() || user->password != seen.password) {
      seen.result = kLoginBadPassword;
    } else if (!user->initialised) {
      seen.result = kLoginNotInitialised;
    }
  }
  if (seen.result != kLoginOk || user == nullptr) {
    if (seen.result == kLoginOk) seen.result = kLoginNoUser;
    logins_.push_back(seen);
    return {PeerMessage(2, 0, 0, PeerWriter().U16(seen.result))};
  }
  logins_.push_back(seen);
  logged_in_uid_ = user->uid;

  std::string groups;
  // The map is ordered by id, so the demo directory gives "1,2".
  for (const auto& [id, xml] : directory_.channel_groups) {
    if (!groups.empty()) groups += ",";
    groups += std::to_string(id);
  }
  std::vector<PeerBytes> out;
  out.push_back(PeerMessage(2, user->uid, directory_.session_id,
                            PeerWriter()
                                .U16(kLoginOk)
                                .U32(user->user_index)
                                .U32(user->sub_user_index)
                                .U32(directory_.org_inner_version)
                                .U32(directory_.org_outer_version)
                                .U32(directory_.friends_version)
                                .Str16(directory_.privilege)
                                .Str16("")
                                .Str16(groups)));
  // The organisation tree is pushed to a client whose copy is older (a directory without
  // one pushes nothing: its users have the tree cached).
  if (!directory_.org_xml.empty() &&
      (org_inner < directory_.org_inner_version || org_outer < directory_.org_outer_version)) {
    // One older half is enough to send the whole tree: with the demo's 5 and 6, a client holding 5
    // and 5 gets it, one holding 5 and 6 does not.
    out.push_back(PeerMessage(12, user->uid, directory_.session_id,
                              PeerWriter().U16(0).U16(0).Str16(directory_.org_xml)));
  }
  return out;
}

}  // namespace miravo
