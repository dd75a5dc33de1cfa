/*
 * Binds the window's picture panel when the window is created, fills it with the skin's emoticon
 * images, and from then on passes popup requests to that panel. On the component bus it answers to
 * one interface id, and closing takes its window off the view manager's register.
 */
#include "messaging/conference/emoticon_picker.h"

#include "core/util/paths.h"
#include "shell/app/shell_apis.h"
#include "shell/skin/skin_window.h"

namespace miravo {

bool EmoticonPicker::QueryIf(const InterfaceId* id, void** out) {
  // A miss leaves *out as the caller had it.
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

void EmoticonPicker::OnCreated() {
  panel_ = window()->Control<PicturePanel>();
  if (panel_ == nullptr) return;
  panel_->SetCellSize(kEmoticonCellSize, kEmoticonCellSize);
  (void)panel_->LoadFolder(SkinPath("\\confshow\\"));
  panel_->SetSelected(0);
}

void EmoticonPicker::OnClose() {
  if (ViewManagerShellApi* views = FindViewManager(*this)) views->UnregisterWindow(window()->Hwnd());
}

}  // namespace miravo
