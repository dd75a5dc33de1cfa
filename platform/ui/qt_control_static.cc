// Static texts and pictures.
#include <QLabel>
#include <QPainter>

#include "platform/ui/qt_controls.h"

namespace miravo {

namespace {

// Puts a window's text or picture into one QLabel. Text and picture share that label, so setting
// one replaces the other: after SetPicture, Text() returns an empty string.
class StaticImpl : public ControlImpl {
 public:
  StaticImpl(QtEngineWindow* owner, QWidget* parent, uint32_t style)
      : ControlImpl(owner), label_(new QLabel(parent)) {
    // The low two bits of the style choose the horizontal alignment: 1 centres, 2 goes right, 0
    // and 3 go left. A style of 0x12 gives 2, so the text is right-aligned.
    const uint32_t align = style & 0x3;
    label_->setAlignment((align == 1 ? Qt::AlignHCenter : align == 2 ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    label_->setWordWrap(true);
    // Texts come from peers too (names, notices): shown as they are, never as markup.
    label_->setTextFormat(Qt::PlainText);
  }
  QWidget* widget() override { return label_; }
  QString Text() override { return label_->text(); }
  void SetText(const QString& text) override { label_->setText(text); }
  void ApplyLook(const SkinLook& look) override {
    ApplyLookColors(label_, look);
    // The look's alignment replaces the whole value set in the constructor, vertical centring
    // included.
    if (look.align) label_->setAlignment(*look.align);
    if (!look.image.isNull()) label_->setPixmap(QPixmap::fromImage(look.image));
  }
  bool SetPicture(const QImage& image) override {
    label_->setPixmap(QPixmap::fromImage(image));
    return true;
  }
  void SetTextColor(const QColor& color, bool shadow) override {
    // With `shadow` set, `color` is the shadow's colour and the text keeps its own.
    if (shadow) {
      SetTextShadow(label_, color);
      return;
    }
    QPalette p = label_->palette();
    p.setColor(QPalette::WindowText, color);
    label_->setPalette(p);
  }

 private:
  QLabel* label_;
};


class ImageWidget : public QWidget {
 public:
  explicit ImageWidget(QWidget* parent) : QWidget(parent) {}
  void SetImage(const QImage& image) {
    image_ = image;
    update();
  }
  const QImage& image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (image_.isNull()) return;
    QPainter p(this);
    // The picture is stretched to the whole widget without regard to its proportions.
    p.drawImage(rect(), image_);
  }

 private:
  QImage image_;
};

// Serves pictures given either as a decoded image or as a file name. Both end in
// ImageWidget::SetImage, which keeps the image and asks for a repaint.
class ImageImpl : public ControlImpl, public PictureControl {
 public:
  ImageImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), image_(new ImageWidget(parent)) {}
  QWidget* widget() override { return image_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  bool SetPicture(const QImage& image) override {
    image_->SetImage(image);
    return true;
  }
  bool SetPicture(std::string_view file, UiColor key) override {
    const QImage image = owner_->engine()->LoadPicture(file, ColorFromRef(key));
    // A file that does not load leaves the picture shown so far in place.
    if (image.isNull()) return false;
    image_->SetImage(image);
    return true;
  }
  bool HasPicture() override { return !image_->image().isNull(); }
  void ApplyLook(const SkinLook& look) override {
    // A look without a picture keeps the present one.
    if (!look.image.isNull()) image_->SetImage(look.image);
  }
  std::string DumpState() override { return HasPicture() ? "picture=1" : "picture=0"; }

 private:
  ImageWidget* image_;
};

}  // namespace

// Answers null for kinds of other families, which lets MakeControlImpl go on to the next factory.
std::unique_ptr<ControlImpl> MakeStaticControl(const ControlArgs& a) {
  switch (a.kind) {
    case UiKind::kStatic: return std::make_unique<StaticImpl>(a.owner, a.parent, a.style);
    case UiKind::kImage: return std::make_unique<ImageImpl>(a.owner, a.parent);
    default: return nullptr;
  }
}

}  // namespace miravo
