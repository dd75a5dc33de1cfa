// The combo box: a list to choose from, editable or not, with a value per item.
#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QRegularExpressionValidator>

#include "platform/ui/qt_controls.h"

namespace miravo {

namespace {

// Wraps a QComboBox so that the engine can drive it by direct calls, by numeric messages or from a
// data tree. The current selection and the item values are stored in the Qt widget itself, the
// values under the role declared here, so each value moves with its item. Choices and typing by
// the user go out through NotifyCommand; changes made by code do not, because Qt emits activated
// and textEdited for user actions alone.
constexpr int kItemDataRole = Qt::UserRole + 1;

class ComboImpl : public ControlImpl, public ComboBoxControl {
 public:
  ComboImpl(QtEngineWindow* owner, QWidget* parent, uint32_t style)
      : ControlImpl(owner), combo_(new QComboBox(parent)) {
    // The low two style bits hold the combo type, and kCbsDropDownList is the one without an edit
    // field. This has to run before the lineEdit() test below, since a combo that is not editable
    // has no line edit to connect.
    combo_->setEditable((style & 0x3) != kCbsDropDownList);
    // Without this, Qt would add typed text as a new item on Enter and the item count would change
    // behind the engine's back.
    combo_->setInsertPolicy(QComboBox::NoInsert);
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
  void SetText(const QString& text) override {
    if (combo_->isEditable()) {
      combo_->setEditText(text);
    } else {
      // With no edit field, text can only be set by choosing an item that matches it; when none
      // does, the selection stays.
      const int i = combo_->findText(text);
      if (i >= 0) combo_->setCurrentIndex(i);
    }
  }
  int AddString(std::string_view text) override {
    // Read before addItem, because Qt makes the first item of an empty combo current and copies
    // its text into the edit field. With "ab" typed and "x" added first, the field would otherwise
    // end up without "ab".
    const QString edit = combo_->isEditable() ? combo_->currentText() : QString();
    combo_->addItem(ToQString(text));
    // Adding an item does not choose it (the edit text stays as it was).
    if (combo_->count() == 1) {
      combo_->setCurrentIndex(-1);
      if (combo_->isEditable()) combo_->setEditText(edit);
    }
    return combo_->count() - 1;
  }
  bool SetItemData(int index, uintptr_t data) override {
    if (index < 0 || index >= combo_->count()) return false;
    combo_->setItemData(index, QVariant::fromValue(static_cast<quintptr>(data)), kItemDataRole);
    return true;
  }
  uintptr_t GetItemData(int index) override {
    // A result of 0 can mean a bad index, an item without a value or a stored 0.
    if (index < 0 || index >= combo_->count()) return 0;
    return combo_->itemData(index, kItemDataRole).value<quintptr>();
  }
  int GetCurSel() override { return combo_->currentIndex(); }
  bool SetCurSel(int index) override {
    if (index >= combo_->count()) return false;
    // Every negative index clears the selection, while an index equal to the count or above has
    // been refused.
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
      case kCbSetCurSel: return SetCurSel(static_cast<int>(wparam)) ? static_cast<LResult>(wparam) : -1;
      case kCbSetDroppedWidth:
        if (wparam > 0) combo_->view()->setMinimumWidth(static_cast<int>(wparam));
        // Turns a height in pixels into a number of visible rows. With a font height of 16 a row
        // counts as 18, so 200 gives 11 rows; anything smaller than one row still shows one.
        if (lparam > 0) combo_->setMaxVisibleItems(std::max(1, static_cast<int>(lparam) / std::max(1, combo_->fontMetrics().height() + 2)));
        return 1;
      case kEmLimitText:
        // Zero stands for no particular limit and restores Qt's default of 32767.
        if (combo_->lineEdit()) combo_->lineEdit()->setMaxLength(wparam == 0 ? 32767 : static_cast<int>(wparam));
        return 1;
      case kEmSetReadOnly:
        if (combo_->lineEdit()) combo_->lineEdit()->setReadOnly(wparam != 0);
        return 1;
      default: return std::nullopt;
    }
  }
  void OnStyleChanged(uint32_t old_style, uint32_t new_style) override {
    // The exclusive or leaves the bits that differ, so the validator is touched only when
    // kEsNumber flips. The combo is the validator's parent because a line edit does not take
    // ownership of it.
    if (((old_style ^ new_style) & kEsNumber) && combo_->lineEdit() != nullptr) {
      combo_->lineEdit()->setValidator((new_style & kEsNumber) ? new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), combo_) : nullptr);
    }
  }
  bool ApplyData(const DataNode& data) override {
    for (const DataNode& item : data.children) {
      if (item.tag != QLatin1String("item")) continue;
      const QString text = item.attrs.count(QStringLiteral("text")) ? item.Attr("text") : item.text;
      const int i = AddString(text.toStdString());
      // AddString returns the index of the item it appended, which ties the value to the right
      // item even if the list was not empty before.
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

}  // namespace

std::unique_ptr<ControlImpl> MakeComboControl(const ControlArgs& a) {
  return a.kind == UiKind::kComboBox ? std::make_unique<ComboImpl>(a.owner, a.parent, a.style) : nullptr;
}

}  // namespace miravo
