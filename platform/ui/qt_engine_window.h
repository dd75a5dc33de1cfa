// The Qt side of the UI engine: the engine object, its windows, and the base of the
// kind-specific parts (one per row of the control-type table).
//
//   QtUiEngine ──owns──> QtEngineWindow (one per handle) ──owns──> ControlImpl (the kind)
//        │                     │ host (borrowed, the program's proxy)      │ widget (Qt)
//        └── QueuePump          └── WindowEvents: Qt events -> WM_SIZE, WM_CLOSE, ...
//
// A window's handle comes from the window layer, whose procedure for it is
// QtUiEngine::WindowProc: the host first, then the engine's own processing
// (QtEngineWindow::DefaultProc, then ControlImpl::DefaultMessage).
//
// Threading: UI only (Post/Send of the window layer reach it from other threads).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QEventLoop>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "platform/ui/skin_look.h"
#include "platform/ui/ui_engine.h"

class QMessageBox;

namespace miravo {

class QtUiEngine;
class QtEngineWindow;
class QueuePump;

// wire format: do not renumber (the driver's dump names them)
enum class UiKind {
  kWindow, kEdit, kStatic, kButton, kGroup, kRadio, kCheck, kComboBox, kListView,
  kDateTimePicker, kListBox, kTreeView, kGroupList, kRyTree, kRyIconList, kRyList, kImage,
  kMenuBar, kRichView, kProgressBar, kRichEdit, kTrackbar, kTooltip, kPictureDlg,
  kMessageListBox, kCaptureScreen, kRyCard, kSplitterBar, kCalendar, kListCtrl,
  kLinkButton, kBrovik2, kRyVodCtrl, kHyperlink, kMenu,
};

// The kind of an engine class; nullopt for a class the engine does not know. "button"
// and "group" share a class: the group-box style (7 in the low 4 bits) makes a group.
std::optional<UiKind> KindOfClass(const Guid& class_id, uint32_t style);
const char* KindName(UiKind kind);
// The control interface identifier of the kind's row.
Guid KindInterface(UiKind kind);

// The kind-specific part of an engine window.
class ControlImpl {
 public:
  explicit ControlImpl(QtEngineWindow* owner) : owner_(owner) {}
  virtual ~ControlImpl() = default;
  ControlImpl(const ControlImpl&) = delete;
  ControlImpl& operator=(const ControlImpl&) = delete;

  virtual QWidget* widget() = 0;
  // The row's control interface; null when the row has none of its own.
  virtual UiControl* Interface() { return nullptr; }
  // Further identifiers the control answers (content of a control host).
  virtual UiControl* QueryExtra(const Guid&) { return nullptr; }
  // Messages the kind answers itself; nullopt passes them on.
  virtual std::optional<LResult> DefaultMessage(uint32_t /*message*/, WParam, LParam) {
    return std::nullopt;
  }
  virtual bool ApplyData(const DataNode&) { return true; }
  virtual void ApplyLook(const SkinLook&) {}
  virtual QString Text();
  virtual void SetText(const QString& text);
  // A picture message (kUiSetPicture) for kinds that show one.
  virtual bool SetPicture(const QImage&) { return false; }
  virtual void SetTextColor(const QColor&, bool /*shadow*/) {}
  virtual void OnStyleChanged(uint32_t /*old_style*/, uint32_t /*new_style*/) {}
  // A line of state for the driver's dump ("checked=1", "items=3", ...).
  virtual std::string DumpState() { return std::string(); }

 protected:
  QtEngineWindow* owner_;
};

class QtEngineWindow final : public UiEngineWindow {
 public:
  QtEngineWindow(QtUiEngine* engine, UiKind kind, uint32_t style, uint32_t ex_style,
                 bool top_level);
  ~QtEngineWindow() override;

  // Builds the widget under `parent_widget` (null for a top-level window) and registers the
  // handle; false when the window layer refuses one.
  bool Init(const QString& caption, QWidget* parent_widget, QtEngineWindow* engine_parent,
            int x, int y, int width, int height);

  // UiEngineWindow
  Hwnd Handle() override { return hwnd_; }
  void Move(int x, int y, int width, int height, bool repaint) override;
  void SetPos(int x, int y, bool repaint) override;
  void SetSize(int width, int height, bool repaint) override;
  void Show(bool show) override;
  bool IsVisible() override;
  bool IsEnabled() override;
  void SetHost(SkinWindowHost* host) override { host_ = host; }
  LResult Send(uint32_t message, WParam wparam, LParam lparam) override;
  bool Post(uint32_t message, WParam wparam, LParam lparam) override;
  void SetControlId(uintptr_t id) override { id_ = id; }
  uintptr_t ControlId() override { return id_; }
  void Enable(bool enable) override;
  void Redraw(const UiRect* rect, uint32_t flags) override;
  void LockUpdate(bool lock) override;
  void SetFocus() override;
  bool HasFocus() override;
  void Close() override;
  void SetFont(std::string_view face, int height) override;
  UiEngineWindow* Parent() override;
  void ShowCmd(int command) override;
  bool IsMinimized() override;
  bool IsMaximized() override;
  void ModifyStyle(uint32_t remove, uint32_t add) override;
  uint32_t Style() override { return style_; }
  uint32_t ExStyle() override { return ex_style_; }
  void ModifyExStyle(uint32_t remove, uint32_t add) override;
  bool SetParentWindow(Hwnd parent) override;
  void BringToFront() override;
  int Width() override;
  int Height() override;
  int TextLength() override;
  int GetText(char* buffer, int size) override;
  std::string Text() override;
  void SetText(std::string_view text, int flag) override;
  void Center() override;
  UiRect WindowRect() override;
  UiRect ClientRect() override;
  void SetClientSize(int width, int height, bool repaint) override;
  UiPoint ClientToScreen(UiPoint point) override;
  bool ApplyTemplate(std::string_view xml) override;
  bool ApplyData(std::string_view xml) override;
  int RunModal() override;
  void EndModal(int code) override;
  UiControl* QueryControl(const Guid& iid) override;
  UiControl* ControlInterface() override { return impl_ ? impl_->Interface() : nullptr; }
  QWidget* Widget() override { return widget_; }

  // Engine side.
  QtUiEngine* engine() { return engine_; }
  UiKind kind() const { return kind_; }
  bool top_level() const { return top_level_; }
  SkinWindowHost* host() { return host_; }
  ControlImpl* impl() { return impl_.get(); }
  bool destroying() const { return destroying_; }
  // The message procedure's engine part (after the host declined).
  LResult DefaultProc(uint32_t message, WParam wparam, LParam lparam);
  // Sends `message` to the nearest engine ancestor (the parent window of a control).
  LResult NotifyParent(uint32_t message, WParam wparam, LParam lparam);
  // WM_COMMAND with `code` to the parent window, as a control reports a user action.
  void NotifyCommand(uint16_t code);
  // The nearest ancestor made by CreateTopLevel (itself when it is one).
  QtEngineWindow* OwningTopLevel();
  // Runs the destroy sequence: WM_DESTROY, the engine children, WM_NCDESTROY, Detach.
  void Destroy();
  // The look last applied (pictures and colours the kinds draw with).
  const SkinLook& look() const { return look_; }
  const QString& caption() const { return caption_; }
  // Places the docked engine children in the window's client area (creation order).
  void LayoutDockedChildren();
  SkinLook::Dock dock() const { return dock_; }
  // True once after the program itself maximised the window.
  bool TakeProgramMaximize() { return std::exchange(program_maximize_, false); }

  // A captioned top-level window without WS_THICKFRAME: the user cannot resize it (the
  // program still can).
  bool UserFixedSize() const;

 private:
  void ApplyWindowFlags();
  // The size limits the window keeps: its own (template, kUiMinSize, kUiMaxSize), or its
  // current size while the user may not resize it.
  void ApplySizeLimits();
  // A size the program gives: the limits step aside for it.
  void Resize(const QRect& geometry);

  QtUiEngine* const engine_;
  const UiKind kind_;
  uint32_t style_;
  uint32_t ex_style_;
  const bool top_level_;
  Hwnd hwnd_ = kNoWindow;
  uintptr_t id_ = 0;
  SkinWindowHost* host_ = nullptr;
  std::unique_ptr<ControlImpl> impl_;
  QPointer<QWidget> widget_;
  QPointer<QObject> events_;
  QString caption_;
  SkinLook look_;
  SkinLook::Dock dock_ = SkinLook::Dock::kNone;
  QEventLoop* modal_loop_ = nullptr;
  int modal_code_ = 0;
  // Cleared when the window is freed: a modal run on the stack learns that its window went.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool destroying_ = false;
  bool program_maximize_ = false;
  QSize min_size_{0, 0};
  QSize max_size_{QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
};

class QtUiEngine final : public UiEngine {
 public:
  explicit QtUiEngine(WindowSystem* windows);
  ~QtUiEngine() override;
  bool ok() const;

  // UiEngine
  bool CreateChild(const Guid& class_id, std::string_view caption, uint32_t style,
                   uint32_t ex_style, SkinWindowHost* host, int x, int y, int width, int height,
                   UiEngineWindow* parent) override;
  bool CreateTopLevel(const Guid& class_id, std::string_view caption, uint32_t style,
                      uint32_t ex_style, SkinWindowHost* host, int x, int y, int width,
                      int height, Hwnd parent) override;
  void SetSkinFolder(std::string_view folder) override;
  std::string SkinFolder() override { return skin_folder_.toStdString(); }
  void SetNamedValue(std::string_view name, uintptr_t value) override;
  bool GetNamedValue(std::string_view name, uintptr_t* value) override;
  bool GetString(std::string_view key, std::string* out, size_t max_bytes) override;
  void SetString(std::string_view key, std::string_view text) override;
  UiEngineWindow* FromHandle(Hwnd hwnd) override { return Find(hwnd); }
  UiRect DesktopRect() override;
  UiPoint CursorPos() override;
  bool IsKeyDown(uint32_t virtual_key) override;
  int MessageBox(Hwnd owner, std::string_view text, std::optional<std::string_view> caption,
                 uint32_t flags) override;
  int RunMessageLoop() override;
  WindowSystem* windows() override { return windows_; }

  QtEngineWindow* Find(Hwnd hwnd);
  const QString& skin_folder() const { return skin_folder_; }
  // Every live window, for the driver.
  std::vector<QtEngineWindow*> AllWindows();
  // Called with every message box right after it is shown (tests answer it from there).
  void SetMessageBoxObserver(std::function<void(QMessageBox*)> observer) {
    message_box_observer_ = std::move(observer);
  }
  // Windows whose destroy sequence ran are freed on the next turn of the loop (their
  // methods may still be on the stack).
  void Bury(Hwnd hwnd);
  // Ends (as Cancel) every open message box owned by `owner` or a window inside it, and
  // takes the box from the owner so that freeing the owner never frees the box.
  void EndMessageBoxesOf(QWidget* owner);
  // Messages dispatched by the pump (benchmarks and tests).
  uint64_t dispatched() const;
  // Pictures of a window, by the name it gave.
  QImage LoadPicture(std::string_view name, std::optional<QColor> key);

 private:
  friend class QtEngineWindow;
  bool Create(const Guid& class_id, std::string_view caption, uint32_t style, uint32_t ex_style,
              SkinWindowHost* host, int x, int y, int width, int height, QtEngineWindow* parent,
              QWidget* parent_widget, bool top_level);
  LResult WindowProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam);
  void LoadStrings();
  void OnQuit(int code);

  WindowSystem* const windows_;
  std::unique_ptr<QueuePump> pump_;
  std::map<Hwnd, std::unique_ptr<QtEngineWindow>> windows_by_handle_;
  // Parent of the tombstones that free buried windows at a safe turn of the loop.
  std::unique_ptr<QObject> tombstones_;
  std::map<std::string, uintptr_t, std::less<>> named_values_;
  std::map<std::string, std::string, std::less<>> strings_;
  QString skin_folder_;
  std::function<void(QMessageBox*)> message_box_observer_;
  // The message boxes running now, innermost last.
  std::vector<QPointer<QMessageBox>> open_boxes_;
  QEventLoop* main_loop_ = nullptr;
  bool quit_pending_ = false;
  int quit_code_ = 0;
};

// Makes the kind-specific part (its widget has `parent` as Qt parent), from the control
// family of `kind` (qt_controls.h); null for a kind no family makes.
std::unique_ptr<ControlImpl> MakeControlImpl(UiKind kind, QtEngineWindow* owner,
                                             QWidget* parent, uint32_t style);

// Engine window of a widget (the widget itself or its nearest engine ancestor); null
// when none.
QtEngineWindow* EngineWindowOf(QWidget* widget);

}  // namespace miravo
