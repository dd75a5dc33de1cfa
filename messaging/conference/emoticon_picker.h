// EmoticonPicker: the skin window "chatface" (built from the definition with the tag
// "picturedlg"), a grid of the emoticons of the skin's "confshow" folder that a conference
// window pops up under its emoticon button. The user's choice goes back to that window as
// message 0xD22 with the emoticon's number in lParam (kUiPictureChosen), the number that
// MessageInput::InsertFace takes. The view manager creates it once at start-up (2251 code
// 14); it lives for the program's life, on the bus as {30,19}.
//
// Threading: user-interface thread only.
#pragma once

#include <cstdint>
#include <span>

#include "core/bus/component_bus.h"
#include "platform/ui/ui_engine.h"
#include "messaging/dialog/messaging_dialog.h"
#include "shell/app/shell_apis.h"

namespace miravo {

// The popup's size and one cell's (pixels).
inline constexpr int kEmoticonPopupWidth = 218;
inline constexpr int kEmoticonPopupHeight = 136;
inline constexpr int kEmoticonCellSize = 36;

class EmoticonPickerApi {
 public:
  // Shows the grid at screen (x, y); the choice is sent to `owner`. Nothing before the
  // panel is bound.
  virtual void Popup(Hwnd owner, int x, int y) = 0;

 protected:
  ~EmoticonPickerApi() = default;
};

class EmoticonPicker final : public MessagingDialog, public EmoticonPickerApi {
 public:
  EmoticonPicker() : MessagingDialog("chatface") {}
  ~EmoticonPicker() override { Detach(); }

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;
  void Popup(Hwnd owner, int x, int y) override;

  PicturePanel* panel() const { return panel_; }

 private:
  // Binds the panel and loads the emoticons.
  void OnCreated() override;
  void OnDestroy() override { panel_ = nullptr; }
  // The view manager no longer destroys it at exit.
  void OnClose() override;

  PicturePanel* panel_ = nullptr;  // the window's own control interface, until WM_DESTROY
};

}  // namespace miravo
