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
// Pictures: number n is the skin's "pic\user_show\<n>.png"; numbers below 1001 (and
// absent or non-numeric values) show 1001. The picture panel offers that folder, whose
// pictures are numbered from 1001 in name order.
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
#include "platform/ui/ui_engine.h"
#include "shell/skin/skin_view.h"

namespace miravo {

// The first picture number and the caption of the account windows' messages.
inline constexpr uint32_t kFirstUserPicture = 1001;
inline constexpr const char* kAccountCaption = "Publishing Tool";
// The colour key of the user pictures (magenta).
inline constexpr uint32_t kUserPictureKey = 0xFF00FF;

// "UserShow" read as an unsigned decimal number; 1001 when absent or below 1001.
uint32_t UserPictureNumber(const XmlElement* user);
// The picture of number n, relative to the skin folder.
std::string UserPicturePath(uint32_t number);

class UserInfoWindow final : public SkinView, public BusClient {
 public:
  UserInfoWindow() : SkinView("userinfo_dlg") {}
  ~UserInfoWindow() override;
  // Before the window is built.
  void SetUser(uint32_t uid) { uid_ = uid; }

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;
  LResult OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override;
  void OnWindowReleased() override { ReleaseAndDelete(); }

 private:
  void OnCreated();

  uint32_t uid_ = 0;
};

class ModifyUserInfoWindow final : public SkinView, public BusClient {
 public:
  ModifyUserInfoWindow() : SkinView("modify_userinfo_dlg") {}
  ~ModifyUserInfoWindow() override;
  // Before the window is built.
  void SetUser(uint32_t uid) { uid_ = uid; }

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;
  LResult OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override;
  void OnWindowReleased() override { ReleaseAndDelete(); }

 private:
  void OnCreated();
  void OnCommand(const std::string& name);
  void OnReply(uintptr_t code, LParam value);
  void OnPictureChosen(uint32_t number);
  bool Validate();
  void Send();
  XmlElement* User() const;
  // The record without its password, as stored and kept on disk.
  std::string RecordWithoutPassword() const;
  bool PasswordChecked();

  uint32_t uid_ = 0;
  std::unique_ptr<XmlElement> record_ = XmlElement::NewRoot();
  PicturePanel* pictures_ = nullptr;  // the skin's panel, until WM_DESTROY
  ComboBoxControl* sex_ = nullptr;    // likewise
};

}  // namespace miravo
