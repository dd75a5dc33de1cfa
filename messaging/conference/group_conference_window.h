// GroupConferenceWindow: the skin dialog "conf2_dlg", the chat room of the channel being
// watched, shown by the player window as its conference pane. It is the conversation
// window (conference_window.h) with a member list and without status lines:
//
//   +------------------------+  height h >= 100, half = (h - 100) / 2
//   | userlist_panel  (half) |  y 0           "用户名" | "积  分"
//   | conf_out        (half) |  y half        the transcript
//   | conf_input_tool (24)   |  y 2 * half
//   | conf_in         (78)   |  y 2 * half + 22 (overlaps the tool bar by 2)
//   +------------------------+
//
// The player window owns it (it is not deleted with its window) and moves it from room to
// room: LeaveSession, detach, SetSession (the new room's instance, 0 for none), attach.
// OnClosed does nothing: a room pane stays when the client closes its conferences.
//
// Threading: as ConferenceWindow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "messaging/conference/conference_window.h"

namespace miravo {

class GroupConferenceWindow final : public ConferenceWindow {
 public:
  explicit GroupConferenceWindow(Deps deps = {});

  // Leaves the room (when there is one on the bus) and empties the list, the transcript
  // and the input. The instance stays until the next SetSession.
  void LeaveSession();

  // A room pane outlives its window.
  void OnClosed() override {}
  void OnWindowReleased() override { ReleaseWindow(); }

  // The first row whose item data is the uid; -1 when none.
  int FindUserRow(uint32_t uid);

 protected:
  void OnCreated() override;
  void OnWork(WParam code, LParam value) override;
  void OnDestroy() override;
  // WM_SIZE of the pane or its list lays them out; then the conversation's keys.
  void OnNotify(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override;

 private:
  void OnSize(SkinWindow* control, int width, int height);
  void AddUserRow(uint32_t uid);

  ListControl* list_ = nullptr;  // control "userlist", until WM_DESTROY
};

// A cell or column header of the member list: <text><font color="0,0,117" size="9">..
std::string MemberCellXml(std::string_view text);

}  // namespace miravo
