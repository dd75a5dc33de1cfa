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

// wire format (registered and compiled into hosts): do not renumber
inline constexpr com::Guid kViewMgr2Class{
    0xE2EBF5A1, 0x41BC, 0x449D, {0x84, 0x9A, 0xD5, 0xC8, 0x78, 0xF0, 0xAA, 0x4E}};
inline constexpr com::Guid kIidViewMgr2{
    0xCAB71406, 0x0D8F, 0x477F, {0x8B, 0xE7, 0x94, 0xE7, 0x2C, 0x85, 0x19, 0xB7}};
// The in-process interface beside IViewMgr2 (not in the type library: no automation).
inline constexpr com::Guid kIidPlayerViewSource{
    0x801788A9, 0x38EB, 0x43EC, {0x86, 0xD7, 0x3F, 0x5E, 0x81, 0xAC, 0x3D, 0x86}};
inline constexpr com::Guid kOrvaneTypeLib{
    0xDDD957DE, 0x1933, 0x4047, {0x8F, 0xE3, 0xC9, 0x1F, 0xB3, 0x46, 0xA7, 0xFC}};
// The library's own AppID (named "orvane").
inline constexpr com::Guid kOrvaneAppId{
    0x5C2A8F3E, 0x7D41, 0x4B96, {0xA0, 0x3C, 0x1E, 0x82, 0x6F, 0x4D, 0x9B, 0x17}};
inline constexpr char kViewMgr2ProgId[] = "orvane.ViewMgr2.1";
inline constexpr char kViewMgr2VersionIndependentProgId[] = "orvane.ViewMgr2";
inline constexpr char kViewMgr2FriendlyName[] = "CViewMgr2 Object";
inline constexpr char kOrvaneLibraryName[] = "liborvane.so";

// Dispatch ids. wire format: do not renumber
namespace viewmgr2_dispid {
inline constexpr int32_t kCreateTestDlg = 1;
inline constexpr int32_t kCreateWMPDlg = 2;
inline constexpr int32_t kSetLocalCtrl = 3;
inline constexpr int32_t kCreateRMDlg = 4;
}  // namespace viewmgr2_dispid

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
