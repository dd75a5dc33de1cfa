// SendNoticeWindow: the skin window "send_notice_dlg" in which a user writes an
// organisation notice and sends it through the directory server (request 0xF07) to a
// group of recipients: all internal (1) or external (2) organisation users, all of them
// (3), or one group of the internal (4) or external (5) tree.
//
//   edit --send--> sending (notice, send disabled) --reply 0--> "发送成功!", closed
//                          |                        --reply n--> "发送失败!", edit again
//                          +--(no reply)--> stays until closed
//
// The notice id "{<guid>}_{<window handle>}" is what the server echoes with its answer.
// The directory client routes the answer only for an id it sent with this window's handle
// (never by the handle written inside the echoed text), and the window itself takes an
// answer only while a send of its own is outstanding.
//
// Several senders may be open at once: the window is on the bus as a listener only. It
// deletes itself with its window.
//
// Threading: user-interface thread; the answer arrives as a posted 2251 code 100.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "core/api/client_state.h"
#include "core/bus/component_bus.h"
#include "messaging/dialog/messaging_dialog.h"

namespace miravo {

// Recipient kinds of a notice. wire format: do not renumber
enum class NoticeRecipients : uint16_t {
  kInternalUsers = 1,
  kExternalUsers = 2,
  kAllUsers = 3,
  kInternalGroup = 4,
  kExternalGroup = 5,
};

class SendNoticeWindow final : public MessagingDialog {
 public:
  // `clock` and `context` are borrowed (null: the system clock, the process's context).
  explicit SendNoticeWindow(Clock* clock = nullptr, ClientContext* context = nullptr);
  ~SendNoticeWindow() override;

  // Before the window is built: to whom the notice goes (`recipients` is the group's id for
  // kinds 4 and 5 and is passed on unchanged for every kind).
  void SetRecipients(uint16_t kind, std::string_view recipients);

  // The id of the send waiting for its answer; "" when none.
  const std::string& outstanding() const { return outstanding_; }

 private:
  void OnCreated() override { ShowRecipients(); }
  // 2251 code 100: the server's answer to the send outstanding.
  void OnWork(WParam code, LParam value) override;
  void OnClose() override;
  void OnCommand(const std::string& name) override;
  void ShowRecipients();
  void Send();
  void OnReply(uint16_t result);
  void Message(const char* text);

  Clock* const clock_;
  ClientContext* const context_;
  uint16_t kind_ = 0;
  std::string recipients_;
  std::string outstanding_;
};

}  // namespace miravo
