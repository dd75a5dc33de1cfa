// The program's object beside every engine window and control of a skin window tree.
//
// A `SkinWindow` is what the UI engine knows as the window's host (`SkinWindowHost`):
// every message of the engine window passes through `OnEngineMessage` and the message
// route below. It carries the window's skin name, the template attributes the builder did
// not consume (event scripts among them) and its place in the tree, and it is how the
// program operates the window (the operations are the engine window's, or nothing while
// no engine window is attached).
//
//   top-level SkinWindow (root, has the view) --children--> control --children--> ...
//        |                                     (each holds one reference per child)
//        +-- "_rytooltip" (first child): the tooltip control every tool goes to
//
// Reference counted, created with one reference. The last release releases the children
// (in creation order) and deletes the object; it does not destroy the engine window,
// which goes through Close, DestroyWindow or the engine (which then calls Detach). A
// SkinWindow that goes away while its engine window lives tells the engine to drop it
// first, so the engine never calls a host that is gone.
//
// Message route (OnEngineMessage, for messages whose flag is 0):
//   0xC09 click   -> "onclick" script, result 1, handled
//   0xC07 name    -> copied into (buffer = wParam, size = lParam), handled
//   0xC08         -> this object (the answer of ControlObjectFromHwnd), handled
//   anything else -> the view: the root's view for a control, the window's own view for a
//                    top-level window (SkinView::OnMessage); when no view handles it, the
//                    event-table script of the message runs (WM_CLOSE "onclose", WM_SIZE
//                    "onsize", WM_MOVE "onmove", WM_DESTROY "ondestroy", 0xC01 "oninit").
//                    WM_NCDESTROY of a window with its own view calls
//                    SkinView::OnWindowReleased and unlinks the view.
//                    Unhandled, WM_COMMAND with notification 0 is sent on as 0xC09 to the
//                    control in lParam (so a button press runs its "onclick"), and 0xC0D
//                    runs "onmenucmd" (menu id, item id).
//
// Scripts see windows as handles (numbers): they are looked up again on every call, so a
// handle whose window is gone makes the call do nothing.
//
// Threading: user-interface thread only, except AddRef and Release (atomic count), Hwnd,
// Post, PostBlock and Send, which any thread may call: they go through the window layer by
// the window's handle, so a window that went away meanwhile only makes them fail (a send
// from another thread waits until the user-interface thread handled the message).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/xml/xml_element.h"
#include "platform/ui/ui_engine.h"
#include "platform/win/window_system.h"

namespace miravo {

class SkinView;
class SkinWindow;

// The face that the program's windows use; one object with SkinWindow's own operations.
using SkinWindowApi = SkinWindow;

// Messages of the skin windows beside the engine's. wire format: do not renumber
inline constexpr uint32_t kWmViewBuilt = 0x0D24;  // program -> own window: built, set up now

class SkinWindow final : public SkinWindowHost {
 public:
  // A fresh window object with one reference, no engine window, no tree.
  static SkinWindow* Create();

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Deletes the object at 0 (see the file comment).
  void Release();

  // ---- SkinWindowHost, called by the engine ----
  bool OnEngineMessage(::miravo::Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam, LResult* result,
                       int flag) override;
  void Detach() override;
  bool Attach(UiEngineWindow* window) override;

  // The message route of the file comment: true when handled, *result then the answer.
  bool OnHookMessage(::miravo::Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam, LResult* result,
                     int flag);

  // ---- Tree and attributes ----
  const std::string& Name() const { return name_; }
  SkinWindow* root() const { return root_; }
  SkinWindow* parent() const { return parent_; }
  SkinView* view() const { return view_; }
  const std::vector<SkinWindow*>& children() const { return children_; }
  UiEngineWindow* engine_window() const { return engine_window_; }
  const Guid& class_id() const { return class_id_; }
  const Guid& interface_id() const { return interface_id_; }
  // This window when the name is its own; else the first window of that name among the
  // children in creation order, each child before its own descendants (case counts).
  SkinWindow* FindChild(std::string_view name);
  // The value kept for a template attribute the builder did not consume, "" when absent.
  std::string GetAttribute(std::string_view name) const;
  // The control interface of the window's control-type row (the window itself for rows
  // without one of their own); null without an engine window.
  UiControl* QueryControlInterface();
  // The named descendant's control interface, or null.
  UiControl* FindChildObject(std::string_view name);
  template <class T>
  T* Control() {
    return ControlCast<T>(QueryControlInterface());
  }

  // ---- Building (see skin_builder.h) ----
  // Builds a top-level window from its definition: creates it, applies the attributes,
  // adds the tooltip control, builds the controls, sets the client size and sends 0xC01.
  // Answers 0xC01's result; 0 when nothing could be created.
  LResult Build(XmlElement* element, ::miravo::Hwnd parent, SkinView* view);
  // Builds the controls below `element` breadth first (see skin_builder.h).
  void BuildChildren(XmlElement* element);
  // Applies the attributes of `element` to `window` (see skin_builder.h).
  static void ApplyAttributes(SkinWindow* window, XmlElement* element);
  // Engine creation of this window (false without an engine, when it already has an
  // engine window, or when the engine refuses).
  bool CreateTopLevel(const Guid& class_id, std::string_view caption, uint32_t style, uint32_t ex_style, int x, int y,
                      int width, int height, ::miravo::Hwnd parent);
  bool CreateChildControl(const Guid& class_id, std::string_view caption, uint32_t style, uint32_t ex_style, int x,
                          int y, int width, int height, UiEngineWindow* parent);
  // A new control under this window (WS_CHILD added unless the style holds WS_POPUP),
  // appended to the children; answers it with one reference for the caller, or null
  // when the engine refused it.
  SkinWindow* CreateChild(const Guid& class_id, const Guid& interface_id, std::string_view caption, uint32_t style,
                          uint32_t ex_style, uintptr_t control_id, int x, int y, int width, int height);

  // ---- Script bridge ----
  LResult RunClickScript();
  LResult RunMenuScript(WParam wparam);
  // Runs the event-table script of `message`, when it has one.
  void RunTableEvent(uint32_t message);

  // ---- Operations (engine window operations; nothing without one) ----
  ::miravo::Hwnd Hwnd() const;
  void SetText(std::string_view text);
  // The text in one buffer shared by all windows, valid until the next call; "" when none.
  const char* GetText();
  // Copies at most size - 1 bytes and a terminator; the bytes copied.
  int GetText(char* buffer, int size);
  std::string Text();
  int TextLength();
  void SetPos(int x, int y, bool repaint = true);
  void SetSize(int cx, int cy, bool repaint = true);
  void Move(int x, int y, int cx, int cy, bool repaint = true);
  // Flags as the platform's redraw flags; the default invalidates, erases and updates now.
  void Redraw(const UiRect* rect = nullptr, uint32_t flags = 0x105);
  void Show(bool show);
  void Enable(bool enable);
  bool IsVisible();
  int RunModal();
  void EndModal(int code);
  void Close();
  void Center();
  void SetControlId(uintptr_t id);
  void ModifyStyle(uint32_t remove, uint32_t add);
  // Thread: any (see the file comment). Send answers 0 when the window is gone.
  LResult Send(uint32_t message, WParam wparam, LParam lparam);
  bool Post(uint32_t message, WParam wparam, LParam lparam);
  // Posts with an owned block (an argument block, a heap text) in lParam; the window's
  // handler frees it, and the window layer does when it is never delivered.
  bool PostBlock(uint32_t message, WParam wparam, OwnedBlock block);
  int Width();
  int Height();
  UiRect GetClientRect();
  UiRect GetWindowRect();
  int ClientWidth();
  int ClientHeight();
  void SetClientSize(int cx, int cy, bool repaint);
  bool ApplyTemplate(std::string_view xml);
  bool ApplyData(std::string_view xml);
  // A modal message box owned by this window (text cut to 4096 UTF-16 units, caption to
  // 512; no caption when null); its answer, 0 without an engine.
  int MessageBox(std::string_view text, const char* caption, uint32_t flags);
  // Both texts from the engine's strings (a key not found gives ""; no caption when the
  // caption key is null), then MessageBox.
  int MessageBoxByKey(const char* text_key, const char* caption_key, uint32_t flags);
  // Adds a tool for this window to the root's tooltip control; with `ask_when_shown` the
  // window's own text is shown.
  void SetTooltip(std::string_view text, bool ask_when_shown);
  void RemoveTooltip();
  // SkinView::OnSkinEvent of the root's view, or of this window's own view when the root
  // has none or this is the root.
  void FireEvent(std::string_view event, std::string_view argument);

 private:
  friend class SkinView;
  SkinWindow() = default;
  ~SkinWindow();
  SkinWindow(const SkinWindow&) = delete;
  SkinWindow& operator=(const SkinWindow&) = delete;

  // Runs the script of attribute `event` with `args`, with "current wnd" and "current
  // org wnd" naming this window and its root meanwhile (restored afterwards).
  void RunEventScript(std::string_view event, const std::vector<int64_t>& args);
  LResult DispatchToView(uint32_t message, WParam wparam, LParam lparam, bool* handled);

  std::atomic<int> refs_{1};
  UiEngineWindow* engine_window_ = nullptr;  // borrowed from the engine, Attach to Detach
  // The engine window's handle while attached (read by other threads), and the window
  // layer it lives in (set on the first attach; it outlives every window).
  std::atomic<::miravo::Hwnd> handle_{kNoWindow};
  std::atomic<WindowSystem*> windows_{nullptr};
  std::map<std::string, std::string, std::less<>> attributes_;
  std::string name_;
  Guid interface_id_;
  Guid class_id_;
  SkinWindow* root_ = this;    // not owned
  SkinWindow* parent_ = this;  // not owned
  SkinView* view_ = nullptr;   // not owned
  std::vector<SkinWindow*> children_;  // one reference each
  SkinWindow* tooltip_ = nullptr;      // one of the children
};

// The SkinWindow of a window handle, or null (not an engine window of the skin, or gone).
// Thread: user-interface.
SkinWindow* ControlObjectFromHwnd(Hwnd hwnd);

// The name of the control that sent a click (WM_COMMAND with notification 0), "" for
// other messages and notifications. Thread: user-interface.
std::string ClickedControlName(uint32_t message, WParam wparam, LParam lparam);

}  // namespace miravo
