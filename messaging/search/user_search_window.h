// UserSearchWindow: the user search wizard "searchuser_dlg" ({30,11}, one at a time). Page 1
// takes a full name; page 2 lists what the directory server finds, ten users to a page,
// with paging buttons; "添 加" asks the chosen user to become a friend (the friend request
// window).
//
//   page 1 --"next" with a text--> page 2, search (cache emptied), "正在查询第1页"
//   page 2 --"next_page" past the cache--> request page n (one request at a time)
//          --"next_page"/"prev_page" within the cache--> shown from the cache, no request
//          --"prev"--> page 1 (the cache stays until the next search)
//
// Requests are command 51 {page, kind 2, "TrueName", text}; the reply (2251 code 100) is a
// 4096-byte block {u16 result, u16 page, string "userlist" XML}. Paging stops at the first
// page with fewer than ten users or after a failed reply.
//
// Replies belong to one search: a new search takes the route of a request still in flight
// off the value table (its reply then reaches no window), and a reply that was already on
// its way is dropped when it arrives, so it never lands in the new search's cache.
//
// Found users go into the user information cache for the friend request window, but only
// users the cache does not know yet and never the logged-in user: a search result is a
// partial record and would otherwise replace a full one (the own record is what the
// editor sends back).
//
// Threading: user-interface thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "core/api/client_state.h"
#include "messaging/dialog/messaging_dialog.h"
#include "platform/ui/ui_engine.h"

namespace miravo {

// Users on a full page; fewer ends the search. wire format: do not renumber
inline constexpr size_t kSearchPageUsers = 10;
// The search kind and field the wizard sends. wire format: do not renumber
inline constexpr uint16_t kSearchKindName = 2;
inline constexpr const char* kSearchFieldTrueName = "TrueName";

class UserSearchWindow final : public MessagingDialog {
 public:
  // `context` (borrowed; null: the process's) gives the logged-in user's uid.
  explicit UserSearchWindow(ClientContext* context = nullptr);
  ~UserSearchWindow() override;

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;
  // The four column widths for a list `width` pixels wide.
  static void ColumnWidths(int width, int out[4]);

 private:
  void OnCreated() override;
  void OnDestroy() override { list_ = nullptr; }
  // 2251 code 100: a reply page's block, freed here.
  void OnWork(WParam code, LParam block) override;
  // The list resized: its columns follow.
  void OnNotify(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override;
  void SetPage(int page);
  bool CheckSearchText();
  void Search(bool reset);
  void ShowSearching();
  void OnSearchReply(uint16_t result, uint16_t page, const std::string& xml);
  void ShowResultPage();
  void OnCommand(const std::string& name) override;
  void AddSelected();
  void ResizeColumns(int width);
  void Message(const char* text);

  ClientContext* const context_;
  int wizard_page_ = 0;
  ListControl* list_ = nullptr;  // the skin's "userlist", until WM_DESTROY
  std::map<uint16_t, std::string> cache_;  // page -> its serialised "userlist"
  uint16_t current_page_ = 0;
  bool request_allowed_ = false;  // no request in flight and more pages may exist
  bool last_page_ = false;        // a short or failed reply came
  std::string search_field_ = kSearchFieldTrueName;
  std::string search_text_;
  uint16_t search_kind_ = kSearchKindName;
  uint16_t pending_seq_ = 0;     // the request in flight, 0 when none
  int stale_replies_ = 0;        // replies of earlier searches already on their way
};

}  // namespace miravo
