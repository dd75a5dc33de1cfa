/*
 * Wraps one QWebEngineView and its page: calls are checked, turned into Qt requests and started,
 * and the outcome of a load comes back later through loadFinished to the host's callback. The
 * parent widget may delete the view at any time, so view_ is a guarded pointer that turns null,
 * and each operation tests it first. page_ is a plain pointer that does not turn null, so it may
 * be used only while view_ is set. CanStart has to be asked before constructing, because the
 * constructor does not repeat its checks.
 */
#include "platform/browser/web_browser.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <QCoreApplication>
#include <QOpenGLContext>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QWebEngineHistory>
#include <QWebEngineHttpRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>

namespace miravo::browser {

namespace {

// Returns an empty QUrl, which is itself invalid, for anything unusable, so callers need only test
// isValid(). A scheme is required: "about:blank" passes, while "index.html" parses as a relative
// URL and is turned down.
QUrl ParseUrl(std::string_view url) {
  const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme().isEmpty()) return QUrl();
  return parsed;
}

// The pages are drawn through Qt Quick, whose default renderer needs OpenGL. Where the
// display gives no OpenGL context (an X server without a usable GL driver or visual, the
// offscreen platform) the window holding a page cannot paint at all (or the process dies
// in its first paint), so Qt Quick's software renderer draws the pages there. Chosen once,
// before the first page exists; a renderer the user chose (QT_QUICK_BACKEND) stays.
void ChooseRenderer() {
  static bool chosen = false;
  if (chosen) return;
  // Set before the tests below, so that leaving early also counts as the one choice for this
  // process.
  chosen = true;
  if (!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) return;
  // With shared contexts enabled, Qt makes this context at application start; a missing or invalid
  // one is taken as a display without OpenGL.
  const QOpenGLContext* shared = QOpenGLContext::globalShareContext();
  if (shared != nullptr && shared->isValid()) return;
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

// Called from the constructor's initializer list, so the renderer is settled before any view or
// page exists.
QWebEngineView* NewView(QWidget* parent) {
  ChooseRenderer();
  return new QWebEngineView(parent);
}

}  // namespace

// `why` is written only on refusal; when the answer is true it keeps its old content.
bool WebBrowser::CanStart(std::string* why) {
  // Without shared GL contexts (set before the application was made) the page would crash
  // the process when it starts.
  if (!QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts)) {
    if (why != nullptr) *why = "the application was made without shared GL contexts";
    return false;
  }
  if (geteuid() != 0) return true;
  const char* disabled = std::getenv("QTWEBENGINE_DISABLE_SANDBOX");
  const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  // The variable counts as set for "1" but not for "" or "0"; the switch is found anywhere in the
  // flags.
  if ((disabled != nullptr && disabled[0] != '\0' && std::strcmp(disabled, "0") != 0) ||
      (flags != nullptr && std::strstr(flags, "--no-sandbox") != nullptr)) {
    return true;
  }
  if (why != nullptr) *why = "running as root: the browser's page processes cannot be sandboxed";
  return false;
}

// A page whose script dialogs can be silenced.
class WebBrowser::SilentPage final : public QWebEnginePage {
 public:
  explicit SilentPage(QObject* parent) : QWebEnginePage(parent) {}
  bool silent = false;

 protected:
  void javaScriptAlert(const QUrl& origin, const QString& text) override {
    if (!silent) QWebEnginePage::javaScriptAlert(origin, text);
  }
  bool javaScriptConfirm(const QUrl& origin, const QString& text) override {
    // False is the answer of a pressed Cancel, so a silenced script sees a refusal.
    return silent ? false : QWebEnginePage::javaScriptConfirm(origin, text);
  }
  bool javaScriptPrompt(const QUrl& origin, const QString& text, const QString& value, QString* result) override {
    // `result` stays untouched when silent, as false already means that nothing was entered.
    return silent ? false : QWebEnginePage::javaScriptPrompt(origin, text, value, result);
  }
};

WebBrowser::WebBrowser(QWidget* parent) : view_(NewView(parent)) {
  // The view is the page's parent, so deleting the view deletes the page with it.
  page_ = new SilentPage(view_.data());
  view_->setPage(page_);
  // The view is the connection's context, so the connection ends with it. The callback is looked
  // up when the signal fires and can therefore be set or replaced after construction.
  QObject::connect(page_, &QWebEnginePage::loadFinished, view_.data(), [this](bool ok) {
    if (navigate_complete_) navigate_complete_(CurrentUrl(), ok);
  });
  view_->setUrl(QUrl(QStringLiteral("about:blank")));
}

WebBrowser::~WebBrowser() {
  if (QWebEngineView* view = view_.data()) {
    // The handler captures `this`, so it is cut off first: a signal sent while the view is being
    // deleted must not reach a browser that is half destroyed.
    QObject::disconnect(page_, nullptr, view, nullptr);
    delete view;
  }
}

QWidget* WebBrowser::widget() const { return view_.data(); }

// True means only that the load was started; whether it succeeded is told to the navigate-complete
// callback.
bool WebBrowser::Navigate(std::string_view url) {
  const QUrl parsed = ParseUrl(url);
  if (view_.isNull() || !parsed.isValid()) return false;
  view_->load(parsed);
  return true;
}

bool WebBrowser::NavigatePost(std::string_view url, std::string_view body, std::string_view headers) {
  const QUrl parsed = ParseUrl(url);
  if (view_.isNull() || !parsed.isValid()) return false;
  QWebEngineHttpRequest request(parsed, QWebEngineHttpRequest::Post);
  // The length is passed explicitly, so a body with zero bytes in it is sent whole.
  request.setPostData(QByteArray(body.data(), static_cast<qsizetype>(body.size())));
  size_t pos = 0;
  // For "A: 1\r\nB: 2" (10 characters) the first line ends at 4 and pos becomes 6; the second has
  // no line break, so end is 10, pos becomes 12 and the loop stops.
  while (pos < headers.size()) {
    size_t end = headers.find("\r\n", pos);
    if (end == std::string_view::npos) end = headers.size();
    const std::string_view line = headers.substr(pos, end - pos);
    const size_t colon = line.find(':');
    // Blank lines and lines starting with a colon are dropped as well, since they give no header
    // name.
    if (colon != std::string_view::npos && colon > 0) {
      const QByteArray name(line.data(), static_cast<qsizetype>(colon));
      // Only the first colon splits the line, so "X: a:b" keeps the value "a:b".
      const QByteArray value = QByteArray(line.data() + colon + 1, static_cast<qsizetype>(line.size() - colon - 1)).trimmed();
      request.setHeader(name.trimmed(), value);
    }
    pos = end + 2;
  }
  view_->load(request);
  return true;
}

bool WebBrowser::GoBack() {
  // Tested beforehand because back() returns nothing that would tell the caller it had no page to
  // go to.
  if (view_.isNull() || !view_->history()->canGoBack()) return false;
  view_->back();
  return true;
}

bool WebBrowser::GoForward() {
  if (view_.isNull() || !view_->history()->canGoForward()) return false;
  view_->forward();
  return true;
}

void WebBrowser::Stop() {
  if (!view_.isNull()) view_->stop();
}

void WebBrowser::Refresh() {
  if (!view_.isNull()) view_->reload();
}

bool WebBrowser::Exec(EditCommand command) {
  if (view_.isNull()) return false;
  QWebEnginePage::WebAction action = QWebEnginePage::NoWebAction;
  switch (command) {
    case EditCommand::kCut: action = QWebEnginePage::Cut; break;
    case EditCommand::kCopy: action = QWebEnginePage::Copy; break;
    case EditCommand::kPaste: action = QWebEnginePage::Paste; break;
    case EditCommand::kUndo: action = QWebEnginePage::Undo; break;
    case EditCommand::kRedo: action = QWebEnginePage::Redo; break;
    case EditCommand::kSelectAll: action = QWebEnginePage::SelectAll; break;
  }
  // A number cast to EditCommand that has no case above, such as 14, ends here with nothing done.
  if (action == QWebEnginePage::NoWebAction) return false;
  page_->triggerAction(action);
  return true;
}

void WebBrowser::SetSilent(bool silent) {
  // The page reads the flag at each dialog, so a change also applies to the page already loaded.
  if (page_ != nullptr && !view_.isNull()) page_->silent = silent;
}

QWidget* WebBrowser::DocumentWidget() const { return view_.isNull() ? nullptr : view_->focusProxy(); }

// The completion callback gets its URL from here, so after a redirect it is told the address
// reached, not the one asked for.
std::string WebBrowser::CurrentUrl() const {
  return view_.isNull() ? std::string() : view_->url().toString().toStdString();
}

}  // namespace miravo::browser
