// Kinds with items: list boxes, trees, lists, menus, the rich transcript and input, the
// tooltip, the picture panel and the card.
#include <QDir>
#include <QEvent>
#include <QFontDialog>
#include <QGridLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTextImageFormat>
#include <QToolButton>
#include <QToolTip>
#include <QTreeWidget>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include "platform/ui/qt_controls.h"

namespace miravo {
namespace {

// Builds the controls that hold items, pictures or rich text on top of Qt widgets; MakeControlImpl
// picks the implementation for a kind. An implementation creates its widget under the given
// parent, is filled by method calls or from a DataNode tree in ApplyData, and reports user actions
// through its owner window or the engine. Item data and tree handles are stored in Qt item roles,
// so they go where the item goes. Pictures are chosen by number, an index into a folder listing
// sorted by file name. Item icons are looked up once, on insertion, so the folder has to be set
// before the items are added.
constexpr int kDataRole = Qt::UserRole + 1;
// Leads from a tree widget item back to its TreeItem handle. It must differ from the other roles
// here, as all of them sit on the same item and column.
constexpr int kHandleRole = Qt::UserRole + 2;
constexpr int kInsertValueRole = Qt::UserRole + 3;
// The width of 7 just fits the longest pattern: *.jpeg is six characters plus the terminating
// null. A longer pattern needs a wider array.
constexpr char kPictureSuffixes[][7] = {"*.png", "*.gif", "*.jpg", "*.jpeg", "*.bmp"};

// The pictures of a folder in the one order every control numbers them: by file name.
QStringList PicturesOf(const QString& folder) {
  QStringList filters;
  for (const char* s : kPictureSuffixes) filters << QString::fromLatin1(s);
  QDir dir(folder);
  // The sort compares names as text, so 10.png comes before 2.png. A file added to the folder
  // shifts the number of those that sort after it. A folder that doesn't exist gives an empty
  // list, which callers treat as having no picture for any index.
  QStringList files = dir.entryList(filters, QDir::Files, QDir::Name);
  // entryList returns bare names; the folder is put in front so that the results can be opened
  // from any working directory.
  for (QString& f : files) f = dir.filePath(f);
  return files;
}

// "syspic" index of an item text, when it names a picture.
std::optional<int> SysPicIndex(std::string_view xml) {
  const QString q = ToQString(xml);
  // Plain captions are the common input, and this test spares them the XML parser.
  if (!q.contains(QLatin1String("syspic"))) return std::nullopt;
  QXmlStreamReader reader(q);
  while (!reader.atEnd()) {
    reader.readNext();
    // The first syspic element decides the result, even when its index is unusable. Text that
    // stops being well-formed before one is reached ends the loop and gives no index.
    if (reader.isStartElement() && reader.name() == QLatin1String("syspic")) {
      bool ok = false;
      const qlonglong v = reader.attributes().value(QLatin1String("index")).toLongLong(&ok);
      // The value is read as 64 bits so that the range can be checked before the cast to int. An
      // index of 2147483648 is refused here instead of turning negative; a missing or non-numeric
      // index fails through ok.
      if (!ok || v < 0 || v > 0x7FFFFFFF) return std::nullopt;
      return static_cast<int>(v);
    }
  }
  return std::nullopt;
}

// ---- List box (also the message list box and the icon lists) ----

class ListBoxImpl : public ControlImpl, public ListBoxControl {
 public:
  // One class serves several kinds, which differ only in how the widget is set up here. The list
  // widget is a child of parent, so Qt's parent ownership applies to it.
  ListBoxImpl(QtEngineWindow* owner, QWidget* parent, UiKind kind) : ControlImpl(owner), list_(new QListWidget(parent)) {
    if (kind == UiKind::kMessageListBox) {
      list_->setWordWrap(true);
      list_->setAlternatingRowColors(true);
      list_->setSelectionMode(QAbstractItemView::SingleSelection);
    } else if (kind == UiKind::kRyIconList) {
      list_->setViewMode(QListView::IconMode);
      list_->setResizeMode(QListView::Adjust);
      list_->setMovement(QListView::Static);
    }
    // Clicks reach the owner as command code 1 and double clicks as code 2. The widget is also the
    // context object, which ends the connection when the widget is destroyed.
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
  // The text of a list box is that of its current item, so there is nothing to set from outside.
  void SetText(const QString&) override {}
  // Appends one item and returns its index. The text may carry markup: ParseRichLabel yields the
  // shown text and colour, and SysPicIndex reads a picture number from the same raw string. An
  // index past the end of the folder leaves the item without an icon but still adds it.
  int AddString(std::string_view text) override {
    const RichLabel label = ParseRichLabel(text);
    auto* item = new QListWidgetItem(label.text, list_);
    if (label.color) item->setForeground(*label.color);
    if (std::optional<int> pic = SysPicIndex(text); pic && !folder_.isEmpty()) {
      const QStringList pics = PicturesOf(folder_);
      if (*pic < pics.size()) item->setIcon(QIcon(pics[*pic]));
    }
    return list_->count() - 1;
  }
  bool DeleteString(int index) override {
    if (index < 0 || index >= list_->count()) return false;
    // takeItem only detaches the item and passes ownership to the caller, so it has to be deleted
    // here.
    delete list_->takeItem(index);
    return true;
  }
  int GetCurSel() override { return list_->currentRow(); }
  bool SetCurSel(int index) override {
    // Only the upper end is checked. An index of -1 goes through to Qt and leaves no row current,
    // which GetCurSel then reports as -1.
    if (index >= list_->count()) return false;
    list_->setCurrentRow(index);
    return true;
  }
  void ResetContent() override { list_->clear(); }
  int Count() override { return list_->count(); }
  std::string ItemText(int index) override {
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
    // An index without an item gives 0, the same as an item whose data was never set, so callers
    // can't tell the two apart from this value.
    return item != nullptr ? item->data(kDataRole).value<quintptr>() : 0;
  }
  bool ApplyData(const DataNode& data) override {
    // The folder is taken before the items because AddString looks up icons as it adds them. Items
    // already in the list keep the icons they have.
    if (data.attrs.count(QStringLiteral("folder"))) {
      folder_ = ResolveSkinFile(owner_->engine()->skin_folder(), data.Attr("folder").toStdString());
    }
    for (const DataNode& item : data.children) {
      if (item.tag != QLatin1String("item")) continue;
      // A text attribute wins over the text inside the node, even when the attribute is empty.
      // Items are appended to what the list holds; nothing is cleared first.
      const int i = AddString((item.attrs.count(QStringLiteral("text")) ? item.Attr("text") : item.text).toStdString());
      if (item.attrs.count(QStringLiteral("data"))) SetItemData(i, item.Attr("data").toULongLong());
    }
    return true;
  }
  void ApplyLook(const SkinLook& look) override { ApplyLookColors(list_, look); }
  std::string DumpState() override {
    return "items=" + std::to_string(list_->count()) + " sel=" + std::to_string(list_->currentRow());
  }

 private:
  QListWidget* list_;
  QString folder_;
};

// ---- Trees (tree view, the system's tree and group list) ----

class TreeImpl : public ControlImpl, public TreeControl {
 public:
  // Sets up the tree and turns its signals into notifications. Choosing, opening and asking for a
  // menu go to the owning top-level window through Notify; expansion goes to the callback instead.
  TreeImpl(QtEngineWindow* owner, QWidget* parent, UiKind kind) : ControlImpl(owner), tree_(new QTreeWidget(parent)) {
    tree_->setHeaderHidden(true);
    tree_->setColumnCount(1);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Opening an item is reported as an action of its own, so a double click must not also fold or
    // unfold it.
    tree_->setExpandsOnDoubleClick(false);
    if (kind == UiKind::kGroupList) {
      // Groups as flat bold headers with their members beneath.
      tree_->setRootIsDecorated(false);
      tree_->setIndentation(12);
    }
    group_list_ = kind == UiKind::kGroupList;
    QObject::connect(tree_, &QTreeWidget::itemClicked, tree_, [this](QTreeWidgetItem* item) {
      // The item is made current before the notification goes out, because the message carries no
      // handle: the receiver has to ask GetSelection which item was meant.
      tree_->setCurrentItem(item);
      Notify(kTreeActionChosen);
    });
    QObject::connect(tree_, &QTreeWidget::itemDoubleClicked, tree_, [this](QTreeWidgetItem* item) {
      tree_->setCurrentItem(item);
      Notify(kTreeActionOpened);
    });
    QObject::connect(tree_, &QTreeWidget::customContextMenuRequested, tree_, [this](const QPoint& pos) {
      // A right click on empty space finds no item. The selection then stays as it was, and the
      // notification is still sent.
      if (QTreeWidgetItem* item = tree_->itemAt(pos)) tree_->setCurrentItem(item);
      Notify(kTreeActionContextMenu);
    });
    QObject::connect(tree_, &QTreeWidget::itemExpanded, tree_, [this](QTreeWidgetItem* item) {
      // Runs for expansions made by Expand as well as by the user, since both raise the same Qt
      // signal. Collapsing calls nothing. The callback gets the item's handle, its data and the
      // code 1.
      if (callback_) callback_(HandleOf(item), DataOf(item), 1);
    });
  }
  QWidget* widget() override { return tree_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override {
    QTreeWidgetItem* item = tree_->currentItem();
    return item != nullptr ? item->text(0) : QString();
  }
  void SetText(const QString&) override {}

  // Adds an item as the last child of parent, or at the top level for kNoTreeItem, and returns its
  // new handle. A parent handle that is no longer known adds nothing and returns kNoTreeItem, so a
  // subtree can't end up at the top level by mistake.
  TreeItem InsertItem(TreeItem parent, std::string_view text, int insert_value) override {
    QTreeWidgetItem* p = nullptr;
    if (parent != kNoTreeItem) {
      p = Item(parent);
      if (p == nullptr) return kNoTreeItem;
    }
    auto* item = p != nullptr ? new QTreeWidgetItem(p) : new QTreeWidgetItem(tree_);
    const RichLabel label = ParseRichLabel(text);
    item->setText(0, label.text);
    if (label.color) item->setForeground(0, *label.color);
    if (std::optional<int> pic = SysPicIndex(text); pic && !icon_folder_.isEmpty()) {
      const QStringList pics = PicturesOf(icon_folder_);
      if (*pic < pics.size()) item->setIcon(0, QIcon(pics[*pic]));
    }
    item->setData(0, kInsertValueRole, insert_value);
    // The value 2 marks a folder; AddNodes passes it for nodes that have children. In a group list
    // the same mark makes the item a bold group header.
    if (insert_value == 2) {
      // A folder shows its expander even while empty.
      item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
      if (group_list_) {
        QFont f = item->font(0);
        f.setBold(true);
        item->setFont(0, f);
      }
    }
    // The handle is recorded twice: on the item, for going from a Qt item to its handle, and in
    // items_, for the way back. Both must agree, or navigation would return handles that Item
    // can't resolve.
    const TreeItem handle = next_handle_++;
    item->setData(0, kHandleRole, QVariant::fromValue(static_cast<quintptr>(handle)));
    items_[handle] = item;
    return handle;
  }
  bool DeleteItem(TreeItem handle) override {
    QTreeWidgetItem* item = Item(handle);
    if (item == nullptr) return false;
    // Forget has to run before the delete. Deleting a QTreeWidgetItem also deletes its children,
    // and their handles can only be collected while they still exist.
    Forget(item);
    delete item;
    return true;
  }
  void DeleteAll() override {
    tree_->clear();
    // The map goes together with the items it points to. next_handle_ is not reset, so a handle
    // kept from before the clear finds nothing instead of naming a new item.
    items_.clear();
  }
  bool SetItemData(TreeItem handle, uintptr_t data) override {
    QTreeWidgetItem* item = Item(handle);
    if (item == nullptr) return false;
    item->setData(0, kDataRole, QVariant::fromValue(static_cast<quintptr>(data)));
    return true;
  }
  uintptr_t GetItemData(TreeItem handle) override {
    QTreeWidgetItem* item = Item(handle);
    return item != nullptr ? DataOf(item) : 0;
  }
  TreeItem GetSelection() override { return HandleOf(tree_->currentItem()); }
  bool Select(TreeItem handle) override {
    QTreeWidgetItem* item = Item(handle);
    if (item == nullptr) return false;
    tree_->setCurrentItem(item);
    return true;
  }
  bool Expand(TreeItem handle, int code) override {
    QTreeWidgetItem* item = Item(handle);
    if (item == nullptr) return false;
    // Code 1 expands, code 3 toggles, and other codes collapse. With code 3 on an expanded item
    // the second test is false, so expand is false and the item closes.
    const bool expand = code == 1 || (code == 3 && !item->isExpanded());
    item->setExpanded(expand);
    return true;
  }
  bool IsExpanded(TreeItem handle) override {
    QTreeWidgetItem* item = Item(handle);
    return item != nullptr && item->isExpanded();
  }
  // An empty tree has no top-level item 0; HandleOf turns the null pointer into kNoTreeItem.
  // ChildItem relies on the same for an item without children.
  TreeItem FirstItem() override { return HandleOf(tree_->topLevelItem(0)); }
  TreeItem ChildItem(TreeItem handle) override {
    QTreeWidgetItem* item = Item(handle);
    return item != nullptr ? HandleOf(item->child(0)) : kNoTreeItem;
  }
  // Returns the next sibling, which for a top-level item is the next top-level item. After the
  // last sibling the index is out of range, Qt returns null and the result is kNoTreeItem, so a
  // walk of FirstItem, ChildItem and NextItem ends by itself.
  TreeItem NextItem(TreeItem handle) override {
    QTreeWidgetItem* item = Item(handle);
    if (item == nullptr) return kNoTreeItem;
    QTreeWidgetItem* parent = item->parent();
    if (parent != nullptr) return HandleOf(parent->child(parent->indexOfChild(item) + 1));
    return HandleOf(tree_->topLevelItem(tree_->indexOfTopLevelItem(item) + 1));
  }
  std::string ItemText(TreeItem handle) override {
    QTreeWidgetItem* item = Item(handle);
    return item != nullptr ? item->text(0).toStdString() : std::string();
  }
  // Counts items at all levels, not only the top one, since items_ holds one entry for an item
  // wherever it sits.
  int Count() override { return static_cast<int>(items_.size()); }
  void SetItemCallback(ItemCallback callback) override { callback_ = std::move(callback); }
  void SetIconFolder(std::string_view folder) override { icon_folder_ = ToQString(folder); }
  bool ApplyData(const DataNode& data) override {
    AddNodes(kNoTreeItem, data);
    return true;
  }
  void ApplyLook(const SkinLook& look) override { ApplyLookColors(tree_, look); }
  std::string DumpState() override {
    return "items=" + std::to_string(items_.size()) + " sel=\"" + Text().toStdString() + "\"";
  }

  // For the driver: the item whose shown text is `text`, depth first.
  TreeItem FindByText(const QString& text) {
    // The map is ordered by handle and handles rise with each insertion, so among items with the
    // same text the one inserted first is returned.
    for (const auto& [handle, item] : items_) {
      if (item->text(0) == text) return handle;
    }
    return kNoTreeItem;
  }
  // For the driver: what a user's click or double click does.
  void UserChoose(TreeItem handle, bool open) {
    QTreeWidgetItem* item = Item(handle);
    if (item == nullptr) return;
    tree_->setCurrentItem(item);
    // setCurrentItem doesn't raise itemClicked or itemDoubleClicked, so the notification is sent
    // by hand, after the selection as in the signal handlers.
    Notify(open ? kTreeActionOpened : kTreeActionChosen);
  }
  QTreeWidget* tree() { return tree_; }

 private:
  // Inserts the item nodes below node and calls itself for what is under them. Parents go in
  // before their children because the handle from InsertItem is what the children are attached to.
  // Nodes with another tag are skipped along with their contents.
  void AddNodes(TreeItem parent, const DataNode& node) {
    for (const DataNode& child : node.children) {
      if (child.tag != QLatin1String("item")) continue;
      const QString text = child.attrs.count(QStringLiteral("text")) ? child.Attr("text") : child.text.trimmed();
      // The folder mark depends on the node having child nodes of any tag, so a node whose
      // children are not items still shows an expander.
      const TreeItem item = InsertItem(parent, text.toStdString(), child.children.empty() ? 300 : 2);
      if (child.attrs.count(QStringLiteral("data"))) SetItemData(item, child.Attr("data").toULongLong());
      AddNodes(item, child);
    }
  }
  void Notify(LParam action) {
    // The receiver is the top-level window, not the window that directly owns the tree. Without
    // one the action is dropped.
    QtEngineWindow* top = owner_->OwningTopLevel();
    if (top != nullptr) top->Send(kUiTreeNotify, 1, action);
  }
  QTreeWidgetItem* Item(TreeItem handle) {
    auto it = items_.find(handle);
    return it == items_.end() ? nullptr : it->second;
  }
  // Reads the handle stored by InsertItem. Null is accepted, which lets callers pass Qt lookups
  // straight in without a test of their own.
  static TreeItem HandleOf(QTreeWidgetItem* item) {
    return item != nullptr ? static_cast<TreeItem>(item->data(0, kHandleRole).value<quintptr>()) : kNoTreeItem;
  }
  static uintptr_t DataOf(QTreeWidgetItem* item) { return item->data(0, kDataRole).value<quintptr>(); }
  void Forget(QTreeWidgetItem* item) {
    // Only the map is changed here; the items themselves stay until the caller deletes the root of
    // the subtree.
    items_.erase(HandleOf(item));
    for (int i = 0; i < item->childCount(); ++i) Forget(item->child(i));
  }

  // items_ holds plain pointers to items this widget owns, so code that removes items from the
  // widget has to remove their entries too.
  QTreeWidget* tree_;
  bool group_list_ = false;
  std::map<TreeItem, QTreeWidgetItem*> items_;
  TreeItem next_handle_ = 1;
  ItemCallback callback_;
  QString icon_folder_;
};

// ---- Lists with columns (list view, list control, the system's list) ----

class ListImpl : public ControlImpl, public ListControl {
 public:
  ListImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), list_(new QTreeWidget(parent)) {
    list_->setRootIsDecorated(false);
    // The list starts without columns, so the first InsertColumn makes the first column. A row
    // added before that gets a single column made for it.
    list_->setColumnCount(0);
    list_->setHeaderHidden(false);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    QObject::connect(list_, &QTreeWidget::itemClicked, list_, [this](QTreeWidgetItem* item) {
      // The message goes to the owner window itself and carries the row index, unlike the tree's,
      // which leaves the receiver to query the selection.
      owner_->Send(kUiListNotify, 2, list_->indexOfTopLevelItem(item));
    });
  }
  QWidget* widget() override { return list_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return QString(); }
  void SetText(const QString&) override {}
  bool SetItemText(int row, int column, std::string_view text) override {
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
    // A negative row or one past the end appends. With 3 rows, row 3 is still taken as given and
    // row 4 or -1 becomes 3; the index really used is returned.
    const int at = row < 0 || row > list_->topLevelItemCount() ? list_->topLevelItemCount() : row;
    // The item joins the list before its cell is filled, and the data of a row is kept in column
    // 0.
    list_->insertTopLevelItem(at, item);
    SetCell(item, 0, text);
    return at;
  }
  // Inserts a column and returns its index; a negative or too large index appends. QTreeWidget can
  // only change its number of columns at the right end, so the column is added there and headers
  // and cells are then moved to open the gap.
  int InsertColumn(std::string_view header, int column, int width, int /*format*/, int /*flags*/) override {
    const int count = list_->columnCount();
    const int at = column < 0 || column > count ? count : column;
    QStringList headers;
    // The old headers are collected before the count changes, because setHeaderLabels below
    // replaces the whole row of labels.
    for (int i = 0; i < count; ++i) headers << list_->headerItem()->text(i);
    headers.insert(at, ParseRichLabel(header).text);
    list_->setColumnCount(count + 1);
    list_->setHeaderLabels(headers);
    // Cells right of the new column move one to the right.
    for (int r = 0; r < list_->topLevelItemCount(); ++r) {
      QTreeWidgetItem* item = list_->topLevelItem(r);
      // The loop runs from right to left so that a cell is copied before it is overwritten. With 2
      // columns and a new one at 1, cell 1 moves to 2 and cell 1 is then emptied; cell 0 stays.
      for (int c = count; c > at; --c) {
        item->setText(c, item->text(c - 1));
        item->setForeground(c, item->foreground(c - 1));
      }
      item->setText(at, QString());
    }
    // A width of 0 or less means no width was given, and 100 is used. ApplyData depends on this
    // for a width attribute that doesn't parse as a number.
    list_->setColumnWidth(at, width > 0 ? width : 100);
    return at;
  }
  int GetItemCount() override { return list_->topLevelItemCount(); }
  // Rows go, while the columns and their headers stay for the next filling.
  void DeleteAllItems() override { list_->clear(); }
  bool DeleteItem(int row) override {
    // takeTopLevelItem gives up ownership and returns null for a row that doesn't exist; deleting
    // null does nothing, and the result is then false.
    QTreeWidgetItem* item = list_->takeTopLevelItem(row);
    delete item;
    return item != nullptr;
  }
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
        // The index -1 appends, so columns appear in the order of the nodes. They should come
        // before the rows: a row ahead of them creates a column of its own, and cells beyond the
        // current columns are refused.
        InsertColumn((child.attrs.count(QStringLiteral("text")) ? child.Attr("text") : child.text).toStdString(), -1,
                     child.Attr("width").toInt(), 0, 0);
      } else if (child.tag == QLatin1String("row")) {
        const int row = AddRow();
        int column = 0;
        for (const DataNode& cell : child.children) {
          // The column number moves on for a cell node even if SetItemText refuses it, so later
          // cells keep their place. Nodes with other tags don't use up a column.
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
    // Selecting a row from code doesn't raise itemClicked, so the message is sent here. A row that
    // doesn't exist sends nothing.
    if (!SelectRow(row)) return;
    owner_->Send(kUiListNotify, 2, row);
  }

 private:
  // Fills one cell from marked-up text. Colour and icon are set only when the new text names them,
  // so a cell rewritten with plain text keeps the ones it had.
  void SetCell(QTreeWidgetItem* item, int column, std::string_view text) {
    const RichLabel label = ParseRichLabel(text);
    item->setText(column, label.text);
    if (label.color) item->setForeground(column, *label.color);
    if (std::optional<int> pic = SysPicIndex(text); pic && !image_folder_.isEmpty()) {
      const QStringList pics = PicturesOf(image_folder_);
      if (*pic < pics.size()) item->setIcon(column, QIcon(pics[*pic]));
    }
  }
  QTreeWidget* list_;
  QString image_folder_;
};

// ---- Menus: a popup menu (its own window) and a menubar ----

// Fills `menu` from the children of `node`; ids go into `actions`.
void FillMenu(QMenu* menu, const DataNode& node, std::map<int, QAction*>* actions, int depth) {
  // Limits the recursion, so that deeply nested data can't exhaust the stack. Submenus past the
  // limit are shown but stay empty.
  if (depth > kMaxDataDepth) return;
  for (const DataNode& child : node.children) {
    const QString caption = child.attrs.count(QStringLiteral("caption")) ? child.Attr("caption")
                            : child.attrs.count(QStringLiteral("text"))  ? child.Attr("text")
                                                                         : child.text.trimmed();
    if (child.tag == QLatin1String("separator")) {
      menu->addSeparator();
    } else if (child.tag == QLatin1String("item")) {
      QAction* action = menu->addAction(caption);
      const int id = child.Attr("id").toInt();
      action->setData(id);
      if (child.Attr("disabled") == QLatin1String("true")) action->setEnabled(false);
      if (child.attrs.count(QStringLiteral("checked"))) {
        action->setCheckable(true);
        action->setChecked(child.Attr("checked") == QLatin1String("true"));
      }
      // An item with id 0, which includes one whose id is no number, is shown but can't be looked
      // up, and Chosen ignores it. When an id occurs twice the later item takes the entry, so
      // enabling or checking by id then affects that one only.
      if (id != 0) (*actions)[id] = action;
    } else if (child.tag == QLatin1String("menu") || child.tag == QLatin1String("popup") ||
               child.tag == QLatin1String("submenu")) {
      QMenu* sub = menu->addMenu(caption);
      // Submenus share one map, so an item is found by its id however deep it lies.
      FillMenu(sub, child, actions, depth + 1);
    }
  }
}

class MenuImpl : public ControlImpl, public MenuControl {
 public:
  // Creates either a menubar or a popup menu and leaves the other pointer null; the rest of the
  // class tests menu_ to tell them apart. One connection at the root is enough, as Qt also reports
  // actions chosen in submenus there.
  MenuImpl(QtEngineWindow* owner, QWidget* parent, bool bar) : ControlImpl(owner) {
    if (bar) {
      bar_ = new QMenuBar(parent);
      // A bar reports to the window that owns it, while a popup reports to the window named in the
      // latest Popup call.
      QObject::connect(bar_, &QMenuBar::triggered, bar_, [this](QAction* a) { Chosen(a, owner_->Handle()); });
    } else {
      menu_ = new QMenu(parent);
      QObject::connect(menu_, &QMenu::triggered, menu_, [this](QAction* a) { Chosen(a, popup_owner_); });
    }
  }
  QWidget* widget() override { return bar_ ? static_cast<QWidget*>(bar_) : menu_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return menu_ ? menu_->title() : QString(); }
  void SetText(const QString& text) override {
    if (menu_) menu_->setTitle(text);
  }
  void Popup(Hwnd owner, int x, int y) override {
    if (!menu_) return;
    // Stored before the menu opens because popup returns at once and the choice arrives later
    // through the triggered signal, when the argument is gone.
    popup_owner_ = owner;
    menu_->popup(QPoint(x, y));
  }
  bool EnableItem(bool enable, int item_id, int /*flags*/) override {
    auto it = actions_.find(item_id);
    if (it == actions_.end()) return false;
    it->second->setEnabled(enable);
    return true;
  }
  bool CheckItem(bool check, int item_id) override {
    auto it = actions_.find(item_id);
    if (it == actions_.end()) return false;
    // An item that was not declared with a checked attribute becomes checkable here; without that
    // Qt would ignore setChecked.
    it->second->setCheckable(true);
    it->second->setChecked(check);
    return true;
  }
  bool IsItemEnabled(int item_id) override {
    auto it = actions_.find(item_id);
    return it != actions_.end() && it->second->isEnabled();
  }
  // Counts distinct ids other than 0. Separators, submenus and items without an id are not
  // included.
  int ItemCount() override { return static_cast<int>(actions_.size()); }
  void Close() override {
    if (menu_) menu_->close();
  }
  bool ApplyData(const DataNode& data) override {
    menu_id_ = data.Attr("id").toInt();
    if (menu_) {
      menu_->clear();
      // Clearing the menu deletes the actions it owns, so the map has to be emptied with it or it
      // would keep pointers to deleted actions.
      actions_.clear();
      FillMenu(menu_, data, &actions_, 0);
      return true;
    }
    bar_->clear();
    actions_.clear();
    for (const DataNode& child : data.children) {
      if (child.tag == QLatin1String("menu") || child.tag == QLatin1String("popup")) {
        QMenu* sub = bar_->addMenu(child.attrs.count(QStringLiteral("caption")) ? child.Attr("caption") : child.Attr("text"));
        // Depth starts at 1 because the bar itself is the first level; a popup menu starts at 0.
        FillMenu(sub, child, &actions_, 1);
      } else if (child.tag == QLatin1String("item")) {
        QAction* action = bar_->addAction(child.attrs.count(QStringLiteral("caption")) ? child.Attr("caption") : child.Attr("text"));
        action->setData(child.Attr("id").toInt());
        if (child.Attr("id").toInt() != 0) actions_[child.Attr("id").toInt()] = action;
      }
    }
    return true;
  }
  void ApplyLook(const SkinLook& look) override { ApplyLookColors(widget(), look); }
  std::string DumpState() override { return "items=" + std::to_string(actions_.size()); }

  // For the driver: the action of a caption (depth first), null when none.
  QAction* FindAction(const QString& caption) {
    // The search follows ascending ids, so with equal captions the lowest id wins. Items without
    // an id are not found, since they are not in the map.
    for (const auto& [id, action] : actions_) {
      if (action->text() == caption) return action;
    }
    return nullptr;
  }
  bool is_popup() const { return menu_ != nullptr; }
  bool IsShown() const { return menu_ != nullptr && menu_->isVisible(); }

 private:
  void Chosen(QAction* action, Hwnd target) {
    const int id = action->data().toInt();
    // Nothing is sent for an item without an id, or for a popup that has not been given an owner
    // yet.
    if (id == 0 || target == kNoWindow) return;
    // Both ids are cut to 16 bits to share one parameter, so an item id of 65537 would arrive as
    // 1. Ids have to stay within 0 to 65535 to be told apart.
    owner_->engine()->windows()->SendMessage(
        target, kUiMenuCommand, MakeLong(static_cast<uint16_t>(id), static_cast<uint16_t>(menu_id_)), 0);
  }
  QMenu* menu_ = nullptr;
  QMenuBar* bar_ = nullptr;
  std::map<int, QAction*> actions_;
  Hwnd popup_owner_ = kNoWindow;
  int menu_id_ = 0;
};

// ---- Rich transcript and rich input ----

QString FacePath(const QString& folder, int index) {
  const QStringList pics = PicturesOf(folder);
  // An index outside the folder gives an empty path. The transcript then leaves the face out,
  // while the input inserts a placeholder name.
  return index >= 0 && index < pics.size() ? pics[index] : QString();
}

class TranscriptImpl : public ControlImpl, public TranscriptView {
 public:
  TranscriptImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), view_(new QTextBrowser(parent)) {
    // Keeps the browser from following a clicked link, which would replace the transcript with the
    // link's target.
    view_->setOpenLinks(false);
  }
  QWidget* widget() override { return view_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return view_->toPlainText(); }
  void SetText(const QString& text) override { view_->setPlainText(text); }
  // Appends the message elements of xml at the end of the document and returns whether there was
  // at least one. Text is inserted while the XML is read, so a false result for malformed or too
  // deeply nested input doesn't mean that the view is unchanged.
  bool AppendXml(std::string_view xml) override {
    QXmlStreamReader reader(ToQString(xml));
    bool any = false;
    QTextCursor cursor(view_->document());
    cursor.movePosition(QTextCursor::End);
    int depth = 0;
    bool in_message = false;
    QTextCharFormat format;
    while (!reader.atEnd()) {
      reader.readNext();
      if (reader.isStartElement()) {
        // Counts open elements; the end branch takes one off again. Siblings therefore don't add
        // up, only nesting does.
        if (++depth > kMaxDataDepth) return false;
        const auto name = reader.name();
        if (name == QLatin1String("message")) {
          // A message starts on a new line, except in an empty document, where the extra block
          // would leave a blank line at the top.
          if (!view_->document()->isEmpty()) cursor.insertBlock();
          in_message = true;
          any = true;
          // A new message starts with the default format, so a colour can't carry over from the
          // one before.
          format = QTextCharFormat();
        } else if (in_message && name == QLatin1String("font")) {
          const QString color = reader.attributes().value(QLatin1String("color")).toString();
          // A colour that doesn't parse leaves the format as it is, and the text is still shown.
          if (std::optional<QColor> c = ParseSkinColor(color.toStdString())) format.setForeground(*c);
        } else if (in_message && name == QLatin1String("object")) {
          const auto type = reader.attributes().value(QLatin1String("type"));
          if (type == QLatin1String("face")) {
            const QString path = FacePath(face_folder_, reader.attributes().value(QLatin1String("index")).toInt());
            if (!path.isEmpty()) {
              QTextImageFormat image;
              // The document stores the file path, not the index, so a later SetFaceFolder affects
              // only faces appended after it.
              image.setName(path);
              cursor.insertImage(image);
            }
          }
        }
      } else if (reader.isEndElement()) {
        --depth;
        if (reader.name() == QLatin1String("message")) in_message = false;
        if (reader.name() == QLatin1String("font")) format = QTextCharFormat();
      } else if (reader.isCharacters() && in_message && !reader.isWhitespace()) {
        cursor.insertText(reader.text().toString(), format);
      }
    }
    if (reader.hasError()) return false;
    return any;
  }
  void SetFaceFolder(std::string_view folder) override { face_folder_ = ToQString(folder); }
  void SetOptions(int, int) override {}
  void SetOwnerWindow(Hwnd owner) override { owner_window_ = owner; }
  void Clear() override { view_->clear(); }
  void ScrollToEnd() override { view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum()); }
  std::string PlainText() override { return view_->toPlainText().toStdString(); }
  // An empty Qt document still has one block, so emptiness is tested separately to report 0.
  std::string DumpState() override { return "blocks=" + std::to_string(view_->document()->isEmpty() ? 0 : view_->document()->blockCount()); }

 private:
  QTextBrowser* view_;
  QString face_folder_;
  Hwnd owner_window_ = kNoWindow;
};

constexpr char kFaceIndexProperty[] = "miravo_face";

class InputImpl : public ControlImpl, public MessageInput {
 public:
  InputImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), edit_(new QTextEdit(parent)) {
    // Pasted text loses its formatting, which fits GetXml: it writes a single font and colour for
    // the whole message.
    edit_->setAcceptRichText(false);
  }
  QWidget* widget() override { return edit_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return edit_->toPlainText(); }
  void SetText(const QString& text) override { edit_->setPlainText(text); }
  void ShowFontDialog() override {
    bool ok = false;
    const QFont font = QFontDialog::getFont(&ok, edit_->font(), edit_);
    if (ok) edit_->setFont(font);
  }
  void SetFaceFolder(std::string_view folder) override { face_folder_ = ToQString(folder); }
  void InsertFace(int index) override {
    const QString path = FacePath(face_folder_, index);
    QTextImageFormat image;
    // A face without a picture still gets a name and goes into the text, so its index isn't lost
    // when the message is written out.
    image.setName(path.isEmpty() ? QStringLiteral("face:%1").arg(index) : path);
    // The index travels in the image's format because GetXml can't recover it from the file name.
    // Code that inserts faces another way has to set this property too, or they are written as
    // index 0.
    image.setProperty(QTextFormat::UserProperty, index);
    edit_->textCursor().insertImage(image);
  }
  // Writes the content as one message element, with text and faces as object elements in document
  // order. It returns false and leaves out untouched when there is nothing but white space or when
  // the result doesn't fit into capacity.
  bool GetXml(std::string* out, size_t capacity) override {
    QString xml;
    QXmlStreamWriter w(&xml);
    w.writeStartElement(QStringLiteral("message"));
    const QFont font = edit_->font();
    const QColor color = edit_->palette().color(QPalette::Text);
    const QString rgb = QStringLiteral("%1,%2,%3").arg(color.red()).arg(color.green()).arg(color.blue());
    w.writeAttribute(QStringLiteral("font"), font.family());
    // QFont reports a point size of -1 when the size was set in pixels; the pixel size is written
    // in that case.
    w.writeAttribute(QStringLiteral("size"), QString::number(font.pointSize() > 0 ? font.pointSize() : font.pixelSize()));
    w.writeAttribute(QStringLiteral("bold"), font.bold() ? QStringLiteral("1") : QStringLiteral("0"));
    w.writeAttribute(QStringLiteral("italic"), font.italic() ? QStringLiteral("1") : QStringLiteral("0"));
    bool any = false;
    QString pending;
    // Writes the text gathered so far as one object and empties the buffer. Gathering first keeps
    // text that Qt splits into several fragments or blocks in a single object; an empty buffer
    // writes nothing.
    auto flush = [&] {
      if (pending.isEmpty()) return;
      w.writeStartElement(QStringLiteral("object"));
      w.writeAttribute(QStringLiteral("type"), QStringLiteral("text"));
      w.writeStartElement(QStringLiteral("font"));
      w.writeAttribute(QStringLiteral("color"), rgb);
      w.writeCharacters(pending);
      w.writeEndElement();
      w.writeEndElement();
      pending.clear();
    };
    for (QTextBlock block = edit_->document()->begin(); block.isValid(); block = block.next()) {
      // A block is a paragraph, and Qt doesn't keep the line break as text. It is added between
      // blocks, so two lines a and b give a, newline, b with no newline at the end.
      if (block != edit_->document()->begin()) pending += QLatin1Char('\n');
      for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (!fragment.isValid()) continue;
        if (fragment.charFormat().isImageFormat()) {
          // The text before a face has to be written first to keep the order. For hi, face 3, yo
          // the result is a text object, a face object and another text object, the last one
          // written by the flush after the loop.
          flush();
          const QVariant index = fragment.charFormat().property(QTextFormat::UserProperty);
          w.writeStartElement(QStringLiteral("object"));
          w.writeAttribute(QStringLiteral("type"), QStringLiteral("face"));
          w.writeAttribute(QStringLiteral("index"), QString::number(index.toInt()));
          w.writeEndElement();
          any = true;
        } else {
          pending += fragment.text();
          // White space is kept in the text but doesn't count as content, so a message of blanks
          // alone is refused.
          if (!fragment.text().trimmed().isEmpty()) any = true;
        }
      }
    }
    flush();
    w.writeEndElement();
    if (!any) return false;
    const std::string utf8 = xml.toStdString();
    // The capacity is that of a buffer with a terminating null, hence the 1: a text of 99 bytes
    // fits into 100, one of 100 bytes doesn't. Bytes of UTF-8 are counted, not characters.
    if (utf8.size() + 1 > capacity) return false;
    *out = utf8;
    return true;
  }
  void Clear() override { edit_->clear(); }
  void SetPictureFolder(std::string_view folder) override { picture_folder_ = ToQString(folder); }

 private:
  QTextEdit* edit_;
  QString face_folder_;
  QString picture_folder_;
};

// ---- Tooltip: texts over the windows of its top-level window ----

class TooltipImpl : public ControlImpl, public TooltipControl, public QObject {
 public:
  TooltipImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), holder_(new QWidget(parent)) {
    holder_->hide();
  }
  ~TooltipImpl() override {
    for (auto& [hwnd, tool] : tools_) {
      // The pointer is a QPointer and is null once the widget has been destroyed, so tools may
      // outlive their windows in the map.
      if (tool.widget) tool.widget->removeEventFilter(this);
    }
  }
  QWidget* widget() override { return holder_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  bool AddTool(Hwnd tool, std::string_view text, bool ask_when_shown) override {
    QtEngineWindow* w = owner_->engine()->Find(tool);
    if (w == nullptr || w->Widget() == nullptr) return false;
    // Adding a tool again replaces its text and mode instead of making a second entry. Qt likewise
    // keeps only one installation of the same filter on a widget.
    Tool& t = tools_[tool];
    t.widget = w->Widget();
    t.text = ToQString(text);
    t.ask = ask_when_shown;
    t.widget->installEventFilter(this);
    // A combo box shows the tip over its edit field too.
    for (QWidget* child : t.widget->findChildren<QWidget*>()) {
      // Only inner widgets that belong to the same engine window are touched; controls nested
      // inside it with a window of their own keep their tips. In ask mode the inner tip is
      // emptied, so Qt passes the event up to the filtered widget, where the current text is
      // fetched.
      if (EngineWindowOf(child) == w) {
        child->setToolTip(t.ask || t.text.isEmpty() ? QString() : QStringLiteral("<p style='white-space:pre'>%1</p>").arg(t.text.toHtmlEscaped()));
      }
    }
    return true;
  }
  bool RemoveTool(Hwnd tool) override {
    auto it = tools_.find(tool);
    if (it == tools_.end()) return false;
    if (it->second.widget) it->second.widget->removeEventFilter(this);
    tools_.erase(it);
    return true;
  }
  std::optional<std::string> ToolText(Hwnd tool) override {
    auto it = tools_.find(tool);
    if (it == tools_.end()) return std::nullopt;
    return TextOf(tool, it->second).toStdString();
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ToolTip) return false;
    for (auto& [hwnd, tool] : tools_) {
      if (tool.widget == watched) {
        // Tip texts are plain: markup in them is shown, not interpreted.
        const QString text = TextOf(hwnd, tool);
        // The cast holds because the type was checked to be ToolTip above. An empty text makes
        // QToolTip hide a tip that is still showing.
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(),
                           text.isEmpty() ? QString() : QStringLiteral("<p style='white-space:pre'>%1</p>").arg(text.toHtmlEscaped()),
                           tool.widget);
        // The event is consumed so that the widget doesn't go on to handle the tip itself.
        return true;
      }
    }
    return false;
  }
  std::string DumpState() override { return "tools=" + std::to_string(tools_.size()); }

 private:
  struct Tool {
    QPointer<QWidget> widget;
    QString text;
    bool ask = false;
  };
  QString TextOf(Hwnd hwnd, const Tool& tool) {
    // In ask mode the stored text is ignored and the window's own text is read at the time of
    // showing, so the tip follows later changes. A window that is gone gives an empty tip.
    if (!tool.ask) return tool.text;
    QtEngineWindow* w = owner_->engine()->Find(hwnd);
    return w != nullptr ? QString::fromStdString(w->Text()) : QString();
  }
  QWidget* holder_;
  std::map<Hwnd, Tool> tools_;
};

// ---- Picture panel: a popup grid of a folder's pictures ----

class PicturePanelImpl : public ControlImpl, public PicturePanel {
 public:
  PicturePanelImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), panel_(new SkinPanel(parent)) {
    panel_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    grid_ = new QGridLayout(panel_);
    grid_->setContentsMargins(2, 2, 2, 2);
    grid_->setSpacing(1);
  }
  QWidget* widget() override { return panel_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  // Replaces the buttons with one for each picture of the folder. The old ones are deleted first,
  // so a false result, for a folder without pictures, leaves an empty panel. A deleted widget
  // drops out of its layout by itself.
  bool LoadFolder(std::string_view folder) override {
    for (QToolButton* b : buttons_) delete b;
    buttons_.clear();
    const QStringList pics = PicturesOf(ToQString(folder));
    for (int i = 0; i < pics.size(); ++i) {
      auto* b = new QToolButton(panel_);
      b->setIcon(QIcon(pics[i]));
      b->setIconSize(QSize(cell_w_, cell_h_));
      b->setAutoRaise(true);
      b->setObjectName(QStringLiteral("picture_%1").arg(i));
      // The captured index is the picture's place in the sorted listing, the same number that the
      // other controls here use for that folder.
      QObject::connect(b, &QToolButton::clicked, b, [this, i] { Choose(i); });
      buttons_.push_back(b);
    }
    Relayout();
    return !pics.isEmpty();
  }
  void SetCellSize(int width, int height) override {
    cell_w_ = std::max(1, width);
    cell_h_ = std::max(1, height);
    for (QToolButton* b : buttons_) b->setIconSize(QSize(cell_w_, cell_h_));
    Relayout();
  }
  void SetSelected(int index) override { selected_ = index; }
  void PopupAt(Hwnd owner, int x, int y, int width, int height) override {
    owner_window_ = owner;
    // The size is set before Relayout because the number of columns is worked out from the panel's
    // width.
    panel_->setGeometry(x, y, std::max(width, 1), std::max(height, 1));
    Relayout();
    panel_->show();
  }
  int PictureCount() override { return static_cast<int>(buttons_.size()); }
  bool ApplyData(const DataNode& data) override {
    // The cell size comes before the folder so that the buttons are laid out with it from the
    // start. The height is read only along with a width, and one that doesn't parse ends up as 1.
    if (data.attrs.count(QStringLiteral("cellwidth"))) SetCellSize(data.Attr("cellwidth").toInt(), data.Attr("cellheight").toInt());
    if (data.attrs.count(QStringLiteral("folder"))) {
      const QString folder = ResolveSkinFile(owner_->engine()->skin_folder(), data.Attr("folder").toStdString());
      if (!folder.isEmpty()) LoadFolder(folder.toStdString());
    }
    return true;
  }
  void ApplyLook(const SkinLook& look) override { panel_->SetBackground(look.image, look.bg_color); }
  std::string DumpState() override { return "pictures=" + std::to_string(buttons_.size()); }
  // For the driver: as a user's click on picture `index`.
  void Choose(int index) {
    // The panel is hidden before the message goes out, so the receiver can open another window
    // without this popup in the way. Without an owner from PopupAt the choice only closes the
    // panel.
    panel_->hide();
    if (owner_window_ != kNoWindow) {
      owner_->engine()->windows()->SendMessage(owner_window_, kUiPictureChosen, 0, index);
    }
  }

 private:
  void Relayout() {
    // The 6 added to the icon width allows for the button around it. With 24 wide icons a cell is
    // 30, so a panel 200 wide has 6 columns and button 13 goes to row 2, column 1. Without a width
    // 8 columns are used, and a panel narrower than a cell still gets one.
    const int cell = cell_w_ + 6;
    const int columns = std::max(1, (panel_->width() > 0 ? panel_->width() : 8 * cell) / cell);
    for (size_t i = 0; i < buttons_.size(); ++i) {
      // Adding a button that is already in the grid moves it to its new cell, so this can run
      // again after a change of size.
      grid_->addWidget(buttons_[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns);
    }
  }
  SkinPanel* panel_;
  QGridLayout* grid_;
  std::vector<QToolButton*> buttons_;
  int cell_w_ = 24;
  int cell_h_ = 24;
  int selected_ = -1;
  Hwnd owner_window_ = kNoWindow;
};

// ---- Card: a picture with lines of text beside it ----

class CardWidget : public QWidget {
 public:
  explicit CardWidget(QWidget* parent) : QWidget(parent) {}
  // The fields are set directly by CardImpl and read in paintEvent, so a change shows only after
  // update() has been called.
  QImage picture;
  std::vector<std::pair<QString, std::optional<QColor>>> lines;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    int x = 2;
    if (!picture.isNull()) {
      // The picture is drawn as a square of at most 64 with a margin of 2 above and below. A card
      // 50 high gives a side of 46 and text starting at x 54; one 100 high gives 64 and 72. The
      // aspect ratio of the source isn't kept.
      const int side = std::min(height() - 4, 64);
      p.drawImage(QRect(2, 2, side, side), picture);
      x += side + 6;
    }
    // drawText takes the baseline, so the ascent is added to place the top of the first line at 2.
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
    // The card's text is its first line. Setting it keeps that line's colour and the lines below;
    // a card without lines gets one in the default colour.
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
      // An image that can't be loaded leaves the previous picture in place, whereas the lines
      // below are replaced in any case, even by none.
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

// Creates the implementation for a kind with items, or returns null for a kind it doesn't know.
// Kinds that share a class and differ in behaviour pass kind on, so a new kind for such a class
// may need a branch in its constructor too.
std::unique_ptr<ControlImpl> MakeItemControlImpl(UiKind kind, QtEngineWindow* owner,
                                                 QWidget* parent, uint32_t style) {
  (void)style;
  switch (kind) {
    case UiKind::kListBox:
    case UiKind::kMessageListBox:
    case UiKind::kRyIconList: return std::make_unique<ListBoxImpl>(owner, parent, kind);
    case UiKind::kTreeView:
    case UiKind::kRyTree:
    case UiKind::kGroupList: return std::make_unique<TreeImpl>(owner, parent, kind);
    case UiKind::kListView:
    case UiKind::kListCtrl:
    case UiKind::kRyList: return std::make_unique<ListImpl>(owner, parent);
    case UiKind::kMenu: return std::make_unique<MenuImpl>(owner, parent, false);
    case UiKind::kMenuBar: return std::make_unique<MenuImpl>(owner, parent, true);
    case UiKind::kRichView: return std::make_unique<TranscriptImpl>(owner, parent);
    case UiKind::kRichEdit: return std::make_unique<InputImpl>(owner, parent);
    case UiKind::kTooltip: return std::make_unique<TooltipImpl>(owner, parent);
    case UiKind::kPictureDlg: return std::make_unique<PicturePanelImpl>(owner, parent);
    case UiKind::kRyCard: return std::make_unique<CardImpl>(owner, parent);
    default: return nullptr;
  }
}

std::unique_ptr<ControlImpl> MakeControlImpl(UiKind kind, QtEngineWindow* owner,
                                             QWidget* parent, uint32_t style) {
  // The basic kinds are asked first, so a kind known to both factories would get the basic
  // implementation. Null comes back only when neither knows the kind, and callers have to be ready
  // for that.
  if (auto impl = MakeBasicControlImpl(kind, owner, parent, style)) return impl;
  return MakeItemControlImpl(kind, owner, parent, style);
}

}  // namespace miravo
