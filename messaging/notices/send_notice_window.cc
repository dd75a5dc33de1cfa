/*
 * Turns the text of a form into a "noticeinfo" record, hands it to the directory client and waits
 * for the answer. The recipients must be set before the window is created, because the text naming
 * them is made then. Sending and answering share outstanding_: a send fills it, and an answer
 * counts only while it is filled.
 */
#include "messaging/notices/send_notice_window.h"

#include "core/api/main_server_client_api.h"
#include "core/data/contacts_model_api.h"
#include "core/data/user_info_cache_api.h"
#include "core/util/guid.h"
#include "core/util/time_text.h"
#include "core/windows/routed_reply.h"
#include "core/windows/window_ids.h"
#include "core/xml/xml_element.h"
#include "platform/ui/ui_types.h"
#include "shell/app/shell_apis.h"
#include "shell/skin/skin_window.h"

namespace miravo {

namespace {

constexpr const char* kCaption = "Miravo";

}  // namespace

SendNoticeWindow::SendNoticeWindow(Clock* clock, ClientContext* context)
    : MessagingDialog("send_notice_dlg"),
      clock_(clock != nullptr ? clock : SystemClock::Default()),
      context_(context != nullptr ? context : ClientContext::Process()) {}

SendNoticeWindow::~SendNoticeWindow() { Detach(); }

void SendNoticeWindow::SetRecipients(uint16_t kind, std::string_view recipients) {
  kind_ = kind;
  recipients_ = std::string(recipients);
}

void SendNoticeWindow::Message(const char* text) { (void)MessageBox(text, kCaption, kMbIconInformation); }

// The answer's result code is the low 16 bits of the posted value; other work codes are ignored.
void SendNoticeWindow::OnWork(WParam code, LParam value) {
  if (code == kWorkRoutedReply) OnReply(static_cast<uint16_t>(value));
}

void SendNoticeWindow::OnClose() {
  if (ViewManagerShellApi* view = FindViewManager(*this)) view->UnregisterWindow(window()->Hwnd());
}

void SendNoticeWindow::OnCommand(const std::string& name) {
  if (name == "send") {
    Send();
  } else if (name == "cancel" && window() != nullptr) {
    window()->Close();
  }
}

void SendNoticeWindow::ShowRecipients() {
  CenterControl("");
  std::string text;
  switch (static_cast<NoticeRecipients>(kind_)) {
    case NoticeRecipients::kInternalUsers: text = "内部组织用户"; break;
    case NoticeRecipients::kExternalUsers: text = "外部组织用户"; break;
    case NoticeRecipients::kAllUsers: text = "全部组织用户"; break;
    case NoticeRecipients::kInternalGroup:
    case NoticeRecipients::kExternalGroup: {
      ContactsModelApi* contacts = nullptr;
      if (!Query(kContactsModelId, &contacts)) return;
      const bool internal = kind_ == static_cast<uint16_t>(NoticeRecipients::kInternalGroup);
      // Kind 4 looks the group up in tree 1, kind 5 in tree 2; a group without a name leaves just
      // the prefix.
      text = std::string(internal ? "内部组织中的组:" : "外部组织中的组:") +
             contacts->OrgEntryName(internal ? 1 : 2, recipients_);
      break;
    }
    default:
      return;  // the skin's text stays
  }
  SetControlText("dst", text);
}

void SendNoticeWindow::Send() {
  const std::string notice = GetControlText("notice");
  if (notice.empty()) {
    Message("请输入通知公告的内容!");
    return;
  }
  const Hwnd own = window() != nullptr ? window()->Hwnd() : kNoWindow;
  // A new guid for each attempt, so a retry does not share its id with the send that failed.
  const std::string id = MakeNoticeId(NewGuidText(), own);
  std::unique_ptr<XmlElement> root = XmlElement::NewRoot();
  XmlElement* record = root->AddChild("noticeinfo");
  record->SetText(notice);
  record->SetAttribute("date", LocalTimeIso(clock_));
  const uint32_t own_uid = context_->session.user_id.load();
  record->SetAttributeNumber("senduid", own_uid);
  UserInfoCacheApi* users = nullptr;
  // The name is optional: without the user cache the record carries only the sender's number.
  if (Query(kUserInfoCacheId, &users)) record->SetAttribute("senduname", users->DisplayName(own_uid));
  std::string xml;
  record->Serialize(&xml);
  // Locked before the request goes out, so a second click cannot start another send while this one
  // waits.
  EnableControl("notice", false);
  EnableControl("send", false);
  MainServerClientApi* client = nullptr;
  if (!Query(kMainServerClientId, &client)) return;
  // Recorded before the call, so OnReply can accept the answer from then on; a return of 0 takes
  // it back.
  outstanding_ = id;
  if (client->SendNotice(id, kind_, recipients_, xml, own) == 0) {
    // Not sent (no connection, or too long for one request): the user can try again.
    outstanding_.clear();
    Message("发送失败!");
    EnableControl("notice", true);
    EnableControl("send", true);
  }
}

void SendNoticeWindow::OnReply(uint16_t result) {
  // Only the answer to this window's own send, once.
  if (outstanding_.empty()) return;
  // Cleared ahead of the message boxes, so a further answer arriving while one is open is dropped.
  outstanding_.clear();
  if (result == 0) {
    Message("发送成功!");
    if (window() != nullptr) window()->Close();
    return;
  }
  Message("发送失败!");
  EnableControl("notice", true);
  EnableControl("send", true);
}

}  // namespace miravo
