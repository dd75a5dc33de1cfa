/*
 * Gives the shell's windows their access to the UI engine, a common bus answer and a way to post
 * work across threads. Lookups go through the current script host on each call and cope with its
 * absence, so no engine pointer is cached here. A view feeds its messages to Follow, which
 * publishes the handle that Post and PostBlock read; posts made before that return false.
 */
#include "shell/windows/shell_windows.h"

#include "shell/skin/script_host.h"
#include "shell/skin/skin_window.h"

namespace miravo {

UiEngine* ShellUi() {
  ScriptHost* host = ScriptHost::Current();
  return host != nullptr ? host->ui() : nullptr;
}

WindowSystem* ShellWindowSystem() {
  UiEngine* ui = ShellUi();
  return ui != nullptr && ui->windows() != nullptr ? ui->windows() : WindowSystem::Default();
}

UiEngineWindow* ShellEngineWindow(Hwnd hwnd) {
  UiEngine* ui = ShellUi();
  return ui != nullptr && hwnd != kNoWindow ? ui->FromHandle(hwnd) : nullptr;
}

bool AnswerOwnId(InterfaceId own, void* api, const InterfaceId* id, void** out) {
  if (!(*id == own)) return false;
  *out = api;
  return true;
}

bool ListOwnId(InterfaceId own, std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = own;
  *count = 1;
  return true;
}

void BringWindowBack(UiEngineWindow* w) {
  if (w == nullptr) return;
  // Hidden is tested first, so a window both hidden and minimised gets no restore command.
  if (!w->IsVisible()) {
    w->ShowCmd(kSwShow);
  } else if (w->IsMinimized()) {
    w->ShowCmd(kSwShow);
    w->ShowCmd(kSwRestore);
  }
  w->BringToFront();
}

bool WorkTarget::Follow(SkinWindow* own, uint32_t message, bool* handled) {
  if (own == nullptr) return false;
  // The destroy message still returns false below and leaves *handled alone, so the caller goes on
  // processing it.
  if (message == kWmDestroy) Set(kNoWindow);
  if (message != kWmViewBuilt) return false;
  Set(own->Hwnd());
  *handled = true;
  return true;
}

bool WorkTarget::Post(uintptr_t code, LParam value) const {
  const Hwnd hwnd = Get();
  return hwnd != kNoWindow && ShellWindowSystem()->PostMessage(hwnd, kWmWork, code, value);
}

bool WorkTarget::PostBlock(uintptr_t code, OwnedBlock block) const {
  const Hwnd hwnd = Get();
  return hwnd != kNoWindow && ShellWindowSystem()->PostMessage(hwnd, kWmWork, code, std::move(block));
}

}  // namespace miravo
