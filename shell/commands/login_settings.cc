/*
 * Reads three sections of the local store into settings structs and writes changes to "login"
 * back. Readers and writers all start from Section, which supplies an empty element for a missing
 * section, so defaults come from absent attributes and not from error paths. A writer reads the
 * section afresh, changes its own attributes and stores the whole element through WriteBack, so
 * the attributes it does not name survive.
 */
#include "shell/commands/login_settings.h"

#include <cstdio>
#include <memory>

#include "core/store/local_store.h"
#include "core/util/guid.h"
#include "core/xml/xml_element.h"

namespace miravo {

namespace {

// The section as a parsed element; an empty element of that name when it is missing.
std::unique_ptr<XmlElement> Section(std::string_view name) {
  // The returned root owns the section element, so callers keep it alive for as long as they use
  // the pointer from ChildByName. A missing child shows as a handle, not as null, hence the
  // is_handle test before one is added.
  const std::string text = LocalStore::ReadSection(name);
  std::unique_ptr<XmlElement> root = XmlElement::FromText(text);
  if (root == nullptr) root = XmlElement::NewRoot();
  if (root->ChildByName(name)->is_handle()) root->AddChild(name);
  return root;
}

bool IsTrue(const XmlElement* e, std::string_view name) { return e->Attribute(name).ValueOrEmpty() == "true"; }

// Off is stored as absence, which IsTrue reads as false, so both states survive a write and a
// read.
void SetFlag(XmlElement* e, std::string_view name, bool on) {
  if (on) {
    e->SetAttribute(name, "true");
  } else {
    e->RemoveAttribute(name);
  }
}

// Serialises the section element itself, without the root that Section puts around it.
bool WriteBack(const XmlElement* section) {
  std::string text;
  section->Serialize(&text);
  return LocalStore::WriteSection(text);
}

}  // namespace

LoginSettings ReadLoginSettings() {
  std::unique_ptr<XmlElement> root = Section("login");
  const XmlElement* login = root->ChildByName("login");
  LoginSettings out;
  out.remember_pwd = IsTrue(login, "remember_pwd");
  out.auto_login = IsTrue(login, "auto_login");
  out.login_anonymous = IsTrue(login, "login_anonymous");
  out.login_type = login->Attribute("logintype").AsUnsigned() == 2 ? 2 : 1;
  out.network_type = login->Attribute("nettype").AsUnsigned();
  if (out.network_type == 0) out.network_type = 1;
  out.uid = login->Attribute("uid").AsUnsigned();
  out.anonymous = login->Attribute("anonymous").ValueOrEmpty();
  return out;
}

ServerSettings ReadServerSettings() {
  std::unique_ptr<XmlElement> root = Section("cs");
  const XmlElement* cs = root->ChildByName("cs");
  ServerSettings out;
  out.host = cs->Attribute("ip").ValueOrEmpty();
  const uint32_t port = cs->Attribute("port").AsUnsigned();
  // Checked before narrowing: 70000 would otherwise wrap to port 4464.
  out.port = port <= 65535 ? static_cast<uint16_t>(port) : 0;
  out.anonymous_password = cs->Attribute("anonymous_pwd").ValueOrEmpty();
  return out;
}

UpdateSettings ReadUpdateSettings() {
  std::unique_ptr<XmlElement> root = Section("update");
  const XmlElement* update = root->ChildByName("update");
  UpdateSettings out;
  out.version = update->Attribute("ver").AsUnsigned();
  out.link = update->Attribute("link").ValueOrEmpty();
  return out;
}

std::string AnonymousUserName() {
  std::unique_ptr<XmlElement> root = Section("login");
  XmlElement* login = root->ChildByName("login");
  std::string name = login->Attribute("anonymous").ValueOrEmpty();
  if (!name.empty()) return name;
  name = NewGuidText();
  login->SetAttribute("anonymous", name);
  // A new name is handed out only once it is stored. After a failed write it is dropped, and the
  // next call makes another.
  return WriteBack(login) ? name : std::string();
}

bool WriteNetworkType(uint32_t network_type) {
  std::unique_ptr<XmlElement> root = Section("login");
  XmlElement* login = root->ChildByName("login");
  login->SetAttributeNumber("nettype", network_type);
  return WriteBack(login);
}

bool RecordSuccessfulLogin(bool remember_pwd, bool auto_login, bool login_anonymous, uint32_t uid) {
  std::unique_ptr<XmlElement> root = Section("login");
  XmlElement* login = root->ChildByName("login");
  SetFlag(login, "remember_pwd", remember_pwd);
  SetFlag(login, "auto_login", auto_login);
  login->SetAttributeNumber("uid", uid);
  SetFlag(login, "login_anonymous", login_anonymous);
  return WriteBack(login);
}

std::string UpdateVersionText(uint32_t version) {
  char text[40];
  // For 2015 the parts are 2, 15 / 100 = 0 and 15, giving "2.0.15". The largest version gives
  // "4294967.2.95", well within the buffer.
  std::snprintf(text, sizeof(text), "%1u.%u.%02u", version / 1000, (version % 1000) / 100, version % 100);
  return text;
}

std::vector<std::string> UpdaterArguments(uint32_t version, std::string_view link) {
  return {"miravo", UpdateVersionText(version), std::string(link), std::string(kClientProgramName)};
}

}  // namespace miravo
