// The two friend-request windows:
//
//   "addfriend_dlg" (FriendRequestWindow): shows the target user (its cached record's
//   "uid" and "TrueName") and sends request 39 {uid, the note of "checkinfo"} on "ok".
//
//   "retaddfriend_dlg" (FriendRequestReplyWindow): pops up when the directory server
//   forwards another user's request; the view manager posts it the request's block as 2251
//   code 100 (FriendRequestArgs below), and "accept" / "refuse" send request 45 {uid} or
//   47 {uid, empty reason}.
//
// No reply comes to either: each window sends once and closes ("cancel" and the close box
// send nothing). Both are bus listeners only, so any number of each may be open, and both
// delete themselves with their window.
//
// Threading: user-interface thread.
#pragma once

#include <cstdint>
#include <string>

#include "messaging/dialog/messaging_dialog.h"

namespace miravo {

// The block of an incoming request (2048 bytes, kFriendRequestBlockSize), in this order.
// Fields that did not fit read as 0 and "". wire format: do not reorder
struct FriendRequestArgs {
  uint32_t userid = 0;
  std::string username;
  std::string checkinfo;  // the requester's note
  uint32_t eid = 0;
  std::string ename;
};

class FriendRequestWindow final : public MessagingDialog {
 public:
  explicit FriendRequestWindow(uint32_t uid) : MessagingDialog("addfriend_dlg"), uid_(uid) {}
  ~FriendRequestWindow() override;

 private:
  void OnCreated() override;
  void OnCommand(const std::string& name) override;

  const uint32_t uid_;
};

class FriendRequestReplyWindow final : public MessagingDialog {
 public:
  FriendRequestReplyWindow() : MessagingDialog("retaddfriend_dlg") {}
  ~FriendRequestReplyWindow() override;

 private:
  void OnCreated() override { CenterControl(""); }
  // 2251 code 100: the request's block (FriendRequestArgs), freed here.
  void OnWork(WParam code, LParam block) override;
  void OnCommand(const std::string& name) override;

  uint32_t userid_ = 0;
  uint32_t eid_ = 0;
};

}  // namespace miravo
