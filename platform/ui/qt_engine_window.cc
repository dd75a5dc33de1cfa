/*
 * Puts a platform-style window, with a handle, style bits and messages, on top of one Qt widget.
 * Init() lets the kind's part build the widget, obtains a handle from the window layer and
 * installs the event filter last. From then on Qt events turn into messages for the host or the
 * window layer, and DefaultProc() answers for the engine after offering each message to the kind's
 * part. Style bits, size limits and the dock side are kept here and pushed to the widget when they
 * change. Destroy() ends the window's use and hands it to the engine, while the destructor runs
 * later, so RunModal() checks alive_ after its nested loop.
 */
#include "platform/ui/qt_engine_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QKeyEvent>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <cstring>

namespace miravo {
namespace {

// The dynamic property that leads from a widget back to its engine window: Init() stores the
// pointer in it as a quintptr, EngineWindowOf() reads it and the destructor clears it.
constexpr char kWindowProperty[] = "miravo_engine_window";

// The size is passed along because a string_view need not end in a zero byte.
QString ToQ(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Maps a Qt key to the platform's virtual key code. 0 means no mapping, and the event filter then
// leaves the key to the widget.
uint32_t VirtualKey(int key) {
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return kVkReturn;
    case Qt::Key_Escape: return kVkEscape;
    case Qt::Key_Control: return kVkControl;
    case Qt::Key_Tab: return 0x09;
    case Qt::Key_Backspace: return 0x08;
    case Qt::Key_Delete: return 0x2E;
    case Qt::Key_Left: return 0x25;
    case Qt::Key_Up: return 0x26;
    case Qt::Key_Right: return 0x27;
    case Qt::Key_Down: return 0x28;
    default: break;
  }
  // Qt's codes for letters and digits are the ASCII ones, as are the virtual keys: Key_A is 0x41
  // in both, so the value passes unchanged.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<uint32_t>(key);
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<uint32_t>(key);
  // Both ranges are consecutive, so the offset carries over: F5 is 4 past F1 and gives 0x74.
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return 0x70 + static_cast<uint32_t>(key - Qt::Key_F1);
  return 0;
}

// Turns the widget's Qt events into the window's messages.
class WindowEvents : public QObject {
 public:
  explicit WindowEvents(QtEngineWindow* window) : window_(window) {}

  // Returning true swallows the event and false lets the widget handle it as well. Once the
  // destroy sequence has begun nothing is translated, so hiding the widget there sends no late
  // messages.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != window_->Widget() || window_->destroying()) return false;
    switch (event->type()) {
      case QEvent::Resize: {
        // Children are placed before the size message goes out, so its handler finds them at their
        // new positions.
        window_->LayoutDockedChildren();
        const QSize s = static_cast<QResizeEvent*>(event)->size();
        window_->Send(kWmSize, 0, static_cast<LParam>(MakeLong(static_cast<uint16_t>(s.width()), static_cast<uint16_t>(s.height()))));
        return false;
      }
      case QEvent::Move: {
        const QPoint p = static_cast<QMoveEvent*>(event)->pos();
        // The casts keep the low 16 bits, so a negative position travels in two's complement: x =
        // -5 becomes 0xFFFB, and the receiver has to sign-extend it.
        window_->Send(kWmMove, 0, static_cast<LParam>(MakeLong(static_cast<uint16_t>(p.x()), static_cast<uint16_t>(p.y()))));
        return false;
      }
      case QEvent::Close:
        // A popup (a menu, a picture panel) closes by going away: an item chosen, a click
        // elsewhere, Escape. That is no close box: it hides, and stays for the next time.
        if (window_->Widget()->windowType() == Qt::Popup) return false;
        // The close box: the window decides through WM_CLOSE (unhandled destroys it).
        event->ignore();
        // Posted rather than sent: the answer may destroy the window, and that should not happen
        // inside Qt's own close event.
        window_->Post(kWmClose, 0, 0);
        return true;
      case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        const uint32_t vk = VirtualKey(key->key());
        if (vk == 0) return false;
        SkinWindowHost* host = window_->host();
        if (host == nullptr) return false;
        LResult result = 0;
        // With Alt down the key is a system key, flagged in bit 29 as the platform does;
        // the repeat count (1) sits in the low word. Ctrl is asked with IsKeyDown.
        const bool alt = (key->modifiers() & Qt::AltModifier) != 0;
        const LParam lp = 1 | (alt ? 0x20000000 : 0);
        // The host is asked directly, not through the window layer, so DefaultProc() does not see
        // keys from here. The host's answer is the filter's: true keeps the key from the widget,
        // false lets it type or navigate as usual.
        return host->OnEngineMessage(window_->Handle(), alt ? kWmSysKeyDown : kWmKeyDown, vk, lp, &result, 0);
      }
      case QEvent::WindowStateChange: {
        // A maximise the window refuses (a fixed-size face) is undone at once.
        // Platforms may report one change twice: our own record of the state decides.
        QWidget* widget = window_->Widget();
        const bool was = maximized_;
        maximized_ = widget->isMaximized();
        // Only the user's maximise asks; the program's own (ShowCmd) does not.
        if (maximized_ && !was && !window_->TakeProgramMaximize()) {
          SkinWindowHost* host = window_->host();
          LResult result = 0;
          // True from the host means it handled the command itself, which is taken as a refusal of
          // the maximise.
          if (host != nullptr && host->OnEngineMessage(window_->Handle(), kWmSysCommand, kScMaximize, 0, &result, 0)) {
            QPointer<QWidget> guard(widget);
            // Put off to the next turn of the loop because the state change is still being
            // delivered here. The widget is also the timer's context, so the call is dropped if
            // the widget goes first.
            QTimer::singleShot(0, widget, [guard] {
              if (guard) guard->showNormal();
            });
          }
        }
        return false;
      }
      case QEvent::ContextMenu: {
        const LParam lp = static_cast<LParam>(window_->Handle());
        window_->NotifyParent(kWmContextMenu, window_->Handle(), lp);
        return false;
      }
      default:
        return false;
    }
  }

 private:
  QtEngineWindow* window_;
  bool maximized_ = false;
};

}  // namespace

// The default for kinds that do not override it: the text lives in the window title, which Qt
// stores for child widgets too although it shows none there.
QString ControlImpl::Text() { return widget()->windowTitle(); }
void ControlImpl::SetText(const QString& text) { widget()->setWindowTitle(text); }

// Starts at the widget itself and climbs, passing over plain Qt widgets that lack the property.
// The pointer is borrowed, and a null widget gives null.
QtEngineWindow* EngineWindowOf(QWidget* widget) {
  for (QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    const QVariant v = w->property(kWindowProperty);
    if (v.isValid()) return reinterpret_cast<QtEngineWindow*>(v.value<quintptr>());
  }
  return nullptr;
}

QtEngineWindow::QtEngineWindow(QtUiEngine* engine, UiKind kind, uint32_t style,
                               uint32_t ex_style, bool top_level)
    : engine_(engine), kind_(kind), style_(style), ex_style_(ex_style), top_level_(top_level) {}

QtEngineWindow::~QtEngineWindow() {
  *alive_ = false;
  // The filter goes before the widget, so events raised while the widget is torn down do not reach
  // a half-destroyed window.
  if (events_) delete events_.data();
  // The widget goes first: its signals' handlers point into the kind's part.
  if (widget_) {
    // An invalid QVariant removes the property, so a lookup from a child during the deletion below
    // no longer finds this window.
    widget_->setProperty(kWindowProperty, QVariant());
    delete widget_.data();
  }
  // The widget is already gone here, so a kind's destructor must not rely on it.
  impl_.reset();
}

// On false the object may be half built, with a widget but no handle. The destructor copes with
// that, so the caller just drops the object.
bool QtEngineWindow::Init(const QString& caption, QWidget* parent_widget,
                          QtEngineWindow* /*engine_parent*/, int x, int y, int width,
                          int height) {
  caption_ = caption;
  impl_ = MakeControlImpl(kind_, this, parent_widget, style_);
  if (impl_ == nullptr) return false;
  widget_ = impl_->widget();
  // The callback captures the engine and not this window, and the engine is given the handle with
  // each message, so no window pointer is left behind in the window layer.
  hwnd_ = engine_->windows()->CreateWindow(caption.toStdString(),
                                           [engine = engine_](Hwnd h, uint32_t m, WParam w, LParam l) {
                                             return engine->WindowProc(h, m, w, l);
                                           });
  if (hwnd_ == kNoWindow) return false;
  widget_->setProperty(kWindowProperty, QVariant::fromValue(reinterpret_cast<quintptr>(this)));
  widget_->setObjectName(QStringLiteral("hwnd_%1").arg(hwnd_));
  if (top_level_) ApplyWindowFlags();
  // An empty caption is not passed on, so whatever text the kind gave its widget stays.
  if (!caption.isEmpty()) impl_->SetText(caption);
  if (top_level_) widget_->setWindowTitle(caption);
  Resize(QRect(x, y, width, height));
  if (width <= 0 || height <= 0) {
    // Windows of no size exist but show nothing until they are given one.
    widget_->resize(std::max(width, 0), std::max(height, 0));
  }
  widget_->setEnabled((style_ & kWsDisabled) == 0);
  // Installed after the geometry and flags are set, so the filter reports none of that setup as
  // size or move messages. The widget is its Qt parent, and events_ is a QPointer that turns null
  // if the widget deletes it.
  auto* events = new WindowEvents(this);
  events->setParent(widget_);
  widget_->installEventFilter(events);
  events_ = events;
  return true;
}

// Derives the Qt window flags from the style bits. It acts on top-level windows without the child
// style and can be called again after a style change.
void QtEngineWindow::ApplyWindowFlags() {
  if (!widget_ || !top_level_ || (style_ & kWsChild) != 0) return;
  // Menus and picture panels are popups by nature; their kinds set their own flags.
  if (kind_ == UiKind::kMenu || kind_ == UiKind::kPictureDlg) return;
  Qt::WindowFlags flags = (ex_style_ & kWsExToolWindow) != 0 ? Qt::Tool : Qt::Window;
  if ((style_ & kWsPopup) != 0 && (style_ & kWsCaption) == 0) flags = Qt::Tool;
  // WS_CAPTION is two bits on the platform, border and dialog frame, so the whole mask is
  // compared: a style with just one of them gets no title bar.
  if ((style_ & kWsCaption) != kWsCaption) {
    flags |= Qt::FramelessWindowHint;
  } else {
    // CustomizeWindowHint switches off Qt's default title bar buttons, leaving those that the
    // style bits below add.
    flags |= Qt::WindowTitleHint | Qt::CustomizeWindowHint;
    if (style_ & kWsSysMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (style_ & kWsMinimizeBox) flags |= Qt::WindowMinimizeButtonHint;
    if (style_ & kWsMaximizeBox) flags |= Qt::WindowMaximizeButtonHint;
  }
  if (ex_style_ & kWsExTopmost) flags |= Qt::WindowStaysOnTopHint;
  // Comes before the early return because a change of kWsThickFrame alters the limits but none of
  // the flags.
  ApplySizeLimits();
  // Setting flags hides the window and may recreate it, so equal flags are left alone to avoid
  // flicker.
  if (widget_->windowFlags() == flags) return;
  const bool visible = widget_->isVisible();
  widget_->setWindowFlags(flags);  // hides a visible window
  if (visible) widget_->show();
}

bool QtEngineWindow::UserFixedSize() const {
  return top_level_ && (style_ & kWsChild) == 0 && (style_ & kWsCaption) == kWsCaption &&
         (style_ & kWsThickFrame) == 0;
}

// Setting both limits also undoes an earlier setFixedSize(), which is how a window becomes
// resizable again when it gains kWsThickFrame.
void QtEngineWindow::ApplySizeLimits() {
  if (!widget_) return;
  if (UserFixedSize()) {
    widget_->setFixedSize(widget_->size());
  } else {
    widget_->setMinimumSize(min_size_);
    widget_->setMaximumSize(max_size_);
  }
}

void QtEngineWindow::Resize(const QRect& geometry) {
  if (!widget_) return;
  const QRect g(geometry.topLeft(), QSize(std::max(geometry.width(), 0), std::max(geometry.height(), 0)));
  // A fixed window has equal minimum and maximum, and setGeometry() would be clamped to them: at
  // 300x200, a request for 400x250 would change nothing. So the limits are opened, the size is set
  // and then locked again. Other windows stay bound by min_size_ and max_size_.
  if (UserFixedSize()) {
    widget_->setMinimumSize(0, 0);
    widget_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    widget_->setGeometry(g);
    widget_->setFixedSize(g.size());
  } else {
    widget_->setGeometry(g);
  }
}

// Returns 0 both when the window layer fails to deliver and when the handler answers 0, so callers
// cannot tell the two apart.
LResult QtEngineWindow::Send(uint32_t message, WParam wparam, LParam lparam) {
  LResult result = 0;
  if (!engine_->windows()->SendMessage(hwnd_, message, wparam, lparam, &result)) return 0;
  return result;
}

bool QtEngineWindow::Post(uint32_t message, WParam wparam, LParam lparam) {
  return engine_->windows()->PostMessage(hwnd_, message, wparam, lparam);
}

// A top-level window reports to nobody, even when its widget has an owner as Qt parent.
LResult QtEngineWindow::NotifyParent(uint32_t message, WParam wparam, LParam lparam) {
  if (!widget_) return 0;
  QtEngineWindow* parent = EngineWindowOf(widget_->parentWidget());
  if (parent == nullptr || top_level_) return 0;
  return parent->Send(message, wparam, lparam);
}

void QtEngineWindow::NotifyCommand(uint16_t code) {
  // The id fills the low word and the code the high word: id 5 with code 1 gives 0x00010005. Ids
  // are cut to 16 bits here, so 0x10005 would also arrive as 5.
  NotifyParent(kWmCommand, MakeLong(static_cast<uint16_t>(id_), code), static_cast<LParam>(hwnd_));
}

QtEngineWindow* QtEngineWindow::OwningTopLevel() {
  for (QtEngineWindow* w = this; w != nullptr;) {
    if (w->top_level_) return w;
    if (!w->widget_) return nullptr;
    w = EngineWindowOf(w->widget_->parentWidget());
  }
  return nullptr;
}

// The kind's part goes first and ends the matter with any value, 0 included; nullopt lets the
// message continue to the cases below.
LResult QtEngineWindow::DefaultProc(uint32_t message, WParam wparam, LParam lparam) {
  if (impl_ != nullptr) {
    if (std::optional<LResult> r = impl_->DefaultMessage(message, wparam, lparam)) return *r;
  }
  switch (message) {
    case kWmClose:
      Close();
      return 0;
    case kWmSetText:
      // A null pointer leaves the text as it is, but the message still counts as handled.
      if (lparam != 0) SetText(reinterpret_cast<const char*>(lparam), 1);
      return 1;
    case kWmGetText:
      return GetText(reinterpret_cast<char*>(lparam), static_cast<int>(wparam));
    case kWmGetTextLength:
      return TextLength();
    case kUiMinSize:
    case kUiMaxSize: {
      if (!widget_) return 0;
      const int w = static_cast<int>(wparam);
      const int h = static_cast<int>(lparam);
      // Each side is set on its own and a value of 0 or less keeps the old one: 300 and 0 change
      // just the width. For a window of fixed size the limit is stored and takes effect once the
      // window becomes resizable.
      QSize& limit = message == kUiMinSize ? min_size_ : max_size_;
      if (w > 0) limit.setWidth(w);
      if (h > 0) limit.setHeight(h);
      ApplySizeLimits();
      return 1;
    }
    case kUiSetPicture: {
      if (lparam == 0) return 0;
      // wParam: a colour key, -1 for none, or (a window's icon) an icon size from 1 to
      // 255; 0 is the black key.
      const UiColor key = static_cast<UiColor>(wparam);
      // The icon sizes take their range away from the keys: 32 loads the picture without a key,
      // and a colour from 1 to 255 cannot be asked for as one.
      const bool no_key = static_cast<intptr_t>(wparam) == -1 || key == kNoColor || (wparam >= 1 && wparam < 256);
      const std::optional<QColor> k = no_key ? std::nullopt : ColorFromRef(key);
      const QImage image = engine_->LoadPicture(reinterpret_cast<const char*>(lparam), k);
      if (image.isNull()) return 0;
      // The kind has first claim on the picture. It becomes the window icon only if the kind
      // declines and the window is top-level.
      if (impl_ != nullptr && impl_->SetPicture(image)) return 1;
      if (top_level_ && widget_) {
        widget_->setWindowIcon(QIcon(QPixmap::fromImage(image)));
        return 1;
      }
      return 0;
    }
    case kUiTextColor:
      if (impl_ != nullptr) {
        if (std::optional<QColor> c = ColorFromRef(static_cast<UiColor>(wparam))) {
          impl_->SetTextColor(*c, lparam == 1);
        }
      }
      return 1;
    default:
      return 0;
  }
}

void QtEngineWindow::Move(int x, int y, int width, int height, bool repaint) {
  if (!widget_) return;
  Resize(QRect(x, y, width, height));
  if (repaint) widget_->update();
}

void QtEngineWindow::SetPos(int x, int y, bool repaint) {
  if (!widget_) return;
  widget_->move(x, y);
  if (repaint) widget_->update();
}

void QtEngineWindow::SetSize(int width, int height, bool repaint) {
  if (!widget_) return;
  Resize(QRect(widget_->pos(), QSize(width, height)));
  if (repaint) widget_->update();
}

void QtEngineWindow::Show(bool show) {
  if (!widget_) return;
  // isVisible() would be false under a hidden parent even for a shown child. isVisibleTo() asks
  // about the window's own state, so kWmShowWindow goes out on a real change and not on a repeated
  // call.
  const bool was = widget_->isVisibleTo(widget_->parentWidget() ? widget_->parentWidget() : widget_.data());
  widget_->setVisible(show);
  // The style bit is updated before the message is sent, so a handler that reads Style() sees the
  // new state.
  style_ = show ? (style_ | kWsVisible) : (style_ & ~kWsVisible);
  if (was != show) Send(kWmShowWindow, show ? 1 : 0, 0);
}

bool QtEngineWindow::IsVisible() {
  if (!widget_) return false;
  // A window is visible when it and its ancestors are, as the platform reports it.
  return widget_->isVisible();
}

bool QtEngineWindow::IsEnabled() { return widget_ && widget_->isEnabled(); }

void QtEngineWindow::Enable(bool enable) {
  if (!widget_) return;
  widget_->setEnabled(enable);
  style_ = enable ? (style_ & ~kWsDisabled) : (style_ | kWsDisabled);
}

// Bit 0x100 picks repaint(), which draws before returning; otherwise update() queues the drawing
// and lets Qt merge requests. A null rect means the whole widget.
void QtEngineWindow::Redraw(const UiRect* rect, uint32_t flags) {
  if (!widget_) return;
  const bool now = (flags & 0x100) != 0;
  if (rect != nullptr) {
    const QRect r(rect->left, rect->top, rect->width(), rect->height());
    if (now) widget_->repaint(r); else widget_->update(r);
  } else {
    if (now) widget_->repaint(); else widget_->update();
  }
}

// Locks do not nest: one unlock ends them all and asks for a full redraw, since updates requested
// meanwhile were dropped.
void QtEngineWindow::LockUpdate(bool lock) {
  if (!widget_) return;
  widget_->setUpdatesEnabled(!lock);
  if (!lock) widget_->update();
}

void QtEngineWindow::SetFocus() {
  if (widget_) widget_->setFocus(Qt::OtherFocusReason);
}

bool QtEngineWindow::HasFocus() { return widget_ && widget_->hasFocus(); }

void QtEngineWindow::Close() { Destroy(); }

void QtEngineWindow::Destroy() {
  // Handlers run by the sequence may call Close() again; the flag makes such calls return at once.
  if (destroying_) return;
  destroying_ = true;
  // Keeps the object alive through the sequence; freed on the next turn of the loop.
  WindowSystem* ws = engine_->windows();
  const Hwnd me = hwnd_;
  // WM_DESTROY first; the engine children follow inside, then WM_NCDESTROY.
  ws->DestroyWindow(me);
  if (modal_loop_ != nullptr) {
    // RunModal() returns this value, so a window destroyed during its modal run reports 0.
    modal_code_ = 0;
    modal_loop_->exit(0);
  }
  // A message box over this window ends with it.
  engine_->EndMessageBoxesOf(widget_.data());
  if (host_ != nullptr) {
    SkinWindowHost* host = host_;
    // Detached after the destroy messages, so the host still receives them. The member is cleared
    // first so that a call back from Detach() finds no host.
    host_ = nullptr;
    host->Detach();
  }
  if (widget_) {
    widget_->hide();
    widget_->removeEventFilter(events_.data());
  }
  engine_->Bury(me);
}

void QtEngineWindow::SetFont(std::string_view face, int height) {
  if (!widget_) return;
  QFont font = widget_->font();
  // An empty face keeps the current family, and a height of 0 keeps the current size.
  if (!face.empty()) font.setFamily(ToQ(face));
  // A negative height is the character height in pixels, a positive one the cell height.
  if (height != 0) font.setPixelSize(std::max(1, height < 0 ? -height : height * 4 / 5));
  widget_->setFont(font);
}

UiEngineWindow* QtEngineWindow::Parent() {
  if (!widget_) return nullptr;
  return EngineWindowOf(widget_->parentWidget());
}

void QtEngineWindow::ShowCmd(int command) {
  if (!widget_) return;
  switch (command) {
    case kSwHide: Show(false); return;
    case kSwShowMinimized:
    case kSwMinimize:
      // A child cannot be minimised on its own and is simply shown. showMinimized() bypasses
      // Show(), so the visible bit is set by hand below.
      if (top_level_) widget_->showMinimized(); else Show(true);
      style_ |= kWsVisible;
      return;
    case kSwMaximize:
      // Set before the call because Qt may deliver the state change from inside showMaximized(),
      // and the event filter looks at the flag then.
      program_maximize_ = true;
      if (top_level_) widget_->showMaximized(); else Show(true);
      style_ |= kWsVisible;
      return;
    case kSwRestore:
    case kSwShowNormal:
      if (top_level_) widget_->showNormal(); else Show(true);
      style_ |= kWsVisible;
      return;
    case kSwShowNoActivate:
      widget_->setAttribute(Qt::WA_ShowWithoutActivating, true);
      Show(true);
      return;
    default:
      Show(true);
      return;
  }
}

bool QtEngineWindow::IsMinimized() { return widget_ && widget_->isMinimized(); }
bool QtEngineWindow::IsMaximized() { return widget_ && widget_->isMaximized(); }

void QtEngineWindow::ModifyStyle(uint32_t remove, uint32_t add) {
  const uint32_t old = style_;
  // Removal comes first, so a bit named in both arguments ends up set: 0x6 with 0x2 removed and
  // 0x3 added gives 0x7.
  style_ = (style_ & ~remove) | add;
  if (!widget_ || old == style_) return;
  if ((old ^ style_) & (kWsCaption | kWsSysMenu | kWsMinimizeBox | kWsMaximizeBox | kWsThickFrame)) {
    ApplyWindowFlags();
  }
  if ((old ^ style_) & kWsDisabled) widget_->setEnabled((style_ & kWsDisabled) == 0);
  if (impl_ != nullptr) impl_->OnStyleChanged(old, style_);
  // Visibility comes last, so a window that appears through this call already has its new frame
  // and state.
  if ((old ^ style_) & kWsVisible) widget_->setVisible((style_ & kWsVisible) != 0);
}

void QtEngineWindow::ModifyExStyle(uint32_t remove, uint32_t add) {
  const uint32_t old = ex_style_;
  ex_style_ = (ex_style_ & ~remove) | add;
  if (old != ex_style_) ApplyWindowFlags();
}

// On false nothing has changed. top_level_ records how the window was created and is not altered
// by a new parent.
bool QtEngineWindow::SetParentWindow(Hwnd parent) {
  if (!widget_) return false;
  // Read before setParent(), which hides the widget; both values are put back at the end. The
  // position keeps its numbers but now counts from the new parent.
  const bool visible = widget_->isVisibleTo(widget_->parentWidget() ? widget_->parentWidget() : widget_.data());
  const QRect geometry = widget_->geometry();
  if (parent == kNoWindow) {
    widget_->setParent(nullptr);
    ApplyWindowFlags();
  } else {
    QtEngineWindow* p = engine_->Find(parent);
    if (p == nullptr || p == this || !p->Widget()) return false;
    // No cycles: the new parent must not lie inside this window.
    for (QWidget* w = p->Widget(); w != nullptr; w = w->parentWidget()) {
      if (w == widget_) return false;
    }
    widget_->setParent(p->Widget(), Qt::Widget);
  }
  widget_->setGeometry(geometry);
  widget_->setVisible(visible);
  return true;
}

void QtEngineWindow::BringToFront() {
  if (!widget_) return;
  widget_->raise();
  widget_->activateWindow();
}

int QtEngineWindow::Width() { return widget_ ? widget_->width() : 0; }
int QtEngineWindow::Height() { return widget_ ? widget_->height() : 0; }

std::string QtEngineWindow::Text() {
  if (impl_ == nullptr) return std::string();
  return impl_->Text().toStdString();
}

// Counts UTF-8 bytes without the terminator, not characters: "é" is 2.
int QtEngineWindow::TextLength() { return static_cast<int>(Text().size()); }

// The size includes the terminator, which is always written when the buffer is usable. The result
// is the number of bytes copied before it.
int QtEngineWindow::GetText(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  const std::string text = Text();
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  // Never cut a UTF-8 character in two.
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

// The text is kept in step in several places: caption_, the kind's part, the title of a top-level
// window and the window layer's record for the handle.
void QtEngineWindow::SetText(std::string_view text, int /*flag*/) {
  caption_ = ToQ(text);
  if (impl_ != nullptr) impl_->SetText(caption_);
  if (top_level_ && widget_) widget_->setWindowTitle(caption_);
  engine_->windows()->SetWindowText(hwnd_, text);
}

void QtEngineWindow::Center() {
  if (!widget_) return;
  QRect area;
  QWidget* parent = widget_->parentWidget();
  if (!top_level_ && parent != nullptr) {
    // rect() starts at 0,0 because move() takes a child's position relative to its parent. The
    // other branches use screen coordinates, as a top-level window needs.
    area = parent->rect();
  } else if (parent != nullptr && parent->window()->isVisible()) {
    area = parent->window()->geometry();
  } else {
    QScreen* screen = widget_->screen() != nullptr ? widget_->screen() : QGuiApplication::primaryScreen();
    area = screen != nullptr ? screen->geometry() : QRect(0, 0, 1024, 768);
  }
  // An 800 wide window on a 1920 wide screen at x = 0 lands at 560. A window wider than the area
  // gets a negative offset and overhangs both sides equally.
  widget_->move(area.x() + (area.width() - widget_->width()) / 2,
                area.y() + (area.height() - widget_->height()) / 2);
}

UiRect QtEngineWindow::WindowRect() {
  if (!widget_) return UiRect{};
  const QPoint origin = widget_->isWindow() ? widget_->pos() : widget_->mapToGlobal(QPoint(0, 0));
  // Right and bottom lie one past the last pixel, so right - left is the width. QRect::right()
  // would be one less.
  return UiRect{origin.x(), origin.y(), origin.x() + widget_->width(), origin.y() + widget_->height()};
}

UiRect QtEngineWindow::ClientRect() {
  if (!widget_) return UiRect{};
  return UiRect{0, 0, widget_->width(), widget_->height()};
}

void QtEngineWindow::SetClientSize(int width, int height, bool repaint) { SetSize(width, height, repaint); }

UiPoint QtEngineWindow::ClientToScreen(UiPoint point) {
  if (!widget_) return point;
  const QPoint p = widget_->mapToGlobal(QPoint(point.x, point.y));
  return UiPoint{p.x(), p.y()};
}

bool QtEngineWindow::ApplyTemplate(std::string_view xml) {
  SkinLook look;
  // A template that fails to parse returns here, before the font, look, limits or dock side are
  // touched.
  if (!ParseSkinLook(xml, engine_->skin_folder(), &look)) return false;
  if (widget_) {
    if (look.font_face || look.font_px > 0 || look.bold) {
      QFont font = widget_->font();
      if (look.font_face) font.setFamily(*look.font_face);
      if (look.font_px > 0) font.setPixelSize(look.font_px);
      if (look.bold) font.setBold(*look.bold);
      widget_->setFont(font);
    }
  }
  // Stored before the kind applies it, so code that reads look() through the owner already gets
  // the new one.
  look_ = look;
  if (impl_ != nullptr) impl_->ApplyLook(look_);
  if (widget_) {
    const QSize made = widget_->size();
    // The template's size is a fallback for a side that is still 0: a 0x40 window with a 120x60
    // template is asked to become 120x40.
    if ((look.width > 0 && made.width() == 0) || (look.height > 0 && made.height() == 0)) {
      widget_->resize(made.width() == 0 ? look.width : made.width(),
                      made.height() == 0 ? look.height : made.height());
    }
    if (look.min_width > 0) min_size_.setWidth(look.min_width);
    if (look.min_height > 0) min_size_.setHeight(look.min_height);
    if (look.max_width > 0) max_size_.setWidth(look.max_width);
    if (look.max_height > 0) max_size_.setHeight(look.max_height);
    ApplySizeLimits();
    if (look.dock) {
      dock_ = *look.dock;
      // Changing dock_ moves nothing by itself; the parent has to share out its area again.
      if (QtEngineWindow* parent = EngineWindowOf(widget_->parentWidget()); parent != nullptr && !top_level_) {
        parent->LayoutDockedChildren();
      }
    }
    widget_->update();
  }
  return true;
}

// Each docked child takes a strip off the free rectangle and the next one gets what remains. In
// 800x600, a top child 30 high gets 0,0 800x30, then a left child 200 wide gets 0,30 200x570, then
// a fill child gets 200,30 600x570. A child whose size changes lays out its own children through
// its event filter.
void QtEngineWindow::LayoutDockedChildren() {
  if (!widget_) return;
  QRect free = widget_->rect();
  std::vector<QtEngineWindow*> docked;
  for (QObject* o : widget_->children()) {
    auto* child = qobject_cast<QWidget*>(o);
    if (child == nullptr || child->isWindow() || child->isHidden()) continue;
    QtEngineWindow* w = EngineWindowOf(child);
    // EngineWindowOf() climbs when a child has no window of its own and may return this one; the
    // comparison with child keeps such plain widgets out.
    if (w != nullptr && w != this && w->Widget() == child && w->dock_ != SkinLook::Dock::kNone) docked.push_back(w);
  }
  // Qt's child list follows the stacking order and changes with raise(), so it cannot serve as the
  // docking order. Sorting by handle keeps the layout stable.
  std::sort(docked.begin(), docked.end(), [](QtEngineWindow* a, QtEngineWindow* b) { return a->Handle() < b->Handle(); });
  for (QtEngineWindow* w : docked) {
    QWidget* c = w->Widget();
    switch (w->dock_) {
      case SkinLook::Dock::kTop:
        c->setGeometry(free.x(), free.y(), free.width(), c->height());
        free.setTop(free.top() + c->height());
        break;
      case SkinLook::Dock::kBottom:
        // QRect::bottom() is the last row inside, hence the + 1: with 600 rows free and a height
        // of 20, the child starts at 599 + 1 - 20 = 580.
        c->setGeometry(free.x(), free.bottom() + 1 - c->height(), free.width(), c->height());
        free.setBottom(free.bottom() - c->height());
        break;
      case SkinLook::Dock::kLeft:
        c->setGeometry(free.x(), free.y(), c->width(), free.height());
        free.setLeft(free.left() + c->width());
        break;
      case SkinLook::Dock::kRight:
        c->setGeometry(free.right() + 1 - c->width(), free.y(), c->width(), free.height());
        free.setRight(free.right() - c->width());
        break;
      case SkinLook::Dock::kFill:
        // The free rectangle is not reduced, so several fill children lie on top of each other.
        c->setGeometry(free);
        break;
      case SkinLook::Dock::kNone:
        break;
    }
  }
}

bool QtEngineWindow::ApplyData(std::string_view xml) {
  DataNode node;
  if (!ParseDataNode(xml, &node)) return false;
  return impl_ == nullptr || impl_->ApplyData(node);
}

int QtEngineWindow::RunModal() {
  // A window runs one modal loop at a time; a second call returns 0 without waiting.
  if (!widget_ || destroying_ || modal_loop_ != nullptr) return 0;
  const bool blocks = top_level_ && widget_->isWindow();
  if (blocks) {
    const bool visible = widget_->isVisible();
    // Qt ignores a change of modality on a visible window, so it is hidden first and shown again
    // below. The same is done to undo it after the run.
    if (visible) widget_->hide();
    widget_->setWindowModality(Qt::ApplicationModal);
  }
  widget_->show();
  style_ |= kWsVisible;
  QEventLoop loop;
  modal_loop_ = &loop;
  modal_code_ = 0;
  QPointer<QWidget> guard = widget_;
  // The window may be destroyed and freed inside the run: nothing of it is touched then.
  const std::shared_ptr<bool> alive = alive_;
  // The lambda bounds the life of the nested scope, so its callback is unregistered before the
  // code below looks at the window.
  const int code = [&] {
    // Work that would free windows under the caller ends the run first (code 0).
    WindowSystem::NestedLoopScope nested(engine_->windows(), [this, alive] {
      if (*alive) EndModal(0);
    });
    return loop.exec(QEventLoop::DialogExec);
  }();
  if (!*alive) return code;
  // The loop lives on this stack frame, so the pointer must be cleared before returning;
  // EndModal() and Destroy() would use it otherwise.
  modal_loop_ = nullptr;
  if (blocks && guard && !destroying_) {
    const bool visible = guard->isVisible();
    guard->hide();
    guard->setWindowModality(Qt::NonModal);
    if (visible) guard->show();
  }
  // Set by EndModal() and reset by Destroy(). If the loop ends in another way, such as the
  // application quitting, this is still 0 whatever exec() returned.
  return modal_code_;
}

// Does nothing outside a modal run. exit() only asks the loop to stop: the caller finishes first,
// and RunModal() returns once control is back in its loop.
void QtEngineWindow::EndModal(int code) {
  if (modal_loop_ == nullptr) return;
  modal_code_ = code;
  modal_loop_->exit(code);
}

UiControl* QtEngineWindow::QueryControl(const Guid& iid) {
  if (iid == kIidUiEngineWindow) return this;
  if (impl_ == nullptr) return nullptr;
  UiControl* control = impl_->Interface();
  // A kind without a control interface stops here, so QueryExtra() is not asked for it.
  if (control == nullptr) return nullptr;
  if (iid == KindInterface(kind_)) return control;
  return impl_->QueryExtra(iid);
}

}  // namespace miravo
