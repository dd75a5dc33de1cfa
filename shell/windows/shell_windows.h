// Small helpers the shell's windows share.
//
// Threading: user-interface thread, except ShellWindowSystem and WorkTarget (any).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ui/ui_engine.h"
#include "platform/win/window_system.h"

namespace miravo {

// The UI engine of the running skin host; null before the skin host starts.
UiEngine* ShellUi();
// The window layer the UI engine runs on (the process's default one without an engine).
WindowSystem* ShellWindowSystem();
// The engine window of a handle, or null.
UiEngineWindow* ShellEngineWindow(Hwnd hwnd);

// Where other threads post a view's work (2251): the window's handle, set by the view when
// its window is built and cleared when it is destroyed. A post to a window that is gone (or
// not built yet) fails, and a block that comes with it is freed.
class WorkTarget {
 public:
  void Set(Hwnd hwnd) { hwnd_.store(hwnd, std::memory_order_release); }
  Hwnd Get() const { return hwnd_.load(std::memory_order_acquire); }
  bool Post(uintptr_t code, LParam value) const;
  bool PostBlock(uintptr_t code, OwnedBlock block) const;

 private:
  std::atomic<Hwnd> hwnd_{kNoWindow};
};

}  // namespace miravo
