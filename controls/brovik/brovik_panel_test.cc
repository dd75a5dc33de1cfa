// The browser panel through libbrovik.so, registered and created by class id like any
// host would, in a UI engine control, against a loopback HTTP server that records what
// the browser really sent.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QScreen>
#include <QTest>
#include <QWebEngineView>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "controls/brovik/brovik_api.h"
#include "platform/com/class_registry.h"
#include "platform/com/com_runtime.h"
#include "platform/text/utf16.h"
#include "testing/http_fixture/http_fixture.h"
#include "testing/ui_host/ui_test_host.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

using com::ComPtr;
using com::Variant;

// Runs Qt's loop until `done` holds (a bound for a broken test, not a timing).
bool Spin(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  return testing::WaitUntil(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return done();
      },
      bound);
}

class BrovikPanelTest : public UiEngineFixture {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(com::RegisterServer(BROVIK_LIBRARY), com::kOk); }

  void SetUp() override {
    UiEngineFixture::SetUp();
    ASSERT_NE(TopLevel(&top_, 500, 400), nullptr);
    host_window_ = Child(&host_, kClassBrovik2, top_.window(), 0, 0, 0, 480, 360);
    ASSERT_NE(host_window_, nullptr);
    ASSERT_TRUE(server_.Start());
    ASSERT_EQ(com::CreateInstance(kBrovikIdentity.clsid, kBrovikIdentity.iid, browser_.OutVoid()), com::kOk);
  }
  void TearDown() override {
    if (browser_) (void)browser_->Destroy();
    browser_.Reset();
    server_.Stop();
    top_.window()->Close();
    UiEngineFixture::TearDown();
  }

  QWebEngineView* View() { return host_window_->Widget()->findChild<QWebEngineView*>(); }

  // Navigates by GET and waits until the page of `path` has loaded.
  void Open(const std::string& path) {
    ASSERT_EQ(browser_->Navigate(Utf8ToUtf16(server_.Url(path)), nullptr, 0), com::kOk);
    ASSERT_TRUE(WaitShown(path));
  }
  bool WaitShown(const std::string& path) {
    return Spin([&] { return View() != nullptr && View()->url().path().toStdString() == path && Loaded(); });
  }
  bool Loaded() {
    return Eval("document.readyState") == "complete";
  }
  // The text result of a script on the page.
  std::string Eval(const std::string& script) {
    QWebEngineView* view = View();
    if (view == nullptr) return "";
    bool done = false;
    std::string out;
    view->page()->runJavaScript(QString::fromStdString(script), [&](const QVariant& v) {
      out = v.toString().toStdString();
      done = true;
    });
    if (!Spin([&] { return done; })) return "";
    return out;
  }
  size_t RequestsFor(const std::string& path) {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  static std::string Header(const testing::HttpFixtureRequest& r, const std::string& name) {
    for (const auto& [n, v] : r.headers) {
      if (QString::fromStdString(n).compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0) return v;
    }
    return "";
  }
  // Pages that are never kept, so going back and forward asks the server again.
  void SetPage(const std::string& path, const std::string& body) {
    testing::HttpFixtureRoute route;
    route.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}};
    route.body = body;
    server_.Set(path, route);
  }

  TestHost top_{"main"};
  TestHost host_{"ie"};
  UiEngineWindow* host_window_ = nullptr;
  testing::HttpFixture server_;
  ComPtr<IRyBrowser> browser_;
};

// The registration names the class in-process, apartment-threaded and programmable, with
// its AppID "brovik".
TEST_F(BrovikPanelTest, TheRegistrationMarksTheClassProgrammable) {
  com::RegistryTree tree;
  ASSERT_TRUE(com::ClassRegistry::Load(com::ClassRegistry::DefaultPath(), &tree));
  const std::string key = "CLSID\\" + kBrovikIdentity.clsid.ToString();
  EXPECT_TRUE(tree.HasKey(key + "\\Programmable"));
  std::string value;
  EXPECT_TRUE(tree.Get(key + "\\InprocServer32", "ThreadingModel", &value));
  EXPECT_EQ(value, "Apartment");
  EXPECT_TRUE(tree.Get(key, "AppID", &value));
}

TEST_F(BrovikPanelTest, AnswersFalseWithoutAPanelAndCreatesAndDestroysOnce) {
  EXPECT_EQ(browser_->Navigate(u"about:blank", nullptr, 0), com::kFalse);
  EXPECT_EQ(browser_->MoveWindow(0, 0, 10, 10), com::kFalse);
  EXPECT_EQ(browser_->GoBack(), com::kFalse);
  EXPECT_EQ(browser_->Refresh(), com::kFalse);
  EXPECT_EQ(browser_->Destroy(), com::kFalse);
  EXPECT_EQ(browser_->Create(0), com::kFalse);           // no window
  EXPECT_EQ(browser_->Create(0x7FFFFF), com::kFalse);    // no window of that handle
  ASSERT_EQ(browser_->Create(host_window_->Handle()), com::kOk);
  ASSERT_NE(View(), nullptr);
  const QWidget* panel = View()->parentWidget();
  EXPECT_EQ(panel->size(), host_window_->Widget()->size());  // over the host's client area
  EXPECT_EQ(browser_->Create(host_window_->Handle()), com::kFalse);  // one panel at a time
  EXPECT_EQ(browser_->MoveWindow(5, 6, 200, 100), com::kOk);
  EXPECT_EQ(panel->geometry(), QRect(5, 6, 200, 100));
  EXPECT_EQ(browser_->Destroy(), com::kOk);
  EXPECT_EQ(View(), nullptr);
  EXPECT_EQ(browser_->Destroy(), com::kFalse);
  ASSERT_EQ(browser_->Create(host_window_->Handle()), com::kOk);  // a new one after Destroy
  EXPECT_NE(View(), nullptr);
}

TEST_F(BrovikPanelTest, AsRootWithTheSandboxOnNoPanelIsMade) {
  if (geteuid() != 0) GTEST_SKIP() << "only root runs the browser without its sandbox";
  const std::string saved = std::getenv("QTWEBENGINE_DISABLE_SANDBOX") ? std::getenv("QTWEBENGINE_DISABLE_SANDBOX") : "";
  unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
  // The browser would end the whole process; the panel declines instead.
  EXPECT_EQ(browser_->Create(host_window_->Handle()), com::kFalse);
  EXPECT_EQ(View(), nullptr);
  if (!saved.empty()) setenv("QTWEBENGINE_DISABLE_SANDBOX", saved.c_str(), 1);
  EXPECT_EQ(browser_->Create(host_window_->Handle()), com::kOk);
}

TEST_F(BrovikPanelTest, FormDataGoesOutAsAPostWithItsBytesAndTheFormContentType) {
  SetPage("/form", "<html><body>posted</body></html>");
  SetPage("/plain", "<html><body>plain</body></html>");
  ASSERT_EQ(browser_->Create(host_window_->Handle()), com::kOk);
  const std::string data = "name=%E4%B8%AD&x=1+2&empty=";
  ASSERT_EQ(browser_->Navigate(Utf8ToUtf16(server_.Url("/form")), data.data(), static_cast<int32_t>(data.size())),
            com::kOk);
  ASSERT_TRUE(Spin([&] { return RequestsFor("/form") == 1; }));
  // With data but a length of 0, and through the dispatch interface: a plain GET.
  Variant result;
  ASSERT_EQ(browser_->Invoke(brovik_dispid::kNavigate,
                             {Variant::Text(Utf8ToUtf16(server_.Url("/plain"))), Variant::Text(u"a=1"),
                              Variant::I32(0)},
                             &result),
            com::kOk);
  ASSERT_TRUE(Spin([&] { return RequestsFor("/plain") == 1; }));
  std::vector<testing::HttpFixtureRequest> requests = server_.Requests();
  std::erase_if(requests, [](const auto& r) { return r.path != "/form" && r.path != "/plain"; });
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, data);
  EXPECT_EQ(Header(requests[0], "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(Header(requests[0], "Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(Header(requests[1], "Content-Type"), "");
  EXPECT_EQ(browser_->Navigate(u"not a url", nullptr, 0), com::kInvalidArg);
  EXPECT_EQ(browser_->Invoke(brovik_dispid::kNavigate, {Variant::Text(u"x")}, nullptr), com::kBadParamCount);
  EXPECT_EQ(browser_->Invoke(99, {}, nullptr), com::kMemberNotFound);
}

TEST_F(BrovikPanelTest, BackAndForwardRequestThePagesOfTheHistory) {
  SetPage("/a", "<html><body>a</body></html>");
  SetPage("/b", "<html><body>b</body></html>");
  ASSERT_EQ(browser_->Create(host_window_->Handle()), com::kOk);
  Open("/a");
  Open("/b");
  EXPECT_EQ(browser_->GoForward(), com::kFail);  // nothing ahead
  ASSERT_EQ(browser_->GoBack(), com::kOk);
  ASSERT_TRUE(WaitShown("/a"));
  ASSERT_EQ(browser_->Invoke(brovik_dispid::kGoForward, {}, nullptr), com::kOk);
  ASSERT_TRUE(WaitShown("/b"));
  ASSERT_EQ(browser_->Refresh(), com::kOk);
  ASSERT_TRUE(Spin([&] { return RequestsFor("/b") == 3; }));
  std::vector<std::string> paths = server_.RequestPaths();
  std::erase_if(paths, [](const std::string& p) { return p != "/a" && p != "/b"; });
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "/a", "/b", "/b"}));
}

TEST_F(BrovikPanelTest, CtrlShortcutsInThePageRunTheEditingCommands) {
  SetPage("/edit", "<html><body><textarea id=t></textarea></body></html>");
  ASSERT_EQ(browser_->Create(host_window_->Handle()), com::kOk);
  Open("/edit");
  top_.window()->Show(true);
  QWidget* document = View()->focusProxy();
  ASSERT_NE(document, nullptr);
  QApplication::setActiveWindow(top_.window()->Widget()->window());
  document->setFocus();
  ASSERT_TRUE(Spin([&] { return document->hasFocus(); }));
  Eval("document.getElementById('t').focus(); 'ok'");
  ASSERT_TRUE(Spin([&] { return Eval("document.activeElement.id") == "t"; }));
  const auto value = [&] { return Eval("document.getElementById('t').value"); };
  // Keys go in as the user's do: through the window, to the page's focused widget.
  QWindow* window = top_.window()->Widget()->window()->windowHandle();
  ASSERT_NE(window, nullptr);
  // The page drops keys until its input focus has settled: probe until one arrives, then
  // clear the field with keys too, so that no probe can land after the clearing.
  ASSERT_TRUE(Spin([&] {
    QTest::keyClick(window, 'q');
    return Spin([&] { return !value().empty(); }, std::chrono::seconds(2));
  }));
  QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(window, Qt::Key_Backspace);
  ASSERT_TRUE(Spin([&] { return value().empty(); }));
  for (char c : std::string("hello")) QTest::keyClick(window, c);
  ASSERT_TRUE(Spin([&] { return value() == "hello"; }));  // plain keys reach the page

  QApplication::clipboard()->clear();
  QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(window, Qt::Key_X, Qt::ControlModifier);
  ASSERT_TRUE(Spin([&] { return value().empty(); }));
  // The cut text reaches the clipboard on its own way, after the page changed.
  ASSERT_TRUE(Spin([&] { return QApplication::clipboard()->text() == "hello"; }));
  QTest::keyClick(window, Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(Spin([&] { return value() == "hello"; }));
  QTest::keyClick(window, Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(Spin([&] { return value() == "hellohello"; }));  // one paste per press
  QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier);
  ASSERT_TRUE(Spin([&] { return value() == "hello"; }));  // one undo per press
  QTest::keyClick(window, Qt::Key_Y, Qt::ControlModifier);
  ASSERT_TRUE(Spin([&] { return value() == "hellohello"; }));
  Eval("document.getElementById('t').value = 'copy me'; 'ok'");
  QApplication::clipboard()->clear();
  QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier);
  ASSERT_TRUE(Spin([&] { return QApplication::clipboard()->text() == "copy me"; }));
  EXPECT_EQ(value(), "copy me");
  // Ctrl with a key outside the table is the page's own (Ctrl+B does nothing in a text
  // area); the next plain key still lands.
  QTest::keyClick(window, Qt::Key_B, Qt::ControlModifier);
  QTest::keyClick(window, Qt::Key_End);
  QTest::keyClick(window, '!');
  ASSERT_TRUE(Spin([&] { return value() == "copy me!"; }));
}

// The page is really drawn: a red page fills the panel's area, in the window's own picture
// and, on an X server (the xvfb runs of this test), on the screen itself, also where the
// display gives no OpenGL (BROVIK_EXPECT_NO_GL says the run made sure of that).
TEST_F(BrovikPanelTest, ARedPageIsDrawnInThePanelArea) {
  if (qEnvironmentVariableIsSet("BROVIK_EXPECT_NO_GL")) {
    const QOpenGLContext* shared = QOpenGLContext::globalShareContext();
    ASSERT_TRUE(shared == nullptr || !shared->isValid()) << "this run was meant to have no OpenGL";
  }
  SetPage("/red", "<html><body style=\"margin:0;background:#ff0000\"></body></html>");
  ASSERT_EQ(browser_->Create(host_window_->Handle()), com::kOk);
  Open("/red");
  QWidget* host = host_window_->Widget();
  QWidget* top = host->window();
  const auto red = [](const QColor& c) { return c.red() > 230 && c.green() < 30 && c.blue() < 30; };
  EXPECT_TRUE(Spin([&] {
    const QImage image = top->grab().toImage();
    return red(image.pixelColor(host->mapTo(top, host->rect().center()) * image.devicePixelRatio()));
  })) << "the window's picture of the panel never turned red";
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) return;
  QScreen* screen = top->screen();
  ASSERT_NE(screen, nullptr);
  EXPECT_TRUE(Spin([&] {
    const QPoint centre = host->mapToGlobal(host->rect().center());
    const QImage image = screen->grabWindow(0, centre.x(), centre.y(), 1, 1).toImage();
    return !image.isNull() && red(image.pixelColor(0, 0));
  })) << "the screen never showed the panel red";
}

}  // namespace
}  // namespace miravo
