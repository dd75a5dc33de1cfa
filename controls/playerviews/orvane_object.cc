// liborvane.so: the player-view manager as an in-process COM-style server. One class,
// ViewMgr2Object (IPlayerViewSource, IViewMgr2, dispatch, unknown), wraps a
// PlayerViewFactory with the UI engine's host lookup and real player sessions; the four
// exports make, count and (un)register it.
//
// Threading: apartment: every call on the main client's UI thread.
#include <atomic>
#include <string>
#include <vector>

#include "base/clock.h"
#include "controls/playerviews/orvane_api.h"
#include "controls/playerviews/player_views.h"
#include "platform/com/dispatch_args.h"
#include "platform/com/inproc_server.h"

namespace miravo {
namespace {

using com::HResult;
using com::Variant;

com::InprocLibrary g_library;

class ViewMgr2Object final : public com::RefCounted<IPlayerViewSource> {
 public:
  ViewMgr2Object() : views_(EngineHostResolver(), SessionPlayerControlFactory(), SystemClock::Default()) {
    ++g_library.live_objects;
  }

  HResult CreateTestDlg() override { return com::kOk; }
  // E_FAIL on every path: automation callers find the view on the bus.
  HResult CreateWMPDlg(int32_t h) override {
    (void)CreateView(PlayerViewKind::kWindowsMedia, h);
    return com::kFail;
  }
  HResult SetLocalCtrl(ComponentBus* bus) override {
    views_.SetBus(bus);
    return com::kOk;
  }
  HResult CreateRMDlg(int32_t h) override {
    (void)CreateView(PlayerViewKind::kReal, h);
    return com::kFail;
  }
  PlayerViewApi* CreateView(PlayerViewKind kind, int32_t h) override {
    return views_.CreateView(kind, static_cast<PlayerViewHwnd>(h));
  }

  HResult Invoke(int32_t dispid, const std::vector<Variant>& args, Variant* result) override {
    namespace id = viewmgr2_dispid;
    if (result != nullptr) *result = Variant();
    switch (dispid) {
      case id::kCreateTestDlg:
        if (const HResult check = com::CheckArguments("", args); check != com::kOk) return check;
        return CreateTestDlg();
      case id::kCreateWMPDlg:
      case id::kCreateRMDlg: {
        if (const HResult check = com::CheckArguments("N", args); check != com::kOk) return check;
        const auto handle = static_cast<int32_t>(args[0].number);
        return dispid == id::kCreateWMPDlg ? CreateWMPDlg(handle) : CreateRMDlg(handle);
      }
      case id::kSetLocalCtrl:
        return com::kTypeMismatch;
      default:
        return com::kMemberNotFound;
    }
  }

 protected:
  ~ViewMgr2Object() override { --g_library.live_objects; }
  void* InterfaceFor(const com::Guid& iid) override {
    if (iid == kIidPlayerViewSource) return static_cast<IPlayerViewSource*>(this);
    if (iid == kOrvaneIdentity.iid) return static_cast<IViewMgr2*>(this);
    if (iid == com::kIidDispatch) return static_cast<com::Dispatch*>(this);
    return RefCounted<IPlayerViewSource>::InterfaceFor(iid);
  }

 private:
  PlayerViewFactory views_;
};

com::ClassRegistration Registration() {
  return com::RegistrationOf(kOrvaneIdentity);
}

}  // namespace
}  // namespace miravo

MIRAVO_INPROC_SERVER_ENTRY_POINTS(miravo::ViewMgr2Object, miravo::kOrvaneIdentity.clsid, miravo::g_library,
                                  miravo::Registration)
MIRAVO_INPROC_SERVER_REGISTER(miravo::g_library, miravo::Registration)
