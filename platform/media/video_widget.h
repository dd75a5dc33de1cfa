// The picture of a player session: a widget that paints the last frame shown, always in
// proportion: stretched to fit with black bars (letter-boxed) or at its own size, and
// tells its owner about mouse moves over the picture.
//
// Threading: UI thread only.
#pragma once

#include <QImage>
#include <QWidget>

#include <functional>

#include "platform/media/player_session.h"

namespace miravo::media {

class VideoWidget final : public QWidget, public VideoOutput {
 public:
  explicit VideoWidget(QWidget* parent = nullptr);

  void ShowFrame(const QImage& frame) override;
  const QImage& frame() const { return frame_; }
  int frames_shown() const { return frames_shown_; }
  void SetStretchToFit(bool stretch);
  bool stretch_to_fit() const { return stretch_; }
  // Mouse moves over the picture: buttons (Qt::MouseButtons bits), keyboard modifiers
  // (Qt::KeyboardModifiers bits), x, y in widget pixels.
  void SetMouseMoveHandler(std::function<void(int buttons, int modifiers, int x, int y)> handler);
  // Where a frame of `frame` pixels is painted in an `area`: centred, in proportion.
  static QRect PictureRect(QSize frame, QSize area, bool stretch);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  QImage frame_;
  int frames_shown_ = 0;
  bool stretch_ = true;
  std::function<void(int, int, int, int)> on_mouse_move_;
};

}  // namespace miravo::media
