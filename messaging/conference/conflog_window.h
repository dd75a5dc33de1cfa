// ConfLogWindow: the skin window "conflog_dlg" that shows the stored conversation with one
// peer, every message of the peer's transcript file (conference_text.h) under a grey
// header "<uname>  [YYYY-MM-DD hh:mm:ss]:". "clear" empties the view and the file (a
// byte-order mark the file began with stays); "cancel" closes the window. The content is
// read once, when the window is built, after the messages the log writer still holds are
// in the file. Several may be open at once, also for one peer; it
// answers no bus identifier.
//
// Threading: user-interface thread only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/bus/component_bus.h"
#include "platform/ui/ui_engine.h"
#include "shell/skin/skin_view.h"

namespace miravo {

class ConfLogWindow final : public SkinView, public BusClient {
 public:
  ConfLogWindow() : SkinView("conflog_dlg") {}
  ~ConfLogWindow() override { Detach(); }

  // Before the window is built.
  void SetPeer(uint32_t uid) { peer_ = uid; }
  uint32_t peer() const { return peer_; }

  // A listener: answers nothing.
  bool QueryIf(const InterfaceId*, void**) override { return false; }
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  LResult OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override;
  void OnWindowReleased() override { ReleaseAndDelete(); }

  // Shows the file's messages again.
  void Load();
  // Empties the view and the file.
  void Clear();

 private:
  TranscriptView* view_ = nullptr;  // control "conf_log", until WM_DESTROY
  uint32_t peer_ = 0;
};

}  // namespace miravo
