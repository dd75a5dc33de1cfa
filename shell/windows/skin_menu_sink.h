// SkinMenuSink: one popup menu of the UI engine, described in the skin like a window.
//
//   <menu name="menu_status" id="1" skin="look"> <item id="1" caption="..."/> ... </menu>
//
// FromSkin finds the first top-level "menu" element of that name in the skin document,
// creates an engine menu object with the sink as its host, gives it the look template
// (the element's "skin", else the template "menu") and then the element itself as its
// items. A choice reaches the owner window's "onmenucmd" script (menu id, item id); the
// sink itself answers no menu message (the engine handles them all).
//
// Reference counted, created with one reference that the owner holds. The owner calls
// DetachEngine on its WM_DESTROY and then Release.
//
// Threading: user-interface thread only.
#pragma once

#include <atomic>
#include <string_view>

#include "platform/ui/ui_engine.h"

namespace miravo {

class SkinMenuSink final : public SkinWindowHost {
 public:
  // The menu, or null when there is no UI engine or no such "menu" element.
  static SkinMenuSink* FromSkin(std::string_view name);

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();

  // Pops up at the cursor / at a screen point; the choice goes to `owner`.
  void Popup(Hwnd owner);
  void PopupAt(Hwnd owner, int x, int y);
  bool EnableItem(bool enable, int item, int flags = -1);
  bool IsItemEnabled(int item);
  // Drops the engine's menu object: it stops calling the sink and goes away.
  void DetachEngine();
  // The engine's menu object; null once detached.
  UiEngineWindow* engine_window() const { return window_; }

  // SkinWindowHost: every message is the engine's.
  bool OnEngineMessage(Hwnd, uint32_t, WParam, LParam, LResult*, int) override { return false; }
  void Detach() override;
  bool Attach(UiEngineWindow* window) override;

 private:
  SkinMenuSink() = default;
  ~SkinMenuSink();
  bool Create(UiEngine* engine);

  std::atomic<int> refs_{1};
  UiEngine* engine_ = nullptr;
  UiEngineWindow* window_ = nullptr;
  MenuControl* menu_ = nullptr;
};

}  // namespace miravo
