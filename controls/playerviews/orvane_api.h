// The player-view manager's COM identity and its dual interface, as the main client sees
// them: class id, ProgIDs, `IViewMgr2` with its four methods and their dispatch ids.
// liborvane.so serves the class; the main client creates it by class id (or ProgID
// "orvane.ViewMgr2"), hands it its bus with SetLocalCtrl and asks for views by the window
// handle of the control that hosts them. Automation callers find the views on the bus;
// the main client, in the same process, asks through IPlayerViewSource and gets the view
// back from the call.
//
// Threading: apartment: every call on the main client's UI thread.
#pragma once

#include <cstdint>

#include "controls/playerviews/player_view_api.h"
#include "platform/com/com_base.h"

namespace miravo {

// Dispatch ids. wire format: do not renumber
namespace viewmgr2_dispid {
enum : int32_t { kCreateTestDlg = 1, kCreateWMPDlg = 2, kSetLocalCtrl = 3, kCreateRMDlg = 4 };
}  // namespace viewmgr2_dispid

// wire format (registered and compiled into hosts): do not renumber
inline constexpr com::ClassIdentity kOrvaneIdentity{
    "orvane", "orvane.ViewMgr2", "CViewMgr2 Object", "liborvane.so",
    // Class ViewMgr2, IViewMgr2, the type library, the library's own AppID.
    MakeGuid("{E2EBF5A1-41BC-449D-849A-D5C878F0AA4E}"), MakeGuid("{CAB71406-0D8F-477F-8BE7-94E72C8519B7}"),
    MakeGuid("{DDD957DE-1933-4047-8FE3-C91FB346A7FC}"), MakeGuid("{5C2A8F3E-7D41-4B96-A03C-1E826F4D9B17}")};
inline constexpr com::Guid kIidPlayerViewSource = MakeGuid("{801788A9-38EB-43EC-86D7-3F5E81AC3D86}");

// The dual interface. Through Invoke, CreateTestDlg takes nothing and the two Create*Dlg
// take the host's window handle as a 32-bit number; SetLocalCtrl passes a pointer and is
// reached through the interface only (Invoke answers kTypeMismatch for it, so no number
// from a script becomes a pointer).
class IViewMgr2 : public com::Dispatch {
 public:
  // Does nothing; kOk.
  virtual com::HResult CreateTestDlg() = 0;
  // A Windows Media view inside the engine control of window handle `h`, attached to the
  // kept bus ({30,30}) and shown; kFail on every path: the caller finds the view on the bus.
  virtual com::HResult CreateWMPDlg(int32_t h) = 0;
  // Keeps the main client's bus (borrowed: it must outlive every view; never freed here).
  virtual com::HResult SetLocalCtrl(ComponentBus* bus) = 0;
  // The same as CreateWMPDlg with a RealPlayer view ({30,31}).
  virtual com::HResult CreateRMDlg(int32_t h) = 0;

 protected:
  ~IViewMgr2() = default;
};

// IViewMgr2 with the call the main client makes in process: the view made is handed back.
class IPlayerViewSource : public IViewMgr2 {
 public:
  // A view of `kind` inside the engine control of window handle `h`, attached to the kept
  // bus and shown; null when none could be made. Borrowed: the view ends with its window.
  virtual PlayerViewApi* CreateView(PlayerViewKind kind, int32_t h) = 0;

 protected:
  ~IPlayerViewSource() = default;
};

}  // namespace miravo
