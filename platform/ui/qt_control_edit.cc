// The edit control: one line or several, plain or password, with its limits.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpressionValidator>

#include "platform/ui/qt_controls.h"

namespace miravo {

namespace {

// Runs an edit control on one of two Qt widgets. The kEsMultiline bit picks the widget at
// construction, and from then on exactly one of line_ and multi_ is set, which is why the methods
// branch on line_. Read-only works on both; the length limit, password display and digit filter
// apply to the single line. Style bits and messages end in the same widget settings, and typing is
// reported to the owner with kEnChange, while SetText is not.
class EditImpl : public ControlImpl, public EditControl {
 public:
  EditImpl(QtEngineWindow* owner, QWidget* parent, uint32_t style) : ControlImpl(owner) {
    if (style & kEsMultiline) {
      multi_ = new QPlainTextEdit(parent);
      // textChanged also fires when code sets the text, so setting_ has to filter it. The single
      // line needs no such test, because textEdited is emitted for user edits alone.
      QObject::connect(multi_, &QPlainTextEdit::textChanged, multi_, [this] {
        if (!setting_) owner_->NotifyCommand(kEnChange);
      });
    } else {
      line_ = new QLineEdit(parent);
      QObject::connect(line_, &QLineEdit::textEdited, line_, [this] { owner_->NotifyCommand(kEnChange); });
    }
    // An old style of 0 makes every bit set in the style count as changed, so the initial style
    // takes the same path as later changes. The widget must exist by now.
    OnStyleChanged(0, style);
  }
  QWidget* widget() override { return line_ ? static_cast<QWidget*>(line_) : multi_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return line_ ? line_->text() : multi_->toPlainText(); }
  void SetText(const QString& text) override {
    setting_ = true;
    if (line_) line_->setText(text); else multi_->setPlainText(text);
    setting_ = false;
  }
  void SetLimit(int max_chars) override {
    // Zero or less restores Qt's default of 32767. A lower limit also cuts text that is already
    // longer.
    if (line_) line_->setMaxLength(max_chars <= 0 ? 32767 : max_chars);
  }
  void SetPasswordChar(char16_t ch) override {
    if (!line_) return;
    // Only whether the character is zero matters; the mask drawn is Qt's own, not the character
    // given.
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
  void OnStyleChanged(uint32_t old_style, uint32_t new_style) override {
    const uint32_t changed = old_style ^ new_style;
    // Several lines honour the read-only bit alone. A change of kEsMultiline is ignored, as the
    // widget is not exchanged after construction.
    if (!line_) {
      if (changed & kEsReadOnly) multi_->setReadOnly(new_style & kEsReadOnly);
      return;
    }
    if (changed & kEsNumber) {
      if (new_style & kEsNumber) {
        // An empty field passes the pattern too. The line edit is made the parent because
        // setValidator does not take ownership.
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
    // A look that says nothing about the border leaves the frame as it is.
    if (look.border && line_) line_->setFrame(*look.border);
  }
  std::string DumpState() override {
    std::string s;
    if (line_ && line_->echoMode() == QLineEdit::Password) s += "password=1 ";
    if (IsReadOnly()) s += "readonly=1 ";
    if (line_ && line_->validator() != nullptr) s += "number=1 ";
    if (line_ && line_->maxLength() != 32767) s += "limit=" + std::to_string(line_->maxLength()) + " ";
    // Each entry ends in a space, so the last one is cut: "password=1 limit=8 " loses its final
    // space. The test is needed because pop_back on an empty string is undefined.
    if (!s.empty()) s.pop_back();
    return s;
  }

 private:
  QLineEdit* line_ = nullptr;
  QPlainTextEdit* multi_ = nullptr;
  bool setting_ = false;
};

}  // namespace

std::unique_ptr<ControlImpl> MakeEditControl(const ControlArgs& a) {
  return a.kind == UiKind::kEdit ? std::make_unique<EditImpl>(a.owner, a.parent, a.style) : nullptr;
}

}  // namespace miravo
