// Lists with columns: the list view, the list control and the system's list.
#include <QAbstractItemView>
#include <QTreeWidget>

#include "platform/ui/qt_controls.h"

namespace miravo {

namespace {

// Uses a QTreeWidget as a flat table in which each top-level item is a row and its position is the
// row number. Direct calls and ApplyData share the same methods, and cell text goes through
// SetCell, which takes it apart into label, colour and picture. Clicks reach the owner as
// kUiListNotify with the row number. Row numbers are positions, not identities, so inserting or
// deleting a row shifts those after it.
class ListImpl : public ControlImpl, public ListControl {
 public:
  ListImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), list_(new QTreeWidget(parent)) {
    // Rows have no children, so the space for expanding arrows is dropped.
    list_->setRootIsDecorated(false);
    // Qt starts a tree with one column; zero lets InsertColumn supply the first. InsertItem and
    // AddRow create a column themselves if there is still none, as a row would otherwise have
    // nowhere to show.
    list_->setColumnCount(0);
    list_->setHeaderHidden(false);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    QObject::connect(list_, &QTreeWidget::itemClicked, list_, [this](QTreeWidgetItem* item) {
      owner_->Send(kUiListNotify, 2, list_->indexOfTopLevelItem(item));
    });
  }
  QWidget* widget() override { return list_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return QString(); }
  void SetText(const QString&) override {}
  bool SetItemText(int row, int column, std::string_view text) override {
    // topLevelItem gives null for a row out of range, so the null test here and in the methods
    // below is also the range check.
    QTreeWidgetItem* item = list_->topLevelItem(row);
    if (item == nullptr || column < 0 || column >= std::max(1, list_->columnCount())) return false;
    SetCell(item, column, text);
    return true;
  }
  bool SetColumnWidth(int column, int width) override {
    if (column < 0 || column >= list_->columnCount()) return false;
    list_->setColumnWidth(column, std::max(0, width));
    return true;
  }
  bool SetItemData(int row, uintptr_t data) override {
    QTreeWidgetItem* item = list_->topLevelItem(row);
    if (item == nullptr) return false;
    // The value belongs to the row and is kept in column 0 under its own role, apart from the
    // text. InsertColumn moves texts and leaves it where it is.
    item->setData(0, kDataRole, QVariant::fromValue(static_cast<quintptr>(data)));
    return true;
  }
  uintptr_t GetItemData(int row) override {
    QTreeWidgetItem* item = list_->topLevelItem(row);
    return item != nullptr ? item->data(0, kDataRole).value<quintptr>() : 0;
  }
  int InsertItem(int row, int /*image*/, std::string_view text, int /*flags*/) override {
    if (list_->columnCount() == 0) list_->setColumnCount(1);
    auto* item = new QTreeWidgetItem();
    // A row out of range is appended: with 3 rows, both -1 and 9 give 3. The position really used
    // is returned.
    const int at = row < 0 || row > list_->topLevelItemCount() ? list_->topLevelItemCount() : row;
    list_->insertTopLevelItem(at, item);
    SetCell(item, 0, text);
    return at;
  }
  int InsertColumn(std::string_view header, int column, int width, int /*format*/, int /*flags*/) override {
    const int count = list_->columnCount();
    const int at = column < 0 || column > count ? count : column;
    QStringList headers;
    // The old headers are collected first, because setHeaderLabels below writes the whole set
    // again with the new one in its place.
    for (int i = 0; i < count; ++i) headers << list_->headerItem()->text(i);
    headers.insert(at, ParseRichLabel(header).text);
    list_->setColumnCount(count + 1);
    list_->setHeaderLabels(headers);
    // Cells right of the new column move one to the right.
    for (int r = 0; r < list_->topLevelItemCount(); ++r) {
      QTreeWidgetItem* item = list_->topLevelItem(r);
      // Goes from right to left so that each cell is read before it is overwritten. With 3 columns
      // and a new one at 1, cell 3 takes 2, cell 2 takes 1, and cell 1 is then emptied.
      for (int c = count; c > at; --c) {
        item->setText(c, item->text(c - 1));
        item->setForeground(c, item->foreground(c - 1));
      }
      item->setText(at, QString());
    }
    // Zero or less means 100 pixels. That covers data whose width is not a number, since toInt
    // gives 0 for it.
    list_->setColumnWidth(at, width > 0 ? width : 100);
    return at;
  }
  int GetItemCount() override { return list_->topLevelItemCount(); }
  void DeleteAllItems() override { list_->clear(); }
  bool DeleteItem(int row) override {
    // Taking the item out of the tree hands its ownership to this method, which must delete it. A
    // bad row gives null, and deleting null does nothing.
    QTreeWidgetItem* item = list_->takeTopLevelItem(row);
    delete item;
    return item != nullptr;
  }
  // Takes effect for cells set from now on; icons already placed are not looked up again.
  void SetImageFolder(std::string_view folder) override { image_folder_ = ToQString(folder); }
  int GetSelectedRow() override {
    QTreeWidgetItem* item = list_->currentItem();
    return item != nullptr ? list_->indexOfTopLevelItem(item) : -1;
  }
  bool SelectRow(int row) override {
    QTreeWidgetItem* item = list_->topLevelItem(row);
    if (item == nullptr) return false;
    list_->setCurrentItem(item);
    return true;
  }
  int AddRow() override {
    if (list_->columnCount() == 0) list_->setColumnCount(1);
    list_->addTopLevelItem(new QTreeWidgetItem());
    return list_->topLevelItemCount() - 1;
  }
  std::string ItemText(int row, int column) override {
    QTreeWidgetItem* item = list_->topLevelItem(row);
    return item != nullptr ? item->text(column).toStdString() : std::string();
  }
  int ColumnCount() override { return list_->columnCount(); }
  bool ApplyData(const DataNode& data) override {
    for (const DataNode& child : data.children) {
      if (child.tag == QLatin1String("column")) {
        // A column of -1 appends, so columns appear in document order. They should come before the
        // rows, because SetItemText refuses a cell beyond the columns that exist at that moment.
        InsertColumn((child.attrs.count(QStringLiteral("text")) ? child.Attr("text") : child.text).toStdString(), -1,
                     child.Attr("width").toInt(), 0, 0);
      } else if (child.tag == QLatin1String("row")) {
        const int row = AddRow();
        int column = 0;
        for (const DataNode& cell : child.children) {
          // The column number advances for cell elements alone, so other children of a row leave
          // no gap. Cells beyond the last column are dropped, as the result is not checked.
          if (cell.tag == QLatin1String("cell")) SetItemText(row, column++, cell.text.toStdString());
        }
      }
    }
    return true;
  }
  void ApplyLook(const SkinLook& look) override { ApplyLookColors(list_, look); }
  std::string DumpState() override {
    return "rows=" + std::to_string(GetItemCount()) + " columns=" + std::to_string(ColumnCount());
  }
  // For the driver.
  void UserSelect(int row) {
    if (!SelectRow(row)) return;
    owner_->Send(kUiListNotify, 2, row);
  }

 private:
  void SetCell(QTreeWidgetItem* item, int column, std::string_view text) {
    const RichLabel label = ParseRichLabel(text);
    item->setText(column, label.text);
    if (label.color) item->setForeground(column, *label.color);
    // The picture number is taken from the raw text, not from the parsed label. Without a folder,
    // or with a number past its last picture, the cell shows text alone.
    if (std::optional<int> pic = SysPicIndex(text); pic && !image_folder_.isEmpty()) {
      const QStringList pics = PicturesOf(image_folder_);
      if (*pic < pics.size()) item->setIcon(column, QIcon(pics[*pic]));
    }
  }
  QTreeWidget* list_;
  QString image_folder_;
};

}  // namespace

// The three kinds share one implementation and behave alike; any other kind gives null.
std::unique_ptr<ControlImpl> MakeListControl(const ControlArgs& a) {
  switch (a.kind) {
    case UiKind::kListView:
    case UiKind::kListCtrl:
    case UiKind::kRyList: return std::make_unique<ListImpl>(a.owner, a.parent);
    default: return nullptr;
  }
}

}  // namespace miravo
