/*
 * Runs a window on a thread of its own, with a small handshake to the owner's thread. Start
 * launches Run and waits for state_ to leave 0; Run creates the window and its receiver, then sets
 * 1 or 2 and wakes the waiter. Stop posts a private message that ends the loop and joins, by which
 * time Run has dropped the receiver and then the window.
 */
#include "companions/wardle/copy_data_listener.h"

#include "companions/wardle/wardle_shell.h"
#include "platform/win/copy_data.h"

namespace miravo {
namespace {

// Posted to the listener's window to end its loop (on its own thread).
constexpr uint32_t kWmStopListener = kWmUser + 1;
// Bound of waiting for the window to be published (ms).
constexpr uint32_t kStartBoundMs = 10000;

}  // namespace

CopyDataListener::CopyDataListener(std::string caption, TextSink on_text, std::string folder)
    : caption_(std::move(caption)), on_text_(std::move(on_text)), folder_(std::move(folder)) {}

CopyDataListener::~CopyDataListener() { Stop(); }

bool CopyDataListener::Start() {
  if (thread_.joinable()) return state_ == 1;
  thread_ = std::thread([this] { Run(); });
  (void)system_->WaitServingSends([this] { return state_.load() != 0; }, kStartBoundMs);
  if (state_ != 1) {
    Stop();
    return false;
  }
  return true;
}

void CopyDataListener::Stop() {
  if (!thread_.joinable()) return;
  const Hwnd hwnd = hwnd_.load();
  if (hwnd != kNoWindow) (void)system_->PostMessage(hwnd, kWmStopListener, 0, 0);
  thread_.join();
}

void CopyDataListener::Run() {
  const Hwnd hwnd = system_->CreateWindow(caption_, [this](Hwnd h, uint32_t msg, WParam wp, LParam lp) -> LResult {
    if (msg == kWmCopyData) {
      const auto* copy = reinterpret_cast<const CopyDataStruct*>(lp);
      if (copy != nullptr) {
        // A text that ForwardedText does not accept is dropped without a call; the sender gets the
        // same 0 either way.
        if (auto text = ForwardedText(*copy)) on_text_(*text);
      }
      return 0;
    }
    if (msg == kWmStopListener) {
      // Ends the loop of the calling thread, which is why Stop posts a message instead of calling
      // this itself.
      system_->PostQuitMessage(0);
      return 0;
    }
    return system_->DefWindowProc(h, msg, wp, lp);
  });
  std::unique_ptr<CopyDataReceiver> receiver;
  if (hwnd != kNoWindow) receiver = CopyDataReceiver::Create(system_, hwnd, caption_, folder_);
  if (receiver == nullptr) {
    if (hwnd != kNoWindow) (void)system_->DestroyWindow(hwnd);
    state_ = 2;
    system_->WakeAll();
    return;
  }
  // Stored before state_ becomes 1, so once Start has returned true, Stop finds a window to post
  // to.
  hwnd_ = hwnd;
  state_ = 1;
  system_->WakeAll();
  (void)system_->RunMessageLoop();
  receiver.reset();
  (void)system_->DestroyWindow(hwnd);
  hwnd_ = kNoWindow;
}

}  // namespace miravo
