/*
 * Looks up windows on the bus by interface identifier and returns typed pointers, or null when the
 * query fails. Where the shell widens a core interface, the lookup asks for the core type and
 * casts it down through FindWide; the player window and its frame are queried directly.
 */
#include "shell/app/shell_apis.h"

namespace miravo {

namespace {

// The provider hands out the core's interface; the shell's window derives the wider one
// from it (see the header).
template <class Wide, class Core>
Wide* FindWide(const BusClient& from, InterfaceId id) {
  Core* core = nullptr;
  if (!from.Query(id, &core) || core == nullptr) return nullptr;
  // The cast is unchecked, so it holds only while the object registered under this identifier
  // really derives from Wide.
  return static_cast<Wide*>(core);
}

}  // namespace

ViewManagerShellApi* FindViewManager(const BusClient& from) {
  return FindWide<ViewManagerShellApi, ViewManagerApi>(from, kViewManagerId);
}

MainFrameShellApi* FindMainFrame(const BusClient& from) {
  return FindWide<MainFrameShellApi, MainFrameApi>(from, kMainFrameId);
}

WorkingDialogShellApi* FindWorkingDialog(const BusClient& from) {
  return FindWide<WorkingDialogShellApi, WorkingDialogApi>(from, kWorkingDialogId);
}

ChannelDialogShellApi* FindChannelDialog(const BusClient& from, uint32_t instance) {
  return FindWide<ChannelDialogShellApi, ChannelDialogApi>(from, ChannelDialogId(instance));
}

PlayerWindowApi* FindPlayerWindow(const BusClient& from) {
  PlayerWindowApi* player = nullptr;
  return from.Query(kPlayerWindowId, &player) ? player : nullptr;
}

PlayerWapWindowApi* FindPlayerFrame(const BusClient& from) {
  PlayerWapWindowApi* frame = nullptr;
  return from.Query(kPlayerWapWindowId, &frame) ? frame : nullptr;
}

}  // namespace miravo
