// Menus: a popup menu (its own window) and a menubar.
#include <QMenu>
#include <QMenuBar>

#include "platform/ui/qt_controls.h"

namespace miravo {

namespace {

// Fills `menu` from the children of `node`; ids go into `actions`.
void FillMenu(QMenu* menu, const DataNode& node, std::map<int, QAction*>* actions, int depth) {
  // A menu element found at depth kMaxDataDepth still gets its entry, but the call for its
  // children returns here, so that submenu stays empty. This bounds the recursion on deeply nested
  // data.
  if (depth > kMaxDataDepth) return;
  for (const DataNode& child : node.children) {
    // Presence decides, not content: an empty caption attribute still wins over text, and the
    // element's own text is used when neither attribute is there.
    const QString caption = child.attrs.count(QStringLiteral("caption")) ? child.Attr("caption")
                            : child.attrs.count(QStringLiteral("text"))  ? child.Attr("text")
                                                                         : child.text.trimmed();
    if (child.tag == QLatin1String("separator")) {
      menu->addSeparator();
    } else if (child.tag == QLatin1String("item")) {
      QAction* action = menu->addAction(caption);
      // toInt gives 0 for text that is not a number, and 0 stands for "no command": the item is
      // shown but left out of `actions`, and Chosen ignores it.
      const int id = child.Attr("id").toInt();
      action->setData(id);
      if (child.Attr("disabled") == QLatin1String("true")) action->setEnabled(false);
      if (child.attrs.count(QStringLiteral("checked"))) {
        action->setCheckable(true);
        action->setChecked(child.Attr("checked") == QLatin1String("true"));
      }
      // With a duplicate id the later item replaces the earlier one here, so enabling or checking
      // by id reaches the later one, while both still carry the id in their data.
      if (id != 0) (*actions)[id] = action;
    } else if (child.tag == QLatin1String("menu") || child.tag == QLatin1String("popup") ||
               child.tag == QLatin1String("submenu")) {
      QMenu* sub = menu->addMenu(caption);
      FillMenu(sub, child, actions, depth + 1);
    }
  }
}

// Exactly one of menu_ and bar_ is set, by the constructor and for good; the methods test menu_ or
// bar_ to know which form they serve. Choices from either form end in Chosen, which differs just
// in the window it is told to address.
class MenuImpl : public ControlImpl, public MenuControl {
 public:
  MenuImpl(QtEngineWindow* owner, QWidget* parent, bool bar) : ControlImpl(owner) {
    if (bar) {
      bar_ = new QMenuBar(parent);
      // A menubar's commands go to its own handle, while a popup's go to the window named in the
      // latest Popup call. The signal also covers items inside submenus, so one connection is
      // enough.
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
    // Stored before the menu opens because popup() returns at once; the choice arrives later
    // through the triggered signal, which reads this field.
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
    // An item whose data had no checked attribute is not checkable yet, and Qt shows no mark on
    // such an action.
    it->second->setCheckable(true);
    it->second->setChecked(check);
    return true;
  }
  bool IsItemEnabled(int item_id) override {
    auto it = actions_.find(item_id);
    // An unknown id answers false, the same as a disabled item.
    return it != actions_.end() && it->second->isEnabled();
  }
  // Counts distinct non-zero ids, not visible rows: items with ids 5, 5, 7 and 0 plus a separator
  // give 2.
  int ItemCount() override { return static_cast<int>(actions_.size()); }
  void Close() override {
    if (menu_) menu_->close();
  }
  bool ApplyData(const DataNode& data) override {
    menu_id_ = data.Attr("id").toInt();
    if (menu_) {
      // The map borrows its pointers from Qt, and clear() deletes actions the menu owns, so the
      // two must be emptied together before refilling.
      menu_->clear();
      actions_.clear();
      FillMenu(menu_, data, &actions_, 0);
      return true;
    }
    bar_->clear();
    actions_.clear();
    // At the top level of a bar, separators and "submenu" elements are skipped, and a caption does
    // not fall back to the element's text as it does in FillMenu.
    for (const DataNode& child : data.children) {
      if (child.tag == QLatin1String("menu") || child.tag == QLatin1String("popup")) {
        QMenu* sub = bar_->addMenu(child.attrs.count(QStringLiteral("caption")) ? child.Attr("caption") : child.Attr("text"));
        // The bar itself counts as depth 0, so its menus start at 1.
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
    // The map is ordered by id, so of two items with the same caption the one with the lower id is
    // found. Items without an id are not in the map.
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
    if (id == 0 || target == kNoWindow) return;
    // The item id and the menu id share one parameter, 16 bits for each, so ids must stay within
    // 65535 to arrive unchanged.
    owner_->engine()->windows()->SendMessage(
        target, kUiMenuCommand, MakeLong(static_cast<uint16_t>(id), static_cast<uint16_t>(menu_id_)), 0);
  }
  QMenu* menu_ = nullptr;
  QMenuBar* bar_ = nullptr;
  std::map<int, QAction*> actions_;
  // Keeps the last popup's owner after the menu closes; until the first Popup it is kNoWindow and
  // Chosen sends nothing.
  Hwnd popup_owner_ = kNoWindow;
  int menu_id_ = 0;
};

}  // namespace

std::unique_ptr<ControlImpl> MakeMenuControl(const ControlArgs& a) {
  switch (a.kind) {
    case UiKind::kMenu: return std::make_unique<MenuImpl>(a.owner, a.parent, false);
    case UiKind::kMenuBar: return std::make_unique<MenuImpl>(a.owner, a.parent, true);
    default: return nullptr;
  }
}

}  // namespace miravo
