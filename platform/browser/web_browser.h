// The web browser our components embed: one page view on QtWebEngine, with the operations
// a hosted browser offers its host (navigate with or without form data, history, stop,
// refresh, editing commands) and the one event the hosts use (a navigation completed).
//
//   host ── Navigate / NavigatePost / GoBack / ... ──▶ WebBrowser ──▶ QWebEngineView
//   host ◀── navigate complete (url, ok) ───────────── loadFinished
//
// The view is a child widget of the parent given at construction and goes with it; the
// browser object then answers every operation with nothing done. In silent mode the page's
// script dialogs (alert, confirm, prompt) are answered without showing anything. Where
// the display gives no OpenGL, the first browser switches Qt Quick (which draws the pages)
// to its software renderer, unless QT_QUICK_BACKEND chose one.
//
// Threading: UI thread only (the thread of the QApplication).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <QPointer>

class QWidget;
class QWebEngineView;

namespace miravo::browser {

// Editing commands, numbered as the hosted browser's command ids. wire format: do not renumber
enum class EditCommand : int32_t {
  kCut = 11,
  kCopy = 12,
  kPaste = 13,
  kUndo = 15,
  kRedo = 16,
  kSelectAll = 17,
};

class WebBrowser {
 public:
  using NavigateComplete = std::function<void(const std::string& url, bool ok)>;

  // Whether a browser can run in this process: the application must have been made with
  // shared GL contexts (Qt::AA_ShareOpenGLContexts). As root the page processes cannot be
  // sandboxed, and the browser refuses to start (ending the whole process) unless the
  // sandbox was turned off on purpose (QTWEBENGINE_DISABLE_SANDBOX or --no-sandbox in
  // QTWEBENGINE_CHROMIUM_FLAGS); such a process gets no browser. `why` (optional) says why.
  static bool CanStart(std::string* why = nullptr);

  // A view showing "about:blank" inside `parent` (borrowed; the view is its child).
  explicit WebBrowser(QWidget* parent);
  // Deletes the view when it is still there.
  ~WebBrowser();
  WebBrowser(const WebBrowser&) = delete;
  WebBrowser& operator=(const WebBrowser&) = delete;

  // The view; null once its parent took it away.
  QWidget* widget() const;

  // A GET of `url`; false (nothing done) for a URL that does not parse or without a view.
  [[nodiscard]] bool Navigate(std::string_view url);
  // A POST of `body` to `url` with `headers` ("Name: value\r\n" lines; a line without a
  // colon is skipped). False as for Navigate.
  [[nodiscard]] bool NavigatePost(std::string_view url, std::string_view body, std::string_view headers);
  // False when the history has no page in that direction.
  [[nodiscard]] bool GoBack();
  [[nodiscard]] bool GoForward();
  void Stop();
  void Refresh();
  // Runs the command on the page's focused content; false without a view.
  bool Exec(EditCommand command);
  void SetSilent(bool silent);

  // The widget that receives the page's keyboard input (the document window); null until
  // the page has been shown once.
  QWidget* DocumentWidget() const;
  std::string CurrentUrl() const;
  // Called after every finished navigation with its URL and whether it loaded.
  void SetNavigateComplete(NavigateComplete callback) { navigate_complete_ = std::move(callback); }

 private:
  class SilentPage;

  QPointer<QWebEngineView> view_;
  SilentPage* page_ = nullptr;  // owned by the view
  NavigateComplete navigate_complete_;
};

}  // namespace miravo::browser
