// The streaming control's COM identity and its dual interface, as hosts see them: the
// class id, ProgIDs, the interface `ITessaroObject` with its eight methods and their
// dispatch ids. libtessaro.so serves the class; hosts (wardle) create it by class id and
// call it by dispatch id.
//
// Threading: the control is apartment-threaded: every call on the host's thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/com_base.h"

namespace miravo {

// wire format (registered and compiled into hosts): do not renumber
inline constexpr com::Guid kTessaroObjectClass{
    0xAF4DC364, 0x85B1, 0x48F7, {0xA3, 0xCD, 0xAB, 0x23, 0x2A, 0x83, 0x45, 0x65}};
inline constexpr com::Guid kIidTessaroObject{
    0xC643C89A, 0x18DB, 0x4B02, {0xA2, 0x19, 0x04, 0xC3, 0xF4, 0x4D, 0xC4, 0x03}};
inline constexpr com::Guid kIidTessaroObjectEvents{
    0x4DEF1725, 0xBE14, 0x4723, {0x82, 0x3E, 0x7C, 0x77, 0x24, 0x38, 0x6E, 0x80}};
inline constexpr com::Guid kTessaroTypeLib{
    0x7B6D3D22, 0xFF18, 0x4F77, {0xAF, 0xE8, 0xE4, 0xD4, 0x0A, 0x79, 0x2A, 0x3A}};
// The library's own AppID (named "tessaro").
inline constexpr com::Guid kTessaroAppId{
    0x1F0C2E7A, 0x5B3D, 0x4C8E, {0x9A, 0x71, 0x6D, 0x2E, 0x4B, 0x8F, 0x0C, 0x35}};
inline constexpr char kTessaroProgId[] = "tessaro.TessaroObject.1";
inline constexpr char kTessaroVersionIndependentProgId[] = "tessaro.TessaroObject";
inline constexpr char kTessaroFriendlyName[] = "CTessaroObject Object";
inline constexpr char kTessaroLibraryName[] = "libtessaro.so";

// Dispatch ids. wire format: do not renumber
namespace tessaro_dispid {
inline constexpr int32_t kSetP2PServer = 1;
inline constexpr int32_t kSelectChannel = 2;
inline constexpr int32_t kRun = 3;
inline constexpr int32_t kStop = 4;
inline constexpr int32_t kGetVersion = 5;
inline constexpr int32_t kGetLogFile = 6;
inline constexpr int32_t kSimpleSelectChannel = 7;
inline constexpr int32_t kSimpleSelectByURL = 8;
}  // namespace tessaro_dispid

// The dual interface: every method answers kOk and puts its result text into `ret`.
class ITessaroObject : public com::Dispatch {
 public:
  virtual com::HResult SetP2PServer(const std::u16string& server, uint16_t port, std::u16string* ret) = 0;
  virtual com::HResult SelectChannel(const std::u16string& channel, std::u16string* ret) = 0;
  virtual com::HResult Run(std::u16string* ret) = 0;
  virtual com::HResult Stop(std::u16string* ret) = 0;
  virtual com::HResult GetVersion(std::u16string* ret) = 0;
  virtual com::HResult GetLogFile(std::u16string* ret) = 0;
  virtual com::HResult SimpleSelectChannel(const std::u16string& server, uint16_t port, const std::u16string& channel,
                                           std::u16string* ret) = 0;
  virtual com::HResult SimpleSelectByURL(const std::u16string& url, std::u16string* ret) = 0;

 protected:
  ~ITessaroObject() = default;
};

}  // namespace miravo
