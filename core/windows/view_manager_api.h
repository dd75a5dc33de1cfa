// The view manager's interface ({30,1}) as the core calls it: popups, the friend-request
// answer window and conversation windows.
//
// Threading: any; OpenConference with `wait` blocks until the user-interface thread has
// handled it, so a caller holding a lock that the UI thread may need passes false.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/win/window_system.h"

namespace miravo {

// Kind of the popup that tells that a user came online.
inline constexpr std::string_view kPopupUserLine = "user_line";

class ViewManagerApi {
 public:
  // Adds the message to the system log and posts code 4 with the "popo" element
  // (attribute "type" = kind, the message as its text) for the popup toast.
  virtual void ShowPopup(std::string_view kind, std::string_view message) = 0;
  // Posts code 7 with a 2048-byte block {u32 user id, string user name, string note,
  // u32 enterprise id, string enterprise name}; the view manager opens the answer window.
  virtual void OpenFriendRequestReply(OwnedBlock block) = 0;
  // Delivers code 12 with the conference's instance number: sent (returns once handled)
  // when `wait`, posted otherwise. Opens the conversation window unless one exists.
  virtual void OpenConference(uint32_t instance, bool wait) = 0;

 protected:
  ~ViewManagerApi() = default;
};

}  // namespace miravo
