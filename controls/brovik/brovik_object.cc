// libbrovik.so: the browser panel as an in-process COM-style server. One class,
// RyBrowser (IRyBrowser, dispatch, unknown): a panel widget over a host window's client
// area holding a web browser (platform/browser), plus the editing shortcuts that a hosted
// browser page does not run by itself.
//
//   Create(h) ── panel (child of the widget of window h) ── WebBrowser view
//                                                              └─ document widget
//   Ctrl+A/C/V/X/Y/Z on the document widget ──▶ OnEditKey ──▶ WebBrowser::Exec
//
// The document widget is looked for after each completed navigation: the page's input
// widget is made anew when the page moves to another renderer, and the shortcuts follow it.
// A mapped shortcut runs its command once and goes no further, so the page does not run it
// a second time; every other key reaches the page unchanged.
//
// Threading: apartment: every call and every event on the UI thread.
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "controls/brovik/brovik_api.h"
#include "platform/browser/web_browser.h"
#include "platform/com/class_registry.h"
#include "platform/com/com_runtime.h"
#include "platform/com/dispatch_args.h"
#include "platform/com/inproc_server.h"
#include "platform/com/ref_counted.h"
#include "platform/text/utf16.h"
#include "platform/ui/qt_engine_window.h"

namespace miravo {
namespace {

using com::HResult;
using com::Variant;

com::InprocLibrary g_library;

// The header the panel sends with form data. wire format: do not change
constexpr char kFormHeaders[] = "Content-Type: application/x-www-form-urlencoded\r\n";

// The widget of a window layer handle of the UI engine: a control host's content area,
// else the window's own widget; null when the handle is no engine window.
QWidget* WidgetOfWindow(uint32_t handle) {
  if (handle == 0) return nullptr;
  for (QWidget* w : QApplication::allWidgets()) {
    QtEngineWindow* window = EngineWindowOf(w);
    if (window == nullptr || window->Widget() != w || window->Handle() != handle) continue;
    if (auto* host = dynamic_cast<ControlHost*>(window->ControlInterface())) return host->ContentArea();
    return w;
  }
  return nullptr;
}

// The editing command of a virtual key pressed with Ctrl; 0 for keys without one.
int EditCommandOfKey(int virtual_key) {
  switch (virtual_key) {
    case 'A': return static_cast<int>(browser::EditCommand::kSelectAll);
    case 'C': return static_cast<int>(browser::EditCommand::kCopy);
    case 'V': return static_cast<int>(browser::EditCommand::kPaste);
    case 'X': return static_cast<int>(browser::EditCommand::kCut);
    case 'Y': return static_cast<int>(browser::EditCommand::kRedo);
    case 'Z': return static_cast<int>(browser::EditCommand::kUndo);
    default: return 0;
  }
}

class RyBrowser;

// Watches the document widget for key presses with Ctrl.
class EditKeyFilter final : public QObject {
 public:
  explicit EditKeyFilter(RyBrowser* owner) : owner_(owner) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  RyBrowser* const owner_;
};

class RyBrowser final : public com::RefCounted<IRyBrowser> {
 public:
  RyBrowser() : filter_(this) { ++g_library.live_objects; }

  HResult Create(uint32_t parent) override {
    if (!panel_.isNull()) return com::kFalse;
    QWidget* host = WidgetOfWindow(parent);
    if (host == nullptr || !browser::WebBrowser::CanStart()) return com::kFalse;
    browser_.reset();
    document_ = nullptr;
    panel_ = new QWidget(host);
    panel_->setObjectName(QStringLiteral("brovik_panel"));
    panel_->setGeometry(host->rect());
    auto* layout = new QVBoxLayout(panel_);
    layout->setContentsMargins(0, 0, 0, 0);
    browser_ = std::make_unique<browser::WebBrowser>(panel_.data());
    browser_->SetSilent(true);  // no script dialogs
    layout->addWidget(browser_->widget());
    browser_->SetNavigateComplete([this](const std::string&, bool) { OnNavigateComplete(); });
    panel_->show();
    return com::kOk;
  }

  HResult Navigate(const std::u16string& url, const char* post_data, int32_t length) override {
    if (!HasPanel()) return com::kFalse;
    const std::string target = Utf16ToUtf8(url);
    bool ok = false;
    if (post_data != nullptr && length >= 1) {
      ok = browser_->NavigatePost(target, std::string_view(post_data, static_cast<size_t>(length)), kFormHeaders);
    } else {
      ok = browser_->Navigate(target);
    }
    return ok ? com::kOk : com::kInvalidArg;
  }

  HResult Destroy() override {
    if (panel_.isNull()) return com::kFalse;
    ReleaseDocument();
    browser_.reset();
    delete panel_.data();
    return com::kOk;
  }

  HResult MoveWindow(int32_t left, int32_t top, int32_t width, int32_t height) override {
    if (!HasPanel()) return com::kFalse;
    panel_->setGeometry(left, top, width < 0 ? 0 : width, height < 0 ? 0 : height);
    panel_->update();
    return com::kOk;
  }

  HResult GoBack() override {
    if (!HasPanel()) return com::kFalse;
    return browser_->GoBack() ? com::kOk : com::kFail;
  }
  HResult GoForward() override {
    if (!HasPanel()) return com::kFalse;
    return browser_->GoForward() ? com::kOk : com::kFail;
  }
  HResult Stop() override {
    if (!HasPanel()) return com::kFalse;
    browser_->Stop();
    return com::kOk;
  }
  HResult Refresh() override {
    if (!HasPanel()) return com::kFalse;
    browser_->Refresh();
    return com::kOk;
  }

  HResult Invoke(int32_t dispid, const std::vector<Variant>& args, Variant* result) override {
    namespace id = brovik_dispid;
    // Argument kinds per method, as com::CheckArguments reads them.
    const char* kinds = nullptr;
    switch (dispid) {
      case id::kCreate: kinds = "N"; break;
      case id::kNavigate: kinds = "TTN"; break;
      case id::kMoveWindow: kinds = "NNNN"; break;
      case id::kDestroy: case id::kGoBack: case id::kGoForward: case id::kStop: case id::kRefresh: kinds = ""; break;
      default: return com::kMemberNotFound;
    }
    if (const HResult check = com::CheckArguments(kinds, args); check != com::kOk) return check;
    auto n = [&](size_t i) { return static_cast<int32_t>(args[i].number); };
    HResult r = com::kOk;
    switch (dispid) {
      case id::kCreate: r = Create(static_cast<uint32_t>(args[0].number)); break;
      case id::kNavigate: {
        // The form data travels as a text; at most `length` of its bytes are sent.
        const std::string data = Utf16ToUtf8(args[1].text);
        const int32_t length = n(2) < static_cast<int32_t>(data.size()) ? n(2) : static_cast<int32_t>(data.size());
        r = Navigate(args[0].text, args[1].type == Variant::Type::kText ? data.data() : nullptr, length);
        break;
      }
      case id::kDestroy: r = Destroy(); break;
      case id::kMoveWindow: r = MoveWindow(n(0), n(1), n(2), n(3)); break;
      case id::kGoBack: r = GoBack(); break;
      case id::kGoForward: r = GoForward(); break;
      case id::kStop: r = Stop(); break;
      default: r = Refresh(); break;
    }
    if (result != nullptr) *result = Variant{};
    return r;
  }

  // A key pressed with Ctrl in the document widget: true when it ran a command.
  bool OnEditKey(int virtual_key) {
    const int command = EditCommandOfKey(virtual_key);
    if (command == 0 || browser_ == nullptr) return false;
    return browser_->Exec(static_cast<browser::EditCommand>(command));
  }

 protected:
  ~RyBrowser() override {
    (void)Destroy();  // no widget keeps a filter of a freed object
    --g_library.live_objects;
  }
  void* InterfaceFor(const com::Guid& iid) override {
    if (iid == kBrovikIdentity.iid) return static_cast<IRyBrowser*>(this);
    if (iid == com::kIidDispatch) return static_cast<com::Dispatch*>(this);
    return RefCounted<IRyBrowser>::InterfaceFor(iid);
  }

 private:
  bool HasPanel() const { return !panel_.isNull() && browser_ != nullptr && browser_->widget() != nullptr; }

  void OnNavigateComplete() {
    QWidget* document = browser_ != nullptr ? browser_->DocumentWidget() : nullptr;
    if (document == document_.data()) return;
    ReleaseDocument();
    if (document == nullptr) return;
    document->installEventFilter(&filter_);
    document_ = document;
  }

  void ReleaseDocument() {
    if (QWidget* old = document_.data()) old->removeEventFilter(&filter_);
    document_ = nullptr;
  }

  EditKeyFilter filter_;
  QPointer<QWidget> panel_;
  QPointer<QWidget> document_;
  std::unique_ptr<browser::WebBrowser> browser_;
};

bool EditKeyFilter::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride) {
    return QObject::eventFilter(watched, event);
  }
  auto* key = static_cast<QKeyEvent*>(event);
  if (!(key->modifiers() & Qt::ControlModifier)) return false;
  const int k = key->key();
  if (k < Qt::Key_A || k > Qt::Key_Z) return false;
  const int virtual_key = 'A' + (k - Qt::Key_A);
  if (EditCommandOfKey(virtual_key) == 0) return false;
  // The page would run its own command for the key as well: it sees none of it.
  if (type == QEvent::KeyPress) (void)owner_->OnEditKey(virtual_key);
  return true;
}

com::ClassRegistration Registration() {
  com::ClassRegistration r = com::RegistrationOf(kBrovikIdentity);
  r.programmable = true;
  return r;
}

}  // namespace
}  // namespace miravo

MIRAVO_INPROC_SERVER_ENTRY_POINTS(miravo::RyBrowser, miravo::kBrovikIdentity.clsid, miravo::g_library,
                                  miravo::Registration)
MIRAVO_INPROC_SERVER_REGISTER(miravo::g_library, miravo::Registration)
