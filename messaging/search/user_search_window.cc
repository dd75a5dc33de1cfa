/*
 * Runs a two-step user search: the first step takes the text, the second shows result pages
 * fetched one at a time and kept in cache_. A request's reply comes back as posted work, is
 * unpacked, cached by page number and drawn if it is the current page; paging back reads the cache
 * alone. request_allowed_ and last_page_ decide whether another page may be asked for.
 * pending_seq_ and stale_replies_ keep answers to an abandoned search out of the next one.
 */
#include "messaging/search/user_search_window.h"

#include <memory>

#include "core/api/main_server_client_api.h"
#include "core/buffer/arg_buffer.h"
#include "core/data/contacts_model_api.h"
#include "core/data/user_info_cache_api.h"
#include "core/services/value_table.h"
#include "core/util/paths.h"
#include "core/windows/window_ids.h"
#include "core/xml/xml_element.h"
#include "shell/app/shell_apis.h"
#include "shell/skin/skin_window.h"

namespace miravo {

namespace {

constexpr const char* kCaption = "Miravo";
constexpr const char* kHeaderColor = "0,0,117";
constexpr const char* kCellColor = "0,0,0";
// The list's column insert and header height, passed through to the engine.
constexpr int kColumnWidthUnset = -1;
constexpr int kColumnFormat = 15;

// A header or cell text as the list takes it: <text><font color=".." size="9">text</font></text>.
std::string CellXml(std::string_view text, const char* color) {
  // Built as elements and serialized, not joined as strings, so a name holding markup characters
  // cannot break the cell's own markup.
  std::unique_ptr<XmlElement> root = XmlElement::NewRoot();
  XmlElement* font = root->AddChild("text")->AddChild("font");
  (void)font->SetAttribute("color", color);
  (void)font->SetAttribute("size", "9");
  (void)font->SetText(text);
  std::string out;
  root->Serialize(&out);
  return out;
}

// Each element of "userlist" from its first "user" on.
template <class Fn>
void ForEachUser(XmlElement* list, Fn fn) {
  // The end of the list is an element that is not valid, not a null pointer, so IsValid is called
  // on the result directly.
  for (XmlElement* e = list->ChildByName("user"); e->IsValid(); e = e->NextSiblingElement()) fn(e);
}

}  // namespace

UserSearchWindow::UserSearchWindow(ClientContext* context)
    : MessagingDialog("searchuser_dlg"), context_(context != nullptr ? context : ClientContext::Process()) {}

UserSearchWindow::~UserSearchWindow() { Detach(); }

bool UserSearchWindow::QueryIf(const InterfaceId* id, void** out) {
  if (!(*id == kUserSearchWindowId)) return false;
  *out = nullptr;  // no interface: the view manager only asks whether the window exists
  return true;
}

bool UserSearchWindow::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kUserSearchWindowId;
  *count = 1;
  return true;
}

// Shares the width 1:2:1:3 in sevenths; the last column also takes the division's remainder, less
// 7. A width of 500 gives 71, 142, 71 and 214 + 3 - 7 = 210.
void UserSearchWindow::ColumnWidths(int w, int out[4]) {
  out[0] = w / 7;
  out[1] = 2 * w / 7;
  out[2] = w / 7;
  out[3] = 3 * w / 7 + w % 7 - 7;
}

// The low 16 bits of lparam in a size message are the new width, so the columns follow the list.
void UserSearchWindow::OnNotify(SkinWindow* control, uint32_t message, WParam, LParam lparam, bool*) {
  if (message == kWmSize && control->Name() == "userlist") ResizeColumns(static_cast<int>(lparam & 0xFFFF));
}

void UserSearchWindow::OnCreated() {
  CenterControl("");
  SkinWindow* list = FindControl("userlist");
  list_ = list != nullptr ? list->Control<ListControl>() : nullptr;
  if (list_ != nullptr) {
    list_->SetImageFolder(SkinPath("\\listctrl\\"));
    const char* headers[] = {"用户ID", "用户名", "企业ID", "企业名"};
    for (int c = 0; c < 4; ++c) {
      (void)list_->InsertColumn(CellXml(headers[c], kHeaderColor), c, kColumnWidthUnset, kColumnFormat, 0);
    }
    const UiRect rect = list->GetWindowRect();
    ResizeColumns(rect.right - rect.left);
  }
  // Page 0 does not exist; it keeps SetPage(1) from returning early as if page 1 were already
  // shown.
  wizard_page_ = 0;
  SetPage(1);
  search_kind_ = kSearchKindName;
  search_field_ = kSearchFieldTrueName;
}

void UserSearchWindow::ResizeColumns(int width) {
  if (list_ == nullptr) return;
  int widths[4];
  ColumnWidths(width, widths);
  for (int c = 0; c < 4; ++c) (void)list_->SetColumnWidth(c, widths[c]);
}

void UserSearchWindow::SetPage(int page) {
  if (page == wizard_page_ || (page != 1 && page != 2)) return;
  wizard_page_ = page;
  SkinWindow* input = FindControl("input");
  SkinWindow* result = FindControl("result");
  if (input != nullptr) input->Show(page == 1);
  if (result != nullptr) result->Show(page == 2);
  (void)EnableControl("prev", page == 2);
  (void)EnableControl("next", true);
  // One button serves both steps: OnCommand starts the search from page 1 and adds the selected
  // user from page 2.
  SetControlText("next", page == 1 ? "下一步" : "添 加");
}

bool UserSearchWindow::CheckSearchText() {
  const std::string text = GetControlText("searchvalue");
  if (text.empty()) {
    Message("请输入查询字符串!");
    return false;
  }
  // Kept apart from the field, so later pages are requested with the same text even if the field
  // has changed.
  search_text_ = text;
  return true;
}

void UserSearchWindow::Search(bool reset) {
  if (reset) {
    cache_.clear();
    current_page_ = 0;
    last_page_ = false;
    request_allowed_ = true;
    if (pending_seq_ != 0) {
      // The earlier search's request is still in flight: its reply must not reach this
      // search. Without a route it reaches no window; one already routed is on its way.
      ValueTableApi* table = nullptr;
      // Take removes the route. An empty result means it was already used, so OnWork has one reply
      // to swallow.
      if (Query(kValueTableId, &table) && table->Take(pending_seq_).empty()) ++stale_replies_;
      pending_seq_ = 0;
    }
  }
  // One request at a time: sending clears request_allowed_, and only a reset or a full result page
  // sets it again.
  if (request_allowed_ && !last_page_) {
    MainServerClientApi* server = nullptr;
    ValueTableApi* table = nullptr;
    if (Query(kMainServerClientId, &server) && Query(kValueTableId, &table) && window() != nullptr) {
      // The client records the reply's route with the request.
      pending_seq_ = server->SearchUsers(current_page_, search_kind_, search_field_, search_text_, window()->Hwnd());
    }
    request_allowed_ = false;
  }
}

// Pages count from 0 in the code and from 1 on the screen, so current_page_ 0 is announced as page
// 1.
void UserSearchWindow::ShowSearching() {
  SetControlText("pageno", "正在查询第" + std::to_string(current_page_ + 1) + "页");
  if (list_ != nullptr) list_->DeleteAllItems();
  (void)EnableControl("next_page", false);
  (void)EnableControl("prev_page", false);
}

void UserSearchWindow::OnWork(WParam code, LParam block) {
  if (code != kWorkRoutedReply || block == 0) return;
  ArgBuffer in;
  in.Attach(reinterpret_cast<void*>(block), kSearchReplyBlockSize);
  // The reads advance through the block, so their order is its layout: result, page, text.
  const uint16_t result = in.GetU16();
  const uint16_t page = in.GetU16();
  const std::string xml = in.GetString();
  // This method owns the block. It is freed once the values are copied out and before the stale
  // test, so a dropped reply is freed too.
  ArgBuffer::DeleteBlock(reinterpret_cast<void*>(block));
  if (stale_replies_ > 0) {
    --stale_replies_;  // the answer to a search the user has left
    return;
  }
  pending_seq_ = 0;
  OnSearchReply(result, page, xml);
}

void UserSearchWindow::OnSearchReply(uint16_t result, uint16_t page, const std::string& xml) {
  // A failure ends the search: with both flags set this way no page is requested until a new
  // search resets them.
  if (result != 0) {
    last_page_ = true;
    request_allowed_ = false;
    Message("查询失败!");
    return;
  }
  // The user went back to the input page. Nothing is lost, as going forward again starts a fresh
  // search.
  if (wizard_page_ != 2) return;
  std::unique_ptr<XmlElement> root = XmlElement::FromText(xml);
  XmlElement* list = root->ChildByName("userlist");
  std::string text;
  if (list->IsValid()) {
    // The reply holds the user's id as "number", while the rows and the stored records use "uid";
    // it is copied before the page is cached.
    ForEachUser(list, [](XmlElement* user) { (void)user->SetAttributeNumber("uid", user->Attribute("number").AsUnsigned()); });
    list->Serialize(&text);
  }
  // Stored even when the reply has no list, so that cache_.size() counts the pages received, which
  // the paging relies on.
  cache_[page] = text;
  // Only a full page suggests more. With exactly two full pages of matches, a third request
  // returns an empty page and ends the search.
  if (list->IsValid() && list->ChildElementCount() >= kSearchPageUsers) {
    last_page_ = false;
    request_allowed_ = true;
  } else {
    last_page_ = true;
    request_allowed_ = false;
  }
  if (page == current_page_) ShowResultPage();
}

void UserSearchWindow::ShowResultPage() {
  SetControlText("pageno", "当前为第" + std::to_string(current_page_ + 1) + "页");
  auto it = cache_.find(current_page_);
  std::unique_ptr<XmlElement> root = XmlElement::FromText(it != cache_.end() ? it->second : std::string());
  XmlElement* users = root->ChildByName("userlist");
  UiEngineWindow* list_window = list_ != nullptr ? list_->Window() : nullptr;
  // Holds back drawing while the rows are rebuilt. The returns inside the callback leave only that
  // user, so the unlocking call is still reached.
  if (list_window != nullptr) list_window->LockUpdate(true);
  if (list_ != nullptr) list_->DeleteAllItems();
  UserInfoCacheApi* cache = nullptr;
  (void)Query(kUserInfoCacheId, &cache);
  const uint32_t own = context_->session.user_id.load();
  if (users->IsValid()) {
    ForEachUser(users, [&](XmlElement* user) {
      const uint32_t uid = user->Attribute("uid").AsUnsigned();
      if (uid == 0) return;
      // A search result is a partial record: it fills the cache for users it does not
      // know, never over a full record and never over the own one.
      if (cache != nullptr && uid != own && cache->UserXml(uid).empty()) {
        std::string record;
        user->Serialize(&record);
        cache->StoreUserInfo(record);
      }
      if (list_ == nullptr) return;
      // The uid is also kept as the row's item data, which is where AddSelected reads it.
      const int row = list_->AddRow();
      if (row < 0) return;
      (void)list_->SetItemText(row, 0, CellXml(user->Attribute("uid").ValueView(), kCellColor));
      (void)list_->SetItemData(row, uid);
      (void)list_->SetItemText(row, 1, CellXml(user->Attribute("TrueName").ValueView(), kCellColor));
      (void)list_->SetItemText(row, 3, CellXml(user->Attribute("Unit").ValueView(), kCellColor));
    });
  }
  if (list_window != nullptr) list_window->LockUpdate(false);
  // With three pages cached, page 1 (2 < 3) can go forward without a request; on page 2 (3 < 3
  // fails) the flags decide.
  if (current_page_ + 1u < cache_.size()) {
    (void)EnableControl("next_page", true);
  } else if (last_page_) {
    (void)EnableControl("next_page", false);
    SetControlText("pageno", "已经到达最后一页");
  } else {
    (void)EnableControl("next_page", request_allowed_);
  }
  (void)EnableControl("prev_page", current_page_ != 0);
}

void UserSearchWindow::OnCommand(const std::string& name) {
  if (name == "prev_page") {
    if (current_page_ == 0) return;
    --current_page_;
    ShowResultPage();
  } else if (name == "next_page") {
    const size_t n = cache_.size();
    if (current_page_ + 1u < n) {
      ++current_page_;
      ShowResultPage();
    } else if (current_page_ + 1u == n && !last_page_ && request_allowed_) {
      // Advanced first, so that both the progress text and the request use the new page.
      ++current_page_;
      ShowSearching();
      Search(false);
    }
  } else if (name == "prev") {
    SetPage(1);
  } else if (name == "next") {
    if (wizard_page_ == 1) {
      if (!CheckSearchText()) return;
      SetPage(2);
      // Here the search comes before ShowSearching, because the reset sets current_page_ to 0 and
      // the progress text prints it.
      Search(true);
      ShowSearching();
    } else if (wizard_page_ == 2) {
      AddSelected();
    }
  } else if (name == "cancel") {
    if (window() != nullptr) window()->Close();
  } else if (name == "truename") {
    search_field_ = kSearchFieldTrueName;
  }
}

void UserSearchWindow::AddSelected() {
  if (list_ == nullptr) return;
  // A negative row means nothing is selected, and the command does nothing.
  const int row = list_->GetSelectedRow();
  if (row < 0) return;
  const auto uid = static_cast<uint32_t>(list_->GetItemData(row));
  if (uid == context_->session.user_id.load()) {
    Message("不能添加自己为好友!");
    return;
  }
  ContactsModelApi* contacts = nullptr;
  if (Query(kContactsModelId, &contacts) && contacts->IsFriend(uid)) {
    Message("用户已经在你有好友列表中!");
    return;
  }
  // Nothing is added here; the chosen user is handed to the friend request window.
  if (ViewManagerShellApi* view = FindViewManager(*this)) view->OpenFriendRequest(uid);
}

void UserSearchWindow::Message(const char* text) { (void)MessageBox(text, kCaption, kMbIconInformation); }

}  // namespace miravo
