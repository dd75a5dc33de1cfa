#include "shell/windows/program_view_host.h"

#include "shell/windows/shell_windows.h"

namespace miravo {

LResult ViewManagerWindow::OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam,
                                     bool* handled) {
  *handled = false;
  if (control != nullptr && control == window()) {
    const LResult result = manager_->OnMessage(control->Hwnd(), message, wparam, lparam, handled);
    if (*handled) return result;
  }
  (void)ApplyCloseRule(control, message, handled);
  return 0;
}

ProgramViewHost::ProgramViewHost(ComponentBus* bus, MainFrame::Deps frame, PlayerWindow::Deps player)
    : bus_(bus), frame_deps_(std::move(frame)), player_deps_(std::move(player)) {}

ProgramViewHost::~ProgramViewHost() = default;

Hwnd ProgramViewHost::BuildOwnWindow(ViewManager* manager) {
  if (own_ != nullptr) return kNoWindow;
  own_ = std::make_unique<ViewManagerWindow>(manager);
  if (!own_->BuildWindow(kNoWindow, "window") || own_->window() == nullptr) return kNoWindow;
  return own_->window()->Hwnd();
}

Hwnd ProgramViewHost::OpenMainFrame() {
  auto* frame = new MainFrame("main_dlg", frame_deps_);
  frame->AttachTo(bus_);
  if (!frame->BuildWindow(kNoWindow, "window") || frame->window() == nullptr) {
    // The definition is missing: the frame stays on the bus without a window.
    main_ = frame;
    return kNoWindow;
  }
  frame->window()->Show(true);
  main_ = frame;
  main_hwnd_ = frame->window()->Hwnd();
  return main_hwnd_;
}

Hwnd ProgramViewHost::OpenPlayer() {
  // Each window exists once: a view already on the bus stops the build of its kind. Both
  // delete themselves with their windows; without a definition a view stays on the bus
  // windowless, so later requests find it and do nothing.
  void* found = nullptr;
  Hwnd made = kNoWindow;
  PlayerWapWindow* frame = nullptr;
  if (!bus_->Query(&kPlayerWapWindowId, &found)) {
    frame = new PlayerWapWindow(player_deps_.context);
    frame->AttachTo(bus_);
    if (frame->BuildWindow(kNoWindow, "window") && frame->window() != nullptr) made = frame->window()->Hwnd();
  }
  if (bus_->Query(&kPlayerWindowId, &found)) return made;
  Hwnd frame_hwnd = kNoWindow;
  if (bus_->Query(&kPlayerWapWindowId, &found) && found != nullptr) {
    frame_hwnd = static_cast<PlayerWapWindowApi*>(found)->WindowHandle();
  }
  auto* player = new PlayerWindow(player_deps_);
  player->AttachTo(bus_);
  if (player->BuildWindow(frame_hwnd, "window") && player->window() != nullptr) player->window()->Show(true);
  // One pixel more of client height makes the frame lay the player out.
  if (frame != nullptr && frame->window() != nullptr) {
    const UiRect client = frame->window()->GetClientRect();
    (void)frame->SetControlClientSize("", client.right - client.left, client.bottom - client.top + 1);
    frame->CenterControl("");
  }
  return made;
}

MainFrame* ProgramViewHost::main_frame() {
  return main_hwnd_ != kNoWindow && ShellEngineWindow(main_hwnd_) != nullptr ? main_ : nullptr;
}

void ProgramViewHost::BringBack(Hwnd hwnd) { BringWindowBack(ShellEngineWindow(hwnd)); }

void ProgramViewHost::Activate(Hwnd hwnd) {
  if (UiEngineWindow* w = ShellEngineWindow(hwnd)) {
    w->BringToFront();
    w->ShowCmd(kSwShow);
  }
}

void ProgramViewHost::Minimize(Hwnd hwnd) {
  if (UiEngineWindow* w = ShellEngineWindow(hwnd)) w->ShowCmd(kSwShowMinimized);
}

void ProgramViewHost::Destroy(Hwnd hwnd) {
  if (UiEngineWindow* w = ShellEngineWindow(hwnd)) w->Close();
}

}  // namespace miravo
