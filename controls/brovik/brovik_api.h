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
inline constexpr com::Guid kRyBrowserClass{
    0x0EDD4A2F, 0x83D7, 0x463C, {0xB2, 0x84, 0xA2, 0xD1, 0xD9, 0x73, 0xE5, 0x11}};
inline constexpr com::Guid kIidRyBrowser{
    0xB94D28FC, 0xE24F, 0x4B17, {0x93, 0xD9, 0x19, 0xD0, 0x1A, 0x0C, 0x5F, 0x1A}};
inline constexpr com::Guid kBrovikTypeLib{
    0xBCCE9AB4, 0x5C66, 0x4CC7, {0x95, 0x6A, 0x98, 0xDD, 0x85, 0x24, 0xF3, 0x46}};
// The library's own AppID (named "brovik").
inline constexpr com::Guid kBrovikAppId{
    0x3D7C51E2, 0x9A4B, 0x4F06, {0x8E, 0x21, 0x5C, 0x77, 0xB0, 0x4A, 0x19, 0xD3}};
inline constexpr char kBrovikProgId[] = "brovik.RyBrowser.1";
inline constexpr char kBrovikVersionIndependentProgId[] = "brovik.RyBrowser";
inline constexpr char kBrovikFriendlyName[] = "CRyBrowser Object";
inline constexpr char kBrovikLibraryName[] = "libbrovik.so";

// Dispatch ids. wire format: do not renumber
namespace brovik_dispid {
inline constexpr int32_t kCreate = 1;
inline constexpr int32_t kNavigate = 2;
inline constexpr int32_t kDestroy = 3;
inline constexpr int32_t kMoveWindow = 4;
inline constexpr int32_t kGoBack = 5;
inline constexpr int32_t kGoForward = 6;
inline constexpr int32_t kStop = 7;
inline constexpr int32_t kRefresh = 8;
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
