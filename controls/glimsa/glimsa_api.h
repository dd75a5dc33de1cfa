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

// Dispatch ids. wire format: do not renumber
namespace glimsa_dispid {
enum : int32_t { kLoadFromFile = 1 };
}  // namespace glimsa_dispid

// wire format (registered and compiled into hosts): do not renumber
inline constexpr com::ClassIdentity kGlimsaIdentity{
    "glimsa", "GlimsaCtrl", "CGlimsaCtrl Object", "libglimsa.so",
    // Class GlimsaCtrl, IGlimsaCtrl, the type library, the library's own AppID.
    MakeGuid("{E1B49869-3908-4500-9A72-4C704B5BE5B7}"), MakeGuid("{49A650B9-C05C-4A8A-817A-BF863E39332D}"),
    MakeGuid("{0AC2EFDB-01E7-4043-B849-A29764597848}"), MakeGuid("{3E7B1C52-9A04-4F6D-B28E-510C7A3D96E4}")};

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
