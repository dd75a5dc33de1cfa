#include "messaging/conference/emoticon_picker.h"

#include "core/util/paths.h"
#include "shell/app/shell_apis.h"
#include "shell/skin/skin_window.h"

namespace miravo {

bool EmoticonPicker::QueryIf(const InterfaceId* id, void** out) {
  if (!(*id == kEmoticonPickerId)) return false;
  *out = static_cast<EmoticonPickerApi*>(this);
  return true;
}

bool EmoticonPicker::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kEmoticonPickerId;
  *count = 1;
  return true;
}

void EmoticonPicker::Popup(Hwnd owner, int x, int y) {
  if (panel_ != nullptr) panel_->PopupAt(owner, x, y, kEmoticonPopupWidth, kEmoticonPopupHeight);
}

LResult EmoticonPicker::OnMessage(SkinWindow* control, uint32_t message, WParam, LParam, bool* handled) {
  *handled = false;
  if (control == nullptr || control != window()) return 0;
  switch (message) {
    case kWmViewBuilt:
      *handled = true;
      panel_ = control->Control<PicturePanel>();
      if (panel_ != nullptr) {
        panel_->SetCellSize(kEmoticonCellSize, kEmoticonCellSize);
        (void)panel_->LoadFolder(SkinPath("\\confshow\\"));
        panel_->SetSelected(0);
      }
      return 0;
    case kWmDestroy:
      panel_ = nullptr;
      return 0;
    case kWmClose:
      if (ViewManagerShellApi* views = FindViewManager(*this)) views->UnregisterWindow(control->Hwnd());
      (void)ApplyCloseRule(control, message, handled);
      return 0;
    case kWmTimer:
    case kWmWork:
      *handled = true;
      return 0;
    default:
      return 0;
  }
}

}  // namespace miravo
