/*
 * Gives a window class its life cycle around one SkinWindow, and shortcuts to its controls by
 * name. BuildWindow has SkinBuilder create the window for this view, stores the pointer and then
 * announces the window by a message; OnWindowReleased later ends the link. Window and view point
 * at each other, so both pointers are cleared before the reference is dropped.
 */
#include "shell/skin/skin_view.h"

#include <utility>

#include "shell/skin/script_host.h"
#include "shell/skin/skin_builder.h"

namespace miravo {

SkinView::SkinView(std::string skin_name) : skin_name_(std::move(skin_name)) {}

SkinView::~SkinView() {
  if (window_ != nullptr) {
    if (window_->view_ == this) window_->view_ = nullptr;
    // Cleared before Release, so code reached from the release already finds no window here.
    SkinWindow* w = std::exchange(window_, nullptr);
    w->Release();
  }
}

LResult SkinView::OnMessage(SkinWindow* control, uint32_t message, WParam, LParam, bool* handled) {
  ApplyCloseRule(control, message, handled);
  return 0;
}

void SkinView::OnSkinEvent(SkinWindow*, std::string_view, std::string_view) {}

void SkinView::OnWindowReleased() { ReleaseWindow(); }

bool SkinView::ApplyCloseRule(SkinWindow* control, uint32_t message, bool* handled) {
  // Messages of controls reach this view too, so the receiver is compared with the view's own
  // window.
  if (message != kWmClose || window_ == nullptr || control != window_ || !modal_) return false;
  *handled = true;
  window_->EndModal(0);
  return true;
}

void SkinView::ReleaseWindow() {
  if (window_ == nullptr) return;
  if (window_->view_ == this) window_->view_ = nullptr;
  SkinWindow* w = std::exchange(window_, nullptr);
  w->Release();
}

void SkinView::ReleaseAndDelete() {
  ReleaseWindow();
  // The view must be on the heap, and the caller must not touch it afterwards; DispatchToView goes
  // on with its own arguments and locals.
  delete this;
}

bool SkinView::BuildWindow(Hwnd parent, std::string_view tag) {
  if (window_ != nullptr) return false;
  SkinWindow* built = SkinBuilder::BuildFromDocument(skin_name_, parent, this, tag);
  if (built == nullptr) return false;
  window_ = built;
  window_->Send(kWmViewBuilt, 0, 0);
  // Send returns after the handlers ran, and one of them may have released the window, so window_
  // is read again.
  return window_ != nullptr;
}

SkinWindow* SkinView::FindControl(std::string_view name) {
  if (window_ == nullptr) return nullptr;
  if (name.empty()) return window_;
  return window_->FindChild(name);
}

std::string SkinView::GetControlText(std::string_view name) {
  SkinWindow* c = FindControl(name);
  // Copied at once, because GetText answers a buffer that the next call for any window overwrites.
  return c != nullptr ? std::string(c->GetText()) : std::string();
}

void SkinView::SetControlText(std::string_view name, std::string_view text) {
  if (SkinWindow* c = FindControl(name)) c->SetText(text);
}

bool SkinView::EnableControl(std::string_view name, bool enable) {
  SkinWindow* c = FindControl(name);
  if (c == nullptr) return false;
  c->Enable(enable);
  return true;
}

Hwnd SkinView::ControlHwnd(std::string_view name) {
  SkinWindow* c = FindControl(name);
  return c != nullptr ? c->Hwnd() : kNoWindow;
}

void SkinView::CenterControl(std::string_view name) {
  if (SkinWindow* c = FindControl(name)) c->Center();
}

bool SkinView::SetControlClientSize(std::string_view name, int cx, int cy) {
  SkinWindow* c = FindControl(name);
  if (c == nullptr) return false;
  c->SetClientSize(cx, cy, true);
  return true;
}

bool SkinView::GetControlRect(std::string_view name, UiRect* out) {
  SkinWindow* c = FindControl(name);
  // Without an engine window GetClientRect would answer an empty rectangle that looks real; here
  // *out stays untouched instead.
  if (c == nullptr || c->engine_window() == nullptr) return false;
  *out = c->GetClientRect();
  return true;
}

int SkinView::MessageBox(std::string_view text, const char* caption, uint32_t flags) {
  return window_ != nullptr ? window_->MessageBox(text, caption, flags) : 0;
}

int SkinView::ShowModal(Hwnd) {
  // Set before the run, since RunModal returns when the run is over and ApplyCloseRule needs the
  // flag during it.
  modal_ = true;
  return window_ != nullptr ? window_->RunModal() : 0;
}

bool SkinView::PostToWindow(WParam wparam, LParam lparam, uint32_t message) {
  return window_ != nullptr && window_->Post(message, wparam, lparam);
}

std::string SkinView::EngineString(std::string_view key) {
  ScriptHost* host = ScriptHost::Current();
  std::string text;
  if (host == nullptr || host->ui() == nullptr || !host->ui()->GetString(key, &text, 2048)) return std::string();
  return text;
}

}  // namespace miravo
