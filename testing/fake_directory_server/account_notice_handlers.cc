// The directory fixture's answers to the notice sender (0xF07) and to the account set-up
// (7), decoded from the request layouts with the fixture's own reader:
//
//   0xF07 str16 notice id, u16 recipient kind, str16 recipient id, str16 notice XML
//         -> 0xF08 u16 result, str16 notice id (echoed as sent)
//         -> to each recipient 0x8F07 u32 sender uid, u32 recipient kind, str16 notice XML
//   7     u16 kind, str16 text, u32 user index, u32 sub-user index, str16 new password,
//         str16 user element -> 8 u16 result
//
// Recipients: kinds 1 to 3 are every user of the directory but the sender; kinds 4 and 5
// the users listed inside the organisation group whose id is the recipient id.
#include <string>
#include <string_view>
#include <utility>

#include "testing/fake_directory_server/fake_directory_server.h"

namespace miravo {

namespace {

// The value of attribute `name` in the first element of `xml` ("" when absent); the
// fixture's own small reader, enough for the client's "user" element.
std::string AttributeOf(std::string_view xml, std::string_view name) {
  const std::string key = " " + std::string(name) + "=\"";
  const size_t at = xml.find(key);
  if (at == std::string_view::npos) return "";
  const size_t start = at + key.size();
  const size_t end = xml.find('"', start);
  return end == std::string_view::npos ? "" : std::string(xml.substr(start, end - start));
}

// The text of the organisation group element with id `group` ("" when absent).
std::string GroupText(const std::string& org_xml, const std::string& group) {
  const size_t at = org_xml.find("<group id=\"" + group + "\"");
  if (at == std::string::npos || group.empty()) return "";
  const size_t end = org_xml.find("</group>", at);
  return org_xml.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

std::vector<FakeDirectoryServer::NoticeSeen> FakeDirectoryServer::Notices() const {
  MutexLock lock(&mu_);
  return notices_;
}

void FakeDirectoryServer::SetNoticeResult(uint16_t result) {
  MutexLock lock(&mu_);
  notice_result_ = result;
}

std::map<uint32_t, std::vector<PeerBytes>> FakeDirectoryServer::TakeWaitingNotices() {
  MutexLock lock(&mu_);
  return std::exchange(waiting_notices_, {});
}

void FakeDirectoryServer::HoldNotices(std::map<uint32_t, std::vector<PeerBytes>> waiting) {
  MutexLock lock(&mu_);
  for (auto& [uid, notices] : waiting) {
    for (PeerBytes& n : notices) waiting_notices_[uid].push_back(std::move(n));
  }
}

std::vector<FakeDirectoryServer::ActivationSeen> FakeDirectoryServer::Activations() const {
  MutexLock lock(&mu_);
  return activations_;
}

std::vector<PeerBytes> FakeDirectoryServer::AnswerNotice(const SeenMessage& m) {
  PeerReader in(m.body);
  NoticeSeen seen;
  seen.sender = m.header.user_id;
  seen.id = in.Str16();
  seen.kind = in.U16();
  seen.recipients = in.Str16();
  seen.xml = in.Str16();
  MutexLock lock(&mu_);
  if (in.failed()) return {};
  const uint16_t result = notice_result_;
  if (result == 0) {
    const std::string group =
        seen.kind == 4 || seen.kind == 5 ? GroupText(directory_.org_xml, seen.recipients) : std::string();
    for (const DirectoryUser& u : directory_.users) {
      if (u.uid == seen.sender) continue;
      if ((seen.kind == 4 || seen.kind == 5) &&
          group.find("<user uid=\"" + std::to_string(u.uid) + "\"") == std::string::npos) {
        continue;
      }
      seen.delivered_to.push_back(u.uid);
      waiting_notices_[u.uid].push_back(PeerMessage(0x8F07, u.uid, directory_.session_id,
                                                    PeerWriter().U32(seen.sender).U32(seen.kind).Str16(seen.xml)));
    }
  }
  notices_.push_back(seen);
  return {PeerMessage(0xF08, m.header.user_id, m.header.session_id, PeerWriter().U16(result).Str16(seen.id))};
}

std::vector<PeerBytes> FakeDirectoryServer::TakeNotices(uint32_t uid, uint32_t) {
  MutexLock lock(&mu_);
  auto it = waiting_notices_.find(uid);
  if (it == waiting_notices_.end()) return {};
  std::vector<PeerBytes> out = std::move(it->second);
  waiting_notices_.erase(it);
  return out;
}

std::vector<PeerBytes> FakeDirectoryServer::AnswerActivateUser(const SeenMessage& m) {
  PeerReader in(m.body);
  ActivationSeen seen;
  seen.kind = in.U16();
  seen.text = in.Str16();
  seen.user_index = in.U32();
  seen.sub_user_index = in.U32();
  seen.password = in.Str16();
  seen.user_xml = in.Str16();
  seen.result = 1;
  MutexLock lock(&mu_);
  if (!in.failed()) {
    for (DirectoryUser& u : directory_.users) {
      if (u.user_index != seen.user_index || u.sub_user_index != seen.sub_user_index || u.initialised) continue;
      const std::string name = AttributeOf(seen.user_xml, "UserName");
      if (name.empty() || seen.password.empty()) break;
      u.name = name;
      u.true_name = AttributeOf(seen.user_xml, "TrueName");
      u.password = seen.password;
      u.initialised = true;
      seen.result = 0;
      break;
    }
  }
  activations_.push_back(seen);
  return {PeerMessage(8, 0, 0, PeerWriter().U16(seen.result))};
}

}  // namespace miravo
