/*
 * Creates, finds and frees the Qt-backed windows of a UI engine, and runs its message boxes and
 * main loop. Both creation calls meet in Create, which turns a class id into a kind, registers the
 * window by handle and then offers it to its host. WindowProc gives each message of a registered
 * window to that host first and falls back on the window's own handling. Bury moves a window out
 * of the handle map and leaves its freeing to Qt's loop. A QueuePump feeds the window layer's
 * queue into that loop and reports a quit to OnQuit.
 */
#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QXmlStreamReader>

#include "platform/ui/qt_engine_window.h"
#include "platform/ui/queue_pump.h"

namespace miravo {
namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString ToQ(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Frees one buried window when Qt's loop deletes it (deleteLater: never while a frame of
// that loop level may still use the window).
class Tombstone : public QObject {
 public:
  // The parent owns the tombstone too, so deleting the parent frees the window even if the
  // deferred delete has not run yet.
  Tombstone(std::unique_ptr<QtEngineWindow> window, QObject* parent)
      : QObject(parent), window_(std::move(window)) {}

 private:
  std::unique_ptr<QtEngineWindow> window_;
};

// Ties a class id to its kind, interface and name. Several class ids may share one kind, as
// kClassEdit and kClassEditW do.
struct KindRow {
  Guid class_id;
  UiKind kind;
  Guid iid;
  const char* name;
};

// Row order matters: KindName and KindInterface stop at the first row of a kind, so kRyIconList
// yields kIidRyIconList. UiKind::kGroup has no row, and those functions answer for it before they
// search.
constexpr KindRow kKinds[] = {
    {kClassWindow, UiKind::kWindow, kIidUiEngineWindow, "window"},
    {kClassEdit, UiKind::kEdit, kIidEdit, "edit"},
    {kClassEditW, UiKind::kEdit, kIidEdit, "edit"},
    {kClassStatic, UiKind::kStatic, kIidUiEngineWindow, "static"},
    {kClassButton, UiKind::kButton, kIidButton, "button"},
    {kClassRadio, UiKind::kRadio, kIidButton, "radio"},
    {kClassCheck, UiKind::kCheck, kIidButton, "check"},
    {kClassComboBox, UiKind::kComboBox, kIidComboBox, "combobox"},
    {kClassComboBoxW, UiKind::kComboBox, kIidComboBox, "combobox"},
    {kClassListView, UiKind::kListView, kIidUiEngineWindow, "listview"},
    {kClassDateTimePicker, UiKind::kDateTimePicker, kIidUiEngineWindow, "datetimepicker"},
    {kClassListBox, UiKind::kListBox, kIidListBox, "listbox"},
    {kClassTreeView, UiKind::kTreeView, kIidUiEngineWindow, "treeview"},
    {kClassGroupList, UiKind::kGroupList, kIidGroupList, "grouplist"},
    {kClassRyTree, UiKind::kRyTree, kIidRyTree, "rytree"},
    {kClassRyIconList, UiKind::kRyIconList, kIidRyIconList, "ryiconlist"},
    {kClassRyIconList2, UiKind::kRyIconList, kIidRyIconList2, "ryiconlist"},
    {kClassRyList, UiKind::kRyList, kIidRyList, "rylist"},
    {kClassImage, UiKind::kImage, kIidUiEngineWindow, "image"},
    {kClassMenuBar, UiKind::kMenuBar, kIidMenuBar, "menubar"},
    {kClassRichView, UiKind::kRichView, kIidRichView, "richview"},
    {kClassProgressBar, UiKind::kProgressBar, kIidProgressBar, "progressbar"},
    {kClassRichEdit, UiKind::kRichEdit, kIidRichEdit, "richedit"},
    {kClassTrackbar, UiKind::kTrackbar, kIidTrackbar, "trackbar"},
    {kClassTooltip, UiKind::kTooltip, kIidTooltip, "tooltip"},
    {kClassPictureDlg, UiKind::kPictureDlg, kIidPictureDlg, "picturedlg"},
    {kClassMessageListBox, UiKind::kMessageListBox, kIidUiEngineWindow, "messagelistbox"},
    {kClassCaptureScreen, UiKind::kCaptureScreen, kIidCaptureScreen, "capturescreen"},
    {kClassRyCard, UiKind::kRyCard, kIidRyCard, "rycard"},
    {kClassSplitterBar, UiKind::kSplitterBar, kIidSplitterBar, "spliterbar"},
    {kClassCalendar, UiKind::kCalendar, kIidCalendar, "calendarctrl"},
    {kClassListCtrl, UiKind::kListCtrl, kIidListCtrl, "listctrl"},
    {kClassLinkButton, UiKind::kLinkButton, kIidLinkButton, "linkbutton"},
    {kClassBrovik2, UiKind::kBrovik2, kIidBrovik2, "brovik2"},
    {kClassRyVodCtrl, UiKind::kRyVodCtrl, kIidRyVodCtrl, "ryvodctrl"},
    {kClassHyperlink, UiKind::kHyperlink, kIidHyperlink, "hyperlink"},
    {kClassMenu, UiKind::kMenu, kIidMenu, "menu"},
};

}  // namespace

std::optional<UiKind> KindOfClass(const Guid& class_id, uint32_t style) {
  for (const KindRow& row : kKinds) {
    if (row.class_id == class_id) {
      // Groups share the button's class id and differ only in the low four style bits: 0x10000007
      // gives kGroup, 0x10000001 stays kButton.
      if (row.kind == UiKind::kButton && (style & 0xF) == 7) return UiKind::kGroup;
      return row.kind;
    }
  }
  // An unknown class makes Create fail before any window object exists.
  return std::nullopt;
}

const char* KindName(UiKind kind) {
  if (kind == UiKind::kGroup) return "group";
  for (const KindRow& row : kKinds) {
    if (row.kind == kind) return row.name;
  }
  return "?";
}

Guid KindInterface(UiKind kind) {
  if (kind == UiKind::kGroup) return kIidUiEngineWindow;
  for (const KindRow& row : kKinds) {
    if (row.kind == kind) return row.iid;
  }
  return kIidUiEngineWindow;
}

// Returns null without a QApplication, without a window system, or when the pump got no wake
// descriptor. The caller owns the engine; `windows` is only borrowed.
std::unique_ptr<UiEngine> CreateUiEngine(WindowSystem* windows) {
  if (QApplication::instance() == nullptr || windows == nullptr) return nullptr;
  auto engine = std::make_unique<QtUiEngine>(windows);
  if (!engine->ok()) return nullptr;
  return engine;
}

QtUiEngine::QtUiEngine(WindowSystem* windows)
    : windows_(windows), tombstones_(std::make_unique<QObject>()) {
  // The callback holds a bare `this`, which works because the engine owns the pump and drops it in
  // its destructor.
  pump_ = std::make_unique<QueuePump>(windows_, [this](int code) { OnQuit(code); });
}

QtUiEngine::~QtUiEngine() {
  // Top-level windows first: each takes its controls with it.
  std::vector<Hwnd> tops;
  // Handles are collected before anything is destroyed, because Bury erases from this map and
  // would upset the iteration.
  for (const auto& [hwnd, window] : windows_by_handle_) {
    if (window->top_level()) tops.push_back(hwnd);
  }
  for (Hwnd hwnd : tops) {
    // Looked up again, since destroying an earlier window may have taken this one with it.
    if (QtEngineWindow* w = Find(hwnd)) w->Destroy();
  }
  while (!windows_by_handle_.empty()) windows_by_handle_.begin()->second->Destroy();
  tombstones_.reset();  // frees every buried window now
  pump_.reset();
}

bool QtUiEngine::ok() const { return pump_ != nullptr && pump_->ok(); }

uint64_t QtUiEngine::dispatched() const { return pump_ ? pump_->dispatched() : 0; }

// A window being destroyed counts as gone here, just like an unknown handle. WindowProc therefore
// searches the map itself, as it must still deliver the last messages to such a window.
QtEngineWindow* QtUiEngine::Find(Hwnd hwnd) {
  auto it = windows_by_handle_.find(hwnd);
  return it == windows_by_handle_.end() || it->second->destroying() ? nullptr : it->second.get();
}

// Returns a copied list, so a caller may change the map while walking it. The pointers are
// borrowed.
std::vector<QtEngineWindow*> QtUiEngine::AllWindows() {
  std::vector<QtEngineWindow*> all;
  for (const auto& [hwnd, window] : windows_by_handle_) {
    if (!window->destroying()) all.push_back(window.get());
  }
  return all;
}

// The handle stops resolving at once, but the object lives on for callers further up the stack
// that still use it. An unknown handle is ignored.
void QtUiEngine::Bury(Hwnd hwnd) {
  auto it = windows_by_handle_.find(hwnd);
  if (it == windows_by_handle_.end()) return;
  auto* stone = new Tombstone(std::move(it->second), tombstones_.get());
  windows_by_handle_.erase(it);
  stone->deleteLater();
}

bool QtUiEngine::CreateChild(const Guid& class_id, std::string_view caption, uint32_t style,
                             uint32_t ex_style, SkinWindowHost* host, int x, int y, int width,
                             int height, UiEngineWindow* parent) {
  // The cast also yields null for a null parent, so that case fails in the next check.
  auto* p = dynamic_cast<QtEngineWindow*>(parent);
  // The parent must belong to this engine, because the new window goes into this engine's map, and
  // it must still have a widget to hold the child.
  if (p == nullptr || p->engine() != this || p->destroying() || p->Widget() == nullptr) return false;
  // A popup under a window is a window of its own, owned by it.
  const bool popup = (style & kWsPopup) != 0;
  return Create(class_id, caption, style, ex_style, host, x, y, width, height, p, p->Widget(),
                popup);
}

bool QtUiEngine::CreateTopLevel(const Guid& class_id, std::string_view caption, uint32_t style,
                                uint32_t ex_style, SkinWindowHost* host, int x, int y,
                                int width, int height, Hwnd parent) {
  QtEngineWindow* p = nullptr;
  if (parent != kNoWindow) {
    // A handle that no longer resolves is an error, not a request for an unowned window; only
    // kNoWindow asks for that.
    p = Find(parent);
    if (p == nullptr) return false;
  }
  return Create(class_id, caption, style, ex_style, host, x, y, width, height, p,
                p != nullptr ? p->Widget() : nullptr, true);
}

bool QtUiEngine::Create(const Guid& class_id, std::string_view caption, uint32_t style,
                        uint32_t ex_style, SkinWindowHost* host, int x, int y, int width,
                        int height, QtEngineWindow* parent, QWidget* parent_widget,
                        bool top_level) {
  const std::optional<UiKind> kind = KindOfClass(class_id, style);
  if (!kind) return false;
  // Menus, tooltips and picture panels are windows of their own wherever they are made.
  const bool own_window = *kind == UiKind::kMenu || *kind == UiKind::kPictureDlg;
  auto window = std::make_unique<QtEngineWindow>(this, *kind, style, ex_style, top_level || own_window);
  QWidget* qt_parent = parent_widget;
  // On failure the unique_ptr frees the window. It is not in the map yet, so there is nothing to
  // undo.
  if (!window->Init(ToQ(caption), qt_parent, parent, x, y, width, height)) return false;
  // The raw pointer is kept because ownership moves into the map two lines down.
  QtEngineWindow* w = window.get();
  const Hwnd hwnd = w->Handle();
  // Registered before the host is attached, so that messages sent during Attach already reach the
  // window through WindowProc.
  windows_by_handle_[hwnd] = std::move(window);
  w->SetHost(host);
  if (host != nullptr && !host->Attach(w)) {
    // The host refused the window: it goes again, without a host to tell.
    w->SetHost(nullptr);
    w->Destroy();
    return false;
  }
  // Menus, tooltips and picture panels stay hidden here even with the visible style.
  if ((style & kWsVisible) != 0 && *kind != UiKind::kMenu && *kind != UiKind::kTooltip &&
      *kind != UiKind::kPictureDlg) {
    w->Widget()->show();
  } else if (!w->top_level()) {
    // Qt shows a child together with its parent unless the child was hidden explicitly, so a child
    // made without kWsVisible needs this call.
    w->Widget()->hide();
  }
  return true;
}

LResult QtUiEngine::WindowProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  auto it = windows_by_handle_.find(hwnd);
  if (it == windows_by_handle_.end()) return 0;  // WM_CREATE, before the window is registered
  QtEngineWindow* w = it->second.get();
  LResult result = 0;
  bool handled = false;
  if (SkinWindowHost* host = w->host()) {
    // The host sees the message before the default handling and may set `result`; returning true
    // keeps DefaultProc from running.
    handled = host->OnEngineMessage(hwnd, message, wparam, lparam, &result, 0);
  }
  if (message == kWmDestroy) {
    // The engine children go between the window's WM_DESTROY and its WM_NCDESTROY.
    if (QWidget* widget = w->Widget()) {
      std::vector<Hwnd> children;
      // findChildren goes through all levels, so the two checks below narrow the list to direct
      // engine children. Deeper ones go when their own parent gets its WM_DESTROY.
      for (QWidget* child : widget->findChildren<QWidget*>()) {
        QtEngineWindow* cw = EngineWindowOf(child);
        // Skips plain Qt widgets, this window itself, and inner widgets that are merely part of an
        // engine window.
        if (cw == nullptr || cw == w || cw->Widget() != child) continue;
        if (EngineWindowOf(child->parentWidget()) == w) children.push_back(cw->Handle());
      }
      for (Hwnd child : children) {
        // Find guards against a child that went while one of its siblings was being destroyed.
        if (QtEngineWindow* cw = Find(child)) cw->Destroy();
      }
    }
    return result;
  }
  if (handled || message == kWmNcDestroy) return result;
  return w->DefaultProc(message, wparam, lparam);
}

// Strings are merged: keys from an earlier folder or from SetString stay unless the new file
// defines them too.
void QtUiEngine::SetSkinFolder(std::string_view folder) {
  skin_folder_ = ToQ(folder);
  LoadStrings();
}

void QtUiEngine::LoadStrings() {
  QFile file(skin_folder_ + QStringLiteral("/strings.xml"));
  // With no readable file the present strings remain as they are.
  if (!file.open(QIODevice::ReadOnly)) return;
  // A strings file is small; a huge one is not ours.
  constexpr qint64 kMaxStringsBytes = 4 << 20;
  // The limit is inclusive: 4194304 bytes are still read, one more is not.
  if (file.size() > kMaxStringsBytes) return;
  QXmlStreamReader reader(file.readAll());
  // A syntax error also makes atEnd() true, so entries read before the error are kept.
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isStartElement() && reader.name() == QLatin1String("string")) {
      const QString key = reader.attributes().value(QLatin1String("key")).toString();
      // Text inside nested tags is included: a<b>c</b> yields "ac". The call also moves the reader
      // to the closing tag of this string.
      const QString text = reader.readElementText(QXmlStreamReader::IncludeChildElements);
      // Entries without a key are skipped, and for a repeated key the last one wins.
      if (!key.isEmpty()) strings_[key.toStdString()] = text.toStdString();
    }
  }
}

void QtUiEngine::SetNamedValue(std::string_view name, uintptr_t value) {
  named_values_[std::string(name)] = value;
}

// On a miss `value` is left untouched.
bool QtUiEngine::GetNamedValue(std::string_view name, uintptr_t* value) {
  auto it = named_values_.find(name);
  if (it == named_values_.end()) return false;
  *value = it->second;
  return true;
}

bool QtUiEngine::GetString(std::string_view key, std::string* out, size_t max_bytes) {
  auto it = strings_.find(key);
  // Zero is refused first because the subtraction below would wrap around.
  if (it == strings_.end() || max_bytes == 0) return false;
  // One byte of max_bytes is held back, then the cut moves left until it no longer splits a UTF-8
  // character. With bytes 6E C3 A9 and max_bytes 3, n starts at 2; byte 2 (A9) is a continuation
  // byte, so n becomes 1 and only 6E is returned.
  size_t n = std::min(it->second.size(), max_bytes - 1);
  while (n > 0 && n < it->second.size() && (static_cast<unsigned char>(it->second[n]) & 0xC0) == 0x80) --n;
  *out = it->second.substr(0, n);
  return true;
}

void QtUiEngine::SetString(std::string_view key, std::string_view text) {
  strings_[std::string(key)] = std::string(text);
}

UiRect QtUiEngine::DesktopRect() {
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect r = screen != nullptr ? screen->geometry() : QRect(0, 0, 1024, 768);
  // Right and bottom are exclusive: a screen 1920 wide at 0 gives 1920, where QRect::right() would
  // give 1919.
  return UiRect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

UiPoint QtUiEngine::CursorPos() {
  const QPoint p = QCursor::pos();
  return UiPoint{p.x(), p.y()};
}

// Asks the platform for the present modifier state instead of relying on the last event Qt
// delivered. Keys other than these three read as up.
bool QtUiEngine::IsKeyDown(uint32_t virtual_key) {
  const Qt::KeyboardModifiers mods = QGuiApplication::queryKeyboardModifiers();
  switch (virtual_key) {
    case kVkControl: return (mods & Qt::ControlModifier) != 0;
    case kVkShift: return (mods & Qt::ShiftModifier) != 0;
    case kVkMenu: return (mods & Qt::AltModifier) != 0;
    default: return false;
  }
}

// Blocks the caller in a nested loop until the box ends, then returns the id of the chosen button.
// An owner that cannot be found leaves the box without a parent.
int QtUiEngine::MessageBox(Hwnd owner, std::string_view text,
                           std::optional<std::string_view> caption, uint32_t flags) {
  QtEngineWindow* o = owner != kNoWindow ? Find(owner) : nullptr;
  // On the heap, watched: the owner may go while the box runs (the session ends inside
  // it), and it then ends the box (EndMessageBoxesOf) rather than freeing it.
  QPointer<QMessageBox> guard =
      new QMessageBox(o != nullptr && o->Widget() != nullptr ? o->Widget()->window() : nullptr);
  QMessageBox& box = *guard;
  box.setTextFormat(Qt::PlainText);  // a message is text, never markup
  box.setText(ToQ(text));
  box.setWindowTitle(caption ? ToQ(*caption) : QString());
  // Two separate fields of `flags` are read: bits 4 to 7 choose the icon, bits 0 to 3 the buttons.
  if ((flags & 0xF0) == kMbIconInformation) box.setIcon(QMessageBox::Information);
  switch (flags & 0xF) {
    case kMbOkCancel:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      break;
    case kMbYesNo:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      break;
    default:
      box.setStandardButtons(QMessageBox::Ok);
      break;
  }
  box.setWindowModality(Qt::ApplicationModal);
  if (message_box_observer_) {
    // The zero timer fires once exec() below is running its loop, so the observer gets a box that
    // is already waiting. With the box as context, the call is dropped if the box goes first.
    QTimer::singleShot(0, &box, [this, guard] {
      if (guard && message_box_observer_) message_box_observer_(guard.data());
    });
  }
  // Must come before exec(), or EndMessageBoxesOf could not find the box while it runs.
  open_boxes_.push_back(guard);
  // While the box waits, its caller waits under it: work that would free the caller's
  // window ends the box first (as Cancel) and runs from the outer loop.
  const int r = [&] {
    WindowSystem::NestedLoopScope nested(windows_, [guard] {
      if (guard) guard->done(QMessageBox::Cancel);
    });
    // The lambda limits the nested scope to exec() alone, so it has ended before the clean-up
    // below.
    return box.exec();
  }();
  std::erase_if(open_boxes_, [&](const QPointer<QMessageBox>& b) { return b.isNull() || b == guard; });
  // The guard is null if the box has already gone, and deleting null does nothing.
  delete guard.data();
  switch (r) {
    case QMessageBox::Ok: return kIdOk;
    case QMessageBox::Yes: return kIdYes;
    case QMessageBox::No: return kIdNo;
    // Also covers a box ended from outside, since both such paths pass Cancel to done().
    default: return kIdCancel;
  }
}

void QtUiEngine::EndMessageBoxesOf(QWidget* owner) {
  if (owner == nullptr) return;
  for (const QPointer<QMessageBox>& box : open_boxes_) {
    if (box.isNull() || box->parentWidget() == nullptr) continue;
    // Boxes on any widget below `owner` count as well, since they would be deleted with it.
    if (box->parentWidget() != owner && !owner->isAncestorOf(box->parentWidget())) continue;
    // Detached first, so deleting the owner does not delete a box whose exec() is still on the
    // stack. The flags are passed again to keep it a window of its own.
    box->setParent(nullptr, box->windowFlags());
    // This only makes exec() return; MessageBox removes the list entry afterwards, so the walk
    // here is not disturbed.
    box->done(QMessageBox::Cancel);
  }
}

int QtUiEngine::RunMessageLoop() {
  // A quit that came before any loop ran ends this call at once with the stored code, and is used
  // up by it.
  if (quit_pending_) {
    quit_pending_ = false;
    return quit_code_;
  }
  QEventLoop loop;
  // The previous loop is saved and put back, so that a run inside another run leaves OnQuit
  // pointing at the outer one.
  QEventLoop* outer = main_loop_;
  main_loop_ = &loop;
  const int code = loop.exec();
  main_loop_ = outer;
  quit_pending_ = false;
  return code;
}

void QtUiEngine::OnQuit(int code) {
  quit_code_ = code;
  if (main_loop_ != nullptr) {
    // exit() only marks the loop as finished; it cannot return until the loops nested in it have,
    // hence the EndModal calls.
    main_loop_->exit(code);
    // Modal runs inside end too, as a quit ends every nested loop.
    for (QtEngineWindow* w : AllWindows()) w->EndModal(0);
  } else {
    quit_pending_ = true;
  }
}

// A name that ResolveSkinFile refuses gives an empty path and so a null image.
QImage QtUiEngine::LoadPicture(std::string_view name, std::optional<QColor> key) {
  return LoadSkinPicture(ResolveSkinFile(skin_folder_, name), key);
}

}  // namespace miravo
