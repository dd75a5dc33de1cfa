/*
 * Runs a modal form whose fields become one XML "user" element, sent to the server to complete an
 * account. The index pair is set before the window is built; OnCreated shows it and adds the
 * element to the request. The "active" command validates the fields into that element, sends the
 * request and disables the form until OnWork brings the reply, which is told to the user and
 * closes the window whatever the result. The element lives as long as the request, so a new
 * attempt after a failed check writes into the same one.
 */
#include "messaging/account/account_init_window.h"

#include <charconv>
#include <cstdio>

#include "core/api/main_server_client_api.h"
#include "core/windows/window_ids.h"
#include "messaging/dialog/user_picture.h"
#include "shell/app/view_manager.h"
#include "shell/skin/skin_window.h"

namespace miravo {

namespace {

// The caption of the account windows' messages.
constexpr const char* kCaption = "Publishing Tool";
constexpr size_t kMinPasswordBytes = 6;

// The form's fields in the order they are enabled and disabled; "cancel" stays usable.
constexpr const char* kFormFields[] = {"username", "truename", "vendor", "pwd1", "pwd2", "pwd_what",
                                       "pwd_answer", "sex", "tel", "unit", "addr", "active"};

// Accepts only text that is a number to its last character: "12a" stops early and is refused, as
// are a sign, a leading space and 4294967296, which overflows. After a refusal *out may already
// hold the leading digits, so use it only on true.
bool ParseNumber(std::string_view text, uint32_t* out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

AccountInitWindow::AccountInitWindow() : MessagingDialog("active_user_dlg"), request_(XmlElement::NewRoot()) {}

AccountInitWindow::~AccountInitWindow() { Detach(); }

void AccountInitWindow::SetUserIndex(std::string_view text) {
  const size_t dot = text.find('.');
  uint32_t index = 0;
  uint32_t sub = 0;
  // Both halves go into locals first, so a bad second half leaves the old pair whole. "1003.1"
  // gives 1003 and 1; "1003.1.2" fails because "1.2" is no number.
  if (dot == std::string_view::npos || !ParseNumber(text.substr(0, dot), &index) ||
      !ParseNumber(text.substr(dot + 1), &sub)) {
    return;
  }
  user_index_ = index;
  sub_user_index_ = sub;
}

bool AccountInitWindow::QueryIf(const InterfaceId* id, void** out) {
  if (!(*id == kAccountInitWindowId)) return false;
  *out = this;  // a presence mark: it offers no operations
  return true;
}

bool AccountInitWindow::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kAccountInitWindowId;
  *count = 1;
  return true;
}

void AccountInitWindow::Message(const char* text) { (void)MessageBox(text, kCaption, kMbIconInformation); }

void AccountInitWindow::OnCreated() {
  sex_ = window() != nullptr ? ControlCast<ComboBoxControl>(window()->FindChildObject("sex")) : nullptr;
  if (sex_ != nullptr) (void)sex_->SetCurSel(0);
  kind_ = 0;
  CenterControl("");
  // Two numbers of at most ten digits, the dot and the terminator need 22 bytes.
  char text[32];
  std::snprintf(text, sizeof(text), "%u.%u", user_index_, sub_user_index_);
  SetControlText("userindex", text);
  user_ = request_->AddChild("user");
}

void AccountInitWindow::OnCommand(const std::string& name) {
  if (name == "cancel") {
    // A request already sent is not withdrawn; its late answer finds no window.
    if (window() != nullptr) window()->EndModal(0);
    return;
  }
  if (name != "active" || !Validate()) return;
  MainServerClientApi* client = nullptr;
  if (!Query(kMainServerClientId, &client)) return;
  std::string xml;
  request_->Serialize(&xml);
  const Hwnd own = window() != nullptr ? window()->Hwnd() : kNoWindow;
  // The reply is routed to this window by the request's sequence number.
  if (client->ActivateUser(kind_, user_index_, sub_user_index_, "", xml, GetControlText("pwd1"), own) == 0) return;
  // Reached only once the request is accepted; with "active" disabled, a second press cannot send
  // it again.
  EnableForm(false);
}

bool AccountInitWindow::Validate() {
  if (user_ == nullptr) return false;
  const std::string name = GetControlText("username");
  if (name.empty()) {
    Message("会员名称不能为空!");
    return false;
  }
  user_->SetAttribute("UserName", name);
  const std::string true_name = GetControlText("truename");
  if (true_name.empty()) {
    Message("用户姓名不能为空!");
    return false;
  }
  user_->SetAttribute("TrueName", true_name);
  user_->SetAttribute("NickName", true_name);
  const std::string password = GetControlText("pwd1");
  if (password.empty() || password != GetControlText("pwd2") || password.size() < kMinPasswordBytes) {
    Message("密码不能为空,最少为6位,且输入需一致!");
    return false;
  }
  user_->SetAttribute("Passwords", password);
  const std::string question = GetControlText("pwd_what");
  if (question.empty()) {
    Message("密码提示问题不能为空!");
    return false;
  }
  user_->SetAttribute("Question", question);
  const std::string answer = GetControlText("pwd_answer");
  if (answer.empty()) {
    Message("密码答案不能为空!");
    return false;
  }
  user_->SetAttribute("Answer", answer);
  // Checked here but written after the gender and the index pair, which keeps the attribute order
  // the test compares.
  const std::string unit = GetControlText("unit");
  if (unit.empty()) {
    Message("单位不能为空!");
    return false;
  }
  // The first item (0) goes out as "1" and the second (1) as "0"; a missing control gives -1 and
  // so also "1".
  const int sex = sex_ != nullptr ? sex_->GetCurSel() : -1;
  user_->SetAttribute("Gender", sex == 1 ? "0" : "1");
  user_->SetAttributeNumber("UserIndex", user_index_);
  user_->SetAttributeNumber("SubUserIndex", sub_user_index_);
  user_->SetAttribute("Unit", unit);
  // Telephone and address are optional, and empty text is sent as an empty attribute.
  user_->SetAttribute("Tel", GetControlText("tel"));
  user_->SetAttribute("Address", GetControlText("addr"));
  user_->SetAttributeNumber("UserShow", kFirstUserPicture);
  return true;
}

void AccountInitWindow::EnableForm(bool enable) {
  for (const char* field : kFormFields) (void)EnableControl(field, enable);
}

void AccountInitWindow::OnWork(WParam code, LParam value) {
  if (code != kWorkRoutedReply) return;
  EnableForm(true);
  Message(value == 0 ? "初始化用户成功,请重新登录!" : "初始化用户失败!");
  if (window() != nullptr) window()->EndModal(0);
}

}  // namespace miravo
