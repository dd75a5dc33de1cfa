// ConfLogWindow: the skin window "conflog_dlg" that shows the stored conversation with one
// peer, every message of the peer's transcript file (conference_text.h) under a grey
// header "<uname>  [YYYY-MM-DD hh:mm:ss]:". "clear" empties the view and the file (a
// byte-order mark the file began with stays); "cancel" closes the window. The content is
// read once, when the window is built, after the messages the log writer still holds are
// in the file. Several may be open at once, also for one peer; it answers no bus
// identifier. It takes the messaging dialog's route (messaging/dialog/messaging_dialog.h).
//
// Threading: user-interface thread only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/bus/component_bus.h"
#include "messaging/dialog/messaging_dialog.h"
#include "platform/ui/ui_engine.h"

namespace miravo {

class ConfLogWindow final : public MessagingDialog {
 public:
  ConfLogWindow() : MessagingDialog("conflog_dlg") {}
  ~ConfLogWindow() override { Detach(); }

  // Before the window is built.
  void SetPeer(uint32_t uid) { peer_ = uid; }
  uint32_t peer() const { return peer_; }

  // A listener: answers nothing.
  bool QueryIf(const InterfaceId*, void**) override { return false; }
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // Shows the file's messages again.
  void Load();
  // Empties the view and the file.
  void Clear();

 private:
  // The dialog route's steps: bind the view and load; "cancel" and "clear".
  void OnCreated() override;
  void OnDestroy() override { view_ = nullptr; }
  void OnCommand(const std::string& name) override;

  TranscriptView* view_ = nullptr;  // control "conf_log", until WM_DESTROY
  uint32_t peer_ = 0;
};

}  // namespace miravo
