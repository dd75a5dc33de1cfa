// The windows' interfaces on the bus as the shell's own windows reach one another. Each
// extends the interface that the core calls (core/windows), so one provider answers both:
// the provider hands out the core's interface pointer, and shell code that knows the
// provider is the shell's window (the only provider of these identifiers in the program)
// turns it into the wider interface with the Find* helpers below.
//
//   {30,1}  ViewManagerShellApi     view manager (shell/app/view_manager.h)
//   {30,2}  MainFrameShellApi       main frame
//   {30,4}  WorkingDialogShellApi   working dialog
//   {30,28} ChannelDialogShellApi   channel dialogs, instance = group (200: own list)
//   {30,29} PlayerWindowApi, {30,33} PlayerWapWindowApi: the player window and its frame
//
// Threading: as each operation says; operations that post may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "controls/playerviews/player_view_api.h"
#include "core/bus/component_bus.h"
#include "core/windows/channel_dialog_api.h"
#include "core/windows/main_frame_api.h"
#include "core/windows/view_manager_api.h"
#include "core/windows/window_ids.h"
#include "core/windows/working_dialog_api.h"
#include "platform/win/window_system.h"

namespace miravo {

// wire format: do not renumber (the player window's is the one the player views report to)
inline constexpr InterfaceId kPlayerWindowId = kPlayerWindowEventsId;
inline constexpr InterfaceId kPlayerWapWindowId{30, 33};
// The emoticon picker (messaging/conference/emoticon_picker.h).
inline constexpr InterfaceId kEmoticonPickerId{30, 19};
// The user windows the view manager opens once (per user): it asks the bus whether one
// exists. wire format: do not renumber
inline constexpr InterfaceId kUserSearchWindowId{30, 11};
constexpr InterfaceId UserInfoWindowId(uint32_t uid) { return InterfaceId(30, 24, uid); }
constexpr InterfaceId ModifyUserInfoWindowId(uint32_t uid) { return InterfaceId(30, 25, uid); }

class ViewManagerShellApi : public ViewManagerApi {
 public:
  // Posts 0 (the exit sequence) after the sound notifier left the bus.
  virtual void Exit() = 0;
  // The session ended (logout, or the server ended it or fell silent): a channel started
  // since the last end stops as at logout (the player stops, which stops the streaming
  // shell, and its floating frame hides). Thread: UI.
  virtual void EndChannel() = 0;
  // Posts 1: opens the main frame.
  virtual void OpenMainFrame() = 0;
  // Posts 5: the user search window, unless one is open.
  virtual void OpenUserSearch() = 0;
  // Posts 6: a friend request to the user.
  virtual void OpenFriendRequest(uint32_t uid) = 0;
  // Posts 20 / 21: the user's card / the editor of the user's own record, unless open.
  virtual void OpenUserInfo(uint32_t uid) = 0;
  virtual void OpenModifyUserInfo(uint32_t uid) = 0;
  // Posts 22 with a 512-byte block holding the user index text.
  virtual void OpenAccountInit(std::string_view text) = 0;
  // Posts 24 with a block of the text's length + 256 bytes (no window; the block is freed).
  virtual void PostCode24(std::string_view text) = 0;
  // The managed windows, destroyed at exit. Thread: UI.
  virtual void RegisterWindow(Hwnd hwnd) = 0;
  virtual void UnregisterWindow(Hwnd hwnd) = 0;
  // The text commands. Thread: UI.
  virtual void RunCommand(std::string_view name, std::string_view argument) = 0;
  // Posts 29: the player frame and the player window, once each.
  virtual void OpenPlayer() = 0;
  // Posts 14: the emoticon picker, once.
  virtual void OpenEmoticonPicker() = 0;
  // Posts 19: the conversation log of a peer.
  virtual void OpenConfLog(uint32_t uid) = 0;
  // Posts 16 with a 256-byte block {u16 recipient kind, string recipient id}: a notice
  // sender.
  virtual void OpenSendNotice(uint16_t kind, std::string_view recipients) = 0;
  // Post 17 (notice list), 18 (system log), 23 (login proxy), 28 (system settings).
  virtual void OpenNoticeList() = 0;
  virtual void OpenSysLog() = 0;
  virtual void OpenLoginProxy() = 0;
  virtual void OpenSystemSettings() = 0;
  // A view of the player-view manager inside window `parent`, as codes 26 / 27 make one,
  // handed back (it is on the bus as {30,30} / {30,31} too); null without the own window,
  // the player-view manager or the view. The Windows Media view's interface is a
  // WmpPlayerViewApi. Thread: UI.
  virtual PlayerViewApi* CreateWmpView(Hwnd parent) = 0;
  virtual PlayerViewApi* CreateRealView(Hwnd parent) = 0;

 protected:
  ~ViewManagerShellApi() = default;
};

class MainFrameShellApi : public MainFrameApi {
 public:
  // The main window; kNoWindow when it has none. Thread: UI.
  virtual Hwnd MainHwnd() = 0;
  // Posts 2: fixed (login face) or resizable.
  virtual void SetFixedSize(bool fixed) = 0;

 protected:
  ~MainFrameShellApi() = default;
};

class WorkingDialogShellApi : public WorkingDialogApi {
 public:
  // Posts 7 with a 1024-byte block {kind, text}: a system-log entry.
  virtual void AddSysLog(std::string_view kind, std::string_view text) = 0;
  // Posts 4: the tray menu.
  virtual void ShowTrayMenu() = 0;
  // Posts 9: the player-mode layout.
  virtual void Relayout() = 0;
  // Posts 3 (ignored).
  virtual void LoginCompleted() = 0;
  // Posts 2 with panel number * 65536 + flag.
  virtual void SwitchPanel(uint32_t value) = 0;
  // Posts 6: the notice button loses its count.
  virtual void NoticeRead() = 0;
  // Detail panel: stop, navigate, show. Thread: UI.
  virtual void Navigate(std::string_view address) = 0;

 protected:
  ~WorkingDialogShellApi() = default;
};

class ChannelDialogShellApi : public ChannelDialogApi {
 public:
  // Post 2 / 3 with a heap copy of the id.
  virtual void AddChannel(std::string_view id) = 0;
  virtual void RemoveChannel(std::string_view id) = 0;

 protected:
  ~ChannelDialogShellApi() = default;
};

// The player window ({30,29}). Its first base is the sink the player views report to, so
// the pointer the bus hands out serves both (controls/playerviews/player_view_api.h).
// Thread: UI, except SetHost (posts; any).
class PlayerWindowApi : public PlayerEventSink {
 public:
  virtual void Show(bool show) = 0;
  virtual bool IsPlaying() = 0;
  virtual void Stop() = 0;
  // The local stream URL, its media type (may be empty) and the protocol word (unused).
  virtual void Play(std::string_view url, std::string_view type, std::string_view protocol) = 0;
  virtual void SetHost(Hwnd host) = 0;
  virtual Hwnd WindowHandle() = 0;

 protected:
  ~PlayerWindowApi() override = default;
};

// The player window's floating frame ({30,33}). Thread: UI.
class PlayerWapWindowApi {
 public:
  virtual void Show(bool show) = 0;
  virtual Hwnd WindowHandle() = 0;

 protected:
  ~PlayerWapWindowApi() = default;
};

// The wider interfaces of the shell's windows; null when the window is not on the bus.
ViewManagerShellApi* FindViewManager(const BusClient& from);
MainFrameShellApi* FindMainFrame(const BusClient& from);
WorkingDialogShellApi* FindWorkingDialog(const BusClient& from);
ChannelDialogShellApi* FindChannelDialog(const BusClient& from, uint32_t instance);
PlayerWindowApi* FindPlayerWindow(const BusClient& from);
PlayerWapWindowApi* FindPlayerFrame(const BusClient& from);

}  // namespace miravo
