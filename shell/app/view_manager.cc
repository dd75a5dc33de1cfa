/*
 * Turns requests for windows into coded messages on one window of its own and carries them out on
 * that window's thread. The posting methods pack their argument into the message value or a heap
 * block; OnMessage receives it, OnPostedCommand picks the handler, and the handler asks host_ for
 * the window. Handles put into managed_ are kept so that ExitSequence can destroy them. Text
 * commands come in through RunCommand, either from a caller or from a copy-data message, and act
 * at once or post a code. CreateMainWindow has to succeed first: while window_ is kNoWindow,
 * posted work is dropped.
 */
#include "shell/app/view_manager.h"

#include <chrono>
#include <thread>
#include <vector>

#include "core/buffer/arg_buffer.h"
#include "core/api/clock_service_api.h"
#include "core/windows/window_work.h"
#include "core/xml/xml_element.h"
#include "shell/commands/shell_urls.h"
#include "shell/commands/sound_notifier.h"
#include "shell/commands/stream_command.h"

namespace miravo {

namespace {

constexpr uint32_t kStreamShellWaitMs = 200;

// The message value is a pointer in integer form, and whoever handles the message owns the memory.
// Argument blocks and heap texts have separate delete functions, so the handler of a code must use
// the one that matches how its sender allocated.
void FreeArgBlock(LParam value) { ArgBuffer::DeleteBlock(reinterpret_cast<void*>(value)); }
void FreeHeapText(LParam value) { DeleteHeapText(reinterpret_cast<void*>(value)); }

}  // namespace

// windows_ and context_ fall back to process-wide objects and are used without null checks below.
// shell_, host_, player_views_ and sounds_ may stay null, so code that uses them has to test them
// first.
ViewManager::ViewManager(Deps deps)
    : windows_(deps.windows != nullptr ? deps.windows : WindowSystem::Default()),
      context_(deps.context != nullptr ? deps.context : ClientContext::Process()),
      shell_(deps.shell),
      host_(deps.host),
      player_views_(deps.player_views),
      sounds_(deps.sounds),
      sleep_(std::move(deps.sleep)),
      copy_data_folder_(std::move(deps.copy_data_folder)) {
  // Calling an empty std::function throws, so RunStreamCommand relies on this default.
  if (!sleep_) sleep_ = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

ViewManager::~ViewManager() {
  // No window is destroyed here; that is the work of ExitSequence.
  receiver_.reset();
  Detach();
}

bool ViewManager::QueryIf(const InterfaceId* id, void** out) {
  // On a mismatch `*out` stays untouched. On a match the pointer is converted to ViewManagerApi
  // before it becomes void*, because with several base classes that address can differ from
  // `this`.
  if (!(*id == kViewManagerId)) return false;
  *out = static_cast<ViewManagerApi*>(this);
  return true;
}

bool ViewManager::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kViewManagerId;
  *count = 1;
  return true;
}

bool ViewManager::CreateMainWindow() {
  if (window_ != kNoWindow || host_ == nullptr) return false;
  // window_ keeps kNoWindow until the host returns, so anything posted during the build is
  // dropped.
  const Hwnd hwnd = host_->BuildOwnWindow(this);
  if (hwnd == kNoWindow) return false;
  window_ = hwnd;
  // The published name is read back from the window that was built. A window without a caption
  // gets no receiver, so published() is false, yet the method still succeeds.
  const std::string caption = windows_->GetWindowText(hwnd);
  if (!caption.empty()) {
    receiver_ = copy_data_folder_.empty() ? CopyDataReceiver::Create(windows_, hwnd, caption)
                                          : CopyDataReceiver::Create(windows_, hwnd, caption, copy_data_folder_);
  }
  // Both receive Bus() as it is at this moment, so the manager has to be on the bus before this
  // method is called.
  if (player_views_ != nullptr) player_views_->SetBus(Bus());
  if (sounds_ != nullptr) sounds_->AttachTo(Bus());
  return true;
}

void ViewManager::Post(ViewCode code, intptr_t value) {
  // Read once, so that the check and the post use the same handle even if ExitSequence clears
  // window_ on the UI thread in between.
  const Hwnd hwnd = window_;
  if (hwnd == kNoWindow) return;
  (void)windows_->PostMessage(hwnd, kWmWork, static_cast<WParam>(code), value);
}

// The handler in OnPostedCommand sees only a raw pointer and must free it or pass it on: heap text
// for kPopup, an argument block for the other codes sent this way.
void ViewManager::PostBlock(ViewCode code, OwnedBlock block) {
  const Hwnd hwnd = window_;
  if (hwnd == kNoWindow) return;  // the block is freed by its owner
  (void)windows_->PostMessage(hwnd, kWmWork, static_cast<WParam>(code), std::move(block));
}

void ViewManager::ShowPopup(std::string_view kind, std::string_view message) {
  // The log entry does not depend on the own window: it is added even when PostBlock then drops
  // the toast.
  if (WorkingDialogShellApi* working = FindWorkingDialog(*this)) working->AddSysLog(kind, message);
  std::unique_ptr<XmlElement> root = XmlElement::NewRoot();
  XmlElement* popo = root->AddChild("popo");
  popo->SetAttribute("type", kind);
  popo->AddChild("text")->SetText(message);
  std::string text;
  // Only the "popo" element is serialized, not the root above it. Kind "notice" with message "Hi"
  // gives a popo element of type "notice" holding one text element with "Hi".
  popo->Serialize(&text);
  PostBlock(ViewCode::kPopup, OwnedHeapText(text));
}

void ViewManager::OpenFriendRequestReply(OwnedBlock block) { PostBlock(ViewCode::kFriendReply, std::move(block)); }

void ViewManager::OpenConference(uint32_t instance, bool wait) {
  const Hwnd hwnd = window_;
  if (hwnd == kNoWindow) return;
  // SendMessage returns after BuildConference has run, so a caller that waits can look for the
  // conversation window straight away. The posted form returns before the window exists.
  if (wait) {
    (void)windows_->SendMessage(hwnd, kWmWork, static_cast<WParam>(ViewCode::kConference), instance);
  } else {
    Post(ViewCode::kConference, instance);
  }
}

void ViewManager::Exit() {
  // Detached at the call and not when the exit code is handled, so the shutdown runs without the
  // notifier.
  if (sounds_ != nullptr) sounds_->Detach();
  Post(ViewCode::kExit);
}

void ViewManager::OpenMainFrame() { Post(ViewCode::kMainFrame); }

void ViewManager::OpenUserSearch() { Post(ViewCode::kUserSearch); }

// The uid survives the trip through a signed value. With a 32-bit intptr_t, 3000000000 becomes
// -1294967296, and the cast to uint32_t in OpenUserWindow gives 3000000000 again.
void ViewManager::OpenFriendRequest(uint32_t uid) { Post(ViewCode::kFriendRequest, uid); }

void ViewManager::OpenUserInfo(uint32_t uid) { Post(ViewCode::kUserInfo, uid); }

void ViewManager::OpenModifyUserInfo(uint32_t uid) { Post(ViewCode::kModifyUserInfo, uid); }

void ViewManager::OpenAccountInit(std::string_view text) {
  ArgBuffer out;
  OwnedBlock block = NewWorkBlock(kAccountInitBlockSize, &out);
  if (block == nullptr) return;
  (void)out.PutString(text);
  PostBlock(ViewCode::kAccountInit, std::move(block));
}

void ViewManager::PostCode24(std::string_view text) {
  ArgBuffer out;
  // The block grows with the text: 10 characters ask for 10 + 256 = 266 bytes.
  OwnedBlock block = NewWorkBlock(static_cast<uint32_t>(text.size()) + kCode24ExtraBytes, &out);
  if (block == nullptr) return;
  (void)out.PutString(text);
  PostBlock(ViewCode::kCode24, std::move(block));
}

void ViewManager::OpenPlayer() { Post(ViewCode::kPlayer); }

void ViewManager::OpenEmoticonPicker() { Post(ViewCode::kEmoticons); }

void ViewManager::OpenConfLog(uint32_t uid) { Post(ViewCode::kConfLog, static_cast<intptr_t>(uid)); }
void ViewManager::OpenSendNotice(uint16_t kind, std::string_view recipients) {
  ArgBuffer out;
  // Kind first, then recipients: OpenAccountWindow reads the fields back in this order, so the two
  // must change together.
  OwnedBlock block = NewWorkBlock(kSendNoticeBlockSize, &out);
  if (block == nullptr) return;
  (void)out.PutU16(kind);
  (void)out.PutString(recipients);
  PostBlock(ViewCode::kSendNotice, std::move(block));
}

void ViewManager::OpenNoticeList() { Post(ViewCode::kNoticeList); }
void ViewManager::OpenSysLog() { Post(ViewCode::kSysLog); }
void ViewManager::OpenLoginProxy() { Post(ViewCode::kLoginProxy); }
void ViewManager::OpenSystemSettings() { Post(ViewCode::kSystemSettings); }

// Runs directly on the caller's thread because the view has to be returned. The window check
// matters since player_views_ gets its bus only in CreateMainWindow.
PlayerViewApi* ViewManager::CreateWmpView(Hwnd parent) {
  return window_ != kNoWindow ? BuildPlayerView(PlayerViewKind::kWindowsMedia, parent) : nullptr;
}

PlayerViewApi* ViewManager::CreateRealView(Hwnd parent) {
  return window_ != kNoWindow ? BuildPlayerView(PlayerViewKind::kReal, parent) : nullptr;
}

// Registering a handle twice, or removing one that is not there, has no effect on the set.
void ViewManager::RegisterWindow(Hwnd hwnd) { managed_.insert(hwnd); }

void ViewManager::UnregisterWindow(Hwnd hwnd) { managed_.erase(hwnd); }

void ViewManager::QueueActivation(Hwnd hwnd) { activation_.insert(hwnd); }

LResult ViewManager::OnMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam, bool* handled) {
  *handled = false;
  if (hwnd == window_) {
    switch (message) {
      case kWmWork:
        OnPostedCommand(wparam, lparam);
        *handled = true;
        return 0;
      case kWmViewCreated:
        (void)windows_->SetTimer(hwnd, kActivationTimerId, kActivationTimerMs);
        *handled = true;
        return 0;
      case kWmTimer:
        // Ticks of other timers on this window are marked handled too, without any action.
        if (wparam == kActivationTimerId) ActivateQueued();
        *handled = true;
        return 0;
      // Left unhandled on purpose of the flow, so the usual destruction processing goes on.
      // ExitSequence clears window_ before it destroys the window, so this case serves a
      // destruction that starts elsewhere.
      case kWmDestroy:
        (void)windows_->KillTimer(hwnd, kActivationTimerId);
        receiver_.reset();
        break;
      default:
        break;
    }
  }
  if (message == kWmCopyData && lparam != 0) {
    const auto* data = reinterpret_cast<const CopyDataStruct*>(lparam);
    // A second start of the program asks for the running one's window (an empty message,
    // which the launcher's road ignores); the answer tells it whether there was one.
    if (data->size == 0 && data->tag == kBringForwardCopyDataTag) {
      *handled = true;
      return ShowMainFace() ? 1 : 0;
    }
    // The launcher's stream URL: its last byte gives way to the terminator, whatever it
    // is, so an unterminated text loses its last character.
    if (data->size > 0 && data->data != nullptr) {
      // The size test above keeps `size - 1` from wrapping round. Six bytes "abcde" plus
      // terminator give "abcde"; c_str() then also cuts at an earlier zero byte, so "ab", zero,
      // "cd", zero gives "ab". The text is copied because the sender's data is valid only while
      // the message is handled.
      const std::string text(static_cast<const char*>(data->data), data->size - 1);
      RunCommand("excmd", std::string_view(text.c_str()));
    }
  }
  return 0;
}

void ViewManager::OnPostedCommand(uintptr_t code, LParam value) {
  switch (static_cast<ViewCode>(code)) {
    case ViewCode::kExit:
      ExitSequence();
      break;
    case ViewCode::kMainFrame:
      BuildMainFrame();
      break;
    case ViewCode::kPopup:
      BuildToast(value);
      break;
    case ViewCode::kConference:
      BuildConference(static_cast<uint32_t>(value));
      break;
    case ViewCode::kEmoticons:
      BuildEmoticonPicker();
      break;
    case ViewCode::kConfLog:
      // The host's answer can go straight into Manage, which ignores kNoWindow.
      if (host_ != nullptr) Manage(host_->OpenConfLog(static_cast<uint32_t>(value)));
      break;
    case ViewCode::kWmpView:
      (void)BuildPlayerView(PlayerViewKind::kWindowsMedia, static_cast<Hwnd>(value));
      break;
    case ViewCode::kRealView:
      (void)BuildPlayerView(PlayerViewKind::kReal, static_cast<Hwnd>(value));
      break;
    case ViewCode::kPlayer:
      if (host_ != nullptr) Manage(host_->OpenPlayer());
      break;
    case ViewCode::kUserSearch:
    case ViewCode::kFriendRequest:
    case ViewCode::kFriendReply:
    case ViewCode::kUserInfo:
    case ViewCode::kModifyUserInfo:
      OpenUserWindow(static_cast<ViewCode>(code), value);
      break;
    case ViewCode::kSendNotice:
    case ViewCode::kNoticeList:
    case ViewCode::kSysLog:
    case ViewCode::kAccountInit:
    case ViewCode::kLoginProxy:
    case ViewCode::kSystemSettings:
      OpenAccountWindow(static_cast<ViewCode>(code), value);
      break;
    case ViewCode::kCode24:
      // No window of these kinds in this build; the block is ours to free either way.
      FreeArgBlock(value);
      break;
    default:
      break;
  }
}

bool ViewManager::Manage(Hwnd hwnd) {
  if (hwnd == kNoWindow) return false;
  managed_.insert(hwnd);
  return true;
}

void ViewManager::BuildMainFrame() {
  if (host_ == nullptr) return;
  const Hwnd frame = host_->OpenMainFrame();
  // A failed build leaves the earlier main_frame_ in place. The account windows use this handle as
  // their owner.
  if (Manage(frame)) main_frame_ = frame;
}

void ViewManager::BuildToast(LParam value) {
  const char* text = reinterpret_cast<const char*>(value);
  if (text != nullptr && host_ != nullptr) host_->OpenToast(text);
  // Freed even when there is no host to show it; OpenToast has kept its own copy by then.
  FreeHeapText(value);
}

void ViewManager::BuildConference(uint32_t instance) {
  // One window per session.
  void* found = nullptr;
  // An existing window for this instance is left as it is, not brought forward. Other instances
  // have other ids and get windows of their own.
  if (host_ == nullptr || Query(ConferenceWindowId(instance), &found)) return;
  const Hwnd hwnd = host_->OpenConference(instance);
  // Activation waits for the next timer tick instead of happening inside the build.
  if (Manage(hwnd)) QueueActivation(hwnd);
}

void ViewManager::BuildEmoticonPicker() {
  void* found = nullptr;
  if (host_ == nullptr || Query(kEmoticonPickerId, &found)) return;
  Manage(host_->OpenEmoticonPicker());
}

PlayerViewApi* ViewManager::BuildPlayerView(PlayerViewKind kind, Hwnd parent) {
  // ExitSequence clears player_views_, so a request after exit also gets null.
  return player_views_ != nullptr ? player_views_->CreateView(kind, parent) : nullptr;
}

void ViewManager::OpenUserWindow(ViewCode code, LParam value) {
  // Meaningful only for codes that carry a uid; for kFriendReply the value is a pointer and uid is
  // not used.
  const auto uid = static_cast<uint32_t>(value);
  void* found = nullptr;
  switch (code) {
    case ViewCode::kUserSearch:
      // The search, request and reply windows are owned by window_ and not managed: Windows
      // destroys owned windows together with their owner.
      if (host_ != nullptr && !Query(kUserSearchWindowId, &found)) (void)host_->OpenUserWindow(code, window_, 0);
      break;
    case ViewCode::kFriendRequest:
      if (host_ != nullptr) (void)host_->OpenUserWindow(code, window_, uid);
      break;
    case ViewCode::kFriendReply: {
      // The request's block goes on to the new window, which frees it; without a window
      // it is freed here.
      OwnedBlock block = MakeOwnedBlock(reinterpret_cast<void*>(value), &ArgBuffer::DeleteBlock);
      const Hwnd hwnd = host_ != nullptr ? host_->OpenUserWindow(code, window_, 0) : kNoWindow;
      if (hwnd != kNoWindow) (void)PostWorkBlock(windows_, hwnd, kWorkRoutedReply, std::move(block));
      break;
    }
    case ViewCode::kUserInfo:
    case ViewCode::kModifyUserInfo: {
      // The uid is part of the id, so the card and the editor of one user can be open together,
      // but not two cards of the same user.
      const InterfaceId id = code == ViewCode::kUserInfo ? UserInfoWindowId(uid) : ModifyUserInfoWindowId(uid);
      if (host_ == nullptr || Query(id, &found)) break;
      // Built without a parent, so the window has to be managed to be destroyed at exit.
      Manage(host_->OpenUserWindow(code, kNoWindow, uid));
      break;
    }
    default:
      break;
  }
}

bool ViewManager::OnBus(const InterfaceId& id) {
  void* found = nullptr;
  // Only the presence of the id counts; the pointer found is discarded.
  return Bus() != nullptr && Bus()->Query(&id, &found);
}

void ViewManager::OpenAccountWindow(ViewCode code, LParam value) {
  switch (code) {
    case ViewCode::kSendNotice: {
      ArgBuffer in;
      in.Attach(reinterpret_cast<void*>(value), kSendNoticeBlockSize);
      const uint16_t kind = in.GetU16();
      const std::string recipients = in.GetString();
      // The fields are already copied out, so the block can go before the host is called. No
      // single-instance check follows: several notice senders may be open.
      FreeArgBlock(value);
      if (host_ != nullptr) host_->OpenSendNotice(main_frame_, kind, recipients);
      break;
    }
    case ViewCode::kAccountInit: {
      ArgBuffer in;
      in.Attach(reinterpret_cast<void*>(value), kAccountInitReadSize);
      const std::string text = in.GetString();
      // Freed before the check below, so the block does not leak when the window is already open,
      // and is not held while the modal window runs.
      FreeArgBlock(value);
      if (host_ != nullptr && !OnBus(kAccountInitWindowId)) host_->OpenAccountInit(main_frame_, text);
      break;
    }
    case ViewCode::kNoticeList:
      if (host_ != nullptr && !OnBus(kNoticeListWindowId)) host_->OpenNoticeList(main_frame_);
      break;
    case ViewCode::kSysLog:
      if (host_ != nullptr && !OnBus(kSysLogWindowId)) host_->OpenSysLog(main_frame_);
      break;
    case ViewCode::kLoginProxy:
      // Returns when the modal window has closed. Its nested loop can deliver more messages to
      // OnMessage meanwhile, and an exit code arriving then takes the nested-loop branch of
      // ExitSequence.
      if (host_ != nullptr && !OnBus(kLoginProxyWindowId)) host_->OpenLoginProxy(main_frame_);
      break;
    case ViewCode::kSystemSettings:
      if (host_ != nullptr && !OnBus(kSystemSettingsWindowId)) host_->OpenSystemSettings(main_frame_);
      break;
    default:
      break;
  }
}

// Names are compared exactly, case included, and an unknown name does nothing. "excmd", "logout",
// "link" and "showmainface" act before this returns; the other commands end in a post.
void ViewManager::RunCommand(std::string_view name, std::string_view argument) {
  if (name == "excmd") RunStreamCommand(argument);
  if (name == "logout") Logout();
  if (name == "link") OpenLink(argument);
  if (name == "showmainface") ShowMainFace();
  if (name == "exit") Exit();
  if (name == "loginproxy") Post(ViewCode::kLoginProxy);
  if (name == "recvlistnotice") Post(ViewCode::kNoticeList);
  if (name == "syslog") Post(ViewCode::kSysLog);
  if (name == "sysset") Post(ViewCode::kSystemSettings);
  // The user windows that menus open: the search and the own card.
  if (name == "searchuser") OpenUserSearch();
  // A user id of 0 opens no card.
  if (name == "userinfo" && argument == "self" && context_->session.user_id.load() != 0) {
    OpenUserInfo(context_->session.user_id.load());
  }
  // "test", "npcfg", "tradecfg" and "fileproxy" have no effect.
}

void ViewManager::RunStreamCommand(std::string_view text) {
  StreamCommand command;
  if (ParseStreamCommand(text, &command) != StreamCommandResult::kOk) return;
  if (shell_ != nullptr) (void)shell_->Open(VeltoStreamUrl(command));
  // Set whatever the shell answered, so EndChannel will send the stop even when the start is
  // uncertain.
  channel_started_ = true;
  // Blocks the calling thread, giving the streaming shell time to start before the player asks for
  // the local URL.
  sleep_(kStreamShellWaitMs);
  if (!command.id.empty()) {
    if (ChannelDialogShellApi* channels = FindChannelDialog(*this, kMainChannelDialogInstance)) {
      channels->AddChannel(command.id);
    }
  }
  PlayerWindowApi* player = nullptr;
  PlayerWapWindowApi* frame = nullptr;
  // Both the player and its frame are needed. Without them the stream has still been opened and
  // the channel listed, but nothing is played here.
  if (!Query(kPlayerWindowId, &player) || !Query(kPlayerWapWindowId, &frame)) return;
  player->Play(LocalPlayUrl(command), command.type, command.protocol);
  // In player mode playback starts and the windows stay as they are.
  if (context_->flags.Has(kFlagPlayerMode)) return;
  if (MainFrameShellApi* main = FindMainFrame(*this)) {
    const Hwnd hwnd = main->MainHwnd();
    if (hwnd != kNoWindow && host_ != nullptr) host_->Minimize(hwnd);
  }
  frame->Show(true);
}

void ViewManager::Logout() {
  ClockServiceApi* clock = nullptr;
  // Without the clock service the whole command does nothing; the channel is not stopped either.
  if (!Query(kClockServiceId, &clock)) return;
  // The user's channel ends with the session, as at exit, so nothing of it reaches the
  // next user who logs in.
  StopChannel();
  clock->GoOffline(false);
  if (MainFrameShellApi* main = FindMainFrame(*this)) main->SwitchMode(kMainFrameLoginMode);
}

void ViewManager::StopChannel() {
  // Cleared first, so when Logout later switches the main frame to the login face, an EndChannel
  // call from there does not stop the channel a second time.
  channel_started_ = false;
  PlayerWindowApi* player = nullptr;
  if (Query(kPlayerWindowId, &player)) {
    player->Stop();
  } else if (shell_ != nullptr) {
    (void)shell_->Open(kVeltoKillUrl);
  }
  PlayerWapWindowApi* frame = nullptr;
  if (Query(kPlayerWapWindowId, &frame)) frame->Show(false);
}

void ViewManager::EndChannel() {
  if (channel_started_) StopChannel();
}

void ViewManager::OpenLink(std::string_view url) {
  if (shell_ == nullptr || !IsWebLink(url)) return;
  (void)shell_->Open(url);
}

bool ViewManager::ShowMainFace() {
  MainFrameShellApi* main = FindMainFrame(*this);
  // OnMessage turns this false into the answer 0 for a second start of the program.
  if (main == nullptr || host_ == nullptr) return false;
  const Hwnd hwnd = main->MainHwnd();
  if (hwnd == kNoWindow) return false;
  host_->BringBack(hwnd);
  return true;
}

void ViewManager::ActivateQueued() {
  std::set<Hwnd> queued;
  // The queue is emptied before the loop, so a window queued during an activation waits for the
  // next tick and does not disturb the iteration. Repeated requests for one window collapse into
  // one, and the order is that of the handles, not of the requests.
  queued.swap(activation_);
  for (Hwnd hwnd : queued) {
    // A window may have closed since it was queued.
    if (windows_->IsWindow(hwnd) && host_ != nullptr) host_->Activate(hwnd);
  }
}

void ViewManager::ExitSequence() {
  // Exit may be posted more than once; later codes stop here. The flag is set only past the
  // nested-loop check, otherwise the repeated run would be refused.
  if (exited_) return;
  // The sequence frees the windows. A caller that waits in a nested loop (a message box,
  // a modal window) goes on with its window once the loop returns, so nothing may be freed
  // under it: the loops end (as Cancel) and the sequence runs again from the outer loop.
  if (windows_->NestedLoopDepth() > 0) {
    windows_->EndNestedLoops();
    Post(ViewCode::kExit);
    return;
  }
  exited_ = true;
  ClockServiceApi* clock = nullptr;
  // Order matters: the offline request is made before the clock pauses, and both come before the
  // windows go.
  if (Query(kClockServiceId, &clock)) {
    if (shell_ != nullptr) (void)shell_->Open(kVeltoKillUrl);
    clock->GoOffline(false);
    clock->Pause();
  }
  std::set<Hwnd> managed;
  // Destroying a window can lead to UnregisterWindow. With the set swapped out, that erases from
  // the empty managed_ and leaves this loop's iterator valid.
  managed.swap(managed_);
  for (Hwnd hwnd : managed) {
    // Skips handles already gone, for example windows destroyed along with an earlier one.
    if (windows_->IsWindow(hwnd) && host_ != nullptr) host_->Destroy(hwnd);
  }
  receiver_.reset();
  // Cleared before the destroy, so other threads' posts are dropped from here on. The window's own
  // destroy message then no longer matches in OnMessage, which is why receiver_ is reset
  // explicitly above.
  const Hwnd own = window_.exchange(kNoWindow);
  if (own != kNoWindow && host_ != nullptr) host_->Destroy(own);
  player_views_ = nullptr;
  windows_->PostQuitMessage(0);
}

}  // namespace miravo
