/*
 * Fills two windows from a user's cached directory record, one to read it and one to edit it.
 * Creation runs LoadRecord and then FillCommonFields in either window, so the window's uid must be
 * set before that. The editor keeps its parsed record for as long as it lives: picture choices go
 * into it at once, the typed fields when "modify" is pressed. From there Validate gathers and
 * checks, Send writes a local copy and passes the record to the server client, and OnWork takes
 * the result and updates the cache.
 */
#include "messaging/userinfo/user_info_windows.h"

#include <cstdio>

#include "core/api/main_server_client_api.h"
#include "core/data/user_info_cache_api.h"
#include "core/services/value_table.h"
#include "core/store/local_store.h"
#include "core/util/paths.h"
#include "core/windows/window_ids.h"
#include "messaging/dialog/user_picture.h"
#include "shell/app/shell_apis.h"
#include "shell/skin/script_host.h"
#include "shell/skin/skin_window.h"

namespace miravo {

namespace {

// The picture panel's cells and its popup (pixels).
constexpr int kPictureCell = 112;
constexpr int kPanelWidth = 229;
constexpr int kPanelHeight = 144;
constexpr int kPanelBelowCursor = 10;
// The shortest password the form accepts (bytes).
constexpr size_t kMinPasswordBytes = 6;

// The cached record of the uid, parsed into `root`; its "user" element or null.
XmlElement* LoadRecord(const BusClient& from, uint32_t uid, XmlElement* root) {
  UserInfoCacheApi* cache = nullptr;
  if (!from.Query(kUserInfoCacheId, &cache)) return nullptr;
  root->ParseInto(cache->UserXml(uid));
  XmlElement* user = root->ChildByName("user");
  // The element belongs to the tree under `root`, so the result is good only while the caller
  // keeps `root` alive and unparsed.
  return user->IsValid() ? user : nullptr;
}

void ShowPicture(SkinView* view, uint32_t number) {
  SkinWindow* image = view->FindControl("usershow");
  if (image == nullptr) return;
  // A local that must outlive the Send below, which gets only a raw pointer to its characters.
  const std::string path = UserPictureFile(number);
  (void)image->Send(kUiSetPicture, kUserPictureKey, reinterpret_cast<LParam>(path.c_str()));
}

// The texts both windows show.
void FillCommonFields(SkinView* view, const XmlElement* user) {
  // UserIndex "12" and SubUserIndex "3" show as "12.3"; with both absent only the dot remains.
  view->SetControlText("userindex", user->Attribute("UserIndex").ValueOrEmpty() + "." +
                                        user->Attribute("SubUserIndex").ValueOrEmpty());
  view->SetControlText("username", user->Attribute("UserName").ValueOrEmpty());
  view->SetControlText("truename", user->Attribute("TrueName").ValueOrEmpty());
  view->SetControlText("unit", user->Attribute("Unit").ValueOrEmpty());
  view->SetControlText("tel", user->Attribute("Tel").ValueOrEmpty());
  view->SetControlText("addr", user->Attribute("Address").ValueOrEmpty());
  // A UserShow that is missing, not a number or out of range, such as "abc" or "999", shows
  // picture 1001.
  ShowPicture(view, UserPictureNumber(user->Attribute("UserShow").ValueView()));
}

// Only the exact text "0" is male; "1", "2" and a missing attribute all count as female.
bool IsMale(const XmlElement* user) { return user->Attribute("Gender").ValueView() == "0"; }

}  // namespace

// ---- UserRecordDialog ----

// The bus side of both windows: their own identifier only, with no interface.
bool UserRecordDialog::QueryIf(const InterfaceId* id, void** out) {
  // The identifier is made from uid_ at each call, so a uid set after the window was announced
  // would change what it answers to.
  if (!(*id == id_of_(uid_))) return false;
  *out = nullptr;
  return true;
}

bool UserRecordDialog::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = id_of_(uid_);
  *count = 1;
  return true;
}

// ---- UserInfoWindow ----

UserInfoWindow::UserInfoWindow() : UserRecordDialog("userinfo_dlg", UserInfoWindowId) {}

UserInfoWindow::~UserInfoWindow() { Detach(); }

void UserInfoWindow::OnCommand(const std::string& name) {
  if ((name == "ok" || name == "cancel") && window() != nullptr) window()->Close();
}

void UserInfoWindow::OnCreated() {
  CenterControl("");
  // `user` points into this tree, so every text has to be set before the function returns.
  std::unique_ptr<XmlElement> root = XmlElement::NewRoot();
  const XmlElement* user = LoadRecord(*this, uid_, root.get());
  if (user == nullptr) return;  // the skin's texts stay
  FillCommonFields(this, user);
  SetControlText("sex", IsMale(user) ? "男" : "女");
}

// ---- ModifyUserInfoWindow ----

ModifyUserInfoWindow::ModifyUserInfoWindow() : UserRecordDialog("modify_userinfo_dlg", ModifyUserInfoWindowId) {}

// Runs in this destructor, while record_ and this class's overrides still exist; in a base
// destructor both would be gone.
ModifyUserInfoWindow::~ModifyUserInfoWindow() { Detach(); }

void ModifyUserInfoWindow::OnNotify(SkinWindow* control, uint32_t message, WParam, LParam lparam, bool* handled) {
  if (control != window() || message != kUiPictureChosen) return;
  *handled = true;
  // The panel reports an index from 0: the third picture, index 2, becomes 1001 + 2 = 1003.
  OnPictureChosen(kFirstUserPicture + static_cast<uint32_t>(lparam));
}

// The skin's controls are borrowed, not owned; the pointers are cleared so that later calls meet
// null, which their users test for.
void ModifyUserInfoWindow::OnDestroy() {
  pictures_ = nullptr;
  sex_ = nullptr;
}

void ModifyUserInfoWindow::OnCreated() {
  CenterControl("");
  if (window() != nullptr) {
    pictures_ = ControlCast<PicturePanel>(window()->FindChildObject("picturedlg_show"));
    sex_ = ControlCast<ComboBoxControl>(window()->FindChildObject("sex"));
  }
  if (pictures_ != nullptr) {
    pictures_->SetCellSize(kPictureCell, kPictureCell);
    (void)pictures_->LoadFolder(SkinPath(kUserPictureFolder));
  }
  // Parsed into the member rather than a local tree, because the edits are made on this record and
  // attributes the form does not show must go back with it.
  if (const XmlElement* user = LoadRecord(*this, uid_, record_.get())) {
    FillCommonFields(this, user);
    // Item 1 is male and item 0 female, the same mapping Validate uses in reverse.
    if (sex_ != nullptr) (void)sex_->SetCurSel(IsMale(user) ? 1 : 0);
    return;
  }
  // Nothing to edit: the form cannot be sent.
  (void)EnableControl("modify", false);
  (void)EnableControl("select", false);
}

XmlElement* ModifyUserInfoWindow::User() const {
  XmlElement* user = record_->ChildByName("user");
  return user->IsValid() ? user : nullptr;
}

bool ModifyUserInfoWindow::PasswordChecked() {
  SkinWindow* box = FindControl("change_pwd");
  // A skin without the check box counts as unchecked, so no password is asked for or sent.
  return box != nullptr && box->Send(kBmGetCheck, 0, 0) == 1;
}

void ModifyUserInfoWindow::OnCommand(const std::string& name) {
  if (name == "change_pwd") {
    const bool on = PasswordChecked();
    (void)EnableControl("pwd1", on);
    (void)EnableControl("pwd2", on);
  } else if (name == "select") {
    if (pictures_ == nullptr || window() == nullptr) return;
    ScriptHost* host = ScriptHost::Current();
    // Without a script host the panel falls back to the origin. With the cursor at (300, 200) it
    // opens at (300, 210), just below the pointer.
    const UiPoint at = host != nullptr && host->ui() != nullptr ? host->ui()->CursorPos() : UiPoint{0, 0};
    pictures_->PopupAt(window()->Hwnd(), at.x, at.y + kPanelBelowCursor, kPanelWidth, kPanelHeight);
  } else if (name == "cancel") {
    if (window() != nullptr) window()->Close();
  } else if (name == "modify") {
    if (Validate()) Send();
  }
}

// Checks password, name and unit in that order and stops at the first failure with one message.
// Accepted values are written to record_ on the way, so a later failure leaves the earlier ones
// there; the next attempt overwrites them. Only a true result lets Send run.
bool ModifyUserInfoWindow::Validate() {
  XmlElement* user = User();
  if (user == nullptr) return false;
  if (PasswordChecked()) {
    const std::string pwd1 = GetControlText("pwd1");
    // "abcde" typed twice matches but has 5 bytes, so it is refused.
    if (pwd1.empty() || pwd1 != GetControlText("pwd2") || pwd1.size() < kMinPasswordBytes) {
      (void)MessageBox("密码不能为空,最少为6位,且输入需一致!", kAccountCaption, kMbIconInformation);
      return false;
    }
    (void)user->SetAttribute("Passwords", pwd1);
  } else {
    // A password typed in an earlier attempt is not sent again once the box is cleared.
    (void)user->RemoveAttribute("Passwords");
  }
  const std::string true_name = GetControlText("truename");
  if (true_name.empty()) {
    (void)MessageBox("用户姓名不能为空!", kAccountCaption, kMbIconInformation);
    return false;
  }
  (void)user->SetAttribute("TrueName", true_name);
  const std::string unit = GetControlText("unit");
  if (unit.empty()) {
    (void)MessageBox("单位不能为空!", kAccountCaption, kMbIconInformation);
    return false;
  }
  (void)user->SetAttribute("Gender", sex_ != nullptr && sex_->GetCurSel() == 1 ? "0" : "1");
  (void)user->SetAttribute("Unit", unit);
  (void)user->SetAttribute("Tel", GetControlText("tel"));
  (void)user->SetAttribute("Address", GetControlText("addr"));
  // Only a missing or empty number is filled in, with the picture the window already shows for it.
  if (user->Attribute("UserShow").ValueView().empty()) (void)user->SetAttributeNumber("UserShow", kFirstUserPicture);
  return true;
}

// Removes the password from a copy, since Send still needs it in record_ for the request.
std::string ModifyUserInfoWindow::RecordWithoutPassword() const {
  std::unique_ptr<XmlElement> copy = XmlElement::NewRoot();
  copy->Assign(record_.get());
  XmlElement* user = copy->ChildByName("user");
  if (user->IsValid()) (void)user->RemoveAttribute("Passwords");
  std::string text;
  copy->Serialize(&text);
  return text;
}

void ModifyUserInfoWindow::Send() {
  MainServerClientApi* server = nullptr;
  ValueTableApi* table = nullptr;
  // Leaves before the file or the buttons are touched, so the form stays as it was.
  if (!Query(kMainServerClientId, &server) || !Query(kValueTableId, &table) || window() == nullptr) return;
  (void)LocalStore::WriteXmlFile(LocalStore::UserPath("\\tempxml\\modifyuserinfo.xml"), RecordWithoutPassword());
  // Taken from record_ itself, so a password accepted by Validate is in this text and not in the
  // file written above.
  std::string text;
  record_->Serialize(&text);
  // The client records the reply's route with the request (before any reply can come).
  (void)server->ModifyUserInfo(text, window()->Hwnd());
  (void)EnableControl("modify", false);
  (void)EnableControl("select", false);
}

// Other work codes are ignored. The buttons come back before the result is looked at, so after a
// failure the user can correct the form and send again.
void ModifyUserInfoWindow::OnWork(WParam code, LParam value) {
  if (code != kWorkRoutedReply) return;
  (void)EnableControl("select", true);
  (void)EnableControl("modify", true);
  // Zero is success; any other value leaves the cache untouched and the window open.
  if (value != 0) {
    (void)MessageBox("修改信息失败!", kAccountCaption, kMbIconInformation);
    return;
  }
  UserInfoCacheApi* cache = nullptr;
  // Stored before the message box, so a card opened from now on reads the new record.
  if (Query(kUserInfoCacheId, &cache)) cache->StoreUserInfo(RecordWithoutPassword());
  (void)MessageBox("修改信息成功!", kAccountCaption, kMbIconInformation);
  // The box waits for the user, and the window may have gone meanwhile, hence the new test.
  if (window() != nullptr) window()->Close();
}

// Without a record only the displayed picture changes and nothing is kept.
void ModifyUserInfoWindow::OnPictureChosen(uint32_t number) {
  ShowPicture(this, number);
  if (XmlElement* user = User()) (void)user->SetAttributeNumber("UserShow", number);
}

}  // namespace miravo
