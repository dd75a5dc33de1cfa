// libglimsa.so: the animated image control as an in-process COM-style server. One class,
// GlimsaObject (IGlimsaCtrl, dispatch, unknown), wraps a GlimsaControl that shows its
// pictures in the UI engine's windows; one AnimationTicker serves every control of the
// process from library load to unload; the four exports make, count and (un)register it.
//
// Threading: apartment: every call on the host's UI thread; the ticker on its own thread.
#include <QApplication>
#include <QMetaObject>
#include <QWidget>

#include <atomic>
#include <string>
#include <vector>

#include "base/clock.h"
#include "controls/glimsa/glimsa_api.h"
#include "controls/glimsa/glimsa_control.h"
#include "platform/com/dispatch_args.h"
#include "platform/com/inproc_server.h"
#include "platform/text/utf16.h"
#include "platform/ui/qt_engine_window.h"

namespace miravo {
namespace {

using com::HResult;
using com::Variant;

com::InprocLibrary g_library;

// The process's ticker: started when the library is loaded, stopped and joined when it
// is unloaded (or the process ends).
AnimationTicker g_ticker(AnimationTicker::Options{});

// The engine window of a handle, on the UI thread; null when there is none.
QWidget* FindEngineWidget(uint32_t handle) {
  if (handle == 0 || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return nullptr;
  for (QWidget* w : QApplication::allWidgets()) {
    QtEngineWindow* window = EngineWindowOf(w);
    if (window != nullptr && window->Widget() == w && window->Handle() == handle) return w;
  }
  return nullptr;
}

// The UI engine's windows: invalidation from the ticker goes to the UI thread as a queued
// call that looks the window up there.
class EngineDisplayWindows final : public DisplayWindows {
 public:
  bool IsWindow(uint32_t window) override { return FindEngineWidget(window) != nullptr; }
  void Invalidate(uint32_t window, const DisplayRect& r) override {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    QMetaObject::invokeMethod(
        app,
        [window, r] {
          if (QWidget* w = FindEngineWidget(window)) w->update(QRect(r.left, r.top, r.right - r.left, r.bottom - r.top));
        },
        Qt::QueuedConnection);
  }
  bool PixelsPerInch(uint32_t window, int* x, int* y) override {
    QWidget* w = FindEngineWidget(window);
    if (w == nullptr) return false;
    *x = w->logicalDpiX();
    *y = w->logicalDpiY();
    return true;
  }
};

bool EqualsIgnoringCase(std::u16string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t c = a[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    char d = b[i];
    if (d >= 'A' && d <= 'Z') d = static_cast<char>(d - 'A' + 'a');
    if (c != static_cast<char16_t>(d)) return false;
  }
  return true;
}

class GlimsaObject final : public com::RefCounted<IGlimsaCtrl> {
 public:
  GlimsaObject() : control_(SystemClock::Default(), &display_, &g_ticker) { ++g_library.live_objects; }

  HResult LoadFromFile(const std::u16string& path, int32_t display_window) override {
    return control_.LoadFromFile(Utf16ToUtf8(path), static_cast<uint32_t>(display_window)) ? com::kOk
                                                                                                : com::kFalse;
  }
  HResult GetIDsOfNames(const std::u16string& name, int32_t* dispid) override {
    if (dispid == nullptr) return com::kPointer;
    static constexpr struct {
      const char* name;
      int32_t id;
    } kNames[] = {{"LoadFromFile", glimsa_dispid::kLoadFromFile}, {"bstrPath", 0}, {"hDisplayWnd", 1}};
    for (const auto& n : kNames) {
      if (EqualsIgnoringCase(name, n.name)) {
        *dispid = n.id;
        return com::kOk;
      }
    }
    return kUnknownName;
  }
  HResult Draw(int32_t left, int32_t top, DibTarget* target) override {
    control_.Draw(left, top, target);
    return com::kOk;
  }
  HResult GetExtent(int32_t* width, int32_t* height) override {
    if (width == nullptr || height == nullptr) return com::kPointer;
    *width = control_.extent_width();
    *height = control_.extent_height();
    return com::kOk;
  }

  HResult Invoke(int32_t dispid, const std::vector<Variant>& args, Variant* result) override {
    if (result != nullptr) *result = Variant();
    if (dispid != glimsa_dispid::kLoadFromFile) return com::kMemberNotFound;
    if (const HResult check = com::CheckArguments("SN", args); check != com::kOk) return check;
    return LoadFromFile(args[0].text, static_cast<int32_t>(args[1].number));
  }

 protected:
  ~GlimsaObject() override { --g_library.live_objects; }
  void* InterfaceFor(const com::Guid& iid) override {
    if (iid == kGlimsaIdentity.iid) return static_cast<IGlimsaCtrl*>(this);
    if (iid == com::kIidDispatch) return static_cast<com::Dispatch*>(this);
    return RefCounted<IGlimsaCtrl>::InterfaceFor(iid);
  }

 private:
  EngineDisplayWindows display_;
  GlimsaControl control_;
};

com::ClassRegistration Registration() {
  com::ClassRegistration r = com::RegistrationOf(kGlimsaIdentity);
  r.control = true;
  r.misc_status = "0";
  return r;
}

}  // namespace
}  // namespace miravo

using miravo::com::HResult;

MIRAVO_INPROC_SERVER_ENTRY_POINTS(miravo::GlimsaObject, miravo::kGlimsaIdentity.clsid, miravo::g_library,
                                  miravo::Registration)

extern "C" __attribute__((visibility("default"))) HResult DllRegisterServer() {
  namespace com = miravo::com;
  const HResult r = miravo::g_library.Register(miravo::Registration());
  if (com::Failed(r)) return r;
  // The view status for the content aspect (1): the control's misc-status bits.
  return com::ClassRegistry::Edit(com::ClassRegistry::DefaultPath(), [](com::RegistryTree* t) {
    return t->Set("CLSID\\" + miravo::kGlimsaIdentity.clsid.ToString() + "\\MiscStatus\\1", "", "131473");
  });
}
