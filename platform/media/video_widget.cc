/*
 * Keeps the latest frame and the scaling choice, and paints from them on demand. The setters only
 * store state and call update(); Qt later runs paintEvent, which blackens the widget and draws the
 * frame where PictureRect places it. Mouse moves go to the owner's handler first and then to
 * QWidget.
 */
#include "platform/media/video_widget.h"

#include <QMouseEvent>
#include <QPainter>

namespace miravo::media {

VideoWidget::VideoWidget(QWidget* parent) : QWidget(parent) {
  // Without tracking, Qt reports moves only while a button is held.
  setMouseTracking(true);
  // Qt no longer erases the background, so paintEvent must cover every pixel itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::black);
  setPalette(p);
  setAutoFillBackground(false);
}

void VideoWidget::ShowFrame(const QImage& frame) {
  frame_ = frame;
  ++frames_shown_;
  update();
}

void VideoWidget::SetStretchToFit(bool stretch) {
  stretch_ = stretch;
  update();
}

void VideoWidget::SetMouseMoveHandler(std::function<void(int, int, int, int)> handler) {
  on_mouse_move_ = std::move(handler);
}

QRect VideoWidget::PictureRect(QSize frame, QSize area, bool stretch) {
  if (frame.isEmpty() || area.isEmpty()) return QRect();
  // Always in proportion: stretched to fill the area with black bars on two sides
  // (letter-boxed), else at its own size, shrunk only when larger than the area.
  QSize size = frame;
  // A 1920x1080 frame in an 800x800 area becomes 800x450 at (0, 175). Unstretched, a 320x240 frame
  // keeps its size there and lands at (240, 280).
  if (stretch || size.width() > area.width() || size.height() > area.height()) {
    size = frame.scaled(area, Qt::KeepAspectRatio);
  }
  return QRect(QPoint((area.width() - size.width()) / 2, (area.height() - size.height()) / 2), size);
}

void VideoWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  if (frame_.isNull()) return;
  const QRect target = PictureRect(frame_.size(), size(), stretch_);
  // Scaling can round a side down to 0: a 1000x1 frame in a 100x100 area gets height 0.
  if (target.isEmpty()) return;
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, frame_);
}

void VideoWidget::mouseMoveEvent(QMouseEvent* event) {
  if (on_mouse_move_) {
    const QPoint pos = event->position().toPoint();
    on_mouse_move_(static_cast<int>(event->buttons()), static_cast<int>(event->modifiers()), pos.x(), pos.y());
  }
  QWidget::mouseMoveEvent(event);
}

}  // namespace miravo::media
