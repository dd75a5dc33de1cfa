/*
 * Drives a running Qt engine from a test: a skin path is resolved to an engine window, the widget
 * behind it is cast to the kind the action needs, and input goes to that widget. Paths are
 * resolved afresh on each call through Find, which asks window hosts for their names with NameOf
 * and walks down with EngineChildren; Dump uses the same walk. Input is delivered synchronously,
 * so a handler that opens a modal box runs its nested loop inside the action. For that reason an
 * observer on the engine answers message boxes, and AnswerNextMessageBox has to be called before
 * the action that shows one.
 */
#include "platform/ui/ui_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QMouseEvent>
#include <QRadioButton>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <functional>
#include <sstream>

#include "platform/ui/qt_engine_window.h"

namespace miravo {
namespace {

// Gives null for a null engine or one that is not the Qt engine, and callers test for that. The
// function can share its name with Qt's namespace because lookup of a name before "::" ignores
// functions, so Qt::LeftButton still means the namespace.
QtUiEngine* Qt(UiEngine* engine) { return dynamic_cast<QtUiEngine*>(engine); }

// The length is passed along because a string_view need not end in a zero byte.
QString ToQ(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Empty pieces are dropped, so leading, trailing and doubled slashes do no harm. "login_dlg/ok"
// finds the slash at 9 and keeps "login_dlg", then starts at 10, finds no slash, keeps "ok" and
// stops. An empty path gives an empty list, which Find answers with null.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return pieces;
}

// The engine windows directly below `w` (nearest engine ancestor is w), in creation order.
std::vector<QtEngineWindow*> EngineChildren(QtEngineWindow* w) {
  std::vector<QtEngineWindow*> out;
  if (w->Widget() == nullptr) return out;
  // findChildren returns descendants at every depth, so the tests below narrow them to widgets
  // that are themselves the main widget of a live engine window and whose nearest engine window
  // above is w. Helper widgets inside a control, such as a viewport, drop out here.
  for (QObject* o : w->Widget()->findChildren<QObject*>()) {
    auto* child = qobject_cast<QWidget*>(o);
    if (child == nullptr) continue;
    QtEngineWindow* cw = EngineWindowOf(child);
    if (cw == nullptr || cw == w || cw->Widget() != child || cw->destroying()) continue;
    if (EngineWindowOf(child->parentWidget()) == w) out.push_back(cw);
  }
  // The order matters to Find, which takes the first match: it equals creation order as long as
  // handles are given out in rising order.
  std::sort(out.begin(), out.end(), [](QtEngineWindow* a, QtEngineWindow* b) { return a->Handle() < b->Handle(); });
  return out;
}

// Both Qt tests take ancestors into account: a control in a hidden or disabled window is not
// usable even if its own flags are set.
bool Usable(QWidget* w) { return w != nullptr && w->isVisible() && w->isEnabled(); }

// What a user's double click delivers: a click, then the double-click press and a release.
void DoubleClickAt(QWidget* w, QPoint at) {
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, at);
  const QPointF local(at);
  const QPointF global(w->mapToGlobal(at));
  QMouseEvent dbl(QEvent::MouseButtonDblClick, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &dbl);
  // The buttons argument is the state after the event, so the release carries NoButton while the
  // double-click press above carries LeftButton.
  QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &release);
}

// Where a click hits a button: the indicator of a check box or radio button sits at its
// left, a push button takes it anywhere.
QPoint ClickPoint(QWidget* w) {
  if (qobject_cast<QCheckBox*>(w) != nullptr || qobject_cast<QRadioButton*>(w) != nullptr) {
    // A wide check box with a short label ignores a click at its centre, hence the point near the
    // left edge. A box 100 by 20 is clicked at (8, 10); one only 10 wide at x = 5, which keeps the
    // point inside it.
    return QPoint(std::min(8, w->width() / 2), w->height() / 2);
  }
  return w->rect().center();
}

}  // namespace

UiDriver::UiDriver(UiEngine* engine) : engine_(engine) { CloseUnexpectedMessageBoxes(); }

void UiDriver::CloseUnexpectedMessageBoxes() {
  QtUiEngine* e = Qt(engine_);
  if (e == nullptr) return;
  // A box nobody answers would hold the test in its nested loop until the time-out kills
  // it: it is recorded and closed (Cancel) instead, for the test to see.
  e->SetMessageBoxObserver([this](QMessageBox* box) {
    // The texts are copied into the record before the box is closed, so they outlast it.
    message_boxes_.push_back({box->text().toStdString(), box->windowTitle().toStdString(),
                              box->textFormat() == Qt::PlainText, /*unexpected=*/true});
    box->reject();
  });
}

UiDriver::~UiDriver() {
  // The observer's lambda holds this driver's pointer, so it must not stay in the engine once the
  // driver is gone.
  if (QtUiEngine* e = Qt(engine_)) e->SetMessageBoxObserver(nullptr);
}

std::string UiDriver::NameOf(UiEngineWindow* window) {
  if (window == nullptr) return std::string();
  std::vector<char> buffer(256, '\0');
  LResult r = window->Send(kUiGetName, reinterpret_cast<WParam>(buffer.data()), static_cast<LParam>(buffer.size()));
  // A reply larger than the buffer is taken as the size needed, and the name is asked for once
  // more: a reply of 300 leads to a second call with 300 bytes. Replies of 1 << 20 or more are not
  // followed, which bounds the allocation.
  if (r > 0 && static_cast<size_t>(r) > buffer.size() && r < (1 << 20)) {
    buffer.assign(static_cast<size_t>(r), '\0');
    r = window->Send(kUiGetName, reinterpret_cast<WParam>(buffer.data()), static_cast<LParam>(buffer.size()));
  }
  // Ends the text whatever the host wrote, so that building the string cannot run past the buffer.
  buffer.back() = '\0';
  return std::string(buffer.data());
}

// Pieces are never empty, so a window without a name cannot match. Only the first piece prefers
// visible windows; further pieces take the first match in depth-first order, hidden or not.
UiEngineWindow* UiDriver::Find(std::string_view path) {
  QtUiEngine* e = Qt(engine_);
  const std::vector<std::string> pieces = SplitPath(path);
  if (e == nullptr || pieces.empty()) return nullptr;
  QtEngineWindow* found = nullptr;
  for (QtEngineWindow* w : e->AllWindows()) {
    if (w->top_level() && NameOf(w) == pieces[0]) {
      // The visible one wins when a name stands twice.
      if (found == nullptr || (!found->IsVisible() && w->IsVisible())) found = w;
    }
  }
  for (size_t i = 1; i < pieces.size() && found != nullptr; ++i) {
    std::function<QtEngineWindow*(QtEngineWindow*)> search = [&](QtEngineWindow* w) -> QtEngineWindow* {
      for (QtEngineWindow* c : EngineChildren(w)) {
        if (NameOf(c) == pieces[i]) return c;
        if (QtEngineWindow* deeper = search(c)) return deeper;
      }
      return nullptr;
    };
    // The choice for one piece is final. For "a/b/c" with two windows named b, only the first b is
    // searched for c, and the result is null if it has none there.
    found = search(found);
  }
  return found;
}

void UiDriver::ProcessEvents() {
  // Deferred deletions are sent explicitly because processEvents does not deliver them by itself.
  // Handling one event often posts another, so the round is repeated; the fixed count keeps the
  // call finite, and work posted in the last round may still be pending on return.
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

// True means that the click was delivered, not that the control acted on it.
bool UiDriver::Click(std::string_view path) {
  UiEngineWindow* w = Find(path);
  if (w == nullptr || !Usable(w->Widget())) return false;
  QTest::mouseClick(w->Widget(), Qt::LeftButton, Qt::NoModifier, ClickPoint(w->Widget()));
  return true;
}

bool UiDriver::DoubleClick(std::string_view path) {
  UiEngineWindow* w = Find(path);
  if (w == nullptr || !Usable(w->Widget())) return false;
  DoubleClickAt(w->Widget(), w->Widget()->rect().center());
  return true;
}

bool UiDriver::Type(std::string_view path, std::string_view text) {
  UiEngineWindow* w = Find(path);
  if (w == nullptr || !Usable(w->Widget())) return false;
  QWidget* target = w->Widget();
  if (auto* combo = qobject_cast<QComboBox*>(target)) {
    // A combo box has a line edit only when it is editable; a pure selection list cannot be typed
    // into and is left to ChooseCombo. Keys go to the line edit since that is the widget that
    // takes the text.
    if (combo->lineEdit() == nullptr) return false;
    target = combo->lineEdit();
  }
  target->setFocus();
  // Nothing is cleared first: the keys act on the field as it stands, at its cursor or over its
  // selection.
  QTest::keyClicks(target, ToQ(text));
  return true;
}

bool UiDriver::PressKey(std::string_view path, int qt_key, bool control, bool alt) {
  UiEngineWindow* w = Find(path);
  if (w == nullptr || !Usable(w->Widget())) return false;
  Qt::KeyboardModifiers mods = Qt::NoModifier;
  if (control) mods |= Qt::ControlModifier;
  if (alt) mods |= Qt::AltModifier;
  QTest::keyClick(w->Widget(), static_cast<Qt::Key>(qt_key), mods);
  return true;
}

bool UiDriver::SetChecked(std::string_view path, bool checked) {
  UiEngineWindow* w = Find(path);
  auto* button = w != nullptr ? qobject_cast<QAbstractButton*>(w->Widget()) : nullptr;
  if (button == nullptr || !button->isCheckable() || !Usable(button)) return false;
  // A control already in the wanted state is not clicked, so no notification goes out. The state
  // is read again afterwards because a click need not change it: a checked radio button in a group
  // of several stays checked, and asking for false there answers false.
  if (button->isChecked() != checked) QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, ClickPoint(button));
  return button->isChecked() == checked;
}

bool UiDriver::ChooseCombo(std::string_view path, std::string_view item_text) {
  UiEngineWindow* w = Find(path);
  auto* combo = w != nullptr ? qobject_cast<QComboBox*>(w->Widget()) : nullptr;
  if (combo == nullptr || !Usable(combo)) return false;
  const int index = combo->findText(ToQ(item_text), Qt::MatchExactly);
  if (index < 0) return false;
  // As the popup list does on a click: the index changes, then the choice is reported.
  combo->setCurrentIndex(index);
  // Qt emits activated for a user's choice and not for setCurrentIndex, so it is raised by hand.
  // It goes out even if the item was already the current one.
  emit combo->activated(index);
  return true;
}

bool UiDriver::ChooseTree(std::string_view path, std::string_view item_text, bool open, bool context) {
  return ChooseTree(Find(path), item_text, open, context);
}

bool UiDriver::ChooseTree(UiEngineWindow* w, std::string_view item_text, bool open, bool context) {
  auto* tree = w != nullptr ? qobject_cast<QTreeWidget*>(w->Widget()) : nullptr;
  if (tree == nullptr || !Usable(tree)) return false;
  const QList<QTreeWidgetItem*> items = tree->findItems(ToQ(item_text), Qt::MatchExactly | Qt::MatchRecursive);
  if (items.isEmpty()) return false;
  // When several items show the same text, the first one found is used.
  QTreeWidgetItem* item = items.front();
  // An item below a collapsed parent has no rectangle to click, so each ancestor is opened first.
  // Scrolling then comes before visualItemRect, whose result is in viewport coordinates and moves
  // with the scroll position.
  for (QTreeWidgetItem* p = item->parent(); p != nullptr; p = p->parent()) p->setExpanded(true);
  tree->scrollToItem(item);
  const QPoint at = tree->visualItemRect(item).center();
  // `context` is tested first and wins when `open` is set too.
  if (context) {
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, tree->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(tree->viewport(), &event);
  } else if (open) {
    DoubleClickAt(tree->viewport(), at);
  } else {
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  }
  return true;
}

bool UiDriver::ChooseListRow(std::string_view path, int row) {
  UiEngineWindow* w = Find(path);
  // Serves controls built on QTreeWidget, with `row` counting top-level items; controls built on
  // QListWidget go through ChooseListBox. A row out of range yields a null item and the answer
  // false.
  auto* list = w != nullptr ? qobject_cast<QTreeWidget*>(w->Widget()) : nullptr;
  if (list == nullptr || !Usable(list)) return false;
  QTreeWidgetItem* item = list->topLevelItem(row);
  if (item == nullptr) return false;
  list->scrollToItem(item);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(item).center());
  return true;
}

bool UiDriver::ChooseDate(std::string_view path, int year, int month, int day) {
  UiEngineWindow* w = Find(path);
  auto* edit = w != nullptr ? qobject_cast<QDateTimeEdit*>(w->Widget()) : nullptr;
  const QDate date(year, month, day);
  if (edit == nullptr || !Usable(edit) || !date.isValid()) return false;
  edit->setDate(date);
  // setDate keeps the value within the picker's limits, so a day outside them reads back as
  // another date and gives false. Impossible days such as 30 February were already refused by
  // isValid.
  return edit->date() == date;
}

bool UiDriver::ChooseListBox(std::string_view path, int row) {
  UiEngineWindow* w = Find(path);
  auto* list = w != nullptr ? qobject_cast<QListWidget*>(w->Widget()) : nullptr;
  if (list == nullptr || !Usable(list)) return false;
  QListWidgetItem* item = list->item(row);
  if (item == nullptr) return false;
  list->scrollToItem(item);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(item).center());
  return true;
}

namespace {

// Depth-first search through a menubar or menu. An entry that opens a submenu is entered but not
// matched itself, and captions are compared with the action's stored text, including any "&" in
// it.
QAction* FindAction(QWidget* menu, const QString& caption) {
  for (QAction* a : menu->actions()) {
    if (a->menu() != nullptr) {
      if (QAction* inner = FindAction(a->menu(), caption)) return inner;
    } else if (a->text() == caption) {
      return a;
    }
  }
  return nullptr;
}

// The menus from `menu` down to the one that holds the item shown as `caption` (depth
// first), and the item; false when there is none.
bool MenuPath(QMenu* menu, const QString& caption, std::vector<QMenu*>* path, QAction** item) {
  // The path grows on the way down and is popped when a branch holds no match, so on success it is
  // exactly the chain of menus to open. If S is a submenu of M and holds the item, the path ends
  // as M, S.
  path->push_back(menu);
  for (QAction* a : menu->actions()) {
    if (a->menu() != nullptr) {
      if (MenuPath(a->menu(), caption, path, item)) return true;
    } else if (a->text() == caption) {
      *item = a;
      return true;
    }
  }
  path->pop_back();
  return false;
}

}  // namespace

// Other popups, such as a combo box's list, can be the active popup as well; the cast lets only
// menus count.
bool UiDriver::IsMenuShowing() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; }

bool UiDriver::ChooseMenu(std::string_view caption) {
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  if (menu == nullptr) return false;
  std::vector<QMenu*> path;
  QAction* action = nullptr;
  // The item is set whenever MenuPath succeeds, so it can be used right after the test.
  if (!MenuPath(menu, ToQ(caption), &path, &action) || !action->isEnabled()) return false;
  // Down to the submenu that holds the item, each opened from its entry.
  for (size_t i = 1; i < path.size(); ++i) {
    path[i - 1]->setActiveAction(path[i]->menuAction());
    if (!path[i]->isVisible()) QTest::keyClick(path[i - 1], Qt::Key_Right);
    if (!path[i]->isVisible()) return false;
  }
  QMenu* holder = path.back();
  const QRect at = holder->actionGeometry(action);
  if (at.isEmpty()) return false;
  // A click on the item, as a user's: the menu closes itself and reports the choice.
  QTest::mouseClick(holder, Qt::LeftButton, Qt::NoModifier, at.center());
  return true;
}

bool UiDriver::DismissMenu(MenuDismissal how) {
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  if (menu == nullptr) return false;
  if (how == MenuDismissal::kEscape) {
    QTest::keyClick(menu, Qt::Key_Escape);
  } else {
    // The platform hands a press outside the popup to the popup itself, which closes.
    QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, QPoint(menu->width() + 40, menu->height() + 40));
  }
  return true;
}

bool UiDriver::ChooseMenuBar(std::string_view path, std::string_view caption) {
  UiEngineWindow* w = Find(path);
  auto* bar = w != nullptr ? qobject_cast<QMenuBar*>(w->Widget()) : nullptr;
  if (bar == nullptr || !Usable(bar)) return false;
  // The action is triggered directly and no menu opens, so there is nothing to dismiss afterwards.
  QAction* action = FindAction(bar, ToQ(caption));
  if (action == nullptr || !action->isEnabled()) return false;
  action->trigger();
  return true;
}

bool UiDriver::DragTrackbar(std::string_view path, int pos) {
  UiEngineWindow* w = Find(path);
  auto* slider = w != nullptr ? qobject_cast<QSlider*>(w->Widget()) : nullptr;
  if (slider == nullptr || !Usable(slider)) return false;
  // The order matters: Qt reports sliderMoved only while the slider is down, and lifting it
  // reports the release. The position is held within the slider's range, so 150 on a range of 0 to
  // 100 moves it to 100.
  slider->setSliderDown(true);     // pressed
  slider->setSliderPosition(pos);  // moved while down
  slider->setSliderDown(false);    // released
  return true;
}

bool UiDriver::ChoosePicture(int index) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    QtEngineWindow* w = EngineWindowOf(top);
    if (w == nullptr || w->kind() != UiKind::kPictureDlg) continue;
    // Buttons are found by object name, "picture_3" for index 3. The first visible panel decides:
    // if it has no such button the answer is false.
    auto* button = top->findChild<QToolButton*>(QStringLiteral("picture_%1").arg(index));
    if (button == nullptr) return false;
    button->click();
    return true;
  }
  return false;
}

bool UiDriver::CloseBox(std::string_view path) {
  UiEngineWindow* w = Find(path);
  if (w == nullptr || w->Widget() == nullptr || !w->Widget()->isWindow()) return false;
  // True says that closing was requested; the window's host can handle WM_CLOSE and keep the
  // window open.
  w->Widget()->close();
  return true;
}

bool UiDriver::MaximizeBox(std::string_view path) {
  UiEngineWindow* w = Find(path);
  if (w == nullptr || w->Widget() == nullptr || !w->Widget()->isWindow()) return false;
  // What the title bar's button does: the platform sets the state.
  w->Widget()->setWindowState(w->Widget()->windowState() | Qt::WindowMaximized);
  return true;
}

void UiDriver::AnswerNextMessageBox(int answer) {
  QtUiEngine* e = Qt(engine_);
  if (e == nullptr) return;
  // One answer is held at a time: a second call before a box appears replaces the first rather
  // than queueing behind it.
  pending_answer_ = answer;
  e->SetMessageBoxObserver([this, e](QMessageBox* box) {
    message_boxes_.push_back({box->text().toStdString(), box->windowTitle().toStdString(),
                              box->textFormat() == Qt::PlainText});
    // Any value other than kIdOk, kIdYes and kIdNo selects Cancel.
    const QMessageBox::StandardButton which = pending_answer_ == kIdOk ? QMessageBox::Ok
                                              : pending_answer_ == kIdYes ? QMessageBox::Yes
                                              : pending_answer_ == kIdNo ? QMessageBox::No
                                                                         : QMessageBox::Cancel;
    // The default observer is put back before the click, so that a further box opened as a result
    // of it is recorded as unexpected instead of getting this answer again. Nothing captured by
    // this lambda is used after this point.
    CloseUnexpectedMessageBoxes();
    if (QAbstractButton* b = box->button(which)) {
      b->click();
    } else {
      // The box lacks the requested button, for example Yes on a box with only OK, and is closed
      // by rejecting it so that its loop ends.
      box->reject();
    }
  });
}

std::string UiDriver::Dump() {
  QtUiEngine* e = Qt(engine_);
  if (e == nullptr) return std::string();
  std::ostringstream out;
  std::function<void(QtEngineWindow*, int)> dump = [&](QtEngineWindow* w, int depth) {
    out << std::string(static_cast<size_t>(depth) * 2, ' ') << KindName(w->kind()) << " \"" << NameOf(w) << "\"";
    const std::string text = w->Text();
    if (!text.empty()) out << " text=\"" << text << "\"";
    const UiRect r = w->WindowRect();
    QWidget* widget = w->Widget();
    const QRect g = widget != nullptr ? widget->geometry() : QRect();
    // The position is relative to the parent widget, while the size comes from the engine's window
    // rectangle.
    out << " " << g.x() << "," << g.y() << " " << r.width() << "x" << r.height();
    // isHidden looks at the widget's own state, so children of a hidden window are not marked
    // merely because their parent is hidden.
    if (widget != nullptr && widget->isHidden()) out << " hidden";
    if (widget != nullptr && !widget->isEnabled()) out << " disabled";
    if (w->impl() != nullptr) {
      const std::string state = w->impl()->DumpState();
      if (!state.empty()) out << " " << state;
    }
    out << "\n";
    // Two passes list the controls first and the top-level windows owned by this one after them.
    for (QtEngineWindow* c : EngineChildren(w)) {
      if (!c->top_level()) dump(c, depth + 1);
    }
    for (QtEngineWindow* c : EngineChildren(w)) {
      if (c->top_level()) dump(c, depth + 1);
    }
  };
  std::vector<QtEngineWindow*> roots;
  for (QtEngineWindow* w : e->AllWindows()) {
    // A top-level window that sits under another engine window is printed by its owner's second
    // pass; leaving it out of the roots keeps it from appearing twice.
    if (w->top_level() && (w->Widget() == nullptr || EngineWindowOf(w->Widget()->parentWidget()) == nullptr)) roots.push_back(w);
  }
  std::sort(roots.begin(), roots.end(), [](QtEngineWindow* a, QtEngineWindow* b) { return a->Handle() < b->Handle(); });
  for (QtEngineWindow* w : roots) dump(w, 0);
  return out.str();
}

bool UiDriver::Screenshot(std::string_view path, const std::string& png_file) {
  UiEngineWindow* w = Find(path);
  if (w == nullptr || w->Widget() == nullptr) return false;
  // grab renders the widget and its children into a pixmap instead of copying the screen, so
  // windows lying over it do not show. A null picture or a failed save gives false.
  const QPixmap picture = w->Widget()->grab();
  return !picture.isNull() && picture.save(QString::fromStdString(png_file), "PNG");
}

}  // namespace miravo
