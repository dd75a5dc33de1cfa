/*
 * Ties engine windows to the program's objects: it keeps the handle registry, routes messages,
 * runs event scripts and forwards operations. Creation hands the object to the engine as host, and
 * Attach records the window, its handle and the registry entry until Detach or the destructor
 * takes them back. OnHookMessage answers a few messages itself, offers the rest to a view and
 * falls back on scripts kept in the attributes. Scripts and views may close windows while they
 * run, so operations that can reach them hold a reference. Send and the posts use the atomic
 * handle instead of the engine pointer.
 */
#include "shell/skin/skin_window.h"

#include <cstring>
#include <unordered_map>
#include <utility>

#include "core/buffer/byte_buffer.h"
#include "shell/skin/script_host.h"
#include "shell/skin/skin_text.h"
#include "shell/skin/skin_view.h"

namespace miravo {
namespace {

// Window handle -> its SkinWindow, for the handles scripts and views pass around.
std::unordered_map<Hwnd, SkinWindow*>& Registry() {
  // The entries hold no reference, so each path that drops an engine window must erase its handle,
  // or a lookup would answer a deleted object. The map has no lock and belongs to the
  // user-interface thread.
  static std::unordered_map<Hwnd, SkinWindow*> registry;
  return registry;
}

UiEngine* Ui() {
  ScriptHost* host = ScriptHost::Current();
  return host != nullptr ? host->ui() : nullptr;
}

// Keeps a window alive while one of its own operations runs (a script may close it).
class Hold {
 public:
  explicit Hold(SkinWindow* w) : w_(w) { w_->AddRef(); }
  // This may be the last reference, so the window can be gone once the scope ends; code after it
  // must not use a member.
  ~Hold() { w_->Release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  SkinWindow* w_;
};

// Cuts a UTF-8 text to at most `units` UTF-16 units (never inside a character).
std::string CutToUnits(std::string_view text, size_t units) {
  TextToWide wide(text, kCodePageUtf8);
  if (wide.size() <= units) return std::string(text);
  size_t n = units;
  // If the last unit kept is the first half of a surrogate pair, it goes too: with a limit of 512
  // and a pair at units 511 and 512 (counted from 0), 511 units remain.
  if (n > 0 && wide.c_str()[n - 1] >= 0xD800 && wide.c_str()[n - 1] <= 0xDBFF) --n;
  return WideToText(wide.view().substr(0, n), kCodePageUtf8).ToString();
}

}  // namespace

SkinWindow* SkinWindow::Create() { return new SkinWindow(); }

SkinWindow::~SkinWindow() {
  if (engine_window_ != nullptr) {
    Registry().erase(engine_window_->Handle());
    // The engine window can outlive this object, so it must forget its host before the memory is
    // freed.
    engine_window_->SetHost(nullptr);
    engine_window_ = nullptr;
    handle_.store(kNoWindow);
  }
  // Moved out first, so code reached from a child's release finds an empty list instead of one
  // being walked.
  std::vector<SkinWindow*> children = std::move(children_);
  for (SkinWindow* child : children) {
    // A child that someone else still holds survives the release below, and these two pointers
    // would then lead to freed memory. This is why other methods test root_ for null.
    child->root_ = nullptr;
    child->parent_ = nullptr;
    child->Release();
  }
}

void SkinWindow::Release() {
  // fetch_sub answers the count before the subtraction, so 1 means the last reference. The
  // acquire-release order makes what other threads wrote before their own release visible to the
  // delete.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool SkinWindow::Attach(UiEngineWindow* window) {
  // Attaching null does the work of Detach. The handle is asked for before the pointer is cleared,
  // as it is the registry key.
  if (window == nullptr) {
    if (engine_window_ != nullptr) Registry().erase(engine_window_->Handle());
    engine_window_ = nullptr;
    handle_.store(kNoWindow);
    return true;
  }
  engine_window_ = window;
  Registry()[window->Handle()] = this;
  // Stored before the handle, so a thread that sees the new handle also finds the window layer to
  // send through.
  if (UiEngine* ui = Ui()) windows_.store(ui->windows());
  handle_.store(window->Handle());
  return true;
}

void SkinWindow::Detach() {
  // A second call, or one after a null Attach, ends here. windows_ is kept; the cleared handle
  // alone makes later sends and posts fail.
  if (engine_window_ == nullptr) return;
  // The engine is dropping the window: it no longer calls this host.
  Registry().erase(engine_window_->Handle());
  engine_window_ = nullptr;
  handle_.store(kNoWindow);
}

// The answer is borrowed: a caller that runs scripts or closes windows while using it needs a
// reference of its own.
SkinWindow* ControlObjectFromHwnd(Hwnd hwnd) {
  auto it = Registry().find(hwnd);
  return it == Registry().end() ? nullptr : it->second;
}

std::string ClickedControlName(uint32_t message, WParam wparam, LParam lparam) {
  // The high word of wParam is the notification: 0x00000005 is a click from control 5, while
  // 0x03000005 carries notification 0x300 and gives "".
  if (message != kWmCommand || ((wparam >> 16) & 0xFFFF) != 0) return std::string();
  SkinWindow* from = ControlObjectFromHwnd(static_cast<Hwnd>(lparam));
  return from != nullptr ? from->Name() : std::string();
}

// The type is written ::miravo::Hwnd because inside the class plain Hwnd is the method of that
// name.
bool SkinWindow::OnEngineMessage(::miravo::Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam,
                                 LResult* result, int flag) {
  return OnHookMessage(hwnd, message, wparam, lparam, result, flag);
}

// Works in a fixed order: built-in queries, then the view, then the script fallbacks. True ends
// the message with *result as its answer; false leaves it to the engine, even where *result was
// set.
bool SkinWindow::OnHookMessage(::miravo::Hwnd, uint32_t message, WParam wparam, LParam lparam, LResult* result,
                               int flag) {
  if (flag != 0) return false;
  // A view or script below may close this window and drop its other references, and the route
  // still uses members afterwards.
  Hold hold(this);
  switch (message) {
    case kUiClick:
      *result = RunClickScript();
      return true;
    case kUiGetName: {
      auto* buffer = reinterpret_cast<char*>(wparam);
      size_t size = static_cast<size_t>(lparam);
      // The terminator needs a byte too: for a name of 5 bytes, size 6 copies and answers 0, while
      // size 5 or a null buffer copies nothing and answers 6, the size to come back with.
      if (buffer != nullptr && size > name_.size()) {
        std::memcpy(buffer, name_.data(), name_.size());
        buffer[name_.size()] = '\0';
        *result = 0;
      } else {
        *result = static_cast<LResult>(name_.size() + 1);
      }
      return true;
    }
    // The pointer travels as a plain number without an added reference.
    case kUiGetHost:
      *result = reinterpret_cast<LResult>(this);
      return true;
    default:
      break;
  }
  bool handled = false;
  LResult answer = DispatchToView(message, wparam, lparam, &handled);
  if (handled) {
    *result = answer;
    return true;
  }
  if (message == kWmCommand && HighWord(wparam) == kBnClicked) {
    // A press that no view took runs the control's "onclick".
    SkinWindow* control = ControlObjectFromHwnd(static_cast<::miravo::Hwnd>(lparam));
    // The click goes by message to the control, whose own route runs "onclick". The parent then
    // answers false, so the engine still sees the WM_COMMAND.
    if (control != nullptr) *result = control->Send(kUiClick, 0, 0);
    return false;
  }
  if (message == kUiMenuCommand) {
    *result = RunMenuScript(wparam);
    return true;
  }
  return false;
}

// Picks one view: the root's for a control, otherwise the window's own. During creation a child is
// still its own root without a view, so its early messages reach no view.
LResult SkinWindow::DispatchToView(uint32_t message, WParam wparam, LParam lparam, bool* handled) {
  *handled = false;
  LResult answer = 0;
  if (root_ != nullptr && root_ != this && root_->view_ != nullptr) {
    answer = root_->view_->OnMessage(this, message, wparam, lparam, handled);
    if (message == kWmNcDestroy) *handled = false;  // the engine finishes the destruction
  } else if (view_ != nullptr) {
    // Kept in a local because view_ is cleared below while the view must still be called.
    SkinView* view = view_;
    answer = view->OnMessage(this, message, wparam, lparam, handled);
    if (message == kWmNcDestroy) {
      // Unlinked before the call, since OnWindowReleased may delete the view. The view may also
      // drop its reference to this window; the Hold in OnHookMessage keeps the window until the
      // route ends.
      view_ = nullptr;
      view->OnWindowReleased();
      *handled = false;
      return answer;
    }
  }
  // A view that handles a message suppresses its script: a WM_CLOSE taken by the modal close rule
  // does not run "onclose".
  if (!*handled) RunTableEvent(message);
  return answer;
}

SkinWindow* SkinWindow::FindChild(std::string_view name) {
  // An empty name matches the first window without a name, so callers that mean the top window by
  // "" must test for it themselves, as SkinView::FindControl does.
  if (name == name_) return this;
  for (SkinWindow* child : children_) {
    if (SkinWindow* found = child->FindChild(name)) return found;
  }
  return nullptr;
}

std::string SkinWindow::GetAttribute(std::string_view name) const {
  auto it = attributes_.find(name);
  return it == attributes_.end() ? std::string() : it->second;
}

UiControl* SkinWindow::QueryControlInterface() {
  if (engine_window_ == nullptr) return nullptr;
  UiControl* control = engine_window_->QueryControl(interface_id_);
  // A control that does not offer the recorded interface is still reachable as a plain engine
  // window.
  return control != nullptr ? control : engine_window_->QueryControl(kIidUiEngineWindow);
}

UiControl* SkinWindow::FindChildObject(std::string_view name) {
  SkinWindow* w = FindChild(name);
  return w != nullptr ? w->QueryControlInterface() : nullptr;
}

bool SkinWindow::CreateTopLevel(const Guid& class_id, std::string_view caption, uint32_t style, uint32_t ex_style,
                                int x, int y, int width, int height, ::miravo::Hwnd parent) {
  UiEngine* ui = Ui();
  if (ui == nullptr || engine_window_ != nullptr) return false;
  // The engine's yes is not enough: the call counts as done when Attach has also set
  // engine_window_.
  return ui->CreateTopLevel(class_id, caption, style, ex_style, this, x, y, width, height, parent) &&
         engine_window_ != nullptr;
}

bool SkinWindow::CreateChildControl(const Guid& class_id, std::string_view caption, uint32_t style,
                                    uint32_t ex_style, int x, int y, int width, int height, UiEngineWindow* parent) {
  UiEngine* ui = Ui();
  if (ui == nullptr || engine_window_ != nullptr || parent == nullptr) return false;
  return ui->CreateChild(class_id, caption, style, ex_style, this, x, y, width, height, parent) &&
         engine_window_ != nullptr;
}

SkinWindow* SkinWindow::CreateChild(const Guid& class_id, const Guid& interface_id, std::string_view caption,
                                    uint32_t style, uint32_t ex_style, uintptr_t control_id, int x, int y, int width,
                                    int height) {
  if ((style & kWsPopup) == 0) style |= kWsChild;
  SkinWindow* child = Create();
  // Also refuses when this window has no engine window, because the parent passed on is then null.
  if (!child->CreateChildControl(class_id, caption, style, ex_style, x, y, width, height, engine_window_)) {
    child->Release();
    return nullptr;
  }
  child->engine_window_->SetControlId(control_id);
  child->class_id_ = class_id;
  child->interface_id_ = interface_id;
  child->parent_ = this;
  child->root_ = root_;
  // The count is now 2, one for the list and one for the caller, who must release the returned
  // pointer.
  child->AddRef();  // the list's reference
  children_.push_back(child);
  return child;
}

void SkinWindow::RunEventScript(std::string_view event, const std::vector<int64_t>& args) {
  ScriptHost* host = ScriptHost::Current();
  // Without an engine or a script runner the event is dropped silently, as is one whose attribute
  // is absent or empty.
  if (host == nullptr || host->ui() == nullptr || host->scripts() == nullptr) return;
  auto it = attributes_.find(event);
  if (it == attributes_.end() || it->second.empty()) return;
  std::string text = it->second;  // the map may change while the script runs
  UiEngine* ui = host->ui();
  uintptr_t saved_wnd = 0;
  uintptr_t saved_org = 0;
  bool had_wnd = ui->GetNamedValue("current wnd", &saved_wnd);
  bool had_org = ui->GetNamedValue("current org wnd", &saved_org);
  ui->SetNamedValue("current wnd", Hwnd());
  ui->SetNamedValue("current org wnd", root_ != nullptr ? root_->Hwnd() : 0);
  ScriptArgs script_args;
  for (int64_t a : args) script_args.push_back(ScriptValue::Int(a));
  // Names the script as "ok.onclick" for the "onclick" of a window called ok, or just "onclick"
  // when the window has no name.
  std::string chunk = name_.empty() ? std::string(event) : name_ + "." + std::string(event);
  (void)host->scripts()->RunScript(text, script_args, chunk);
  // A nested event (a window opened by this script) must not leave its window as the
  // current one for the rest of this script's caller.
  ui->SetNamedValue("current wnd", had_wnd ? saved_wnd : 0);
  ui->SetNamedValue("current org wnd", had_org ? saved_org : 0);
}

LResult SkinWindow::RunClickScript() {
  // The answer is 1 whether or not the window has such a script.
  RunEventScript("onclick", {});
  return 1;
}

LResult SkinWindow::RunMenuScript(WParam wparam) {
  // A wParam of 0x00030007 calls the script with 3 and 7.
  RunEventScript("onmenucmd", {HighWord(wparam), LowWord(wparam)});
  return 1;
}

void SkinWindow::RunTableEvent(uint32_t message) {
  const char* event = nullptr;
  switch (message) {
    case kWmClose:
      event = "onclose";
      break;
    case kWmSize:
      event = "onsize";
      break;
    case kWmMove:
      event = "onmove";
      break;
    case kWmDestroy:
      event = "ondestroy";
      break;
    case kUiInitDone:
      event = "oninit";
      break;
    default:
      return;
  }
  RunEventScript(event, {});
}

void SkinWindow::FireEvent(std::string_view event, std::string_view argument) {
  SkinView* view = nullptr;
  // The same choice of view as in DispatchToView; keep the two alike, or events and messages of
  // one control would go to different views.
  if (root_ != nullptr && root_ != this && root_->view_ != nullptr) {
    view = root_->view_;
  } else {
    view = view_;
  }
  if (view == nullptr) return;
  Hold hold(this);
  // The arguments may point into text that the handler changes, such as the shared buffer of
  // GetText, so they are copied first.
  std::string e(event);
  std::string a(argument);
  view->OnSkinEvent(this, e, a);
}

// ---- Engine window operations ----

::miravo::Hwnd SkinWindow::Hwnd() const { return handle_.load(); }

void SkinWindow::SetText(std::string_view text) {
  if (engine_window_ != nullptr) engine_window_->SetText(text, 1);
}

const char* SkinWindow::GetText() {
  // One buffer for all windows, grown as needed.
  static ByteBuffer shared;
  if (engine_window_ == nullptr) return "";
  int length = engine_window_->TextLength();
  if (length < 0) length = 0;
  // Room for the terminator and one spare byte: a text of 5 bytes asks for 7. The buffer may move
  // when it grows, which makes earlier answers invalid.
  uint32_t need = static_cast<uint32_t>(length) + 2;
  if (shared.Capacity() < need && !shared.Reserve(need)) return "";
  // The engine gets the full capacity, which may exceed this text's need. A negative count is
  // taken as 0 and gives "".
  int copied = engine_window_->GetText(reinterpret_cast<char*>(shared.Data()), static_cast<int>(shared.Capacity()));
  if (copied < 0) copied = 0;
  shared.Data()[copied] = 0;
  return reinterpret_cast<const char*>(shared.Data());
}

int SkinWindow::GetText(char* buffer, int size) {
  if (engine_window_ == nullptr || buffer == nullptr || size <= 0) return 0;
  return engine_window_->GetText(buffer, size);
}

std::string SkinWindow::Text() { return engine_window_ != nullptr ? engine_window_->Text() : std::string(); }
int SkinWindow::TextLength() { return engine_window_ != nullptr ? engine_window_->TextLength() : 0; }

void SkinWindow::SetPos(int x, int y, bool repaint) {
  if (engine_window_ != nullptr) engine_window_->SetPos(x, y, repaint);
}
void SkinWindow::SetSize(int cx, int cy, bool repaint) {
  if (engine_window_ != nullptr) engine_window_->SetSize(cx, cy, repaint);
}
void SkinWindow::Move(int x, int y, int cx, int cy, bool repaint) {
  if (engine_window_ != nullptr) engine_window_->Move(x, y, cx, cy, repaint);
}
void SkinWindow::Redraw(const UiRect* rect, uint32_t flags) {
  if (engine_window_ != nullptr) engine_window_->Redraw(rect, flags);
}
void SkinWindow::Show(bool show) {
  if (engine_window_ != nullptr) engine_window_->Show(show);
}
void SkinWindow::Enable(bool enable) {
  if (engine_window_ != nullptr) engine_window_->Enable(enable);
}
bool SkinWindow::IsVisible() { return engine_window_ != nullptr && engine_window_->IsVisible(); }
int SkinWindow::RunModal() {
  if (engine_window_ == nullptr) return 0;
  // The run handles messages until it ends, and the view may release this window during it.
  Hold hold(this);
  return engine_window_->RunModal();
}
void SkinWindow::EndModal(int code) {
  if (engine_window_ != nullptr) engine_window_->EndModal(code);
}
void SkinWindow::Close() {
  if (engine_window_ == nullptr) return;
  // Closing can lead to WM_NCDESTROY, where the view drops its reference, before the engine's
  // Close has returned.
  Hold hold(this);
  engine_window_->Close();
}
void SkinWindow::Center() {
  if (engine_window_ != nullptr) engine_window_->Center();
}
void SkinWindow::SetControlId(uintptr_t id) {
  if (engine_window_ != nullptr) engine_window_->SetControlId(id);
}
void SkinWindow::ModifyStyle(uint32_t remove, uint32_t add) {
  if (engine_window_ != nullptr) engine_window_->ModifyStyle(remove, add);
}
// Both atomics are read once into locals, so a Detach on another thread cannot change them between
// test and use. An answer of 0 can mean failure or be the handler's own result.
LResult SkinWindow::Send(uint32_t message, WParam wparam, LParam lparam) {
  WindowSystem* windows = windows_.load();
  ::miravo::Hwnd hwnd = handle_.load();
  if (windows == nullptr || hwnd == kNoWindow) return 0;
  LResult result = 0;
  if (!windows->SendMessage(hwnd, message, wparam, lparam, &result)) return 0;
  return result;
}
bool SkinWindow::Post(uint32_t message, WParam wparam, LParam lparam) {
  WindowSystem* windows = windows_.load();
  ::miravo::Hwnd hwnd = handle_.load();
  return windows != nullptr && hwnd != kNoWindow && windows->PostMessage(hwnd, message, wparam, lparam);
}
bool SkinWindow::PostBlock(uint32_t message, WParam wparam, OwnedBlock block) {
  WindowSystem* windows = windows_.load();
  ::miravo::Hwnd hwnd = handle_.load();
  // Without a window the block is freed here, as a failed post frees it.
  return windows != nullptr && hwnd != kNoWindow && windows->PostMessage(hwnd, message, wparam, std::move(block));
}
int SkinWindow::Width() { return engine_window_ != nullptr ? engine_window_->Width() : 0; }
int SkinWindow::Height() { return engine_window_ != nullptr ? engine_window_->Height() : 0; }
UiRect SkinWindow::GetClientRect() { return engine_window_ != nullptr ? engine_window_->ClientRect() : UiRect{}; }
UiRect SkinWindow::GetWindowRect() { return engine_window_ != nullptr ? engine_window_->WindowRect() : UiRect{}; }
// Without an engine window the rectangle is empty, so this and the height are 0.
int SkinWindow::ClientWidth() { return GetClientRect().width(); }
int SkinWindow::ClientHeight() { return GetClientRect().height(); }
void SkinWindow::SetClientSize(int cx, int cy, bool repaint) {
  if (engine_window_ != nullptr) engine_window_->SetClientSize(cx, cy, repaint);
}
bool SkinWindow::ApplyTemplate(std::string_view xml) {
  return engine_window_ != nullptr && engine_window_->ApplyTemplate(xml);
}
bool SkinWindow::ApplyData(std::string_view xml) { return engine_window_ != nullptr && engine_window_->ApplyData(xml); }

int SkinWindow::MessageBox(std::string_view text, const char* caption, uint32_t flags) {
  UiEngine* ui = Ui();
  if (ui == nullptr) return 0;
  Hold hold(this);
  std::string body = CutToUnits(text, 4096);
  // No caption and an empty caption differ: null reaches the engine as nullopt, "" as an empty
  // title.
  if (caption == nullptr) return ui->MessageBox(Hwnd(), body, std::nullopt, flags);
  std::string title = CutToUnits(caption, 512);
  return ui->MessageBox(Hwnd(), body, std::string_view(title), flags);
}

int SkinWindow::MessageBoxByKey(const char* text_key, const char* caption_key, uint32_t flags) {
  UiEngine* ui = Ui();
  if (ui == nullptr) return 0;
  std::string text;
  // A missing text does not stop the box: it appears with an empty body. Clearing also discards
  // anything a failed lookup left behind.
  if (text_key == nullptr || !ui->GetString(text_key, &text, 2048)) text.clear();
  if (caption_key == nullptr) return MessageBox(text, nullptr, flags);
  std::string caption;
  if (!ui->GetString(caption_key, &caption, 256)) caption.clear();
  return MessageBox(text, caption.c_str(), flags);
}

void SkinWindow::SetTooltip(std::string_view text, bool ask_when_shown) {
  // A child that outlived its parent has a null root_. A tool asked for before the root has its
  // tooltip control is dropped, not kept for later.
  if (root_ == nullptr || root_->tooltip_ == nullptr || engine_window_ == nullptr) return;
  auto* tooltip = root_->tooltip_->Control<TooltipControl>();
  if (tooltip != nullptr) tooltip->AddTool(Hwnd(), text, ask_when_shown);
}

void SkinWindow::RemoveTooltip() {
  if (root_ == nullptr || root_->tooltip_ == nullptr || engine_window_ == nullptr) return;
  auto* tooltip = root_->tooltip_->Control<TooltipControl>();
  // Tools go by window handle, so this must run while the window is attached and has the handle
  // SetTooltip used.
  if (tooltip != nullptr) tooltip->RemoveTool(Hwnd());
}

}  // namespace miravo
