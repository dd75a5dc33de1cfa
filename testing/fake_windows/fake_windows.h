// Recording fakes of the windows that the core reaches through the bus: the login window,
// the main frame, the working window, the view manager, a channel dialog and a conference
// window. Each records its calls into a CallLog (see fake_provider.h); argument blocks are
// read back with the capacity that the real window uses and freed, so a block that does
// not hold what the window expects shows in the log.
//
// RecordingWindows runs real windows of the window layer on a thread of their own (a
// user-interface thread) and records every work message (2251) that reaches them: the
// windows whose replies the core routes by window handle (account initialisation, user
// editor, user search, notice sender).
//
// Threading: the fakes may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/windows/channel_dialog_api.h"
#include "core/windows/conference_event_sink.h"
#include "core/windows/login_dialog_api.h"
#include "core/windows/main_frame_api.h"
#include "core/windows/view_manager_api.h"
#include "core/windows/window_ids.h"
#include "core/windows/working_dialog_api.h"
#include "platform/win/window_system.h"
#include "testing/fake_windows/fake_provider.h"

namespace miravo {

// Logs as "login.<Op>(...)".
class FakeLoginDialog final : public FakeProvider<LoginDialogApi> {
 public:
  explicit FakeLoginDialog(CallLog* log) : FakeProvider(kLoginDialogId, "login", log) {}
  void OnLoginReply(uint16_t result, std::string_view description) override;
  void EnableControls() override;
  void LoggedInElsewhere(uint16_t value) override;
  void UpdateNeeded(uint16_t value) override;
};

// Logs as "main_frame.SwitchMode(m)".
class FakeMainFrame final : public FakeProvider<MainFrameApi> {
 public:
  explicit FakeMainFrame(CallLog* log) : FakeProvider(kMainFrameId, "main_frame", log) {}
  void SwitchMode(uint8_t mode) override;
};

// Logs as "working.<Op>(...)"; a notice block reads as NoticeArrived(u32,u32,text).
class FakeWorkingDialog final : public FakeProvider<WorkingDialogApi> {
 public:
  explicit FakeWorkingDialog(CallLog* log) : FakeProvider(kWorkingDialogId, "working", log) {}
  void SetStatus(uint16_t status) override;
  void NoticeArrived(OwnedBlock block) override;
  void StoreAds(std::string_view xml) override;
};

// Logs as "view.<Op>(...)"; a friend-request block reads as
// OpenFriendRequestReply(uid,name,note,enterprise id,enterprise name).
class FakeViewManager final : public FakeProvider<ViewManagerApi> {
 public:
  explicit FakeViewManager(CallLog* log) : FakeProvider(kViewManagerId, "view", log) {}
  void ShowPopup(std::string_view kind, std::string_view message) override;
  void OpenFriendRequestReply(OwnedBlock block) override;
  void OpenConference(uint32_t instance, bool wait) override;
};

// Logs as "channel<group>.Reload()".
class FakeChannelDialog final : public FakeProvider<ChannelDialogApi> {
 public:
  FakeChannelDialog(uint32_t group, CallLog* log)
      : FakeProvider(ChannelDialogId(group), "channel" + std::to_string(group), log) {}
  void Reload() override;
};

// Logs as "conf<instance>.<Op>(...)".
class FakeConferenceWindow final : public FakeProvider<ConferenceEventSink> {
 public:
  FakeConferenceWindow(uint32_t instance, CallLog* log)
      : FakeProvider(ConferenceWindowId(instance), "conf" + std::to_string(instance), log) {}
  void OnClosed() override;
  void OnMemberList() override;
  void OnMemberEntered(uint32_t uid) override;
  void OnMemberLeft(uint32_t uid) override;
  void OnEndedByPeer() override;
  void OnInviteAnswer(uint32_t uid) override;
  void OnCreateResult() override;
  void OnMessageReceived(uint32_t sender_uid, std::string_view message_xml) override;
  void OnSendFailed(uint16_t result, uint32_t value, std::string_view message_id,
                    std::string_view message_xml) override;
};

// How a recording window reads an argument block: its capacity and its fields in order,
// 'H' u16, 'I' u32, 's' string.
struct BlockLayout {
  uint32_t capacity = 0;
  std::string fields;
};

// Reads a block with the layout into "{f1,f2,...}" (texts as they stand).
std::string ReadBlock(const void* block, const BlockLayout& layout);

// Real windows on a user-interface thread of their own, recording 2251 messages as
// "<who>.Work(code,value)" or, for codes with a block layout, "<who>.Work(code,{...})"
// (the block is freed by the window, as a real one does).
class RecordingWindows {
 public:
  // Starts the thread. `windows` and `log` are borrowed and outlive this object.
  RecordingWindows(WindowSystem* windows, CallLog* log);
  // Ends the thread's loop and joins it; its windows go with it.
  ~RecordingWindows();
  RecordingWindows(const RecordingWindows&) = delete;
  RecordingWindows& operator=(const RecordingWindows&) = delete;

  // A new window on the thread; kNoWindow on failure. Thread: any but the window thread.
  Hwnd Create(const std::string& who, std::map<uintptr_t, BlockLayout> blocks = {});
  // Destroys a window made by Create (its queued posts and blocks go). Thread: any but
  // the window thread.
  bool Destroy(Hwnd hwnd);

 private:
  struct Control;
  void Run();

  WindowSystem* const windows_;
  CallLog* const log_;
  std::unique_ptr<Control> control_;
  std::thread thread_;
};

}  // namespace miravo
