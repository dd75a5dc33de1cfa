// The interface of the clock service (core component {10,3}): the steps of logging in and
// going offline, and the forwarding of presence changes, as the directory client, the
// stores and the shell call them.
//
// Threading: any; the service has no lock of its own (it changes only the process-wide
// atomics of ClientContext and calls components that guard themselves).
#pragma once

#include <cstdint>
#include <string_view>

namespace miravo {

class ClockServiceApi {
 public:
  // The last steps of a login: own record, working mode, status, machine id, silence
  // clock, channel lists.
  virtual void OnLoginComplete() = 0;
  // ClientState := online.
  virtual void SetOnline() = 0;
  // Empties the data reader, the conferences, the user cache and the channel list.
  virtual void ResetAll(bool unused) = 0;
  // Back to the login screen (when `switch_window`); clears the session's ids.
  virtual void ReturnToLogin(bool switch_window) = 0;
  // Ends the session: `connection_lost` false for logout and exit (sends request 3),
  // true for the silence time-out (switches the window itself).
  virtual void GoOffline(bool connection_lost) = 0;
  // The server ended the session (notification 0x8041); code 1: logged in elsewhere.
  virtual void KickedOffline(uint16_t code) = 0;
  // Gives the last requests time to leave (about 100 ms) at exit.
  virtual void Pause() = 0;
  // A user's presence changed (from the user cache).
  virtual void OnUserStatus(uint32_t uid, uint16_t new_status, uint16_t old_status, bool notify) = 0;
  // A user's name changed; no effect.
  virtual void OnUserName(uint32_t uid, std::string_view name) = 0;
  // A user record was stored; acts for the session's own user only.
  virtual void OnOwnUserInfo(uint32_t uid) = 0;
  // The server confirmed a status (reply 20).
  virtual void SetState(uint16_t status) = 0;
  // Shows the own status again when `user_index` is the session's.
  virtual void RefreshOwnStatus(uint32_t user_index) = 0;

 protected:
  ~ClockServiceApi() = default;
};

}  // namespace miravo
