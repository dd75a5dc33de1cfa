#include "messaging/conference/conference_text.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "core/services/conference_api.h"
#include "core/store/local_store.h"
#include "core/store/xml_log_file.h"
#include "core/xml/xml_document.h"
#include "core/xml/xml_element.h"
#include "core/xml/xml_parser.h"

namespace miravo {

namespace {

std::string Format(const char* format, auto... values) {
  char text[256];
  std::snprintf(text, sizeof(text), format, values...);
  return text;
}

// The transcript file wraps each message in its root.
static_assert(kMaxMessageDepth + 1 < static_cast<int>(kMaxElementDepth));

// Whether `element` nests at most `limit` levels, itself counted. Iterative: the text may
// come from a peer.
bool NestsAtMost(const XmlElement* element, int limit) {
  std::vector<std::pair<const XmlNode*, int>> stack{{element, 1}};
  while (!stack.empty()) {
    auto [node, level] = stack.back();
    stack.pop_back();
    if (node->is_text()) continue;
    if (level > limit) return false;
    for (const XmlNode* c = static_cast<const XmlElement*>(node)->first_child(); c != nullptr; c = c->next_sibling()) {
      stack.emplace_back(c, level + 1);
    }
  }
  return true;
}

}  // namespace

std::string TextItemXml(std::string_view color, std::string_view text) {
  std::unique_ptr<XmlElement> root = XmlElement::NewRoot();
  XmlElement* message = root->AddChild("message");
  XmlElement* object = message->AddChild("object");
  object->SetAttribute("type", "text");
  XmlElement* font = object->AddChild("font");
  font->SetAttribute("color", color);
  if (!text.empty()) font->SetText(text);
  return message->ToString();
}

std::string HeaderText(std::string_view name) { return std::string(name) + "  说:"; }

std::string CreationStatus(int32_t initiator, int32_t state, std::string_view id) {
  const bool creating = state == static_cast<int32_t>(ConferenceState::kCreating);
  if (initiator == 1 && creating) return std::string(kStatusCreating);
  if (initiator != 1 && creating) return "收到邀请,已经回应同意,会话ID:" + std::string(id);
  return "会话ID:" + std::string(id);
}

std::string MemberListStatus(uint32_t others) { return Format("收到ACK List:%u", others); }
std::string MemberEnteredStatus(uint32_t uid) { return Format("用户进入:%u", uid); }
std::string MemberLeftStatus(uint32_t uid) { return Format("用户离开:%u", uid); }
std::string InviteAnswerStatus(uint32_t uid, uint32_t status) { return Format("邀请用户:%u,回应:%u", uid, status); }

std::string CreateResultStatus(int32_t state, std::string_view id) {
  if (state == static_cast<int32_t>(ConferenceState::kCreateFailed)) return std::string(kStatusCreateFailed);
  return "创建会话成功:" + std::string(id);
}

std::string OutgoingMessage(std::string_view input_xml, std::string_view time, uint32_t uid, std::string_view uname) {
  std::unique_ptr<XmlElement> root = XmlElement::FromText(input_xml);
  if (root == nullptr) return std::string();
  XmlElement* message = root->ChildByName("message");
  if (!message->IsValid()) return std::string();
  // From the first object on, pictures of the user's own card are not part of a message.
  XmlElement* e = message->ChildByName("object");
  while (e->IsValid()) {
    e = e->Attribute("type").ValueView() == "userpic" ? e->Remove() : e->NextSiblingElement();
  }
  message->SetAttribute("time", time);
  if (uid != 0) {
    message->SetAttributeNumber("uid", uid);
    message->SetAttribute("uname", uname);
  }
  return message->ToString();
}

std::string ReceivedMessage(std::string_view peer_xml, uint32_t sender, std::optional<std::string_view> sender_name) {
  std::unique_ptr<XmlElement> root = XmlElement::FromText(ValidUtf8(peer_xml));
  if (root == nullptr) return std::string();
  XmlElement* message = root->ChildByName("message");
  if (!message->IsValid() || !NestsAtMost(message, kMaxMessageDepth)) return std::string();
  // Who said it is what the server reported, not what the text claims.
  message->SetAttributeNumber("uid", sender);
  if (sender_name.has_value()) message->SetAttribute("uname", ValidUtf8(*sender_name));
  return message->ToString();
}

std::string TranscriptFolder() { return LocalStore::UserPath("\\conflog\\"); }

std::string TranscriptPath(uint32_t peer, std::string_view folder) {
  return std::string(folder) + std::to_string(peer) + ".xml";
}

bool ClearTranscript(const std::string& path) {
  XmlDocument doc(path);
  (void)doc.Load();  // only the byte-order mark is kept of what it held
  doc.Root()->Clear();
  if (!doc.Save(0600)) return false;
  // The older parts of the conversation, rotated out of the file, go with it: a cleared
  // log leaves nothing of what was said behind.
  bool removed = true;
  for (int n = 1;; ++n) {
    const std::string rotated = RotatedXmlLogPath(path, n);
    if (::unlink(rotated.c_str()) != 0) {
      removed = errno == ENOENT;
      break;
    }
  }
  return removed;
}

}  // namespace miravo
