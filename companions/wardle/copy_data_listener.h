// The shell's published window: a thread that owns a window of the window layer under a
// caption, publishes it for copy-data from other processes of the same user, and hands
// every forwarded text the shell accepts (ForwardedText) to a callback.
//
//   other process --SendCopyData--> receiver --WM_COPYDATA--> window (listener thread)
//       --ForwardedText--> on_text (listener thread; the shell posts it to its UI thread)
//
// Threading: Start and Stop on the owner's thread; `on_text` runs on the listener thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/win/window_system.h"

namespace miravo {

class CopyDataListener {
 public:
  using TextSink = std::function<void(const std::string& text)>;

  CopyDataListener(std::string caption, TextSink on_text, std::string folder);
  ~CopyDataListener();  // Stop
  CopyDataListener(const CopyDataListener&) = delete;
  CopyDataListener& operator=(const CopyDataListener&) = delete;

  // Starts the thread and waits until the window is published; false when it could not
  // be (the thread has ended by then).
  [[nodiscard]] bool Start();
  // Unpublishes the window and joins the thread.
  void Stop();

 private:
  void Run();

  const std::string caption_;
  const TextSink on_text_;
  const std::string folder_;
  WindowSystem* const system_ = WindowSystem::Default();
  std::thread thread_;
  std::atomic<Hwnd> hwnd_{kNoWindow};
  std::atomic<int> state_{0};  // 0 starting, 1 published, 2 failed
};

}  // namespace miravo
