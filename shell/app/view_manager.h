// ViewManager: the component {30,1} that opens the client's windows on its own window's
// thread, keeps the windows to destroy at exit, runs the text commands of the skin, the
// windows and the URL launcher, and runs the exit sequence.
//
// Its own window (built by the host from the skin definition "ViewMgr", hidden, caption
// "ViewMgr_0101") is published for other processes under its caption, so the URL launcher
// can hand it a stream URL as WM_COPYDATA; the copy-data layer lets only processes of the
// same user through (platform/win/copy_data.h).
//
// Work arrives as message 2251 on that window (wParam = code, lParam = value or block):
//
//   0  exit sequence                 1  main frame (built by the host, registered)
//   4  popup toast (heap text)       7, 16, 22, 24  windows with an argument block
//   12 conversation window           14 emoticon picker   19 conversation log
//   5, 6, 17, 18, 20..23, 26..29  other windows
//   16 notice sender {u16 kind, string recipients}, any number of them
//   17 notice list, 18 system log, 22 account set-up {string index pair} (modal),
//   23 login proxy (modal), 28 system settings: one each
//
//   5 user search ({30,11}, one), 6 friend request for the uid in lParam, 7 the answer to
//   a friend request (the block goes on to the new window as its 2251 code 100), 20 / 21
//   the card / the own-record editor of the uid ({30,24,uid} / {30,25,uid}, one per user,
//   managed); the host builds them (ViewHost::OpenUserWindow)
//
//   26, 27 a player view inside the window of lParam (CreateWmpView/CreateRealView make
//          theirs the same way, at once, and hand the view back)
//   29 the player frame and the player window
//
// Windows of other codes are not part of this client build: their codes do nothing but
// free the heap text or block that comes with them.
//
// A copy-data message with kBringForwardCopyDataTag and no data (a second start of the
// program) runs "showmainface".
//
// "logout" (when the clock service is on the bus) first stops the player window, which
// stops the streaming shell ("velto://cmdkill"; without a player window the shell is told
// "velto:// cmd kill" directly), and hides the floating player frame; then the session
// goes offline and the main frame returns to the login face. A session that ends without
// a logout (the server fell silent or ended it) stops a started channel the same way when
// the main frame returns to the login face (EndChannel).
//
// Text commands (RunCommand, exact words): "excmd" (stream URL, below), "logout", "link"
// (http and https only), "showmainface", "exit", "loginproxy", "recvlistnotice",
// "syslog", "sysset", "searchuser", "userinfo" ("self": the own card); "test", "npcfg", "tradecfg",
// "fileproxy" do nothing.
//
// "excmd": the text is checked and read by ParseStreamCommand (shell/commands); a refused
// text does nothing. Then "velto://stream/<name>?tip=<server>" is opened through the shell
// (one argument to the streaming shell, never a shell line), the view manager waits 200
// ms, adds the channel to the own channel list {30,28,200} and, when the player window
// and its frame are on the bus, plays the local URL and (outside player mode) minimises
// the main frame and shows the player frame.
//
// The player-view manager, when the program has one, gets the bus with the own window.
//
// Exit (code 0), never inside a nested loop (a message box, a modal window): the loops
// that run are ended and the exit is posted again for the outer loop. Then, when the
// clock service is on the bus, "velto:// cmd kill" is opened (ends the streaming shell),
// the session goes offline (logout request) and the clock pauses so the request leaves;
// then the managed windows are destroyed, the own window closed and the loop told to
// quit.
//
// Threading: the ViewManagerApi operations that post may be called from any thread;
// OnMessage, RunCommand, Register/UnregisterWindow and CreateMainWindow on the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/api/client_state.h"
#include "platform/win/copy_data.h"
#include "platform/win/shell_open.h"
#include "platform/win/window_system.h"
#include "shell/app/shell_apis.h"

namespace miravo {

class SoundNotifier;
class ViewManager;

// The caption by which the URL launcher finds the view manager. wire format: do not renumber
inline constexpr std::string_view kViewManagerCaption = "ViewMgr_0101";
// The copy-data tag the launcher sends (not looked at). wire format: do not renumber
inline constexpr uint32_t kLauncherCopyDataTag = 0x41;
// An empty copy-data message with this tag, from a second start of the program, brings
// the main window forward ("showmainface"); answered 1 when there was one to bring.
// wire format: do not renumber
inline constexpr uint32_t kBringForwardCopyDataTag = 0x4246;
// Timer of the activation queue, and its period (ms).
inline constexpr uintptr_t kActivationTimerId = 12;
inline constexpr uint32_t kActivationTimerMs = 200;
// The view manager's own "window built" message.
inline constexpr uint32_t kWmViewCreated = 0xD24;

// 2251 codes of the view manager's window. wire format: do not renumber
enum class ViewCode : uintptr_t {
  kExit = 0, kMainFrame = 1, kPopup = 4, kUserSearch = 5, kFriendRequest = 6, kFriendReply = 7,
  kConference = 12, kEmoticons = 14, kSendNotice = 16, kNoticeList = 17, kSysLog = 18, kConfLog = 19,
  kUserInfo = 20, kModifyUserInfo = 21, kAccountInit = 22, kLoginProxy = 23, kCode24 = 24,
  kWmpView = 26, kRealView = 27, kSystemSettings = 28, kPlayer = 29,
};
// Block sizes (bytes). wire format: do not renumber
inline constexpr uint32_t kSendNoticeBlockSize = 256;
inline constexpr uint32_t kAccountInitBlockSize = 512;
inline constexpr uint32_t kCode24ExtraBytes = 256;
// The capacity with which code 22's block is read (bytes). wire format: do not renumber
inline constexpr uint32_t kAccountInitReadSize = 256;

// The account and notice windows that exist once each: the manager checks these before
// it asks the host for the window. wire format: do not renumber
inline constexpr InterfaceId kNoticeListWindowId{30, 22};
inline constexpr InterfaceId kSysLogWindowId{30, 23};
inline constexpr InterfaceId kAccountInitWindowId{30, 26};
inline constexpr InterfaceId kLoginProxyWindowId{30, 27};
inline constexpr InterfaceId kSystemSettingsWindowId{30, 32};

// What the view manager needs of the program's windows: the UI engine in the program, a
// recorder in tests. Thread: UI.
class ViewHost {
 public:
  virtual ~ViewHost() = default;
  // Builds the view manager's own window, whose messages the host hands to
  // ViewManager::OnMessage; kNoWindow when it cannot be built.
  virtual Hwnd BuildOwnWindow(ViewManager* manager) = 0;
  // Code 1: builds the main frame, attaches it to the bus and shows it; its window, or
  // kNoWindow.
  virtual Hwnd OpenMainFrame() = 0;
  // "showmainface": shown when hidden, shown and restored when minimised, else brought to
  // the foreground.
  virtual void BringBack(Hwnd hwnd) = 0;
  // Brought to the top, activated and shown (the activation queue).
  virtual void Activate(Hwnd hwnd) = 0;
  // Minimised (a channel starts playing outside player mode).
  virtual void Minimize(Hwnd hwnd) = 0;
  // Code 29: the player frame (unless {30,33} is on the bus) and the player window inside
  // it (unless {30,29} is); the frame's window when this call made it (the manager
  // destroys it at exit), else kNoWindow.
  virtual Hwnd OpenPlayer() = 0;
  // Destroys a window (managed windows and the own window at exit).
  virtual void Destroy(Hwnd hwnd) = 0;
  // Code 12: the conversation window of a conference session, attached and built; its
  // window, or kNoWindow.
  virtual Hwnd OpenConference(uint32_t /*instance*/) { return kNoWindow; }
  // Code 14: the emoticon picker, attached and built, not shown; its window or kNoWindow.
  virtual Hwnd OpenEmoticonPicker() { return kNoWindow; }
  // Code 4: a toast showing the "popo" text (a copy is kept).
  virtual void OpenToast(std::string_view /*popo_xml*/) {}
  // Code 19: the log viewer of a peer, built and shown; its window or kNoWindow.
  virtual Hwnd OpenConfLog(uint32_t /*uid*/) { return kNoWindow; }
  // Codes 5, 6, 7, 20 and 21: builds the window of that code for `uid` (0 for 5 and 7)
  // owned by `parent` (kNoWindow: none), with its view attached to the bus, and shows it.
  // Its window, or kNoWindow when the program has no window of that kind or its definition
  // is missing.
  virtual Hwnd OpenUserWindow(ViewCode /*code*/, Hwnd /*parent*/, uint32_t /*uid*/) { return kNoWindow; }

  // The account and notice windows, built with `owner` (the main frame's window, or
  // kNoWindow) as owner, attached to the bus and shown; the single-instance checks are the
  // manager's. The modal ones return when their window has closed. A host without them
  // opens nothing.
  virtual void OpenSysLog(Hwnd /*owner*/) {}
  virtual void OpenNoticeList(Hwnd /*owner*/) {}
  virtual void OpenSendNotice(Hwnd /*owner*/, uint16_t /*kind*/, std::string_view /*recipients*/) {}
  virtual void OpenSystemSettings(Hwnd /*owner*/) {}
  virtual void OpenLoginProxy(Hwnd /*owner*/) {}
  virtual void OpenAccountInit(Hwnd /*owner*/, std::string_view /*index_text*/) {}
};

class ViewManager final : public BusClient, public ViewManagerShellApi {
 public:
  struct Deps {
    WindowSystem* windows = nullptr;   // null: WindowSystem::Default()
    ClientContext* context = nullptr;  // null: ClientContext::Process()
    ShellOpener* shell = nullptr;      // borrowed; null: nothing is opened
    ViewHost* host = nullptr;          // borrowed; required
    PlayerViewSource* player_views = nullptr;  // borrowed; null: no player views
    SoundNotifier* sounds = nullptr;   // borrowed; attached with the window, may be null
    // Waits the given milliseconds (after the streaming shell was started); null: sleeps.
    std::function<void(uint32_t ms)> sleep;
    // Where the copy-data socket is published; empty: the per-user folder.
    std::string copy_data_folder;
  };

  explicit ViewManager(Deps deps);
  ~ViewManager() override;

  // BusClient: answers {30,1} only.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // Builds the own window, publishes it for the launcher and attaches the sound notifier.
  // False when the host built no window. Thread: UI.
  bool CreateMainWindow();
  Hwnd window() const { return window_; }
  Hwnd main_frame_window() const { return main_frame_; }
  // True when the launcher can reach the window.
  bool published() const { return receiver_ != nullptr; }

  // A message of the own window; `*handled` tells whether it was taken. Thread: UI.
  LResult OnMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam, bool* handled);

  // ViewManagerApi (core).
  void ShowPopup(std::string_view kind, std::string_view message) override;
  void OpenFriendRequestReply(OwnedBlock block) override;
  void OpenConference(uint32_t instance, bool wait) override;
  // ViewManagerShellApi.
  void OpenUserSearch() override;
  void OpenFriendRequest(uint32_t uid) override;
  void OpenUserInfo(uint32_t uid) override;
  void OpenModifyUserInfo(uint32_t uid) override;
  void Exit() override;
  void EndChannel() override;
  void OpenMainFrame() override;
  void OpenAccountInit(std::string_view text) override;
  void PostCode24(std::string_view text) override;
  void RegisterWindow(Hwnd hwnd) override;
  void UnregisterWindow(Hwnd hwnd) override;
  void RunCommand(std::string_view name, std::string_view argument) override;
  void OpenPlayer() override;
  void OpenEmoticonPicker() override;
  void OpenConfLog(uint32_t uid) override;
  void OpenSendNotice(uint16_t kind, std::string_view recipients) override;
  void OpenNoticeList() override;
  void OpenSysLog() override;
  void OpenLoginProxy() override;
  void OpenSystemSettings() override;
  PlayerViewApi* CreateWmpView(Hwnd parent) override;
  PlayerViewApi* CreateRealView(Hwnd parent) override;

  // Queues a window for the next activation tick. Thread: UI.
  void QueueActivation(Hwnd hwnd);
  const std::set<Hwnd>& managed_windows() const { return managed_; }

 private:
  void Post(ViewCode code, intptr_t value = 0);
  void PostBlock(ViewCode code, OwnedBlock block);
  void OnPostedCommand(uintptr_t code, LParam value);
  // Puts a window the manager opened into the managed windows; false for kNoWindow.
  bool Manage(Hwnd hwnd);
  // The codes that build a window of the shell's own: 1, 4, 12, 14.
  void BuildMainFrame();
  void BuildToast(LParam heap_text);
  void BuildConference(uint32_t instance);
  void BuildEmoticonPicker();
  // Codes 26, 27 and CreateWmpView / CreateRealView: the view, or null.
  PlayerViewApi* BuildPlayerView(PlayerViewKind kind, Hwnd parent);
  void OpenUserWindow(ViewCode code, LParam value);
  // Codes 16, 17, 18, 22, 23 and 28; frees a block that comes with the code.
  void OpenAccountWindow(ViewCode code, LParam value);
  bool OnBus(const InterfaceId& id);
  void RunStreamCommand(std::string_view text);
  void ExitSequence();
  void ActivateQueued();
  void OpenLink(std::string_view url);
  // False when there is no main window to bring back.
  bool ShowMainFace();
  void Logout();
  // The player stops (which stops the streaming shell; without a player window the shell
  // is told directly) and its floating frame hides.
  void StopChannel();

  WindowSystem* const windows_;
  ClientContext* const context_;
  ShellOpener* const shell_;
  ViewHost* const host_;
  PlayerViewSource* player_views_;
  SoundNotifier* const sounds_;
  std::function<void(uint32_t)> sleep_;
  const std::string copy_data_folder_;

  // Written on the UI thread before others post; read by posting threads.
  std::atomic<Hwnd> window_{kNoWindow};
  Hwnd main_frame_ = kNoWindow;
  std::set<Hwnd> managed_;
  std::set<Hwnd> activation_;
  std::unique_ptr<CopyDataReceiver> receiver_;
  bool exited_ = false;
  // A stream was opened for the streaming shell since the channel last stopped.
  bool channel_started_ = false;
};

}  // namespace miravo
