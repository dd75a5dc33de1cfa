// The login window's interface ({30,3}) as the core calls it: the login reply, re-enabling
// the inputs, "logged in elsewhere" and the version check's answer. Each operation posts
// 2251 to the window and returns at once (codes in window_ids.h); when the window does not
// exist nothing is posted.
//
// Threading: any (the directory client calls it on the socket thread, the clock service on
// the clock thread).
#pragma once

#include <cstdint>
#include <string_view>

namespace miravo {

class LoginDialogApi {
 public:
  // Code 1 with a 1024-byte block {u16 result, string description}. 0 is "logged in";
  // the window shows the result and clears the login-in-progress flag.
  virtual void OnLoginReply(uint16_t result, std::string_view description) = 0;
  // Code 3: the window enables its input controls again.
  virtual void EnableControls() = 0;
  // Code 4 with the value: the account logged in elsewhere.
  virtual void LoggedInElsewhere(uint16_t value) = 0;
  // Code 5 with the value: the answer to the version check; the window starts the updater
  // when the "update" section has a link.
  virtual void UpdateNeeded(uint16_t value) = 0;

 protected:
  ~LoginDialogApi() = default;
};

}  // namespace miravo
