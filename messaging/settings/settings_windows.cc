/*
 * Two skinned dialogs edit one local.cfg section each through the same route: SectionElement
 * parses the stored text into an XML tree, the controls set attributes on it, and the serialised
 * element goes back to LocalStore. The hotkey dialog reads its section only while saving. The
 * proxy dialog parses it when created and keeps the tree until Save, so Load has to come first for
 * the stored attributes to be carried over.
 */
#include "messaging/settings/settings_windows.h"

#include <string>

#include "core/store/local_store.h"
#include "shell/app/view_manager.h"
#include "shell/skin/skin_window.h"

namespace miravo {

namespace {

constexpr const char* kCaption = "Miravo";
// The proxy password typed could not be protected (no secret store), so it was not kept.
constexpr const char* kPasswordNotKept = "无法安全保存代理密码,密码未保存!";

// A control the skin lacks counts as unticked, so saving then writes the "off" form.
bool IsChecked(SkinView* view, std::string_view name) {
  SkinWindow* box = view->FindControl(name);
  return box != nullptr && box->Send(kBmGetCheck, 0, 0) == 1;
}

// The section's element in `root` (parsed from local.cfg's text), added when absent.
XmlElement* SectionElement(XmlElement* root, std::string_view name) {
  // ChildByName is used without a null test: an absent child comes back as an element whose
  // is_handle() is true, and attributes must not be set on that one. With no stored section the
  // caller thus gets a new, empty element owned by root.
  root->ParseInto(LocalStore::ReadSection(name));
  XmlElement* element = root->ChildByName(name);
  return element->is_handle() ? root->AddChild(name) : element;
}

// On a foreign id, *out is left untouched.
bool Answer(InterfaceId own, void* self, const InterfaceId* id, void** out) {
  if (!(*id == own)) return false;
  *out = self;  // a presence mark: it offers no operations
  return true;
}

}  // namespace

// ---- system settings ----

SystemSettingsWindow::SystemSettingsWindow() : MessagingDialog("sysset_dlg") {}

SystemSettingsWindow::~SystemSettingsWindow() { Detach(); }

bool SystemSettingsWindow::QueryIf(const InterfaceId* id, void** out) {
  return Answer(kSystemSettingsWindowId, this, id, out);
}

bool SystemSettingsWindow::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kSystemSettingsWindowId;
  *count = 1;
  return true;
}

void SystemSettingsWindow::OnCommand(const std::string& name) {
  // Saving comes before closing because it reads the tick from the live control.
  if (name == "ok") SaveHotkey();
  if ((name == "ok" || name == "cancel") && window() != nullptr) window()->Close();
}

void SystemSettingsWindow::SaveHotkey() {
  std::unique_ptr<XmlElement> root = XmlElement::NewRoot();
  XmlElement* hotkey = SectionElement(root.get(), "hotkey");
  hotkey->SetAttribute("enabled", IsChecked(this, "key_chk") ? "true" : "false");
  std::string text;
  hotkey->Serialize(&text);
  (void)LocalStore::WriteSection(text);
}

// ---- login proxy ----

LoginProxyWindow::LoginProxyWindow() : MessagingDialog("login_proxy_dlg"), section_(XmlElement::NewRoot()) {}

LoginProxyWindow::~LoginProxyWindow() { Detach(); }

bool LoginProxyWindow::QueryIf(const InterfaceId* id, void** out) {
  return Answer(kLoginProxyWindowId, this, id, out);
}

bool LoginProxyWindow::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kLoginProxyWindowId;
  *count = 1;
  return true;
}

void LoginProxyWindow::EndModalRun() {
  // Ok and cancel both end the run with 0, so the result does not tell them apart.
  if (window() != nullptr) window()->EndModal(0);
}

void LoginProxyWindow::OnCommand(const std::string& name) {
  if (name == "ok") Save();
  if (name == "ok" || name == "cancel") EndModalRun();
}

void LoginProxyWindow::Load() {
  proxy_type_ = window() != nullptr ? ControlCast<ComboBoxControl>(window()->FindChildObject("proxy_combo_proxytype"))
                                    : nullptr;
  CenterControl("");
  XmlElement* proxy = SectionElement(section_.get(), "loginproxy");
  if (SkinWindow* box = FindControl("proxy_chk_useproxy")) {
    box->Send(kBmSetCheck, proxy->Attribute("use").Value() == "true" ? 1 : 0, 0);
  }
  // The stored "proxytype" is not consulted: the first entry is selected, and Save writes "socks5"
  // whatever the box shows.
  if (proxy_type_ != nullptr) (void)proxy_type_->SetCurSel(0);
  SetControlText("proxy_edit_proxyserver", proxy->Attribute("addr").Value());
  SetControlText("proxy_edit_proxyport", proxy->Attribute("port").Value());
  SetControlText("proxy_edit_proxyuser", proxy->Attribute("user").Value());
  SetControlText("proxy_edit_proxypwd", LocalStore::RevealProxyPassword(proxy->Attribute("pwd").Value()));
}

void LoginProxyWindow::Save() {
  XmlElement* proxy = section_->ChildByName("loginproxy");
  if (proxy->is_handle()) proxy = section_->AddChild("loginproxy");
  const std::string user = GetControlText("proxy_edit_proxyuser");
  proxy->SetAttribute("proxytype", "socks5");
  proxy->SetAttribute("addr", GetControlText("proxy_edit_proxyserver"));
  proxy->SetAttribute("port", GetControlText("proxy_edit_proxyport"));
  proxy->SetAttribute("user", user);
  // Only the protected form is ever written; without a secret store nothing is, and a
  // password the user typed is not lost without a word.
  const std::string typed = GetControlText("proxy_edit_proxypwd");
  const std::string sealed = LocalStore::ProtectPassword(typed);
  // An empty result also drops a password stored earlier, so an old one never stays beside a newly
  // typed server or user.
  if (sealed.empty()) {
    (void)proxy->RemoveAttribute("pwd");
    if (!typed.empty()) (void)MessageBox(kPasswordNotKept, kCaption, kMbIconInformation);
  } else {
    proxy->SetAttribute("pwd", sealed);
  }
  // Off is stored as a missing attribute; Load ticks the box only for exactly "true".
  if (IsChecked(this, "proxy_chk_useproxy")) {
    proxy->SetAttribute("use", "true");
  } else {
    (void)proxy->RemoveAttribute("use");
  }
  // This follows the user name alone: "alice" with an empty or unkept password still gets
  // usepwd="true".
  if (!user.empty()) {
    proxy->SetAttribute("usepwd", "true");
  } else {
    (void)proxy->RemoveAttribute("usepwd");
  }
  std::string text;
  proxy->Serialize(&text);
  (void)LocalStore::WriteSection(text);
}

}  // namespace miravo
