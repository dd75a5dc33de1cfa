#include "platform/media/video_widget.h"

#include <QMouseEvent>
#include <QPainter>

namespace miravo::media {

VideoWidget::VideoWidget(QWidget* parent) : QWidget(parent) {
  setMouseTracking(true);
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

void VideoWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  if (frame_.isNull()) return;
  QRect target = rect();
  if (!stretch_) {
    const QSize size = frame_.size().scaled(rect().size(), Qt::KeepAspectRatio);
    target = QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
  }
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
