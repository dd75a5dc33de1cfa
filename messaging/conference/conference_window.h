// ConferenceWindow: the skin window "conf_dlg" of one text conversation, on the bus as
// {30,17} + the instance number of its conference session. It shows the session's
// transcript, sends what the user types, reports the session's events as status lines and
// appends every message to the transcript file of the peer (conference_text.h).
//
//   +-------------------------------------------+
//   | [user_show] user_name                 [x] |
//   | conf_edit_out (transcript)                |
//   |   ----------------------------------------|
//   |   创建会话成功:...                          |
//   |   wang  说:                               |
//   |   hello :)                                |
//   | [font] [syspic] [conflog]                 |
//   | conf_edit_in (input)                      |
//   |                        [close] [send]     |
//   +-------------------------------------------+
//
// The session reports through ConferenceEventSink from the core's threads; every sink
// operation only posts 2251 to the window (codes in core/windows/conference_event_sink.h)
// and the handler does the work on the user-interface thread with a fresh copy of the
// session's record. Enter or Alt+S in the input, or the skin word "send", sends; input that
// does not fit in one message (2048 bytes) is refused whole with a status line. Closing the
// window leaves the conference session alone: the next message opens a new window.
//
// Only what left is shown as sent: outside the session's member-list state (before the
// peer accepted, while leaving, after the session closed), or too long for the session's
// one request, a message goes nowhere, so the window shows it under "发送信息失败", keeps it
// out of the transcript, and the input keeps it for another try. A failed send the server reports shows the window's own copy
// of the message it sent under that id; an id the window never sent is dropped, and the
// text the server echoed is never shown. Transcript files are written by the process's
// log writer (core/store/xml_log_writer.h), off this thread.
//
// The window takes the messaging dialog's route (messaging/dialog/messaging_dialog.h)
// except for clicks: a button's press runs its "onclick" script, which raises the skin
// word. GroupConferenceWindow (the channel room pane) reuses this class: the steps it
// overrides are what differs.
//
// Threading: the ConferenceEventSink operations may be called from any thread (they post);
// everything else runs on the user-interface thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "core/api/client_state.h"
#include "core/bus/component_bus.h"
#include "core/services/conference_api.h"
#include "core/windows/conference_event_sink.h"
#include "messaging/dialog/messaging_dialog.h"
#include "platform/ui/ui_engine.h"

namespace miravo {

class ArgBuffer;
class UserInfoCacheApi;
class XmlLogWriter;

class ConferenceWindow : public MessagingDialog, public ConferenceEventSink {
 public:
  struct Deps {
    Clock* clock = nullptr;            // message times; null: the system clock
    ClientContext* context = nullptr;  // the user's uid; null: ClientContext::Process()
    WindowSystem* windows = nullptr;   // where the sink posts; null: the skin's engine's
    XmlLogWriter* log_writer = nullptr;  // writes the transcripts; null: the process's
  };
  explicit ConferenceWindow(Deps deps, std::string skin_name = "conf_dlg");
  ~ConferenceWindow() override;

  // Before the window attaches: the bus identity becomes {30,17,instance}.
  void SetSession(uint32_t instance) { instance_ = instance; }
  uint32_t session() const { return instance_; }

  // BusClient: {30,17,instance} only, answered with the ConferenceEventSink.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // ConferenceEventSink: each posts its code.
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

  // The dialog route, less the clicks: a button's press runs its "onclick" script, which
  // raises the skin event that OnSkinEvent takes.
  LResult OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override;
  void OnSkinEvent(SkinWindow* control, std::string_view event, std::string_view argument) override;

  // Sends what the input holds (Enter, Alt+S, "send").
  void Send();

 protected:
  // The session on the bus, or null.
  ConferenceSessionApi* Session() const;
  UserInfoCacheApi* Users() const;
  uint32_t OwnUid() const;
  // The members of a copy of the session's record less the user; false without a session.
  bool OtherMembers(std::map<uint32_t, uint16_t>* out, ConferenceSessionInfo* info = nullptr) const;

  // Steps of the window's set-up, shared with the room pane.
  void BindTranscriptAndInput();
  void ShowPeer();
  void ShowPeerCard(uint32_t uid);
  void ShowPicture(std::string_view control, uint32_t uid);

  // Transcript items (nothing without the transcript).
  void ShowMessage(std::string_view message_xml, uint32_t sender);
  void AddSeparator();
  void AddStatusText(std::string_view text);
  void AddStatusLine(std::string_view text);
  // Separator, "发送信息失败", the message, separator.
  void ShowSendFailed(std::string_view message_xml);
  // Into the files of every other member for the user's own messages, of the sender else.
  void AppendToLog(std::string_view message_xml, uint32_t sender);

  // Steps of the dialog route (the room pane overrides some).
  void OnCreated() override;
  void OnWork(WParam code, LParam value) override;
  void OnDestroy() override;
  void OnClose() override;
  // Enter or Alt+S in the input, a face chosen in the picker.
  void OnNotify(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override;
  // Handles a message received or a failed send (codes 7 and 9) from its block.
  void HandleMessageReceived(LParam block);
  void HandleSendFailed(LParam block);

  TranscriptView* transcript_ = nullptr;  // borrowed from the engine until WM_DESTROY
  MessageInput* input_ = nullptr;

 private:
  void PostCode(uintptr_t code, intptr_t value);
  void PostBlock(uintptr_t code, OwnedBlock block);
  void OnWord(std::string_view word);

  // Remembers what was sent under `id`, forgetting the oldest past kKeptSentMessages.
  void KeepSent(std::string id, std::string message_xml);

  Clock* const clock_;
  ClientContext* const context_;
  XmlLogWriter* const log_writer_;
  // The messages sent last, by message id, oldest first: what a failed send shows.
  static constexpr size_t kKeptSentMessages = 64;
  std::deque<std::pair<std::string, std::string>> sent_;
  WindowSystem* windows_;  // set before the target, read by the sink after it
  uint32_t instance_ = 0;
  // Where the sink posts: the window's handle from its build to its destruction.
  std::atomic<Hwnd> target_{kNoWindow};
};

}  // namespace miravo
