// Buttons: push buttons, radio buttons, check boxes and link buttons, the group box, and
// the hyperlink (a text that reports a click like a button).
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>

#include "platform/ui/qt_controls.h"

namespace miravo {

namespace {

// A push button that draws its skin pictures when it has them.
class SkinButton : public QPushButton {
 public:
  explicit SkinButton(QWidget* parent) : QPushButton(parent) {}
  // A null `normal` returns the button to the native look; null hover or pressed pictures fall
  // back in paintEvent.
  void SetFaces(const QImage& normal, const QImage& hover, const QImage& pressed) {
    normal_ = normal;
    hover_ = hover;
    pressed_ = pressed;
    update();
  }
  void SetLink(bool link) { link_ = link; update(); }
  bool HasFaces() const { return !normal_.isNull(); }

 protected:
  void paintEvent(QPaintEvent* event) override {
    // A link is painted here even without pictures, because the native button would draw neither
    // the underline nor the link colour.
    if (normal_.isNull() && !link_) {
      QPushButton::paintEvent(event);
      return;
    }
    QPainter p(this);
    // A state without its own picture falls through: pressed, then hover, then normal. A held
    // button with no pressed picture thus shows the hover one while the mouse is over it.
    const QImage& face = isDown() && !pressed_.isNull() ? pressed_
                         : underMouse() && !hover_.isNull() ? hover_ : normal_;
    // Stretched to the whole button; the proportions of the picture are not kept.
    if (!face.isNull()) p.drawImage(rect(), face);
    if (!text().isEmpty()) {
      if (link_) {
        QFont f = font();
        f.setUnderline(true);
        p.setFont(f);
      }
      p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, link_ ? QPalette::Link : QPalette::ButtonText));
      p.drawText(rect(), Qt::AlignCenter, text());
    }
  }

 private:
  QImage normal_, hover_, pressed_;
  bool link_ = false;
};

// A check box that, given skin pictures, is drawn as its picture alone: the normal one
// while unchecked, the pressed one while checked (a fold button, say).
class SkinCheckBox : public QCheckBox {
 public:
  explicit SkinCheckBox(QWidget* parent) : QCheckBox(parent) {}
  void SetFaces(const QImage& unchecked, const QImage& checked) {
    unchecked_ = unchecked;
    checked_ = checked;
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (unchecked_.isNull()) {
      QCheckBox::paintEvent(event);
      return;
    }
    QPainter p(this);
    // Without a checked picture the unchecked one is drawn in both states.
    p.drawImage(rect(), isChecked() && !checked_.isNull() ? checked_ : unchecked_);
  }
  // The whole picture is the box: a click anywhere on it toggles.
  bool hitButton(const QPoint& pos) const override { return unchecked_.isNull() ? QCheckBox::hitButton(pos) : rect().contains(pos); }

 private:
  QImage unchecked_, checked_;
};

// Puts one QAbstractButton behind push, link, radio and check kinds. A mouse click, Click and the
// kBmClick message all end in the button's clicked signal, which reports kBnClicked to the owner
// window. The widget is owned by its Qt parent; this class keeps a plain pointer.
class ButtonImpl : public ControlImpl, public ButtonControl {
 public:
  ButtonImpl(QtEngineWindow* owner, QWidget* parent, UiKind kind) : ControlImpl(owner), kind_(kind) {
    if (kind == UiKind::kRadio) {
      button_ = new QRadioButton(parent);
    } else if (kind == UiKind::kCheck) {
      button_ = new SkinCheckBox(parent);
    } else {
      auto* b = new SkinButton(parent);
      if (kind == UiKind::kLinkButton) {
        b->SetLink(true);
        b->setFlat(true);
        b->setCursor(Qt::PointingHandCursor);
      }
      button_ = b;
    }
    // Qt emits clicked for the user and for click(), but not for setChecked, so a state set by the
    // program sends no command.
    QObject::connect(button_, &QAbstractButton::clicked, button_, [this] { owner_->NotifyCommand(kBnClicked); });
  }
  QWidget* widget() override { return button_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return button_->text(); }
  void SetText(const QString& text) override { button_->setText(text); }
  // A plain push button is not checkable and reads as unchecked.
  bool IsChecked() override { return button_->isCheckable() && button_->isChecked(); }
  void SetChecked(bool checked) override {
    if (button_->isCheckable()) button_->setChecked(checked);
  }
  void Click() override { button_->click(); }
  // Answers the button messages with their result; nullopt tells the caller that the message was
  // not handled here. For kBmSetCheck any non-zero wparam means checked.
  std::optional<LResult> DefaultMessage(uint32_t message, WParam wparam, LParam) override {
    switch (message) {
      case kBmGetCheck: return IsChecked() ? 1 : 0;
      case kBmSetCheck: SetChecked(wparam != 0); return 0;
      case kBmClick: Click(); return 0;
      default: return std::nullopt;
    }
  }
  // The casts choose by the real widget class: a radio button matches neither and takes only the
  // colours. A look without a picture leaves earlier pictures in place.
  void ApplyLook(const SkinLook& look) override {
    ApplyLookColors(button_, look);
    if (auto* b = dynamic_cast<SkinButton*>(button_)) {
      if (!look.image.isNull()) b->SetFaces(look.image, look.hover_image, look.pressed_image);
    }
    if (auto* c = dynamic_cast<SkinCheckBox*>(button_)) {
      if (!look.image.isNull()) c->SetFaces(look.image, look.pressed_image);
    }
  }
  bool SetPicture(const QImage& image) override {
    if (auto* b = dynamic_cast<SkinButton*>(button_)) {
      // One picture serves all states: clearing hover and pressed makes paintEvent fall back to
      // it.
      b->SetFaces(image, QImage(), QImage());
    } else {
      button_->setIcon(QIcon(QPixmap::fromImage(image)));
    }
    return true;
  }
  void SetTextColor(const QColor& color, bool shadow) override {
    if (shadow) {
      SetTextShadow(button_, color);
      return;
    }
    // The roles cover the different widgets: SkinButton paints its text with ButtonText or Link,
    // while other styles may take WindowText for the label of a radio button or check box.
    QPalette p = button_->palette();
    p.setColor(QPalette::ButtonText, color);
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Link, color);
    button_->setPalette(p);
  }
  std::string DumpState() override {
    return button_->isCheckable() ? (IsChecked() ? "checked=1" : "checked=0") : std::string();
  }

 private:
  UiKind kind_;
  QAbstractButton* button_ = nullptr;
};

class GroupImpl : public ControlImpl {
 public:
  GroupImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), box_(new QGroupBox(parent)) {}
  QWidget* widget() override { return box_; }
  QString Text() override { return box_->title(); }
  void SetText(const QString& text) override { box_->setTitle(text); }
  void ApplyLook(const SkinLook& look) override { ApplyLookColors(box_, look); }

 private:
  QGroupBox* box_;
};

// A text that acts as a link: a click reports like a button.
class HyperlinkLabel : public QLabel {
 public:
  // Plain text keeps markup in the caption from being interpreted, so it shows as typed.
  HyperlinkLabel(QWidget* parent, std::function<void()> on_click) : QLabel(parent), on_click_(std::move(on_click)) {
    setTextFormat(Qt::PlainText);
    setCursor(Qt::PointingHandCursor);
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, QColor(0, 0, 255));
    setPalette(p);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // The release has to fall inside the label, so dragging off before letting go cancels the
    // click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) on_click_();
  }

 private:
  std::function<void()> on_click_;
};

class HyperlinkImpl : public ControlImpl, public ButtonControl {
 public:
  // The label calls back into Click, so a mouse click and a call from the program take the same
  // path.
  HyperlinkImpl(QtEngineWindow* owner, QWidget* parent)
      : ControlImpl(owner), label_(new HyperlinkLabel(parent, [this] { Click(); })) {}
  QWidget* widget() override { return label_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return label_->text(); }
  void SetText(const QString& text) override { label_->setText(text); }
  bool IsChecked() override { return false; }
  void SetChecked(bool) override {}
  void Click() override { owner_->NotifyCommand(kBnClicked); }
  // The address is only shown, as the tool tip and in DumpState; a click does not open it but
  // leaves that to whoever receives the command.
  bool ApplyData(const DataNode& data) override {
    url_ = data.Attr("url");
    label_->setToolTip(url_);
    return true;
  }
  void SetTextColor(const QColor& color, bool shadow) override {
    // A shadow colour is dropped here; going on would make it the colour of the text itself.
    if (shadow) return;
    QPalette p = label_->palette();
    p.setColor(QPalette::WindowText, color);
    label_->setPalette(p);
  }
  std::string DumpState() override { return url_.isEmpty() ? std::string() : "url=" + url_.toStdString(); }

 private:
  HyperlinkLabel* label_;
  QString url_;
};

}  // namespace

// Makes the control for the kinds handled here and returns null for any other, so the caller has
// to test the result.
std::unique_ptr<ControlImpl> MakeButtonControl(const ControlArgs& a) {
  switch (a.kind) {
    case UiKind::kButton:
    case UiKind::kRadio:
    case UiKind::kCheck:
    case UiKind::kLinkButton: return std::make_unique<ButtonImpl>(a.owner, a.parent, a.kind);
    case UiKind::kGroup: return std::make_unique<GroupImpl>(a.owner, a.parent);
    case UiKind::kHyperlink: return std::make_unique<HyperlinkImpl>(a.owner, a.parent);
    default: return nullptr;
  }
}

}  // namespace miravo
