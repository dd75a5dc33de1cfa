// PlayerRoomPane: the chat room of the channel being watched, in the player window's "chat"
// column. The player window owns it and moves it from room to room (the room of each
// stream it plays, 0 for none); the program's assembly makes it (the messaging windows'
// room pane), so the shell needs nothing of messaging.
//
// Threading: user-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/api/client_state.h"
#include "core/bus/component_bus.h"
#include "platform/win/window_system.h"

namespace miravo {

class PlayerRoomPane {
 public:
  virtual ~PlayerRoomPane() = default;
  // Leaves the room it is in (when there is one on the bus) and comes off the bus.
  virtual void Leave() = 0;
  // Joins `bus` as the pane of the room `instance` (0: none).
  virtual void Join(ComponentBus* bus, uint32_t instance) = 0;
  // Builds its window inside `parent` and shows it; false when it cannot be built.
  virtual bool Open(Hwnd parent) = 0;
  // Its window (when it has one) fills `width` x `height` of its parent.
  virtual void Fit(int width, int height) = 0;
};

// Makes the room pane of a player window whose user is `context`'s.
using PlayerRoomPaneMaker = std::function<std::unique_ptr<PlayerRoomPane>(ClientContext* context)>;

}  // namespace miravo
