// Internal: the kind-specific parts of engine windows, split over two files (kinds with
// one value; kinds with items), and the few widgets they share.
//
// Threading: UI.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QImage>
#include <QWidget>

#include "platform/ui/qt_engine_window.h"

namespace miravo {

QString ToQString(std::string_view s);
// Text and background colours of a template on a widget's palette.
void ApplyLookColors(QWidget* widget, const SkinLook& look);

// A plain area that paints a background colour and a stretched skin picture; as a
// top-level window with a keyed picture it takes the picture's shape.
class SkinPanel : public QWidget {
 public:
  explicit SkinPanel(QWidget* parent);
  void SetBackground(const QImage& image, std::optional<QColor> color);
  // A picture painted at the top-left over the background (the capture window's grab).
  void SetExtra(const QImage& image) {
    extra_ = image;
    update();
  }
  void SetOnShow(std::function<void()> on_show) { on_show_ = std::move(on_show); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void UpdateMask();
  QImage image_;
  QImage extra_;
  std::optional<QColor> color_;
  std::function<void()> on_show_;
};

std::unique_ptr<ControlImpl> MakeBasicControlImpl(UiKind kind, QtEngineWindow* owner,
                                                  QWidget* parent, uint32_t style);
std::unique_ptr<ControlImpl> MakeItemControlImpl(UiKind kind, QtEngineWindow* owner,
                                                 QWidget* parent, uint32_t style);

}  // namespace miravo
