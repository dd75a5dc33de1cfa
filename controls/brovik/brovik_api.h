// The browser panel's COM identity and its dual interface `IRyBrowser`, as hosts see
// them: class id, ProgIDs, the eight operations and their dispatch ids. libbrovik.so
// serves the class; hosts create it by class id (or ProgID) and call it directly or by
// dispatch id.
//
// Threading: apartment: every call on the thread that created the object (the UI thread).
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/com_base.h"

namespace miravo {

// wire format (registered and compiled into hosts): do not renumber
inline constexpr com::ClassIdentity kBrovikIdentity{
    "brovik", "brovik.RyBrowser", "CRyBrowser Object", "libbrovik.so",
    // Class RyBrowser, IRyBrowser, the type library, the library's own AppID.
    MakeGuid("{0EDD4A2F-83D7-463C-B284-A2D1D973E511}"), MakeGuid("{B94D28FC-E24F-4B17-93D9-19D01A0C5F1A}"),
    MakeGuid("{BCCE9AB4-5C66-4CC7-956A-98DD8524F346}"), MakeGuid("{3D7C51E2-9A4B-4F06-8E21-5C77B04A19D3}")};

// Dispatch ids. wire format: do not renumber
namespace brovik_dispid {
enum : int32_t { kCreate = 1, kNavigate = 2, kDestroy = 3, kMoveWindow = 4, kGoBack = 5, kGoForward = 6, kStop = 7,
                 kRefresh = 8 };
}  // namespace brovik_dispid

// The panel. Every operation answers kFalse and does nothing while no panel exists
// (Create: when one exists already or the parent is no window).
class IRyBrowser : public com::Dispatch {
 public:
  // A panel over the client area of the window `parent` (a window layer handle), showing
  // "about:blank". kFalse also where no browser can run (as root with the sandbox on).
  virtual com::HResult Create(uint32_t parent) = 0;
  // A GET of `url`; with `post_data` and `length` of 1 or more, a form POST of those bytes
  // ("Content-Type: application/x-www-form-urlencoded"). kInvalidArg for a URL that does
  // not parse.
  virtual com::HResult Navigate(const std::u16string& url, const char* post_data, int32_t length) = 0;
  virtual com::HResult Destroy() = 0;
  virtual com::HResult MoveWindow(int32_t left, int32_t top, int32_t width, int32_t height) = 0;
  // kFail when the history has no page in that direction.
  virtual com::HResult GoBack() = 0;
  virtual com::HResult GoForward() = 0;
  virtual com::HResult Stop() = 0;
  virtual com::HResult Refresh() = 0;

 protected:
  ~IRyBrowser() = default;
};

}  // namespace miravo
