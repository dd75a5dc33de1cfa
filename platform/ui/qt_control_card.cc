// The card: a picture with lines of text beside it.
#include <QPainter>

#include "platform/ui/qt_controls.h"

namespace miravo {

namespace {

// Paints an optional picture with text lines to its right, and adapts that widget to the engine's
// control interface. CardImpl writes straight into the widget's picture and lines, then calls
// update(), which queues a repaint; paintEvent reads both fields when Qt runs it. A new way of
// changing either field therefore needs its own update() call.
class CardWidget : public QWidget {
 public:
  explicit CardWidget(QWidget* parent) : QWidget(parent) {}
  QImage picture;
  std::vector<std::pair<QString, std::optional<QColor>>> lines;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    int x = 2;
    if (!picture.isNull()) {
      // The picture is scaled into a square of at most 64 pixels. A card 40 high gives a side of
      // 36, so the text starts at x = 2 + 36 + 6 = 44.
      const int side = std::min(height() - 4, 64);
      p.drawImage(QRect(2, 2, side, side), picture);
      x += side + 6;
    }
    int y = 2 + fontMetrics().ascent();
    for (const auto& [text, color] : lines) {
      p.setPen(color.value_or(palette().color(QPalette::WindowText)));
      p.drawText(x, y, text);
      y += fontMetrics().height() + 2;
    }
  }
};

class CardImpl : public ControlImpl {
 public:
  CardImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), card_(new CardWidget(parent)) {}
  QWidget* widget() override { return card_; }
  QString Text() override { return card_->lines.empty() ? QString() : card_->lines.front().first; }
  void SetText(const QString& text) override {
    // The control's text is its first line; the line's colour and the lines below it are kept.
    if (card_->lines.empty()) card_->lines.emplace_back(text, std::nullopt); else card_->lines.front().first = text;
    card_->update();
  }
  bool SetPicture(const QImage& image) override {
    card_->picture = image;
    card_->update();
    return true;
  }
  bool ApplyData(const DataNode& data) override {
    if (data.attrs.count(QStringLiteral("image"))) {
      const QImage image = owner_->engine()->LoadPicture(data.Attr("image").toStdString(), ParseSkinColor(data.Attr("transparent_key").toStdString()));
      // A picture that fails to load leaves the old one in place, while the lines below are
      // replaced in any case.
      if (!image.isNull()) card_->picture = image;
    }
    card_->lines.clear();
    for (const DataNode& line : data.children) {
      if (line.tag != QLatin1String("line")) continue;
      card_->lines.emplace_back(line.attrs.count(QStringLiteral("text")) ? line.Attr("text") : line.text,
                                ParseSkinColor(line.Attr("color").toStdString()));
    }
    card_->update();
    return true;
  }
  std::string DumpState() override { return "lines=" + std::to_string(card_->lines.size()); }

 private:
  CardWidget* card_;
};

}  // namespace

std::unique_ptr<ControlImpl> MakeCardControl(const ControlArgs& a) {
  return a.kind == UiKind::kRyCard ? std::make_unique<CardImpl>(a.owner, a.parent) : nullptr;
}

}  // namespace miravo
