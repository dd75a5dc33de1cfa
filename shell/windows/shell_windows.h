// Small helpers the shell's windows share.
//
// Threading: user-interface thread, except ShellWindowSystem and WorkTarget (any).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "platform/ui/ui_engine.h"
#include "platform/win/window_system.h"
#include "core/bus/component_bus.h"

namespace miravo {

// The UI engine of the running skin host; null before the skin host starts.
UiEngine* ShellUi();
// The window layer the UI engine runs on (the process's default one without an engine).
WindowSystem* ShellWindowSystem();
// The engine window of a handle, or null.
UiEngineWindow* ShellEngineWindow(Hwnd hwnd);

// The bus side every shell window shares: it offers one identifier, answered with one
// interface (`api`), and lists only that one.
[[nodiscard]] bool AnswerOwnId(InterfaceId own, void* api, const InterfaceId* id, void** out);
[[nodiscard]] bool ListOwnId(InterfaceId own, std::span<InterfaceId, kMaxClientIds> ids, int32_t* count);

// Brings a top-level window back: shown when hidden, shown and restored when minimised,
// then raised. Nothing for null.
void BringWindowBack(UiEngineWindow* w);

class SkinWindow;

// Where other threads post a view's work (2251): the window's handle, set by the view when
// its window is built and cleared when it is destroyed. A post to a window that is gone (or
// not built yet) fails, and a block that comes with it is freed.
class WorkTarget {
 public:
  void Set(Hwnd hwnd) { hwnd_.store(hwnd, std::memory_order_release); }
  Hwnd Get() const { return hwnd_.load(std::memory_order_acquire); }
  // Follows the view's own window through its messages: kWmViewBuilt sets the target,
  // marks the message handled and answers true (the view does its set-up now); kWmDestroy
  // clears it. Other messages change nothing.
  bool Follow(SkinWindow* own, uint32_t message, bool* handled);
  bool Post(uintptr_t code, LParam value) const;
  bool PostBlock(uintptr_t code, OwnedBlock block) const;

 private:
  std::atomic<Hwnd> hwnd_{kNoWindow};
};

}  // namespace miravo
