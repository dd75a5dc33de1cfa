// List boxes: the list box, the message list box and the icon list.
#include <QAbstractItemView>
#include <QListWidget>

#include "platform/ui/qt_controls.h"

namespace miravo {

namespace {

// Serves three kinds of list box with one QListWidget: the kind changes how the widget is set up,
// and everything after that is shared. Strings from callers and from ApplyData go through
// AddString, which splits them into label, colour and picture number. Values are stored on the
// items and go away with them. Clicks and double clicks are passed to the owner as commands 1 and
// 2.
class ListBoxImpl : public ControlImpl, public ListBoxControl {
 public:
  ListBoxImpl(QtEngineWindow* owner, QWidget* parent, UiKind kind) : ControlImpl(owner), list_(new QListWidget(parent)) {
    // A plain kListBox matches neither branch and keeps Qt's defaults.
    if (kind == UiKind::kMessageListBox) {
      list_->setWordWrap(true);
      list_->setAlternatingRowColors(true);
      list_->setSelectionMode(QAbstractItemView::SingleSelection);
    } else if (kind == UiKind::kRyIconList) {
      list_->setViewMode(QListView::IconMode);
      list_->setResizeMode(QListView::Adjust);
      // Icon mode lets the user drag items about by default; Static pins them to their places.
      list_->setMovement(QListView::Static);
    }
    // itemClicked comes from the mouse, so a selection made through SetCurSel does not notify the
    // owner.
    QObject::connect(list_, &QListWidget::itemClicked, list_, [this] { owner_->NotifyCommand(1); });
    QObject::connect(list_, &QListWidget::itemDoubleClicked, list_, [this] { owner_->NotifyCommand(2); });
  }
  QWidget* widget() override { return list_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override {
    QListWidgetItem* item = list_->currentItem();
    return item != nullptr ? item->text() : QString();
  }
  // Text reports the current item, and there is no separate text to set.
  void SetText(const QString&) override {}
  int AddString(std::string_view text) override {
    const RichLabel label = ParseRichLabel(text);
    // Passing the list to the constructor appends the item and gives the list ownership, so the
    // new index is the count less one.
    auto* item = new QListWidgetItem(label.text, list_);
    if (label.color) item->setForeground(*label.color);
    // An icon needs both a picture number and a folder that is already known; strings added before
    // the folder is set stay without one.
    if (std::optional<int> pic = SysPicIndex(text); pic && !folder_.isEmpty()) {
      const QStringList pics = PicturesOf(folder_);
      if (*pic < pics.size()) item->setIcon(QIcon(pics[*pic]));
    }
    return list_->count() - 1;
  }
  bool DeleteString(int index) override {
    if (index < 0 || index >= list_->count()) return false;
    // takeItem detaches the item and gives up ownership, so it has to be deleted here.
    delete list_->takeItem(index);
    return true;
  }
  int GetCurSel() override { return list_->currentRow(); }
  bool SetCurSel(int index) override {
    // Only the upper end is checked. A negative index goes on to Qt, which takes it as no current
    // row.
    if (index >= list_->count()) return false;
    list_->setCurrentRow(index);
    return true;
  }
  void ResetContent() override { list_->clear(); }
  int Count() override { return list_->count(); }
  std::string ItemText(int index) override {
    // item() gives null for an index out of range, so no separate range check is needed here or in
    // the two methods below.
    QListWidgetItem* item = list_->item(index);
    return item != nullptr ? item->text().toStdString() : std::string();
  }
  bool SetItemData(int index, uintptr_t data) override {
    QListWidgetItem* item = list_->item(index);
    if (item == nullptr) return false;
    item->setData(kDataRole, QVariant::fromValue(static_cast<quintptr>(data)));
    return true;
  }
  uintptr_t GetItemData(int index) override {
    QListWidgetItem* item = list_->item(index);
    return item != nullptr ? item->data(kDataRole).value<quintptr>() : 0;
  }
  bool ApplyData(const DataNode& data) override {
    // Read before the items, since AddString looks up pictures in folder_ as each item is added.
    if (data.attrs.count(QStringLiteral("folder"))) {
      folder_ = ResolveSkinFile(owner_->engine()->skin_folder(), data.Attr("folder").toStdString());
    }
    for (const DataNode& item : data.children) {
      if (item.tag != QLatin1String("item")) continue;
      const int i = AddString((item.attrs.count(QStringLiteral("text")) ? item.Attr("text") : item.text).toStdString());
      // The value is read as a decimal number; text that is not one is stored as 0.
      if (item.attrs.count(QStringLiteral("data"))) SetItemData(i, item.Attr("data").toULongLong());
    }
    return true;
  }
  void ApplyLook(const SkinLook& look) override { ApplyLookColors(list_, look); }
  std::string DumpState() override {
    return "items=" + std::to_string(list_->count()) + " sel=" + std::to_string(list_->currentRow());
  }

 private:
  // Created under the parent widget, which owns it in Qt's way; nothing here deletes it.
  QListWidget* list_;
  QString folder_;
};

}  // namespace

std::unique_ptr<ControlImpl> MakeListBoxControl(const ControlArgs& a) {
  switch (a.kind) {
    case UiKind::kListBox:
    case UiKind::kMessageListBox:
    // The kind is handed on because the constructor still has to tell the three apart.
    case UiKind::kRyIconList: return std::make_unique<ListBoxImpl>(a.owner, a.parent, a.kind);
    default: return nullptr;
  }
}

}  // namespace miravo
