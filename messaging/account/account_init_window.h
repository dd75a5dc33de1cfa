// AccountInitWindow: the skin window "active_user_dlg" in which the owner of an account
// that the directory server reports as not initialised (login result 3) completes it once:
// member name, full name, a new password with a reminder question and answer, gender,
// unit, telephone and address. It runs modal over the login window; after a success the
// user logs in again with the new name and password.
//
//   editing --active, form valid--> waiting (form disabled, "cancel" usable)
//     waiting --reply 8 (0)--> "初始化用户成功,请重新登录!", closed
//     waiting --reply 8 (n)--> "初始化用户失败!", closed
//
// The request (7) carries, besides the index pair, the "user" element with the thirteen
// attributes the server expects (among them "Passwords") and the new password on its own,
// as the protocol says. Neither password is logged or shown: the password fields echo
// dots, the messages name no value.
//
// On the bus as {30,26} only so that the view manager opens it once; it deletes itself with
// its window.
//
// Threading: user-interface thread; the answer arrives as a posted 2251 code 100.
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

class AccountInitWindow final : public MessagingDialog {
 public:
  AccountInitWindow();
  ~AccountInitWindow() override;

  // Before the build: the index pair "<user index>.<sub-user index>" (two decimal numbers);
  // any other text leaves the pair 0.0.
  void SetUserIndex(std::string_view text);

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  uint32_t user_index() const { return user_index_; }
  uint32_t sub_user_index() const { return sub_user_index_; }

 private:
  void OnCreated() override;
  void OnCommand(const std::string& name) override;
  // 2251 code 100: the server's result.
  void OnWork(WParam code, LParam value) override;
  void OnDestroy() override { sex_ = nullptr; }
  // Checks the fields in the form's order, writing each value that passes into the "user"
  // element; the first failure shows its message and answers false.
  bool Validate();
  void EnableForm(bool enable);
  void Message(const char* text);

  uint32_t user_index_ = 0;
  uint32_t sub_user_index_ = 0;
  uint16_t kind_ = 0;
  std::unique_ptr<XmlElement> request_;
  XmlElement* user_ = nullptr;  // in request_
  ComboBoxControl* sex_ = nullptr;
};

}  // namespace miravo
