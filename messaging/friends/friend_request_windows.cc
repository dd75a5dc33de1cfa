/*
 * Handles both ends of a friend request. One window takes its target uid at construction, fills
 * its controls from the cached record and sends the typed note. The other starts empty, is filled
 * when a posted block arrives, and answers the uid kept from that block. Both close after handing
 * over their message.
 */
#include "messaging/friends/friend_request_windows.h"

#include <memory>

#include "core/api/main_server_client_api.h"
#include "core/buffer/arg_buffer.h"
#include "core/data/user_info_cache_api.h"
#include "core/windows/window_ids.h"
#include "core/xml/xml_element.h"
#include "shell/skin/skin_window.h"

namespace miravo {

// ---- FriendRequestWindow ----

FriendRequestWindow::~FriendRequestWindow() { Detach(); }

void FriendRequestWindow::OnCreated() {
  CenterControl("");
  UserInfoCacheApi* cache = nullptr;
  if (!Query(kUserInfoCacheId, &cache)) return;
  std::unique_ptr<XmlElement> root = XmlElement::FromText(cache->UserXml(uid_));
  // A missing user still yields an element here, whose attributes read as empty, so no null check
  // is needed.
  const XmlElement* user = root->ChildByName("user");
  // Without a cached record both stay empty; the request still goes to the stored uid.
  SetControlText("userid", user->Attribute("uid").ValueOrEmpty());
  SetControlText("username", user->Attribute("TrueName").ValueOrEmpty());
}

void FriendRequestWindow::OnCommand(const std::string& name) {
  if (name == "ok") {
    MainServerClientApi* server = nullptr;
    if (Query(kMainServerClientId, &server)) (void)server->SendFriendRequest(uid_, GetControlText("checkinfo"));
    // Close comes last because the object deletes itself with its window; the note had to be read
    // while the controls existed.
    if (window() != nullptr) window()->Close();
  } else if (name == "cancel") {
    if (window() != nullptr) window()->Close();
  }
}

// ---- FriendRequestReplyWindow ----

FriendRequestReplyWindow::~FriendRequestReplyWindow() { Detach(); }

void FriendRequestReplyWindow::OnWork(WParam code, LParam block) {
  if (code != kWorkRoutedReply || block == 0) return;
  ArgBuffer in;
  in.Attach(reinterpret_cast<void*>(block), kFriendRequestBlockSize);
  FriendRequestArgs args;
  args.userid = in.GetU32();
  args.username = in.GetString();
  args.checkinfo = in.GetString();
  args.eid = in.GetU32();
  args.ename = in.GetString();
  // Freed only after the strings are held by args, since the reader works on this memory.
  ArgBuffer::DeleteBlock(reinterpret_cast<void*>(block));
  // OnCommand answers this stored uid, not the text in the control.
  userid_ = args.userid;
  eid_ = args.eid;
  SetControlText("userid", std::to_string(args.userid));
  SetControlText("eid", std::to_string(args.eid));
  SetControlText("username", args.username);
  SetControlText("checkinfo", args.checkinfo);
  SetControlText("ename", args.ename);
}

void FriendRequestReplyWindow::OnCommand(const std::string& name) {
  if (name != "accept" && name != "refuse") return;
  MainServerClientApi* server = nullptr;
  if (Query(kMainServerClientId, &server)) {
    if (name == "accept") (void)server->AcceptFriendRequest(userid_);
    if (name == "refuse") (void)server->RefuseFriendRequest(userid_, "");
  }
  if (window() != nullptr) window()->Close();
}

}  // namespace miravo
