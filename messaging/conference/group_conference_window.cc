/*
 * Lays out a conference pane and keeps its member list in step with the session. OnWork drives the
 * list: a member-list code rebuilds it from the session, while an entry or a departure changes one
 * row; message and failure codes go on to the shared conversation handlers. Rows are found by the
 * uid stored as item data, not by their text. The list pointer is valid only between OnCreated and
 * OnDestroy, so code that reaches the list depends on a null check.
 */
#include "messaging/conference/group_conference_window.h"

#include <memory>

#include "core/data/user_info_cache_api.h"
#include "core/util/paths.h"
#include "core/xml/xml_element.h"
#include "shell/skin/skin_window.h"

namespace miravo {

namespace {

// Heights of the pane's fixed parts (pixels).
constexpr int kFixedHeight = 100;
constexpr int kToolHeight = 24;
constexpr int kInputHeight = 78;
constexpr int kInputOverlap = 2;
constexpr int kNameColumnWidth = 160;

}  // namespace

std::string MemberCellXml(std::string_view text) {
  std::unique_ptr<XmlElement> root = XmlElement::NewRoot();
  XmlElement* cell = root->AddChild("text");
  XmlElement* font = cell->AddChild("font");
  font->SetAttribute("color", "0,0,117");
  font->SetAttribute("size", "9");
  // With empty text the cell keeps its font element, just without content.
  if (!text.empty()) font->SetText(text);
  return cell->ToString();
}

GroupConferenceWindow::GroupConferenceWindow(Deps deps) : ConferenceWindow(deps, "conf2_dlg") {}

void GroupConferenceWindow::LeaveSession() {
  if (ConferenceSessionApi* session = Session()) session->Leave();
  if (list_ != nullptr) list_->DeleteAllItems();
  if (transcript_ != nullptr) transcript_->Clear();
  if (input_ != nullptr) input_->Clear();
}

void GroupConferenceWindow::OnNotify(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam,
                                     bool* handled) {
  // The message packs the width into the low 16 bits of lparam and the height into the next 16.
  if (message == kWmSize) OnSize(control, static_cast<int>(lparam & 0xFFFF), static_cast<int>((lparam >> 16) & 0xFFFF));
  ConferenceWindow::OnNotify(control, message, wparam, lparam, handled);
}

void GroupConferenceWindow::OnSize(SkinWindow* control, int width, int height) {
  if (control == window()) {
    // A smaller height would make half negative, so the controls keep their last places.
    if (height < kFixedHeight) return;
    // At height 250, half is 75: the tool bar starts at 150 and the input at 172, ending exactly
    // at 250. At 251 the division drops the remainder, so one pixel stays free at the bottom.
    const int half = (height - kFixedHeight) / 2;
    auto move = [&](const char* name, int y, int h) {
      if (SkinWindow* c = FindControl(name)) c->Move(0, y, width, h, true);
    };
    move("userlist_panel", 0, half);
    move("conf_out", half, half);
    move("conf_input_tool", 2 * half, kToolHeight);
    move("conf_in", 2 * half + kToolHeight - kInputOverlap, kInputHeight);
  } else if (control->Name() == "userlist" && list_ != nullptr) {
    (void)list_->SetColumnWidth(0, kNameColumnWidth);
    (void)list_->SetColumnWidth(1, width - kNameColumnWidth);
  }
}

void GroupConferenceWindow::OnCreated() {
  BindTranscriptAndInput();
  if (window() != nullptr) window()->Center();
  list_ = window() != nullptr ? ControlCast<ListControl>(window()->FindChildObject("userlist")) : nullptr;
  if (list_ != nullptr) {
    list_->SetImageFolder(SkinPath("\\listctrl\\"));
    (void)list_->InsertColumn(MemberCellXml("用户名"), 0, -1, 15, 0);
    (void)list_->InsertColumn(MemberCellXml("积  分"), 1, -1, 15, 0);
  }
  ShowPeer();
}

void GroupConferenceWindow::OnDestroy() {
  ConferenceWindow::OnDestroy();
  list_ = nullptr;
}

int GroupConferenceWindow::FindUserRow(uint32_t uid) {
  if (list_ == nullptr) return -1;
  for (int row = 0; row < list_->GetItemCount(); ++row) {
    if (list_->GetItemData(row) == uid) return row;
  }
  return -1;
}

void GroupConferenceWindow::AddUserRow(uint32_t uid) {
  UserInfoCacheApi* users = Users();
  if (list_ == nullptr || users == nullptr) return;
  // The returned row, not the requested one, addresses the second column and the item data. Until
  // the uid is stored there, FindUserRow cannot find the row.
  const int row = list_->InsertItem(list_->GetItemCount(), 0, MemberCellXml(users->DisplayName(uid)), 0);
  if (row < 0) return;
  (void)list_->SetItemText(row, 1, MemberCellXml(users->UserAttribute(uid, "Wealth")));
  (void)list_->SetItemData(row, uid);
}

void GroupConferenceWindow::OnWork(WParam code, LParam value) {
  switch (code) {
    case kConferenceWorkMemberList: {
      ConferenceSessionApi* session = Session();
      if (session == nullptr || list_ == nullptr) return;
      // Emptied first because the loop below adds members without looking for existing rows.
      list_->DeleteAllItems();
      for (const auto& [uid, status] : session->GetInfo().members) AddUserRow(uid);
      return;
    }
    case kConferenceWorkMemberEntered:
      // A repeated entry for a listed uid changes nothing, which keeps the list at one row per
      // member.
      if (FindUserRow(static_cast<uint32_t>(value)) == -1) AddUserRow(static_cast<uint32_t>(value));
      return;
    case kConferenceWorkMemberLeft: {
      const int row = FindUserRow(static_cast<uint32_t>(value));
      // A row of 0 or more also proves that list_ is set, since FindUserRow answers -1 without a
      // list.
      if (row >= 0) (void)list_->DeleteItem(row);
      return;
    }
    case kConferenceWorkMessage:
      HandleMessageReceived(value);
      return;
    case kConferenceWorkSendFailed:
      HandleSendFailed(value);
      return;
    default:
      return;  // the room shows no status lines
  }
}

}  // namespace miravo
