// Windows, panels and the two control hosts (a panel with a content area that an
// embedded control fills), and the capture window: a panel that grabs the screen when shown.
#include <QBitmap>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include "platform/ui/qt_controls.h"

namespace miravo {

// Draws skinned backgrounds and builds window, host and capture controls on top of them. SkinPanel
// paints a colour, a stretched image and an extra picture in that order, and shapes a top-level
// window to its image. PanelImpl feeds it from the skin look and, for a host, adds a content area
// plus a table of interfaces that the embedded control registers. CaptureImpl uses the panel's
// show callback to put a screen grab into the extra picture.
SkinPanel::SkinPanel(QWidget* parent) : QWidget(parent) {}

void SkinPanel::SetBackground(const QImage& image, std::optional<QColor> color) {
  image_ = image;
  color_ = color;
  // The mask depends on both image and size, so it is rebuilt here and again in resizeEvent.
  UpdateMask();
  update();
}

void SkinPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The order is the layering: colour shows through transparent parts of the image, and the extra
  // picture covers both at its own size from the top left corner.
  if (color_) p.fillRect(rect(), *color_);
  if (!image_.isNull()) p.drawImage(rect(), image_);
  if (!extra_.isNull()) p.drawImage(QRect(0, 0, extra_.width(), extra_.height()), extra_);
}

void SkinPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  UpdateMask();
}

void SkinPanel::UpdateMask() {
  // A top-level window whose keyed background has transparent pixels takes its shape.
  if (!isWindow() || image_.isNull() || !image_.hasAlphaChannel() || width() <= 0 || height() <= 0) {
    // Drops the shape left by an earlier image; otherwise a new opaque background would stay cut
    // to the old outline.
    if (!mask().isEmpty()) clearMask();
    return;
  }
  // paintEvent stretches the image over the whole widget, so the mask has to be taken from a copy
  // of the same size to line up with it.
  const QImage scaled = image_.scaled(size());
  setMask(QBitmap::fromImage(scaled.createAlphaMask()));
}

void SkinPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (on_show_) on_show_();
}

namespace {

class PanelImpl : public ControlImpl, public ControlHost {
 public:
  PanelImpl(QtEngineWindow* owner, QWidget* parent, bool host)
      : ControlImpl(owner), panel_(new SkinPanel(parent)), host_(host) {
    // Without a host, content_ stays null and Interface() answers null as well. With one, the
    // layout without margins keeps the content area as large as the panel.
    if (host_) {
      auto* layout = new QVBoxLayout(panel_);
      layout->setContentsMargins(0, 0, 0, 0);
      content_ = new QWidget(panel_);
      content_->setObjectName(QStringLiteral("content"));
      layout->addWidget(content_);
    }
  }
  QWidget* widget() override { return panel_; }
  UiControl* Interface() override { return host_ ? static_cast<ControlHost*>(this) : nullptr; }
  UiControl* QueryExtra(const Guid& iid) override {
    auto it = content_interfaces_.find(iid.ToString());
    return it == content_interfaces_.end() ? nullptr : it->second;
  }
  UiEngineWindow* Window() override { return owner_; }
  QWidget* ContentArea() override { return content_; }
  void SetContentInterface(const Guid& iid, UiControl* control) override {
    if (control == nullptr) {
      content_interfaces_.erase(iid.ToString());
    } else {
      // The pointer is borrowed and a second call for the same id replaces the first. Whoever
      // registers a control must pass null for that id before the control is destroyed, or
      // QueryExtra hands out a dangling pointer.
      content_interfaces_[iid.ToString()] = control;
    }
  }
  void ApplyLook(const SkinLook& look) override {
    panel_->SetBackground(look.image, look.bg_color);
    ApplyLookColors(panel_, look);
  }
  bool SetPicture(const QImage& image) override {
    if (owner_->top_level()) return false;  // a window's picture is its icon
    // Passing no colour also removes the background colour that ApplyLook had set.
    panel_->SetBackground(image, std::nullopt);
    return true;
  }

 private:
  SkinPanel* panel_;
  bool host_;
  QWidget* content_ = nullptr;
  std::map<std::string, UiControl*> content_interfaces_;
};

// A panel that shows a grab of the screen when it is shown (the capture window).
class CaptureImpl : public ControlImpl {
 public:
  CaptureImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), panel_(new SkinPanel(parent)) {
    panel_->SetOnShow([this] { Grab(); });
  }
  QWidget* widget() override { return panel_; }
  std::string DumpState() override { return grabbed_ ? "grabbed=1" : "grabbed=0"; }

 private:
  void Grab() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    // Window 0 means the whole screen. Qt delivers the show event just before the panel appears,
    // so the panel itself is not in the picture. Showing it again replaces the grab.
    panel_->SetExtra(screen->grabWindow(0).toImage());
    grabbed_ = true;
  }
  SkinPanel* panel_;
  bool grabbed_ = false;
};

}  // namespace

std::unique_ptr<ControlImpl> MakePanelControl(const ControlArgs& a) {
  switch (a.kind) {
    case UiKind::kWindow: return std::make_unique<PanelImpl>(a.owner, a.parent, false);
    case UiKind::kBrovik2:
    case UiKind::kRyVodCtrl: return std::make_unique<PanelImpl>(a.owner, a.parent, true);
    case UiKind::kCaptureScreen: return std::make_unique<CaptureImpl>(a.owner, a.parent);
    default: return nullptr;
  }
}

}  // namespace miravo
