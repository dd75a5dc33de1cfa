// The user's card "userinfo_dlg" ({30,24,uid}) and the editor of the own record
// "modify_userinfo_dlg" ({30,25,uid}): both show the directory record that the user
// information cache holds for the uid (the "user" element the directory server sent).
//
//   attribute               control       edited
//   UserIndex.SubUserIndex  "userindex"   no
//   UserName                "username"    no
//   TrueName                "truename"    yes, not empty
//   Gender                  "sex"         "0" male (item 1 of the editor's combo box), else female
//   Unit / Tel / Address    "unit" / "tel" / "addr"   yes (Unit not empty)
//   UserShow                "usershow"    picture number (below); the picture panel
//   Passwords               never shown   only while "change_pwd" is checked
//
// The editor sends the whole record (every other attribute unchanged) as request 97; the
// reply (2251 code 100, the result) enables the form again, and a success stores the
// record in the cache and closes the window. A password travels in the request only: it is
// dropped from the record as soon as "change_pwd" is cleared, and neither the cache nor
// "\tempxml\modifyuserinfo.xml" ever holds one.
//
// Pictures: the user picture set (messaging/dialog/user_picture.h); the picture panel
// offers its folder, whose pictures are numbered from 1001 in name order.
//
// Both windows answer a bus query for their own identifier only (with no interface: the
// view manager asks only whether the window exists) and delete themselves with their
// window.
//
// Threading: user-interface thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/bus/component_bus.h"
#include "core/xml/xml_element.h"
#include "messaging/dialog/messaging_dialog.h"
#include "platform/ui/ui_engine.h"

namespace miravo {

// The caption of the account windows' messages.
inline constexpr const char* kAccountCaption = "Publishing Tool";

// What both windows share: the user they show and a bus identity made from the uid.
class UserRecordDialog : public MessagingDialog {
 public:
  // `id_of` makes the window's bus identifier from the uid.
  UserRecordDialog(std::string skin_name, InterfaceId (*id_of)(uint32_t uid))
      : MessagingDialog(std::move(skin_name)), id_of_(id_of) {}
  // Before the window is built.
  void SetUser(uint32_t uid) { uid_ = uid; }

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

 protected:
  uint32_t uid_ = 0;

 private:
  InterfaceId (*const id_of_)(uint32_t uid);
};

class UserInfoWindow final : public UserRecordDialog {
 public:
  UserInfoWindow();
  ~UserInfoWindow() override;

 private:
  void OnCreated() override;
  void OnCommand(const std::string& name) override;
};

class ModifyUserInfoWindow final : public UserRecordDialog {
 public:
  ModifyUserInfoWindow();
  ~ModifyUserInfoWindow() override;

 private:
  void OnCreated() override;
  void OnCommand(const std::string& name) override;
  // 2251 code 100: the server's result.
  void OnWork(WParam code, LParam value) override;
  void OnDestroy() override;
  // The picture panel's choice (kUiPictureChosen with its index).
  void OnNotify(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override;
  void OnPictureChosen(uint32_t number);
  bool Validate();
  void Send();
  XmlElement* User() const;
  // The record without its password, as stored and kept on disk.
  std::string RecordWithoutPassword() const;
  bool PasswordChecked();

  std::unique_ptr<XmlElement> record_ = XmlElement::NewRoot();
  PicturePanel* pictures_ = nullptr;  // the skin's panel, until WM_DESTROY
  ComboBoxControl* sex_ = nullptr;    // likewise
};

}  // namespace miravo
