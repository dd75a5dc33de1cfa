#include "shell/windows/shell_windows.h"

#include "shell/skin/script_host.h"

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

bool WorkTarget::Post(uintptr_t code, LParam value) const {
  const Hwnd hwnd = Get();
  return hwnd != kNoWindow && ShellWindowSystem()->PostMessage(hwnd, kWmWork, code, value);
}

bool WorkTarget::PostBlock(uintptr_t code, OwnedBlock block) const {
  const Hwnd hwnd = Get();
  return hwnd != kNoWindow && ShellWindowSystem()->PostMessage(hwnd, kWmWork, code, std::move(block));
}

}  // namespace miravo
