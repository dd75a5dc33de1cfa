/*
 * Shows a GroupConferenceWindow as a pane in a parent window, passing each call on to it; Fit does
 * nothing until Open has built the window.
 */
#include "messaging/conference/channel_room_pane.h"

namespace miravo {

ChannelRoomPane::ChannelRoomPane(ClientContext* context)
    : window_(GroupConferenceWindow::Deps{nullptr, context, nullptr}) {}

void ChannelRoomPane::Leave() {
  window_.LeaveSession();
  window_.Detach();
}

// The session is set before the window joins the bus, and Leave undoes the two steps in reverse.
void ChannelRoomPane::Join(ComponentBus* bus, uint32_t instance) {
  window_.SetSession(instance);
  window_.AttachTo(bus);
}

bool ChannelRoomPane::Open(Hwnd parent) {
  if (!window_.BuildWindow(parent, "window") || window_.window() == nullptr) return false;
  window_.window()->Show(true);
  return true;
}

void ChannelRoomPane::Fit(int width, int height) {
  if (window_.window() != nullptr) window_.window()->Move(0, 0, width, height);
}

std::unique_ptr<PlayerRoomPane> MakeChannelRoomPane(ClientContext* context) {
  return std::make_unique<ChannelRoomPane>(context);
}

}  // namespace miravo
