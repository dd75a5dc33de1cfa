// The two small settings windows that write sections of local.cfg:
//
//   SystemSettingsWindow "sysset_dlg" ({30,32}): the boss key on or off
//       "key_chk" checked -> <hotkey enabled="true"/>, else "false"; the main frame reads
//       it at every press of the boss key.
//   LoginProxyWindow "login_proxy_dlg" ({30,27}, modal): the SOCKS5 proxy through which
//       the client reaches the directory and conference servers
//       <loginproxy proxytype="socks5" addr port user pwd use="true" usepwd="true"/>
//       read at the next connection of the directory client or of a conference session.
//
// Other attributes of a section survive a save; new ones are appended. The proxy password
// is stored only protected by the secret store (platform/secret: the "mvs1:" form); a
// stored value is shown as its password when it is protected and opens, or when an older
// build wrote it as typed or scrambled. A protected value that does not open (another
// user's key, damage) is never taken for the password: the field starts empty. Without a
// secret store no password is written, and a typed one is said not to be kept.
//
// Both are on the bus only so that the view manager opens each once; they delete
// themselves with their windows.
//
// Threading: user-interface thread; local.cfg is read and written under the store's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/bus/component_bus.h"
#include "core/xml/xml_element.h"
#include "messaging/dialog/messaging_dialog.h"
#include "platform/ui/ui_engine.h"

namespace miravo {

class SystemSettingsWindow final : public MessagingDialog {
 public:
  SystemSettingsWindow();
  ~SystemSettingsWindow() override;

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // Writes the "hotkey" section from "key_chk".
  void SaveHotkey();

 private:
  void OnCreated() override { CenterControl(""); }
  void OnCommand(const std::string& name) override;
};

class LoginProxyWindow final : public MessagingDialog {
 public:
  LoginProxyWindow();
  ~LoginProxyWindow() override;

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // Fills the controls from the "loginproxy" section (on 0xD24).
  void Load();
  // Writes the section from the controls.
  void Save();

 private:
  void OnCreated() override { Load(); }
  void OnDestroy() override { proxy_type_ = nullptr; }
  void OnCommand(const std::string& name) override;
  void EndModalRun();

  ComboBoxControl* proxy_type_ = nullptr;
  std::unique_ptr<XmlElement> section_;
};

}  // namespace miravo
