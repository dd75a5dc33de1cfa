/*
 * Turns conference events into transcript items, log entries and window actions, and sends what
 * the user types. The sink methods touch no controls: they post a code, with a number or an owned
 * block, to the window, and OnWork later does the job by asking the session for its current state.
 * The target handle is the state shared between the two sides: it is set when the view is built
 * and cleared on destroy, and posts outside that span are dropped. Session and user cache are
 * looked up on the bus at each use and may be absent, so callers handle null.
 */
#include "messaging/conference/conference_window.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "core/data/user_info_cache_api.h"
#include "core/store/local_store.h"
#include "core/store/xml_log_writer.h"
#include "core/util/guid.h"
#include "core/util/paths.h"
#include "core/util/time_text.h"
#include "core/windows/window_ids.h"
#include "messaging/conference/conference_text.h"
#include "messaging/conference/emoticon_picker.h"
#include "platform/ui/ui_types.h"
#include "shell/app/shell_apis.h"
#include "shell/skin/script_host.h"
#include "shell/skin/skin_window.h"

namespace miravo {

namespace {

// What codes 7 and 9 carry from the sink to the window: owned by the message, freed by the
// window's handler (or by the window layer when it is never delivered).
struct PostedMessage {
  // A received message fills only the sender and the XML, leaving result 0 and message_id empty; a
  // failed send fills all four fields.
  uint16_t result = 0;
  uint32_t uid_or_value = 0;
  std::string message_id;
  std::string message_xml;
};

void DeletePostedMessage(void* p) { delete static_cast<PostedMessage*>(p); }

// Takes ownership of the block behind the message parameter, so it may be called only once for a
// posted message. A zero parameter gives an empty pointer, which the handlers check.
std::unique_ptr<PostedMessage> TakePostedMessage(LParam value) {
  return std::unique_ptr<PostedMessage>(reinterpret_cast<PostedMessage*>(value));
}

// Prefers the window system of the running skin engine and falls back to the default one when
// there is no script host, no engine, or an engine without windows.
WindowSystem* EngineWindows() {
  ScriptHost* host = ScriptHost::Current();
  UiEngine* ui = host != nullptr ? host->ui() : nullptr;
  return ui != nullptr && ui->windows() != nullptr ? ui->windows() : WindowSystem::Default();
}

}  // namespace

// A null clock, context or log writer is replaced by the process-wide one here. A null windows
// stays null until the view is built, when OnMessage fills it in.
ConferenceWindow::ConferenceWindow(Deps deps, std::string skin_name)
    : MessagingDialog(std::move(skin_name)),
      clock_(deps.clock != nullptr ? deps.clock : SystemClock::Default()),
      context_(deps.context != nullptr ? deps.context : ClientContext::Process()),
      log_writer_(deps.log_writer != nullptr ? deps.log_writer : XmlLogWriter::Process()),
      windows_(deps.windows) {}

ConferenceWindow::~ConferenceWindow() { Detach(); }

// Answers only for the id of its own instance and leaves out untouched otherwise. The cast to
// ConferenceEventSink comes before the pointer loses its type, so the caller must read it back as
// exactly that type.
bool ConferenceWindow::QueryIf(const InterfaceId* id, void** out) {
  if (!(*id == ConferenceWindowId(instance_))) return false;
  *out = static_cast<ConferenceEventSink*>(this);
  return true;
}

bool ConferenceWindow::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = ConferenceWindowId(instance_);
  *count = 1;
  return true;
}

// ---- Sink: posts only ----

void ConferenceWindow::PostCode(uintptr_t code, intptr_t value) {
  // The acquire load pairs with the release store in OnMessage: a thread that sees the handle also
  // sees windows_ already set, so the call below needs no null check.
  const Hwnd hwnd = target_.load(std::memory_order_acquire);
  if (hwnd == kNoWindow) return;
  (void)windows_->PostMessage(hwnd, kWmWork, code, value);
}

void ConferenceWindow::PostBlock(uintptr_t code, OwnedBlock block) {
  const Hwnd hwnd = target_.load(std::memory_order_acquire);
  if (hwnd == kNoWindow) return;  // the block is freed with its owner
  (void)windows_->PostMessage(hwnd, kWmWork, code, std::move(block));
}

void ConferenceWindow::OnClosed() { PostCode(kConferenceWorkClosed, 0); }
void ConferenceWindow::OnMemberList() { PostCode(kConferenceWorkMemberList, 0); }
// The uid travels in the message parameter and OnWork casts it back to uint32_t, which restores
// large values even where intptr_t is 32 bits wide and the number turned negative on the way.
void ConferenceWindow::OnMemberEntered(uint32_t uid) { PostCode(kConferenceWorkMemberEntered, uid); }
void ConferenceWindow::OnMemberLeft(uint32_t uid) { PostCode(kConferenceWorkMemberLeft, uid); }
void ConferenceWindow::OnEndedByPeer() { PostCode(kConferenceWorkEndedByPeer, 0); }
void ConferenceWindow::OnInviteAnswer(uint32_t uid) { PostCode(kConferenceWorkInviteAnswer, uid); }
void ConferenceWindow::OnCreateResult() { PostCode(kConferenceWorkCreateResult, 0); }

void ConferenceWindow::OnMessageReceived(uint32_t sender_uid, std::string_view message_xml) {
  // The text is copied because the handler runs later, when the caller's buffer behind the view
  // may be gone.
  auto* m = new PostedMessage{0, sender_uid, std::string(), std::string(message_xml)};
  PostBlock(kConferenceWorkMessage, MakeOwnedBlock(m, &DeletePostedMessage));
}

void ConferenceWindow::OnSendFailed(uint16_t result, uint32_t value, std::string_view message_id,
                                    std::string_view message_xml) {
  auto* m = new PostedMessage{result, value, std::string(message_id), std::string(message_xml)};
  PostBlock(kConferenceWorkSendFailed, MakeOwnedBlock(m, &DeletePostedMessage));
}

// ---- Bus look-ups ----

ConferenceSessionApi* ConferenceWindow::Session() const {
  ConferenceSessionApi* session = nullptr;
  return instance_ != 0 && Query(ConferenceSessionId(instance_), &session) ? session : nullptr;
}

UserInfoCacheApi* ConferenceWindow::Users() const {
  UserInfoCacheApi* users = nullptr;
  return Query(kUserInfoCacheId, &users) ? users : nullptr;
}

uint32_t ConferenceWindow::OwnUid() const { return context_->session.user_id.load(); }

// Gives the members without the user's own entry: with members 77 and 78 and own uid 77, out holds
// only 78. The copy in info lacks that entry too. Without a session it returns false and leaves
// both outputs as they were.
bool ConferenceWindow::OtherMembers(std::map<uint32_t, uint16_t>* out, ConferenceSessionInfo* info) const {
  ConferenceSessionApi* session = Session();
  if (session == nullptr) return false;
  ConferenceSessionInfo copy = session->GetInfo();
  copy.members.erase(OwnUid());
  *out = copy.members;
  if (info != nullptr) *info = std::move(copy);
  return true;
}

// ---- Messages ----

LResult ConferenceWindow::OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam,
                                    bool* handled) {
  if (message == kWmCommand) {
    *handled = false;  // the control's script raises the skin event
    return 0;
  }
  if (control != nullptr && control == window()) {
    // Where the sink posts, for the window's whole life, whatever the steps do: the window
    // layer first, since the sink reads it on other threads once the target is set.
    if (message == kWmViewBuilt) {
      if (windows_ == nullptr) windows_ = EngineWindows();
      target_.store(control->Hwnd(), std::memory_order_release);
    } else if (message == kWmDestroy) {
      // Later sink calls are dropped. A thread that loaded the handle just before may still post
      // to it; an undelivered block is then freed by the window layer.
      target_.store(kNoWindow, std::memory_order_release);
    }
  }
  // The base class sees the message after the target is updated, so work it starts on kWmViewBuilt
  // can already receive posts.
  return MessagingDialog::OnMessage(control, message, wparam, lparam, handled);
}

void ConferenceWindow::OnNotify(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) {
  const bool in_input = control->Name() == "conf_edit_in";
  if (message == kWmKeyDown && wparam == kVkReturn && in_input) {
    *handled = true;
    Send();
  } else if (message == kWmSysKeyDown && wparam == 0x53 && in_input) {
    *handled = true;
    Send();
  } else if (message == kUiPictureChosen) {
    if (input_ != nullptr) input_->InsertFace(static_cast<int>(lparam));
  }
}

void ConferenceWindow::OnSkinEvent(SkinWindow*, std::string_view event, std::string_view) { OnWord(event); }

void ConferenceWindow::OnWord(std::string_view word) {
  if (word == "conflog") {
    std::map<uint32_t, uint16_t> others;
    if (!OtherMembers(&others) || others.empty()) return;
    // One log can be opened at a time, and the map is ordered by uid, so with members 78 and 90 it
    // is the log of 78.
    if (ViewManagerShellApi* views = FindViewManager(*this)) views->OpenConfLog(others.begin()->first);
  }
  if (word == "close" && window() != nullptr) window()->Close();
  if (word == "send") Send();
  if (word == "font" && input_ != nullptr) input_->ShowFontDialog();
  if (word == "syspic") {
    SkinWindow* button = FindControl("syspic");
    EmoticonPickerApi* picker = nullptr;
    if (button == nullptr || window() == nullptr || !Query(kEmoticonPickerId, &picker)) return;
    const UiRect rect = button->GetWindowRect();
    // The picker gets the button's lower left corner, so it is placed against the button's bottom
    // edge.
    picker->Popup(window()->Hwnd(), rect.left, rect.bottom);
  }
}

void ConferenceWindow::OnClose() {
  if (ViewManagerShellApi* views = FindViewManager(*this)) views->UnregisterWindow(window()->Hwnd());
}

void ConferenceWindow::OnDestroy() {
  if (ConferenceSessionApi* session = Session()) session->MarkActive();
  // Both point at controls of the window being destroyed. Once null, Send and the transcript
  // methods return early instead of using them.
  input_ = nullptr;
  transcript_ = nullptr;
}

// ---- Set-up ----

void ConferenceWindow::BindTranscriptAndInput() {
  const std::string faces = SkinPath("\\confshow");
  transcript_ = window() != nullptr ? ControlCast<TranscriptView>(window()->FindChildObject("conf_edit_out")) : nullptr;
  if (transcript_ != nullptr) {
    transcript_->SetFaceFolder(faces);
    transcript_->SetOptions(0, 0);
    transcript_->SetOwnerWindow(window()->Hwnd());
  }
  input_ = window() != nullptr ? ControlCast<MessageInput>(window()->FindChildObject("conf_edit_in")) : nullptr;
  if (input_ != nullptr) {
    input_->SetFaceFolder(faces);
    input_->SetPictureFolder(LocalStore::UserPath("\\temppic"));
  }
}

void ConferenceWindow::OnCreated() {
  // Binding comes first: AddStatusLine writes nothing while transcript_ is null, so the creation
  // line would be lost.
  BindTranscriptAndInput();
  ShowPeer();
  if (ConferenceSessionApi* session = Session()) {
    const ConferenceSessionInfo info = session->GetInfo();
    AddStatusLine(CreationStatus(info.initiator, info.state, info.id));
  }
  ShowPicture("self_show", OwnUid());
}

void ConferenceWindow::ShowPeer() {
  std::map<uint32_t, uint16_t> others;
  // The card has room for one peer, so it is filled only when exactly one other member is present.
  if (OtherMembers(&others) && others.size() == 1) ShowPeerCard(others.begin()->first);
}

void ConferenceWindow::ShowPeerCard(uint32_t uid) {
  UserInfoCacheApi* users = Users();
  if (users == nullptr) return;
  SetControlText("user_name", users->DisplayName(uid));
  ShowPicture("user_show", uid);
}

void ConferenceWindow::ShowPicture(std::string_view control, uint32_t uid) {
  UserInfoCacheApi* users = Users();
  SkinWindow* picture = FindControl(control);
  if (users == nullptr || picture == nullptr) return;
  // A "UserShow" of "2005" gives usershow\2005.bmp, while an empty value or one below 1001 gives
  // 1001. Send receives a raw pointer into this string, which is valid only until the method
  // returns.
  const std::string file = UserPictureFile(UserPictureNumber(users->UserAttribute(uid, "UserShow")));
  (void)picture->Send(kUiSetPicture, 0xFF00FF, reinterpret_cast<LParam>(file.c_str()));
}

// ---- Transcript ----

void ConferenceWindow::ShowMessage(std::string_view message_xml, uint32_t sender) {
  if (transcript_ == nullptr) return;
  // Without the user cache the header item is still added, with an empty text.
  UserInfoCacheApi* users = Users();
  (void)transcript_->AppendXml(TextItemXml(kItemGrey, users != nullptr ? HeaderText(users->DisplayName(sender)) : ""));
  (void)transcript_->AppendXml(message_xml);
  transcript_->ScrollToEnd();
}

void ConferenceWindow::AddSeparator() {
  if (transcript_ == nullptr) return;
  (void)transcript_->AppendXml(TextItemXml(kItemGrey, kSeparatorText));
  transcript_->ScrollToEnd();
}

void ConferenceWindow::AddStatusText(std::string_view text) {
  if (transcript_ == nullptr) return;
  (void)transcript_->AppendXml(TextItemXml(kItemBlack, text));
  transcript_->ScrollToEnd();
}

void ConferenceWindow::AddStatusLine(std::string_view text) {
  if (transcript_ == nullptr) return;
  (void)transcript_->AppendXml(TextItemXml(kItemGrey, kSeparatorText));
  (void)transcript_->AppendXml(TextItemXml(kItemBlack, text));
  (void)transcript_->AppendXml(TextItemXml(kItemGrey, kSeparatorText));
  transcript_->ScrollToEnd();
}

void ConferenceWindow::ShowSendFailed(std::string_view message_xml) {
  AddSeparator();
  AddStatusText(kStatusSendFailed);
  if (transcript_ != nullptr) (void)transcript_->AppendXml(message_xml);
  AddSeparator();
}

// Logs are kept per peer. With own uid 77 and members 78 and 90, a message from 78 goes to 78.xml,
// while an own message goes to both 78.xml and 90.xml. An own message is not logged when the
// session is gone or nobody else is in it.
void ConferenceWindow::AppendToLog(std::string_view message_xml, uint32_t sender) {
  XmlLogWriter::Job job;
  job.root = std::string(kTranscriptRoot);
  job.entries = std::string(message_xml);
  if (sender != OwnUid()) {
    job.paths.push_back(TranscriptPath(sender));
  } else {
    std::map<uint32_t, uint16_t> others;
    if (!OtherMembers(&others)) return;
    const std::string folder = TranscriptFolder();
    for (const auto& [uid, status] : others) job.paths.push_back(TranscriptPath(uid, folder));
  }
  if (!job.paths.empty()) log_writer_->Queue(std::move(job));
}

// ---- Sending ----

void ConferenceWindow::KeepSent(std::string id, std::string message_xml) {
  // Drops the oldest copy to keep the list bounded. A failure reported later for a dropped message
  // finds no copy and shows nothing.
  if (sent_.size() == kKeptSentMessages) sent_.pop_front();
  sent_.emplace_back(std::move(id), std::move(message_xml));
}

void ConferenceWindow::Send() {
  if (input_ == nullptr) return;
  std::string input_xml;
  if (!input_->GetXml(&input_xml, kMessageInputCapacity)) {
    // Empty input stays as it is; input too long for one message is refused whole.
    std::string whole;
    // The first call fails both for empty input and for input over the limit; the second, without
    // a limit, tells them apart. A text of 3000 bytes fails at 2048 and passes here, so the status
    // line appears, and the input is left for the user to shorten.
    if (input_->GetXml(&whole, std::numeric_limits<size_t>::max())) AddStatusLine(kStatusTooLong);
    return;
  }
  const uint32_t own = OwnUid();
  UserInfoCacheApi* users = Users();
  const std::string message = users != nullptr
                                  ? OutgoingMessage(input_xml, LocalTimeIso(clock_), own, users->DisplayName(own))
                                  : OutgoingMessage(input_xml, LocalTimeIso(clock_), 0, "");
  if (message.empty()) return;
  // The session sends only with its member list and what fits one request; what did not
  // leave is shown as failed and never stored. A failure the session posts back for it
  // finds no kept copy and shows nothing more.
  ConferenceSessionApi* session = Session();
  // The id is made before sending because a failure report is matched to the kept copy by it.
  std::string id = NewGuidText();
  if (session == nullptr || !session->SendMessage(id, message)) {
    ShowSendFailed(message);
    return;
  }
  ShowMessage(message, own);
  KeepSent(std::move(id), message);
  AppendToLog(message, own);
  // Reached only after the session took the message, so a refused text stays in the input for
  // another try.
  input_->Clear();
}

// ---- Posted work ----

void ConferenceWindow::HandleMessageReceived(LParam value) {
  std::unique_ptr<PostedMessage> m = TakePostedMessage(value);
  if (m == nullptr) return;
  UserInfoCacheApi* users = Users();
  std::optional<std::string> name;
  // Without the cache the name stays unset, which keeps the "uname" the peer wrote; the uid is
  // replaced in either case.
  if (users != nullptr) name = users->DisplayName(m->uid_or_value);
  const std::string stored = ReceivedMessage(m->message_xml, m->uid_or_value, name);
  // A text without a message element, or nested too deep, is neither shown nor logged. Otherwise
  // the same checked form goes to both places.
  if (stored.empty()) return;
  ShowMessage(stored, m->uid_or_value);
  AppendToLog(stored, m->uid_or_value);
}

void ConferenceWindow::HandleSendFailed(LParam value) {
  std::unique_ptr<PostedMessage> m = TakePostedMessage(value);
  if (m == nullptr) return;
  // What the server echoes is not shown: the window shows its own copy of what it sent.
  auto it = std::find_if(sent_.begin(), sent_.end(), [&](const auto& kept) { return kept.first == m->message_id; });
  if (it == sent_.end()) return;
  const std::string message = std::move(it->second);
  // Erasing the copy means a second report for the same id shows nothing.
  sent_.erase(it);
  ShowSendFailed(message);
}

// Runs after the event was posted, so members and state are those of the session now, which may
// have moved on since. When the session is gone, the codes that need it do nothing.
void ConferenceWindow::OnWork(WParam code, LParam value) {
  switch (code) {
    case kConferenceWorkMemberList: {
      std::map<uint32_t, uint16_t> others;
      if (!OtherMembers(&others)) return;
      if (others.size() == 1) ShowPeerCard(others.begin()->first);
      AddStatusLine(MemberListStatus(static_cast<uint32_t>(others.size())));
      return;
    }
    case kConferenceWorkMemberEntered:
      AddStatusLine(MemberEnteredStatus(static_cast<uint32_t>(value)));
      return;
    case kConferenceWorkMemberLeft:
      AddStatusLine(MemberLeftStatus(static_cast<uint32_t>(value)));
      return;
    case kConferenceWorkEndedByPeer:
      AddStatusLine(kStatusEndedByPeer);
      return;
    case kConferenceWorkInviteAnswer: {
      ConferenceSessionApi* session = Session();
      if (session == nullptr) return;
      const ConferenceSessionInfo info = session->GetInfo();
      auto it = info.members.find(static_cast<uint32_t>(value));
      // The member may have left between the post and this point; then no answer line is written.
      if (it != info.members.end()) AddStatusLine(InviteAnswerStatus(it->first, it->second));
      return;
    }
    case kConferenceWorkCreateResult: {
      ConferenceSessionApi* session = Session();
      if (session == nullptr) return;
      const ConferenceSessionInfo info = session->GetInfo();
      AddStatusLine(CreateResultStatus(info.state, info.id));
      return;
    }
    case kConferenceWorkMessage:
      HandleMessageReceived(value);
      return;
    case kConferenceWorkSendFailed:
      HandleSendFailed(value);
      return;
    case kConferenceWorkClosed:
      // Closing happens here and not in OnClosed, because the sink may be called on another
      // thread.
      if (window() != nullptr) window()->Close();
      return;
    default:
      return;
  }
}

}  // namespace miravo
