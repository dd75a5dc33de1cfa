/*
 * Gives the fake windows their bodies and runs recording windows on a thread of their own. A call
 * on a fake dialog, frame or view becomes one log entry through Record, with block arguments
 * turned into text by ReadBlock. RecordingWindows starts a thread that owns a hidden control
 * window; Create and Destroy send messages to it, so the work happens on that thread while the
 * caller waits. The windows made this way log each kWmWork message. The destructor posts a quit
 * message and joins the thread.
 */
#include "testing/fake_windows/fake_windows.h"

#include <future>
#include <utility>

#include "core/buffer/arg_buffer.h"

namespace miravo {

void FakeLoginDialog::OnLoginReply(uint16_t result, std::string_view description) {
  Record("OnLoginReply", CallArgs(result, description));
}
void FakeLoginDialog::EnableControls() { Record("EnableControls"); }
void FakeLoginDialog::LoggedInElsewhere(uint16_t value) { Record("LoggedInElsewhere", CallArgs(value)); }
void FakeLoginDialog::UpdateNeeded(uint16_t value) { Record("UpdateNeeded", CallArgs(value)); }

// uint8_t is a character type in practice, so the cast makes the mode an ordinary number before it
// is formatted.
void FakeMainFrame::SwitchMode(uint8_t mode) { Record("SwitchMode", CallArgs(static_cast<int>(mode))); }

void FakeWorkingDialog::SetStatus(uint16_t status) { Record("SetStatus", CallArgs(status)); }
void FakeWorkingDialog::NoticeArrived(OwnedBlock block) {
  // ReadBlock only borrows the pointer; ownership stays with the parameter. The layout string must
  // follow the order in which the sender wrote the fields.
  Record("NoticeArrived", ReadBlock(block.get(), {kNoticeBlockSize, "IIs"}));
}
void FakeWorkingDialog::StoreAds(std::string_view xml) { Record("StoreAds", std::string(xml)); }

void FakeViewManager::ShowPopup(std::string_view kind, std::string_view message) {
  Record("ShowPopup", CallArgs(kind, message));
}
void FakeViewManager::OpenFriendRequestReply(OwnedBlock block) {
  Record("OpenFriendRequestReply", ReadBlock(block.get(), {kFriendRequestBlockSize, "IssIs"}));
}
void FakeViewManager::OpenConference(uint32_t instance, bool wait) {
  Record("OpenConference", CallArgs(instance, wait));
}

void FakeChannelDialog::Reload() { Record("Reload"); }

void FakeConferenceWindow::OnClosed() { Record("OnClosed"); }
void FakeConferenceWindow::OnMemberList() { Record("OnMemberList"); }
void FakeConferenceWindow::OnMemberEntered(uint32_t uid) { Record("OnMemberEntered", CallArgs(uid)); }
void FakeConferenceWindow::OnMemberLeft(uint32_t uid) { Record("OnMemberLeft", CallArgs(uid)); }
void FakeConferenceWindow::OnEndedByPeer() { Record("OnEndedByPeer"); }
void FakeConferenceWindow::OnInviteAnswer(uint32_t uid) { Record("OnInviteAnswer", CallArgs(uid)); }
void FakeConferenceWindow::OnCreateResult() { Record("OnCreateResult"); }
void FakeConferenceWindow::OnMessageReceived(uint32_t sender_uid, std::string_view message_xml) {
  Record("OnMessageReceived", CallArgs(sender_uid, message_xml));
}
void FakeConferenceWindow::OnSendFailed(uint16_t result, uint32_t value, std::string_view message_id,
                                        std::string_view message_xml) {
  Record("OnSendFailed", CallArgs(result, value, message_id, message_xml));
}

// Reads the fields in layout order, each read moving on to the next, so one wrong letter also
// shifts what follows. With the layout "IIs", a block holding 7, 2 and "hi" gives "{7,2,hi}".
std::string ReadBlock(const void* block, const BlockLayout& layout) {
  if (block == nullptr) return "{null}";
  ArgBuffer in;
  in.Attach(const_cast<void*>(block), layout.capacity);
  std::string out = "{";
  for (size_t i = 0; i < layout.fields.size(); ++i) {
    if (i > 0) out += ',';
    switch (layout.fields[i]) {
      case 'H':
        out += std::to_string(in.GetU16());
        break;
      case 'I':
        out += std::to_string(in.GetU32());
        break;
      default:
        out += in.GetString();
        break;
    }
  }
  // A failed read leaves a mark in the text, as in "{7,0,!}", so a block that doesn't fit its
  // layout shows up in the log.
  if (in.Failed()) out += ",!";
  return out + "}";
}

// ---- RecordingWindows ----

namespace {

constexpr uint32_t kCreateMessage = kWmUser + 1;
constexpr uint32_t kDestroyMessage = kWmUser + 2;
constexpr uint32_t kQuitMessage = kWmUser + 3;

struct CreateRequest {
  std::string who;
  std::map<uintptr_t, BlockLayout> blocks;
};

}  // namespace

struct RecordingWindows::Control {
  std::promise<Hwnd> started;
  Hwnd hwnd = kNoWindow;
};

RecordingWindows::RecordingWindows(WindowSystem* windows, CallLog* log)
    : windows_(windows), log_(log), control_(std::make_unique<Control>()) {
  // The future is taken before the thread starts, and get() then blocks until Run has reported its
  // window.
  std::future<Hwnd> started = control_->started.get_future();
  thread_ = std::thread([this] { Run(); });
  control_->hwnd = started.get();
}

RecordingWindows::~RecordingWindows() {
  if (control_->hwnd != kNoWindow) {
    (void)windows_->PostMessage(control_->hwnd, kQuitMessage, 0, 0);
  }
  if (thread_.joinable()) thread_.join();
}

void RecordingWindows::Run() {
  WindowSystem* windows = windows_;
  CallLog* log = log_;
  Hwnd control = windows->CreateWindow("recording_windows", [windows, log](Hwnd hwnd, uint32_t msg, WParam wp,
                                                                          LParam lp) -> LResult {
    if (msg == kQuitMessage) {
      windows->PostQuitMessage(0);
      return 0;
    }
    // Windows lets only the creating thread destroy a window, hence the detour through the control
    // window.
    if (msg == kDestroyMessage) return windows->DestroyWindow(static_cast<Hwnd>(wp)) ? 1 : 0;
    if (msg != kCreateMessage) return windows->DefWindowProc(hwnd, msg, wp, lp);
    // The request lives on the stack of Create, which waits in SendMessage. The new window
    // outlives that call, so its handler captures copies.
    const auto* request = reinterpret_cast<const CreateRequest*>(lp);
    std::string who = request->who;
    std::map<uintptr_t, BlockLayout> blocks = request->blocks;
    Hwnd made = windows->CreateWindow(who, [windows, log, who, blocks](Hwnd self, uint32_t m, WParam code,
                                                                      LParam value) -> LResult {
      if (m != kWmWork) return windows->DefWindowProc(self, m, code, value);
      auto it = blocks.find(code);
      if (it == blocks.end()) {
        log->Add(who + ".Work(" + std::to_string(code) + "," + std::to_string(value) + ")");
      } else {
        // For a code with a layout the value is a block pointer that this window now owns: it is
        // logged first, then freed. A layout "I" and a block holding 12 under code 5 log
        // "Work(5,{12})"; without a layout, value 9 logs "Work(5,9)".
        void* block = reinterpret_cast<void*>(value);
        log->Add(who + ".Work(" + std::to_string(code) + "," + ReadBlock(block, it->second) + ")");
        ArgBuffer::DeleteBlock(block);
      }
      return 0;
    });
    return static_cast<LResult>(made);
  });
  // Set even when creation failed, or the constructor would wait forever.
  control_->started.set_value(control);
  if (control == kNoWindow) return;
  windows->RunMessageLoop();
}

Hwnd RecordingWindows::Create(const std::string& who, std::map<uintptr_t, BlockLayout> blocks) {
  CreateRequest request{who, std::move(blocks)};
  LResult result = 0;
  if (!windows_->SendMessage(control_->hwnd, kCreateMessage, 0, reinterpret_cast<LParam>(&request), &result)) {
    return kNoWindow;
  }
  return static_cast<Hwnd>(result);
}

bool RecordingWindows::Destroy(Hwnd hwnd) {
  LResult result = 0;
  // A delivered message isn't enough: the handler answers 1 only when DestroyWindow succeeded.
  return windows_->SendMessage(control_->hwnd, kDestroyMessage, hwnd, 0, &result) && result == 1;
}

}  // namespace miravo
