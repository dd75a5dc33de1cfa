/*
 * Carries a toast from creation to close. OnCreated takes a stack position, fills in the text,
 * places the window just beyond the screen's right edge and starts the timer; OnTimer slides it in
 * and finally closes it; OnDestroy gives the position back. The text must be set before creation,
 * because OnCreated parses it. The stack's counters are shared between toasts, so a Take without
 * its Give would keep a position occupied.
 */
#include "messaging/conference/popup_toast.h"

#include "core/util/paths.h"
#include "core/xml/xml_element.h"
#include "messaging/conference/conference_text.h"
#include "shell/commands/sound_notifier.h"
#include "shell/skin/script_host.h"
#include "shell/skin/skin_window.h"

namespace miravo {

// With counters 1, 0, 1, 0, 0 the answer is 2. With all five at 1 the first goes to 2, and
// position 1 is free again only after two calls of Give.
int ToastStack::Take() {
  for (size_t i = 0; i < counters_.size(); ++i) {
    if (counters_[i] == 0) {
      counters_[i] = 1;
      return static_cast<int>(i) + 1;
    }
  }
  ++counters_[0];
  return 1;
}

void ToastStack::Give(int position) {
  if (position < 1 || position > static_cast<int>(counters_.size())) return;
  int& c = counters_[static_cast<size_t>(position - 1)];
  if (c > 0) --c;
}

ToastStack* ToastStack::Process() {
  static ToastStack stack;
  return &stack;
}

PopupToastWindow::PopupToastWindow(Deps deps)
    : MessagingDialog("popo_dlg"),
      stack_(deps.stack != nullptr ? deps.stack : ToastStack::Process()),
      windows_(deps.windows),
      screen_(deps.screen) {}

PopupToastWindow::~PopupToastWindow() { Detach(); }

void PopupToastWindow::OnCommand(const std::string&) {
  if (window() != nullptr) window()->Close();
}

void PopupToastWindow::OnCreated() {
  position_ = stack_->Take();
  std::unique_ptr<XmlElement> doc = XmlElement::FromText(text_);
  XmlElement* popo = doc->ChildByName("popo");
  SkinWindow* w = window();
  info_ = ControlCast<TranscriptView>(w->FindChildObject("popo_info"));
  if (info_ != nullptr) {
    info_->SetFaceFolder(SkinPath("\\confshow"));
    info_->SetOptions(0, 0);
    info_->SetOwnerWindow(w->Hwnd());
    std::unique_ptr<XmlElement> root = XmlElement::NewRoot();
    XmlElement* font = root->AddChild("message")->AddChild("object");
    font->SetAttribute("type", "text");
    font = font->AddChild("font");
    const std::string text = popo->ChildByName("text")->InnerText(false);
    if (!text.empty()) font->SetText(text);
    (void)info_->AppendXml(root->FirstChildElement()->ToString());
  }
  ScriptHost* host = ScriptHost::Current();
  UiEngine* ui = host != nullptr ? host->ui() : nullptr;
  // A window system passed in Deps wins, then the engine's, then the default.
  if (windows_ == nullptr) windows_ = ui != nullptr && ui->windows() != nullptr ? ui->windows() : WindowSystem::Default();
  // Only the width decides whether a screen was given.
  if (screen_.right - screen_.left <= 0 && ui != nullptr) screen_ = ui->DesktopRect();
  base_y_ = screen_.bottom - kToastBottomBand;
  base_x_ = screen_.right;
  height_ = w->Height();
  width_ = w->Width();
  // The left edge starts on the screen's right edge, so the first tick brings the toast into view.
  w->SetPos(base_x_, base_y_ - height_ * position_);
  // On top, and shown without taking the keyboard from the window the user types in.
  if (UiEngineWindow* engine = w->engine_window()) {
    engine->ModifyExStyle(0, kWsExTopmost);
    engine->ShowCmd(kSwShowNoActivate);
  }
  ticks_ = 0;
  (void)windows_->SetTimer(w->Hwnd(), kToastTimerId, kToastTimerMs);
  w->Show(true);
  SoundNotifierApi* sounds = nullptr;
  if (Query(kSoundNotifierId, &sounds)) {
    if (popo->Attribute("type").ValueView() == "user_line") {
      sounds->PlayUserSound();
    } else {
      sounds->PlayBusinessSound();
    }
  }
}

void PopupToastWindow::OnTimer(WParam) {
  ++ticks_;
  SkinWindow* w = window();
  if (w == nullptr) return;
  // Multiplying before dividing keeps rounding from adding up: at width 200, tick 1 moves 13
  // pixels and tick 15 the full 200, where fifteen steps of 13 would stop at 195.
  if (ticks_ <= kToastSlideTicks) {
    // In equal steps, ending with the toast's right edge on the screen's.
    w->SetPos(base_x_ - width_ * static_cast<int>(ticks_) / static_cast<int>(kToastSlideTicks),
              base_y_ - height_ * position_);
  }
  if (ticks_ > kToastCloseAfterTicks) {
    (void)windows_->KillTimer(w->Hwnd(), kToastTimerId);
    w->Close();
  }
}

void PopupToastWindow::OnDestroy() {
  if (position_ > 0) stack_->Give(position_);
  // Zero marks that no position is held, so a second call gives nothing back.
  position_ = 0;
  info_ = nullptr;
}

}  // namespace miravo
