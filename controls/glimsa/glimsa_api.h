// The animated image control's COM identity and its dual interface, as outside hosts see
// them: class id, ProgIDs, `IGlimsaCtrl` with its one automation method (LoadFromFile,
// dispatch id 1) and the view-object calls a host makes to size and draw the control.
// libglimsa.so serves the class; no program of the suite creates it.
//
// Threading: apartment: LoadFromFile, Draw and GetExtent on the host's UI thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/com_base.h"

namespace miravo {

// wire format (registered and compiled into hosts): do not renumber
inline constexpr com::Guid kGlimsaCtrlClass{
    0xE1B49869, 0x3908, 0x4500, {0x9A, 0x72, 0x4C, 0x70, 0x4B, 0x5B, 0xE5, 0xB7}};
inline constexpr com::Guid kIidGlimsaCtrl{
    0x49A650B9, 0xC05C, 0x4A8A, {0x81, 0x7A, 0xBF, 0x86, 0x3E, 0x39, 0x33, 0x2D}};
inline constexpr com::Guid kGlimsaTypeLib{
    0x0AC2EFDB, 0x01E7, 0x4043, {0xB8, 0x49, 0xA2, 0x97, 0x64, 0x59, 0x78, 0x48}};
// The library's own AppID (named "glimsa").
inline constexpr com::Guid kGlimsaAppId{
    0x3E7B1C52, 0x9A04, 0x4F6D, {0xB2, 0x8E, 0x51, 0x0C, 0x7A, 0x3D, 0x96, 0xE4}};
inline constexpr char kGlimsaProgId[] = "GlimsaCtrl.1";
inline constexpr char kGlimsaVersionIndependentProgId[] = "GlimsaCtrl";
inline constexpr char kGlimsaFriendlyName[] = "CGlimsaCtrl Object";
inline constexpr char kGlimsaLibraryName[] = "libglimsa.so";

// Dispatch ids. wire format: do not renumber
namespace glimsa_dispid {
inline constexpr int32_t kLoadFromFile = 1;
}  // namespace glimsa_dispid

// A name GetIDsOfNames does not know. wire format: do not renumber
inline constexpr com::HResult kUnknownName = static_cast<com::HResult>(0x80020006);

// The header of a 16-bit frame: 40-byte info header, one plane, BI_RGB (x-r5-g5-b5),
// bottom-up rows padded to 4 bytes.
struct DibHeader {
  int32_t width = 0;
  int32_t height = 0;
  uint16_t planes = 1;
  uint16_t bit_count = 16;
  uint32_t compression = 0;  // BI_RGB
};

// Where the control draws: the host's device. Called during Draw only.
class DibTarget {
 public:
  // Copies the source rectangle of the DIB `bits` to the destination rectangle.
  virtual void StretchDIBits(int x, int y, int width, int height, int src_x, int src_y, int src_width,
                             int src_height, const uint8_t* bits, const DibHeader& header) = 0;

 protected:
  ~DibTarget() = default;
};

class IGlimsaCtrl : public com::Dispatch {
 public:
  // Shows the picture file at `path` (UTF-16) in the window of handle `display_window`
  // (0: none); GIFs animate. kOk when at least one frame was made, kFalse when the file
  // cannot be read or yields none (the control then shows nothing).
  virtual com::HResult LoadFromFile(const std::u16string& path, int32_t display_window) = 0;
  // Case-insensitive: "LoadFromFile" 1, "bstrPath" 0, "hDisplayWnd" 1; kUnknownName else.
  virtual com::HResult GetIDsOfNames(const std::u16string& name, int32_t* dispid) = 0;
  // The view object's draw: the current frame at (left, top) in the image size. kOk.
  virtual com::HResult Draw(int32_t left, int32_t top, DibTarget* target) = 0;
  // The extent the control asked its container for at the last load, in HIMETRIC
  // (0.01 mm) units.
  virtual com::HResult GetExtent(int32_t* width, int32_t* height) = 0;

 protected:
  ~IGlimsaCtrl() = default;
};

}  // namespace miravo
