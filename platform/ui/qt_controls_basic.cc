// Kinds with one value each: panels and control hosts, static texts, pictures, buttons,
// edits, combo boxes, trackbars, progress bars, date pickers, calendars, splitters.
#include <QAbstractItemView>
#include <QBitmap>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QGraphicsDropShadowEffect>
#include <QGroupBox>
#include <QGuiApplication>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSlider>
#include <QVBoxLayout>

#include "platform/ui/qt_controls.h"

namespace miravo {

// The length comes from the view, so the bytes need no terminating zero.
QString ToQString(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Carries a look's colours into the palette. Each colour goes to three roles because labels, text
// fields and buttons read different ones. Roles the look does not name keep their present colour.
void ApplyLookColors(QWidget* widget, const SkinLook& look) {
  QPalette palette = widget->palette();
  if (look.color) {
    palette.setColor(QPalette::WindowText, *look.color);
    palette.setColor(QPalette::Text, *look.color);
    palette.setColor(QPalette::ButtonText, *look.color);
  }
  if (look.bg_color) {
    palette.setColor(QPalette::Window, *look.bg_color);
    palette.setColor(QPalette::Base, *look.bg_color);
    palette.setColor(QPalette::Button, *look.bg_color);
    // Without this a plain widget would not paint its Window colour.
    widget->setAutoFillBackground(true);
  }
  widget->setPalette(palette);
}

// A shadow one pixel down and right of what the widget draws, in `color`.
void SetTextShadow(QWidget* widget, const QColor& color) {
  // A widget holds one graphics effect at a time, so a second call changes the shadow instead of
  // adding another.
  auto* effect = new QGraphicsDropShadowEffect(widget);
  effect->setBlurRadius(0);
  effect->setOffset(1, 1);
  effect->setColor(color);
  widget->setGraphicsEffect(effect);  // replaces (and frees) an earlier one
}

// ---- Panels: windows, panels and the two control hosts ----

SkinPanel::SkinPanel(QWidget* parent) : QWidget(parent) {}

// Replaces picture and colour together: a null image or an empty colour removes the earlier one.
// The mask depends on the picture, so it is worked out anew before the repaint.
void SkinPanel::SetBackground(const QImage& image, std::optional<QColor> color) {
  image_ = image;
  color_ = color;
  UpdateMask();
  update();
}

// Paints from back to front: the colour, the picture stretched over the whole area, then the extra
// picture in its own size.
void SkinPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (color_) p.fillRect(rect(), *color_);
  if (!image_.isNull()) p.drawImage(rect(), image_);
  if (!extra_.isNull()) p.drawImage(QRect(0, 0, extra_.width(), extra_.height()), extra_);
}

void SkinPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The mask is in widget pixels, so each new size needs a new one.
  UpdateMask();
}

void SkinPanel::UpdateMask() {
  // A top-level window whose keyed background has transparent pixels takes its shape.
  if (!isWindow() || image_.isNull() || !image_.hasAlphaChannel() || width() <= 0 || height() <= 0) {
    // Reached for child panels, opaque or missing pictures and empty sizes. A mask left from an
    // earlier picture must go, or it would go on clipping the window.
    if (!mask().isEmpty()) clearMask();
    return;
  }
  // Scaled just as paintEvent stretches the picture, so shape and drawing agree: a 100x50 picture
  // in a 200x100 window gives a 200x100 mask.
  const QImage scaled = image_.scaled(size());
  setMask(QBitmap::fromImage(scaled.createAlphaMask()));
}

namespace {

// Serves plain panels and control hosts with the same SkinPanel. A host also has a content widget
// for a hosted control and a table of interfaces, which SetContentInterface fills and QueryExtra
// reads.
class PanelImpl : public ControlImpl, public ControlHost {
 public:
  PanelImpl(QtEngineWindow* owner, QWidget* parent, bool host)
      : ControlImpl(owner), panel_(new SkinPanel(parent)), host_(host) {
    // The layout without margins keeps the content widget as large as the panel through every
    // resize.
    if (host_) {
      auto* layout = new QVBoxLayout(panel_);
      layout->setContentsMargins(0, 0, 0, 0);
      content_ = new QWidget(panel_);
      content_->setObjectName(QStringLiteral("content"));
      layout->addWidget(content_);
    }
  }
  QWidget* widget() override { return panel_; }
  // A plain panel offers no interface; callers get null for it.
  UiControl* Interface() override { return host_ ? static_cast<ControlHost*>(this) : nullptr; }
  // Looks the id up by its text form and returns null for an interface that was not registered.
  UiControl* QueryExtra(const Guid& iid) override {
    auto it = content_interfaces_.find(iid.ToString());
    return it == content_interfaces_.end() ? nullptr : it->second;
  }
  UiEngineWindow* Window() override { return owner_; }
  QWidget* ContentArea() override { return content_; }
  // Registering an id again replaces its control, and null withdraws it.
  void SetContentInterface(const Guid& iid, UiControl* control) override {
    if (control == nullptr) {
      content_interfaces_.erase(iid.ToString());
    } else {
      content_interfaces_[iid.ToString()] = control;
    }
  }
  void ApplyLook(const SkinLook& look) override {
    // Passes the picture on even when it is null, so a look without one clears the panel's earlier
    // background.
    panel_->SetBackground(look.image, look.bg_color);
    ApplyLookColors(panel_, look);
  }
  bool SetPicture(const QImage& image) override {
    if (owner_->top_level()) return false;  // a window's picture is its icon
    // The empty colour also drops a background colour set by an earlier look.
    panel_->SetBackground(image, std::nullopt);
    return true;
  }

 private:
  SkinPanel* panel_;
  bool host_;
  // Stays null unless the panel is a host.
  QWidget* content_ = nullptr;
  // Holds plain pointers and does not own the controls, so a control must be withdrawn before it
  // is destroyed.
  std::map<std::string, UiControl*> content_interfaces_;
};

// A panel that shows a grab of the screen when it is shown (the capture window).
class CaptureImpl : public ControlImpl {
 public:
  CaptureImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), panel_(new SkinPanel(parent)) {
    // Called from SkinPanel::showEvent, so each time the panel is shown a new grab replaces the
    // last.
    panel_->SetOnShow([this] { Grab(); });
  }
  QWidget* widget() override { return panel_; }
  std::string DumpState() override { return grabbed_ ? "grabbed=1" : "grabbed=0"; }

 private:
  void Grab() {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen the earlier grab, if there is one, stays as it is.
    if (screen == nullptr) return;
    // Window id 0 stands for the whole screen.
    panel_->SetExtra(screen->grabWindow(0).toImage());
    grabbed_ = true;
  }
  SkinPanel* panel_;
  // Tells that at least one grab succeeded; it is not reset afterwards.
  bool grabbed_ = false;
};

// ---- Static text ----

class StaticImpl : public ControlImpl {
 public:
  StaticImpl(QtEngineWindow* owner, QWidget* parent, uint32_t style)
      : ControlImpl(owner), label_(new QLabel(parent)) {
    // The low two bits hold the horizontal alignment: 1 is centre, 2 is right, the other two
    // values are left. A style of 0x5 gives 1, so the text is centred.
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
    // Replaces the constructor's alignment as a whole, so vertical centring holds only if the
    // look's value contains it.
    if (look.align) label_->setAlignment(*look.align);
    if (!look.image.isNull()) label_->setPixmap(QPixmap::fromImage(look.image));
  }
  bool SetPicture(const QImage& image) override {
    // A QLabel shows either text or a pixmap: this clears the text, and a later SetText removes
    // the picture.
    label_->setPixmap(QPixmap::fromImage(image));
    return true;
  }
  // The colour applies to one thing per call: to the shadow when `shadow` is set, otherwise to the
  // text. Setting both takes two calls.
  void SetTextColor(const QColor& color, bool shadow) override {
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

// ---- Picture ----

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
    // Without an image nothing is painted, so what lies behind the widget stays visible.
    if (image_.isNull()) return;
    QPainter p(this);
    // Stretches to the widget's size, so the proportions follow the widget and not the picture.
    p.drawImage(rect(), image_);
  }

 private:
  QImage image_;
};

// A control for one picture, which can arrive as an image, as a file or with a look. The image
// widget holds it, and HasPicture asks that widget, so there is no second state to keep in step.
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
  // Loads through the engine with `key` turned into a colour. If the load fails it returns false
  // and the present picture stays.
  bool SetPicture(std::string_view file, UiColor key) override {
    const QImage image = owner_->engine()->LoadPicture(file, ColorFromRef(key));
    if (image.isNull()) return false;
    image_->SetImage(image);
    return true;
  }
  bool HasPicture() override { return !image_->image().isNull(); }
  void ApplyLook(const SkinLook& look) override {
    // Unlike SetPicture with a null image, a look without a picture does not clear the control.
    if (!look.image.isNull()) image_->SetImage(look.image);
  }
  std::string DumpState() override { return HasPicture() ? "picture=1" : "picture=0"; }

 private:
  ImageWidget* image_;
};

// ---- Buttons ----

// A push button that draws its skin pictures when it has them.
class SkinButton : public QPushButton {
 public:
  explicit SkinButton(QWidget* parent) : QPushButton(parent) {}
  // Hover and pressed pictures may be null; painting then falls back to another face. A null
  // normal picture brings back the standard look, unless the button is a link.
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
    // Links are drawn by the code below even without pictures, as bare underlined text.
    if (normal_.isNull() && !link_) {
      QPushButton::paintEvent(event);
      return;
    }
    QPainter p(this);
    // The order is pressed, hover, normal, and a missing picture passes to the next. With no
    // pressed picture, a button held down under the pointer fails the first test and shows the
    // hover picture.
    const QImage& face = isDown() && !pressed_.isNull() ? pressed_
                         : underMouse() && !hover_.isNull() ? hover_ : normal_;
    if (!face.isNull()) p.drawImage(rect(), face);
    if (!text().isEmpty()) {
      if (link_) {
        QFont f = font();
        f.setUnderline(true);
        p.setFont(f);
      }
      // SetTextColor and ApplyLook work through the palette, so the pen is taken from there and
      // not from a fixed colour. Disabled buttons use the palette's disabled group.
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
    // The unchecked picture decides whether the skin is used at all; a checked picture alone has
    // no effect.
    if (unchecked_.isNull()) {
      QCheckBox::paintEvent(event);
      return;
    }
    QPainter p(this);
    // Without a checked picture both states look the same.
    p.drawImage(rect(), isChecked() && !checked_.isNull() ? checked_ : unchecked_);
  }
  // The whole picture is the box: a click anywhere on it toggles.
  bool hitButton(const QPoint& pos) const override { return unchecked_.isNull() ? QCheckBox::hitButton(pos) : rect().contains(pos); }

 private:
  QImage unchecked_, checked_;
};

// Wraps push buttons, links, check boxes and radio buttons behind QAbstractButton. User clicks,
// Click() and the click message all come out of Qt's clicked signal as one kBnClicked command.
// Where push and check buttons differ, a dynamic_cast finds the actual class.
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
    // Qt emits clicked for the user's clicks and for click(), but not for setChecked(). SetChecked
    // therefore changes the state without telling the owner.
    QObject::connect(button_, &QAbstractButton::clicked, button_, [this] { owner_->NotifyCommand(kBnClicked); });
  }
  QWidget* widget() override { return button_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return button_->text(); }
  void SetText(const QString& text) override { button_->setText(text); }
  // Push buttons and links are not checkable and so report false.
  bool IsChecked() override { return button_->isCheckable() && button_->isChecked(); }
  void SetChecked(bool checked) override {
    if (button_->isCheckable()) button_->setChecked(checked);
  }
  void Click() override { button_->click(); }
  // Maps the button messages to the methods above. nullopt marks a message that is not handled
  // here, as distinct from a result of 0.
  std::optional<LResult> DefaultMessage(uint32_t message, WParam wparam, LParam) override {
    switch (message) {
      case kBmGetCheck: return IsChecked() ? 1 : 0;
      case kBmSetCheck: SetChecked(wparam != 0); return 0;
      case kBmClick: Click(); return 0;
      default: return std::nullopt;
    }
  }
  // Colours apply to every kind, pictures to push buttons and check boxes. A radio button matches
  // neither cast and takes the colours alone.
  void ApplyLook(const SkinLook& look) override {
    ApplyLookColors(button_, look);
    if (auto* b = dynamic_cast<SkinButton*>(button_)) {
      if (!look.image.isNull()) b->SetFaces(look.image, look.hover_image, look.pressed_image);
    }
    if (auto* c = dynamic_cast<SkinCheckBox*>(button_)) {
      // A check box has two states to show: the look's normal picture stands for unchecked, the
      // pressed one for checked. The hover picture is not used.
      if (!look.image.isNull()) c->SetFaces(look.image, look.pressed_image);
    }
  }
  bool SetPicture(const QImage& image) override {
    if (auto* b = dynamic_cast<SkinButton*>(button_)) {
      // Clears the hover and pressed pictures too, so the new image serves for all states and no
      // face of an earlier look shows through.
      b->SetFaces(image, QImage(), QImage());
    } else {
      // Check boxes and radio buttons show the picture as an icon next to their text instead of
      // being drawn as the picture.
      button_->setIcon(QIcon(QPixmap::fromImage(image)));
    }
    return true;
  }
  void SetTextColor(const QColor& color, bool shadow) override {
    if (shadow) {
      SetTextShadow(button_, color);
      return;
    }
    // Three roles are set because the kinds read different ones: ButtonText for push buttons, Link
    // for link buttons, WindowText for check boxes and radio buttons.
    QPalette p = button_->palette();
    p.setColor(QPalette::ButtonText, color);
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Link, color);
    button_->setPalette(p);
  }
  std::string DumpState() override {
    // Buttons that cannot be checked have no state to tell and give an empty string.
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
  // Takes the click handler as a function, so the label needs to know nothing of the control
  // around it. The underline and the blue are the starting look; HyperlinkImpl::SetTextColor can
  // change the colour later.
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
    // Acts on release inside the label, so a user can still cancel by moving off before letting
    // go.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) on_click_();
  }

 private:
  std::function<void()> on_click_;
};

// A label in the role of a button. The label's handler calls Click(), so the user's click and one
// from code take the same path to the owner. Nothing in this class opens the url: it is kept for
// the tip and the state dump.
class HyperlinkImpl : public ControlImpl, public ButtonControl {
 public:
  HyperlinkImpl(QtEngineWindow* owner, QWidget* parent)
      : ControlImpl(owner), label_(new HyperlinkLabel(parent, [this] { Click(); })) {}
  QWidget* widget() override { return label_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return label_->text(); }
  void SetText(const QString& text) override { label_->setText(text); }
  bool IsChecked() override { return false; }
  // A link has no checked state, so this does nothing and IsChecked() stays false.
  void SetChecked(bool) override {}
  void Click() override { owner_->NotifyCommand(kBnClicked); }
  bool ApplyData(const DataNode& data) override {
    url_ = data.Attr("url");
    label_->setToolTip(url_);
    return true;
  }
  void SetTextColor(const QColor& color, bool shadow) override {
    // Shadows are not drawn for links; the call leaves the text colour alone as well.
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

// ---- Edit ----

class EditImpl : public ControlImpl, public EditControl {
 public:
  // The style decides once which widget is made: exactly one of line_ and multi_ is set, and the
  // other stays null for the control's life. A later style change can therefore not turn one into
  // the other.
  EditImpl(QtEngineWindow* owner, QWidget* parent, uint32_t style) : ControlImpl(owner) {
    if (style & kEsMultiline) {
      multi_ = new QPlainTextEdit(parent);
      QObject::connect(multi_, &QPlainTextEdit::textChanged, multi_, [this] {
        // QPlainTextEdit also signals changes made by code, so SetText raises setting_ to keep
        // those from the owner.
        if (!setting_) owner_->NotifyCommand(kEnChange);
      });
    } else {
      line_ = new QLineEdit(parent);
      // textEdited comes from the user's editing and not from setText, so no guard is needed here.
      QObject::connect(line_, &QLineEdit::textEdited, line_, [this] { owner_->NotifyCommand(kEnChange); });
    }
    // Compared with an old style of 0, each bit set in `style` counts as changed, so the starting
    // flags go through the same code as later changes.
    OnStyleChanged(0, style);
  }
  QWidget* widget() override { return line_ ? static_cast<QWidget*>(line_) : multi_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return line_ ? line_->text() : multi_->toPlainText(); }
  void SetText(const QString& text) override {
    // The text signal arrives during setPlainText, so the flag must be up before the call and down
    // after it.
    setting_ = true;
    if (line_) line_->setText(text); else multi_->setPlainText(text);
    setting_ = false;
  }
  void SetLimit(int max_chars) override {
    // Zero or less restores 32767, the usual limit of a QLineEdit. A multi-line edit ignores the
    // limit.
    if (line_) line_->setMaxLength(max_chars <= 0 ? 32767 : max_chars);
  }
  void SetPasswordChar(char16_t ch) override {
    if (!line_) return;
    // Whether `ch` is zero is what counts: any other character gives Qt's own password display,
    // not that character. Multi-line edits have no such mode.
    line_->setEchoMode(ch == 0 ? QLineEdit::Normal : QLineEdit::Password);
  }
  void SetReadOnly(bool read_only) override {
    if (line_) line_->setReadOnly(read_only); else multi_->setReadOnly(read_only);
  }
  bool IsReadOnly() override { return line_ ? line_->isReadOnly() : multi_->isReadOnly(); }
  std::optional<LResult> DefaultMessage(uint32_t message, WParam wparam, LParam) override {
    switch (message) {
      case kEmLimitText: SetLimit(static_cast<int>(wparam)); return 1;
      case kEmSetPasswordChar: SetPasswordChar(static_cast<char16_t>(wparam)); return 1;
      case kEmSetReadOnly: SetReadOnly(wparam != 0); return 1;
      default: return std::nullopt;
    }
  }
  // The XOR leaves the bits that differ, so settings made by other means stay as they are. If a
  // call to SetReadOnly made the edit read-only, a change of the number bit does not undo that.
  void OnStyleChanged(uint32_t old_style, uint32_t new_style) override {
    const uint32_t changed = old_style ^ new_style;
    if (!line_) {
      // Of the style bits handled here, read-only is the one that a multi-line edit follows.
      if (changed & kEsReadOnly) multi_->setReadOnly(new_style & kEsReadOnly);
      return;
    }
    if (changed & kEsNumber) {
      if (new_style & kEsNumber) {
        // The pattern accepts digits and also the empty text, so the field can be cleared.
        line_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), line_));
      } else {
        line_->setValidator(nullptr);
      }
    }
    if (changed & kEsPassword) line_->setEchoMode((new_style & kEsPassword) ? QLineEdit::Password : QLineEdit::Normal);
    if (changed & kEsReadOnly) line_->setReadOnly(new_style & kEsReadOnly);
  }
  void ApplyLook(const SkinLook& look) override {
    ApplyLookColors(widget(), look);
    // The look's border is optional; without a value the frame stays as it was.
    if (look.border && line_) line_->setFrame(*look.border);
  }
  // Lists just the settings that differ from the default, each followed by a space. A password
  // field limited to 20 characters gives "password=1 limit=20".
  std::string DumpState() override {
    std::string s;
    if (line_ && line_->echoMode() == QLineEdit::Password) s += "password=1 ";
    if (IsReadOnly()) s += "readonly=1 ";
    if (line_ && line_->validator() != nullptr) s += "number=1 ";
    if (line_ && line_->maxLength() != 32767) s += "limit=" + std::to_string(line_->maxLength()) + " ";
    // Removes the last space; the test is needed because pop_back on an empty string is undefined.
    if (!s.empty()) s.pop_back();
    return s;
  }

 private:
  QLineEdit* line_ = nullptr;
  QPlainTextEdit* multi_ = nullptr;
  bool setting_ = false;
};

// ---- Combo box ----

constexpr int kItemDataRole = Qt::UserRole + 1;

// Wraps a QComboBox in two forms, chosen by the style: editable, with a text field of its own, or
// a plain drop-down list. Several methods test lineEdit(), which is null for the plain list.
// Choices and typing by the user are reported to the owner; changes from code are not.
class ComboImpl : public ControlImpl, public ComboBoxControl {
 public:
  ComboImpl(QtEngineWindow* owner, QWidget* parent, uint32_t style)
      : ControlImpl(owner), combo_(new QComboBox(parent)) {
    combo_->setEditable((style & 0x3) != kCbsDropDownList);
    // Otherwise pressing Enter in the text field would add the typed text to the list.
    combo_->setInsertPolicy(QComboBox::NoInsert);
    // activated comes from the user's choice, even of the item already chosen, and not from
    // setCurrentIndex.
    QObject::connect(combo_, qOverload<int>(&QComboBox::activated), combo_,
                     [this](int) { owner_->NotifyCommand(kCbnSelChange); });
    if (combo_->lineEdit() != nullptr) {
      QObject::connect(combo_->lineEdit(), &QLineEdit::textEdited, combo_, [this] { owner_->NotifyCommand(5); });
    }
  }
  QWidget* widget() override { return combo_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return combo_->currentText(); }
  // An editable box takes any text. A plain list can only choose an item with exactly that text,
  // and without a match the choice stays.
  void SetText(const QString& text) override {
    if (combo_->isEditable()) {
      combo_->setEditText(text);
    } else {
      const int i = combo_->findText(text);
      if (i >= 0) combo_->setCurrentIndex(i);
    }
  }
  int AddString(std::string_view text) override {
    // Saved before the insertion, because Qt chooses the first item put into an empty box and
    // copies its text into the field.
    const QString edit = combo_->isEditable() ? combo_->currentText() : QString();
    combo_->addItem(ToQString(text));
    // Adding an item does not choose it (the edit text stays as it was).
    if (combo_->count() == 1) {
      combo_->setCurrentIndex(-1);
      if (combo_->isEditable()) combo_->setEditText(edit);
    }
    // New items go to the end, so this is the new item's index: 0 for the first.
    return combo_->count() - 1;
  }
  bool SetItemData(int index, uintptr_t data) override {
    if (index < 0 || index >= combo_->count()) return false;
    combo_->setItemData(index, QVariant::fromValue(static_cast<quintptr>(data)), kItemDataRole);
    return true;
  }
  uintptr_t GetItemData(int index) override {
    // An index out of range gives 0, as does an item without data.
    if (index < 0 || index >= combo_->count()) return 0;
    return combo_->itemData(index, kItemDataRole).value<quintptr>();
  }
  int GetCurSel() override { return combo_->currentIndex(); }
  // A negative index clears the choice and counts as success; one past the end changes nothing and
  // returns false.
  bool SetCurSel(int index) override {
    if (index >= combo_->count()) return false;
    combo_->setCurrentIndex(index < 0 ? -1 : index);
    return true;
  }
  void ResetContent() override { combo_->clear(); }
  int Count() override { return combo_->count(); }
  std::string ItemText(int index) override {
    if (index < 0 || index >= combo_->count()) return std::string();
    return combo_->itemText(index).toStdString();
  }
  std::optional<LResult> DefaultMessage(uint32_t message, WParam wparam, LParam lparam) override {
    switch (message) {
      case kCbGetCurSel: return GetCurSel();
      // Answers with the index that was set, or -1 when it was refused.
      case kCbSetCurSel: return SetCurSel(static_cast<int>(wparam)) ? static_cast<LResult>(wparam) : -1;
      case kCbSetDroppedWidth:
        if (wparam > 0) combo_->view()->setMinimumWidth(static_cast<int>(wparam));
        // Turns a height in pixels into a number of rows, taking a row as the font height plus 2.
        // With a font height of 18, a height of 200 gives 200 / 20 = 10 rows. The inner maximum
        // prevents a division by zero, the outer one keeps at least one row.
        if (lparam > 0) combo_->setMaxVisibleItems(std::max(1, static_cast<int>(lparam) / std::max(1, combo_->fontMetrics().height() + 2)));
        return 1;
      case kEmLimitText:
        // 0 lifts the limit back to 32767. On a plain list the message has no effect but is still
        // answered with 1.
        if (combo_->lineEdit()) combo_->lineEdit()->setMaxLength(wparam == 0 ? 32767 : static_cast<int>(wparam));
        return 1;
      case kEmSetReadOnly:
        if (combo_->lineEdit()) combo_->lineEdit()->setReadOnly(wparam != 0);
        return 1;
      default: return std::nullopt;
    }
  }
  void OnStyleChanged(uint32_t old_style, uint32_t new_style) override {
    // Acts only when the number bit has changed and the box has a text field to put the validator
    // on.
    if (((old_style ^ new_style) & kEsNumber) && combo_->lineEdit() != nullptr) {
      combo_->lineEdit()->setValidator((new_style & kEsNumber) ? new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), combo_) : nullptr);
    }
  }
  // Appends one entry for each "item" child and skips other tags. The "text" attribute wins over
  // the element's text, which is taken untrimmed. Present entries stay, so applying data twice
  // doubles them.
  bool ApplyData(const DataNode& data) override {
    for (const DataNode& item : data.children) {
      if (item.tag != QLatin1String("item")) continue;
      const QString text = item.attrs.count(QStringLiteral("text")) ? item.Attr("text") : item.text;
      const int i = AddString(text.toStdString());
      // Uses the index from AddString, so the data lands on the entry just added.
      if (item.attrs.count(QStringLiteral("data"))) SetItemData(i, item.Attr("data").toULongLong());
    }
    return true;
  }
  void ApplyLook(const SkinLook& look) override { ApplyLookColors(combo_, look); }
  std::string DumpState() override {
    return "items=" + std::to_string(combo_->count()) + " sel=" + std::to_string(combo_->currentIndex());
  }

 private:
  QComboBox* combo_;
};

// ---- Trackbar and progress bar ----

class TrackbarImpl : public ControlImpl, public TrackbarControl {
 public:
  TrackbarImpl(QtEngineWindow* owner, QWidget* parent, uint32_t style)
      : ControlImpl(owner), slider_(new QSlider((style & 0x2) ? Qt::Vertical : Qt::Horizontal, parent)) {
    slider_->setRange(0, 100);
    // Reports each step while the user drags the handle; the release that follows reports the
    // final position.
    QObject::connect(slider_, &QSlider::sliderMoved, slider_, [this](int pos) { Report(kTbThumbTrack, pos); });
    QObject::connect(slider_, &QSlider::sliderReleased, slider_, [this] { Report(kTbEndTrack, slider_->value()); });
    QObject::connect(slider_, &QSlider::actionTriggered, slider_, [this](int action) {
      // Dragging is already reported by the two connections above and must not be reported twice.
      if (action == QAbstractSlider::SliderMove || slider_->isSliderDown()) return;
      // Page and line steps: the value changes after this signal; report it then.
      QMetaObject::invokeMethod(slider_, [this] { Report(kTbEndTrack, slider_->value()); }, Qt::QueuedConnection);
    });
  }
  QWidget* widget() override { return slider_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return QString(); }
  void SetText(const QString&) override {}
  // A maximum below the minimum is raised to it, so SetRange(10, 5) gives 10 to 10.
  void SetRange(int min, int max) override { slider_->setRange(min, std::max(min, max)); }
  int Min() override { return slider_->minimum(); }
  int Max() override { return slider_->maximum(); }
  void SetPos(int pos) override {
    // A QSlider can signal a move when its value is set during a drag. Blocking the signals keeps
    // a position set by code from reaching the parent as the user's.
    QSignalBlocker block(slider_);
    slider_->setValue(pos);
  }
  int Pos() override { return slider_->value(); }
  // Steps of less than 1 become 1, so paging still moves the slider.
  void SetPageSize(int page) override { slider_->setPageStep(std::max(1, page)); }
  void SetLineSize(int step) override { slider_->setSingleStep(std::max(1, step)); }
  bool IsDragging() override { return slider_->isSliderDown(); }
  // The setting messages carry their value in `lparam`; `wparam` is not used.
  std::optional<LResult> DefaultMessage(uint32_t message, WParam, LParam lparam) override {
    const int v = static_cast<int>(lparam);
    switch (message) {
      case kTbmGetPos: return Pos();
      case kTbmSetPos: SetPos(v); return 0;
      case kTbmSetRangeMin: slider_->setMinimum(v); return 0;
      case kTbmSetRangeMax: slider_->setMaximum(v); return 0;
      case kTbmSetPageSize: SetPageSize(v); return 0;
      default: return std::nullopt;
    }
  }
  std::string DumpState() override {
    return "pos=" + std::to_string(Pos()) + " range=" + std::to_string(Min()) + "~" + std::to_string(Max());
  }

 private:
  // Sends the scroll message that fits the slider's direction, with the code and the position
  // packed together. The position has 16 bits there: 40 goes through as it is, while a receiver
  // working with values above 65535 has to ask Pos().
  void Report(uint16_t code, int pos) {
    owner_->NotifyParent(slider_->orientation() == Qt::Horizontal ? kWmHScroll : kWmVScroll,
                         MakeLong(code, static_cast<uint16_t>(pos)), static_cast<LParam>(owner_->Handle()));
  }
  QSlider* slider_;
};

class ProgressImpl : public ControlImpl, public ProgressControl {
 public:
  ProgressImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), bar_(new QProgressBar(parent)) {
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setTextVisible(false);
  }
  QWidget* widget() override { return bar_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return QString(); }
  void SetText(const QString&) override {}
  // A range of 0 to 0 makes Qt show a busy indicator instead of a level.
  void SetRange(int min, int max) override { bar_->setRange(min, std::max(min, max)); }
  // Qt ignores a value outside the range: with 0 to 100, SetPos(150) leaves the old position.
  void SetPos(int pos) override { bar_->setValue(pos); }
  int Pos() override { return bar_->value(); }
  std::optional<LResult> DefaultMessage(uint32_t message, WParam wparam, LParam lparam) override {
    switch (message) {
      case 0x0402: {  // set position -> previous
        // Read before the change, since the message is answered with the position it replaces.
        const int old = Pos();
        SetPos(static_cast<int>(wparam));
        return old;
      }
      case 0x0406:  // set 32-bit range
        SetRange(static_cast<int>(wparam), static_cast<int>(lparam));
        return 0;
      case 0x0408:  // get position
        return Pos();
      default: return std::nullopt;
    }
  }
  void ApplyLook(const SkinLook& look) override { ApplyLookColors(bar_, look); }
  std::string DumpState() override { return "pos=" + std::to_string(Pos()); }

 private:
  QProgressBar* bar_;
};

// ---- Dates ----

UiSystemTime ToSystemTime(const QDateTime& t) {
  UiSystemTime s;
  s.year = static_cast<uint16_t>(t.date().year());
  s.month = static_cast<uint16_t>(t.date().month());
  // Qt counts Monday as 1 to Sunday as 7; the remainder turns Sunday into 0 and leaves the others,
  // so Saturday stays 6.
  s.day_of_week = static_cast<uint16_t>(t.date().dayOfWeek() % 7);
  s.day = static_cast<uint16_t>(t.date().day());
  s.hour = static_cast<uint16_t>(t.time().hour());
  s.minute = static_cast<uint16_t>(t.time().minute());
  s.second = static_cast<uint16_t>(t.time().second());
  s.milliseconds = static_cast<uint16_t>(t.time().msec());
  return s;
}

// Checks date and time before combining them: 30 February or hour 24 gives nullopt. The day of the
// week is not looked at, since the date determines it.
std::optional<QDateTime> FromSystemTime(const UiSystemTime& s) {
  const QDate date(s.year, s.month, s.day);
  const QTime time(s.hour, s.minute, s.second, s.milliseconds);
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  return QDateTime(date, time);
}

class DateTimeImpl : public ControlImpl, public DateTimeControl {
 public:
  DateTimeImpl(QtEngineWindow* owner, QWidget* parent)
      : ControlImpl(owner), edit_(new QDateTimeEdit(QDate::currentDate(), parent)) {
    edit_->setCalendarPopup(true);
    // Shows the date alone, but the widget holds a time as well: what Set() stores, hours
    // included, comes back from Get().
    edit_->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    QObject::connect(edit_, &QDateTimeEdit::dateTimeChanged, edit_, [this] {
      // Set() raises the flag around its change, so the parent hears of the user's changes and not
      // of its own.
      if (setting_) return;
      // The header lives on the stack, so the pointer sent to the parent is good only for the
      // length of this call. A receiver that needs the data later must copy it.
      UiNotifyHeader header{owner_->Handle(), owner_->ControlId(), kDtnDateTimeChange};
      owner_->NotifyParent(kWmNotify, owner_->ControlId(), reinterpret_cast<LParam>(&header));
    });
  }
  QWidget* widget() override { return edit_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return edit_->text(); }
  void SetText(const QString&) override {}
  UiSystemTime Get() override { return ToSystemTime(edit_->dateTime()); }
  bool Set(const UiSystemTime& time) override {
    const std::optional<QDateTime> t = FromSystemTime(time);
    // An invalid time is refused before the widget is touched; the old value stays.
    if (!t) return false;
    setting_ = true;
    edit_->setDateTime(*t);
    setting_ = false;
    return true;
  }
  // `lparam` is the address of the caller's UiSystemTime, written by the get message and read by
  // the set message. Null falls through to nullopt, as an unhandled message.
  std::optional<LResult> DefaultMessage(uint32_t message, WParam, LParam lparam) override {
    if (message == kDtmGetSystemTime && lparam != 0) {
      *reinterpret_cast<UiSystemTime*>(lparam) = Get();
      return 0;
    }
    if (message == kDtmSetSystemTime && lparam != 0) return Set(*reinterpret_cast<const UiSystemTime*>(lparam)) ? 1 : 0;
    return std::nullopt;
  }
  std::string DumpState() override { return "date=" + edit_->date().toString(Qt::ISODate).toStdString(); }

 private:
  QDateTimeEdit* edit_;
  bool setting_ = false;
};

// Offers the picker's interface on a month calendar. The widget knows days alone, so the time of
// day given to Set() is lost and Get() returns midnight.
class CalendarImpl : public ControlImpl, public DateTimeControl {
 public:
  CalendarImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), calendar_(new QCalendarWidget(parent)) {
    QObject::connect(calendar_, &QCalendarWidget::selectionChanged, calendar_, [this] {
      // selectionChanged also comes from setSelectedDate, hence the same guard as in the date
      // picker.
      if (setting_) return;
      UiNotifyHeader header{owner_->Handle(), owner_->ControlId(), kMcnSelChange};
      owner_->NotifyParent(kWmNotify, owner_->ControlId(), reinterpret_cast<LParam>(&header));
    });
  }
  QWidget* widget() override { return calendar_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return calendar_->selectedDate().toString(Qt::ISODate); }
  void SetText(const QString&) override {}
  UiSystemTime Get() override { return ToSystemTime(QDateTime(calendar_->selectedDate(), QTime(0, 0))); }
  bool Set(const UiSystemTime& time) override {
    const std::optional<QDateTime> t = FromSystemTime(time);
    // The time must be valid too, even though just the date is used below.
    if (!t) return false;
    setting_ = true;
    calendar_->setSelectedDate(t->date());
    setting_ = false;
    return true;
  }
  std::optional<LResult> DefaultMessage(uint32_t message, WParam, LParam lparam) override {
    if (message == kDtmGetSystemTime && lparam != 0) {
      *reinterpret_cast<UiSystemTime*>(lparam) = Get();
      return 0;
    }
    return std::nullopt;
  }
  std::string DumpState() override { return "date=" + Text().toStdString(); }

 private:
  QCalendarWidget* calendar_;
  bool setting_ = false;
};

// ---- Splitter bar: a bar the user drags within a range; its parent hears WM_COMMAND ----

class SplitterWidget : public QWidget {
 public:
  // `on_moved` runs when a drag ends; the bar starts out vertical, moving left and right.
  SplitterWidget(QWidget* parent, std::function<void()> on_moved) : QWidget(parent), on_moved_(std::move(on_moved)) {
    SetHorizontal(false);
  }
  void SetHorizontal(bool horizontal) {
    horizontal_ = horizontal;
    // A horizontal bar divides top from bottom, so it moves up and down and its cursor shows that.
    setCursor(horizontal ? Qt::SplitVCursor : Qt::SplitHCursor);
  }
  // Stores the limits without moving the bar; they take effect with the next MoveTo.
  void SetRange(int low, int high) {
    low_ = low;
    high_ = high;
  }
  int Pos() const { return horizontal_ ? y() : x(); }
  bool horizontal() const { return horizontal_; }
  // Moves the bar to `pos` (parent coordinates), kept inside the range when one is given.
  void MoveTo(int pos) {
    // The initial 0 and 0 mean no limits, as does any high not above low. With 100 to 300, a
    // position of 350 becomes 300.
    if (high_ > low_) pos = std::clamp(pos, low_, high_);
    // Only the coordinate along the bar's direction of travel changes.
    if (horizontal_) move(x(), pos); else move(pos, y());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Mid));
  }
  void mousePressEvent(QMouseEvent* event) override {
    // Where on the bar it was grabbed. Without this offset the bar's edge would jump to the
    // pointer at the first move.
    grab_ = horizontal_ ? event->position().toPoint().y() : event->position().toPoint().x();
    dragging_ = true;
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!dragging_) return;
    // Event positions are relative to the bar, which itself moves, so they are first turned into
    // parent coordinates. A bar at x 200, grabbed at 3, with the pointer now at 13 gives 213 - 3 =
    // 210.
    const QPoint p = mapToParent(event->position().toPoint());
    MoveTo((horizontal_ ? p.y() : p.x()) - grab_);
  }
  void mouseReleaseEvent(QMouseEvent*) override {
    if (!dragging_) return;
    dragging_ = false;
    // Reported once, at the end of the drag, and also when the bar was pressed but not moved.
    on_moved_();
  }

 private:
  std::function<void()> on_moved_;
  bool horizontal_ = false;
  bool dragging_ = false;
  int grab_ = 0;
  int low_ = 0;
  int high_ = 0;
};

// Passes range and direction to the bar. When a drag ends, the owner gets a kBnClicked command
// without a position; Pos() has the new one.
class SplitterImpl : public ControlImpl, public SplitterControl {
 public:
  SplitterImpl(QtEngineWindow* owner, QWidget* parent)
      : ControlImpl(owner), bar_(new SplitterWidget(parent, [this] { owner_->NotifyCommand(kBnClicked); })) {}
  QWidget* widget() override { return bar_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return QString(); }
  void SetText(const QString&) override {}
  void SetRange(int low, int high) override { bar_->SetRange(low, high); }
  void SetHorizontal(bool horizontal) override { bar_->SetHorizontal(horizontal); }
  int Pos() override { return bar_->Pos(); }
  void ApplyLook(const SkinLook& look) override { ApplyLookColors(bar_, look); }
  std::optional<LResult> DefaultMessage(uint32_t message, WParam wparam, LParam lparam) override {
    if (message == kUiSplitterRange) {
      // The low limit comes in `wparam`, the high one in `lparam`.
      SetRange(static_cast<int>(wparam), static_cast<int>(lparam));
      return 1;
    }
    if (message == kUiSplitterOrient) {
      // 1 makes the bar horizontal, other values vertical.
      SetHorizontal(wparam == 1);
      return 1;
    }
    return std::nullopt;
  }
  std::string DumpState() override {
    return std::string(bar_->horizontal() ? "horz" : "vert") + " pos=" + std::to_string(Pos());
  }

 private:
  SplitterWidget* bar_;
};

}  // namespace

void SkinPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // An empty std::function throws when called, and panels other than the capture window set no
  // handler.
  if (on_show_) on_show_();
}

// Picks the implementation for a kind. One class can serve several: PanelImpl tells windows from
// hosts by its last argument, and ButtonImpl gets the kind itself. Only text, edit, combo box and
// trackbar look at the style. Null means that the kind is not handled here.
std::unique_ptr<ControlImpl> MakeBasicControlImpl(UiKind kind, QtEngineWindow* owner,
                                                  QWidget* parent, uint32_t style) {
  switch (kind) {
    case UiKind::kWindow: return std::make_unique<PanelImpl>(owner, parent, false);
    case UiKind::kBrovik2:
    case UiKind::kRyVodCtrl: return std::make_unique<PanelImpl>(owner, parent, true);
    case UiKind::kCaptureScreen: return std::make_unique<CaptureImpl>(owner, parent);
    case UiKind::kStatic: return std::make_unique<StaticImpl>(owner, parent, style);
    case UiKind::kImage: return std::make_unique<ImageImpl>(owner, parent);
    case UiKind::kButton:
    case UiKind::kRadio:
    case UiKind::kCheck:
    case UiKind::kLinkButton: return std::make_unique<ButtonImpl>(owner, parent, kind);
    case UiKind::kGroup: return std::make_unique<GroupImpl>(owner, parent);
    case UiKind::kHyperlink: return std::make_unique<HyperlinkImpl>(owner, parent);
    case UiKind::kEdit: return std::make_unique<EditImpl>(owner, parent, style);
    case UiKind::kComboBox: return std::make_unique<ComboImpl>(owner, parent, style);
    case UiKind::kTrackbar: return std::make_unique<TrackbarImpl>(owner, parent, style);
    case UiKind::kProgressBar: return std::make_unique<ProgressImpl>(owner, parent);
    case UiKind::kDateTimePicker: return std::make_unique<DateTimeImpl>(owner, parent);
    case UiKind::kCalendar: return std::make_unique<CalendarImpl>(owner, parent);
    case UiKind::kSplitterBar: return std::make_unique<SplitterImpl>(owner, parent);
    default: return nullptr;
  }
}

}  // namespace miravo
