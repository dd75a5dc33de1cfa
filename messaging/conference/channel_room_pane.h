// ChannelRoomPane: the player window's room pane (shell/windows/player_room_pane.h) made of
// the group conference window "conf2_dlg" (group_conference_window.h). The program's
// assembly hands MakeChannelRoomPane to the player window.
//
// Threading: as GroupConferenceWindow.
#pragma once

#include <memory>

#include "messaging/conference/group_conference_window.h"
#include "shell/windows/player_room_pane.h"

namespace miravo {

class ChannelRoomPane final : public PlayerRoomPane {
 public:
  explicit ChannelRoomPane(ClientContext* context);

  void Leave() override;
  void Join(ComponentBus* bus, uint32_t instance) override;
  bool Open(Hwnd parent) override;
  void Fit(int width, int height) override;

  GroupConferenceWindow& window() { return window_; }

 private:
  GroupConferenceWindow window_;
};

// A PlayerRoomPaneMaker.
std::unique_ptr<PlayerRoomPane> MakeChannelRoomPane(ClientContext* context);

}  // namespace miravo
