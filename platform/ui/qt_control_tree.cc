// Trees: the tree view, the system's tree and the group list.
#include <QTreeWidget>

#include "platform/ui/qt_controls.h"

namespace miravo {

namespace {

// Gives out numeric handles for QTreeWidget items and keeps the map between the two. Each item
// also stores its own handle under kHandleRole, so lookups work both ways: Item() from handle to
// item, HandleOf() from item to handle. User actions reach the owning top-level window through
// Notify, while expansion goes to the item callback.
class TreeImpl : public ControlImpl, public TreeControl {
 public:
  TreeImpl(QtEngineWindow* owner, QWidget* parent, UiKind kind) : ControlImpl(owner), tree_(new QTreeWidget(parent)) {
    tree_->setHeaderHidden(true);
    tree_->setColumnCount(1);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    // A double click is reported as an action; without this it would also open or close the item.
    tree_->setExpandsOnDoubleClick(false);
    if (kind == UiKind::kGroupList) {
      // Groups as flat bold headers with their members beneath.
      tree_->setRootIsDecorated(false);
      tree_->setIndentation(12);
    }
    group_list_ = kind == UiKind::kGroupList;
    QObject::connect(tree_, &QTreeWidget::itemClicked, tree_, [this](QTreeWidgetItem* item) {
      // The notification carries no item, so the clicked one must be current before it is sent.
      tree_->setCurrentItem(item);
      Notify(kTreeActionChosen);
    });
    QObject::connect(tree_, &QTreeWidget::itemDoubleClicked, tree_, [this](QTreeWidgetItem* item) {
      tree_->setCurrentItem(item);
      Notify(kTreeActionOpened);
    });
    QObject::connect(tree_, &QTreeWidget::customContextMenuRequested, tree_, [this](const QPoint& pos) {
      // A click on an empty spot keeps the current item, and the notification is still sent.
      if (QTreeWidgetItem* item = tree_->itemAt(pos)) tree_->setCurrentItem(item);
      Notify(kTreeActionContextMenu);
    });
    QObject::connect(tree_, &QTreeWidget::itemExpanded, tree_, [this](QTreeWidgetItem* item) {
      // Runs for an expansion from Expand() as well as for the user's. The 1 is the same code that
      // Expand() takes for opening.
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
  // The text is that of the current item, so there is nothing to set.
  void SetText(const QString&) override {}

  TreeItem InsertItem(TreeItem parent, std::string_view text, int insert_value) override {
    QTreeWidgetItem* p = nullptr;
    if (parent != kNoTreeItem) {
      p = Item(parent);
      // An unknown parent handle inserts nothing, whereas kNoTreeItem as parent means the top
      // level.
      if (p == nullptr) return kNoTreeItem;
    }
    auto* item = p != nullptr ? new QTreeWidgetItem(p) : new QTreeWidgetItem(tree_);
    const RichLabel label = ParseRichLabel(text);
    item->setText(0, label.text);
    if (label.color) item->setForeground(0, *label.color);
    // The index counts the folder's pictures in name order: with a.png, b.gif and c.jpg, index 2
    // gives c.jpg. An index past the end leaves the item without an icon. The folder has to be set
    // before the insertion, since items already there are not revisited.
    if (std::optional<int> pic = SysPicIndex(text); pic && !icon_folder_.isEmpty()) {
      const QStringList pics = PicturesOf(icon_folder_);
      if (*pic < pics.size()) item->setIcon(0, QIcon(pics[*pic]));
    }
    item->setData(0, kInsertValueRole, insert_value);
    if (insert_value == 2) {
      // A folder shows its expander even while empty.
      item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
      if (group_list_) {
        QFont f = item->font(0);
        f.setBold(true);
        item->setFont(0, f);
      }
    }
    // Handles rise and are not reused, not even after DeleteAll, so an old handle finds nothing
    // instead of a newer item.
    const TreeItem handle = next_handle_++;
    item->setData(0, kHandleRole, QVariant::fromValue(static_cast<quintptr>(handle)));
    items_[handle] = item;
    return handle;
  }
  bool DeleteItem(TreeItem handle) override {
    QTreeWidgetItem* item = Item(handle);
    if (item == nullptr) return false;
    // Must come before the delete: deleting an item destroys its children too, and Forget still
    // needs to read their handles.
    Forget(item);
    delete item;
    return true;
  }
  void DeleteAll() override {
    tree_->clear();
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
    // 0 stands for an unknown handle as well as for data that was not set.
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
    // Code 1 opens and 3 toggles; other codes close. Code 3 on an open item gives false, so it
    // closes.
    const bool expand = code == 1 || (code == 3 && !item->isExpanded());
    item->setExpanded(expand);
    return true;
  }
  bool IsExpanded(TreeItem handle) override {
    QTreeWidgetItem* item = Item(handle);
    return item != nullptr && item->isExpanded();
  }
  // Qt returns null for an index outside the list, which HandleOf turns into kNoTreeItem. An empty
  // tree therefore needs no check here, nor does the last sibling in NextItem.
  TreeItem FirstItem() override { return HandleOf(tree_->topLevelItem(0)); }
  TreeItem ChildItem(TreeItem handle) override {
    QTreeWidgetItem* item = Item(handle);
    return item != nullptr ? HandleOf(item->child(0)) : kNoTreeItem;
  }
  TreeItem NextItem(TreeItem handle) override {
    QTreeWidgetItem* item = Item(handle);
    if (item == nullptr) return kNoTreeItem;
    QTreeWidgetItem* parent = item->parent();
    // For the second of two children this asks for child(2), which is null and ends the walk.
    if (parent != nullptr) return HandleOf(parent->child(parent->indexOfChild(item) + 1));
    return HandleOf(tree_->topLevelItem(tree_->indexOfTopLevelItem(item) + 1));
  }
  std::string ItemText(TreeItem handle) override {
    QTreeWidgetItem* item = Item(handle);
    return item != nullptr ? item->text(0).toStdString() : std::string();
  }
  // Counts the items of all levels, not just the top one.
  int Count() override { return static_cast<int>(items_.size()); }
  void SetItemCallback(ItemCallback callback) override { callback_ = std::move(callback); }
  void SetIconFolder(std::string_view folder) override { icon_folder_ = ToQString(folder); }
  bool ApplyData(const DataNode& data) override {
    // Appends to what is there; applying the same data twice gives the items twice.
    AddNodes(kNoTreeItem, data);
    return true;
  }
  void ApplyLook(const SkinLook& look) override { ApplyLookColors(tree_, look); }
  std::string DumpState() override {
    return "items=" + std::to_string(items_.size()) + " sel=\"" + Text().toStdString() + "\"";
  }

  // For the driver: the item whose shown text is `text`, depth first.
  TreeItem FindByText(const QString& text) {
    // The map is ordered by handle, so among equal texts the item inserted first is found.
    for (const auto& [handle, item] : items_) {
      if (item->text(0) == text) return handle;
    }
    return kNoTreeItem;
  }
  // For the driver: what a user's click or double click does.
  void UserChoose(TreeItem handle, bool open) {
    QTreeWidgetItem* item = Item(handle);
    if (item == nullptr) return;
    // Same order as in the click handlers: first the current item, then the notification.
    tree_->setCurrentItem(item);
    Notify(open ? kTreeActionOpened : kTreeActionChosen);
  }
  QTreeWidget* tree() { return tree_; }

 private:
  // Inserts the "item" children and descends into each of them; other tags are skipped with
  // everything below them. The "text" attribute wins over the element's own trimmed text. An
  // element with children goes in with the value 2 and so becomes a folder, a leaf with 300: for
  // "A" holding "B", A gets 2 and B gets 300.
  void AddNodes(TreeItem parent, const DataNode& node) {
    for (const DataNode& child : node.children) {
      if (child.tag != QLatin1String("item")) continue;
      const QString text = child.attrs.count(QStringLiteral("text")) ? child.Attr("text") : child.text.trimmed();
      const TreeItem item = InsertItem(parent, text.toStdString(), child.children.empty() ? 300 : 2);
      if (child.attrs.count(QStringLiteral("data"))) SetItemData(item, child.Attr("data").toULongLong());
      AddNodes(item, child);
    }
  }
  void Notify(LParam action) {
    QtEngineWindow* top = owner_->OwningTopLevel();
    // Without an owning top-level window the action is dropped.
    if (top != nullptr) top->Send(kUiTreeNotify, 1, action);
  }
  QTreeWidgetItem* Item(TreeItem handle) {
    auto it = items_.find(handle);
    return it == items_.end() ? nullptr : it->second;
  }
  static TreeItem HandleOf(QTreeWidgetItem* item) {
    return item != nullptr ? static_cast<TreeItem>(item->data(0, kHandleRole).value<quintptr>()) : kNoTreeItem;
  }
  static uintptr_t DataOf(QTreeWidgetItem* item) { return item->data(0, kDataRole).value<quintptr>(); }
  // Removes the handles of an item and of its whole subtree, leaving the items themselves alone.
  void Forget(QTreeWidgetItem* item) {
    items_.erase(HandleOf(item));
    for (int i = 0; i < item->childCount(); ++i) Forget(item->child(i));
  }

  QTreeWidget* tree_;
  bool group_list_ = false;
  // The pointers belong to the tree widget. Whatever destroys items must drop their entries here
  // too, or Item() would return dangling pointers.
  std::map<TreeItem, QTreeWidgetItem*> items_;
  TreeItem next_handle_ = 1;
  ItemCallback callback_;
  QString icon_folder_;
};

}  // namespace

std::unique_ptr<ControlImpl> MakeTreeControl(const ControlArgs& a) {
  switch (a.kind) {
    case UiKind::kTreeView:
    case UiKind::kRyTree:
    case UiKind::kGroupList: return std::make_unique<TreeImpl>(a.owner, a.parent, a.kind);
    default: return nullptr;
  }
}

}  // namespace miravo
