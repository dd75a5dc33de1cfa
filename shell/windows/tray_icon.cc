#include "shell/windows/tray_icon.h"

#include <atomic>

namespace miravo {

namespace {

// Tip texts the area takes, in bytes.
constexpr size_t kMaxTipBytes = 127;

uint32_t NextIconId() {
  static std::atomic<uint32_t> next{1};
  return next.fetch_add(1);
}

}  // namespace

TrayIcon::TrayIcon(TrayArea* area) : area_(area), id_(NextIconId()) {}

TrayIcon::~TrayIcon() {
  if (area_ != nullptr) (void)area_->Remove(id_);
}

int TrayIcon::Add(Hwnd window) {
  if (area_ == nullptr) return -1;
  (void)area_->Remove(id_);
  window_ = window;
  if (window == kNoWindow) return -1;
  return area_->Add(id_, window, kWmTrayCallback) ? 1 : 0;
}

int TrayIcon::SetIcon(const std::string& icon_file) {
  if (area_ == nullptr) return -1;
  return area_->SetIcon(id_, icon_file) ? 1 : 0;
}

int TrayIcon::SetTip(std::string_view tip) {
  if (area_ == nullptr || tip.empty() || tip.size() > kMaxTipBytes) return -1;
  tip_ = tip;
  return area_->SetTip(id_, tip) ? 1 : 0;
}

int TrayIcon::OnCallbackMessage(uint32_t message, WParam wparam, LParam lparam) {
  if (message == kWmTrayCallback) (void)Dispatch(wparam, lparam);
  return 0;
}

int TrayIcon::Dispatch(WParam id, LParam event) {
  if (id != id_) return -1;
  switch (event) {
    case kTrayMouseMove: OnMouseMove(); break;
    case kTrayBalloonTimeout: OnBalloonTimeout(); break;
    case kTrayBalloonUserClick: OnBalloonUserClick(); break;
    case kTrayBalloonShow: OnBalloonShow(); break;
    case kTrayBalloonHide: OnBalloonHide(); break;
    case kTrayKeySelect: OnKeySelect(); break;
    case kTraySelect: OnSelect(); break;
    case kTrayMButtonDblClk: OnMButtonDblClk(); break;
    case kTrayMButtonDown: OnMButtonDown(); break;
    case kTrayMButtonUp: OnMButtonUp(); break;
    case kTrayRButtonDblClk: OnRButtonDblClk(); break;
    case kTrayRButtonUp: OnRButtonUp(); break;
    case kTrayRButtonDown: OnRButtonDown(); break;
    case kTrayLButtonDblClk: OnLButtonDblClk(); break;
    case kTrayLButtonUp: OnLButtonUp(); break;
    case kTrayLButtonDown: OnLButtonDown(); break;
    default: break;
  }
  return 0;
}

}  // namespace miravo
