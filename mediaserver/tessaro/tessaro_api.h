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

// Dispatch ids. wire format: do not renumber
namespace tessaro_dispid {
enum : int32_t { kSetP2PServer = 1, kSelectChannel = 2, kRun = 3, kStop = 4,
                 kGetVersion = 5, kGetLogFile = 6, kSimpleSelectChannel = 7, kSimpleSelectByURL = 8 };
}  // namespace tessaro_dispid

// wire format (registered and compiled into hosts): do not renumber
inline constexpr com::Guid kIidTessaroObjectEvents = MakeGuid("{4DEF1725-BE14-4723-823E-7C7724386E80}");
inline constexpr com::ClassIdentity kTessaroIdentity{
    "tessaro", "tessaro.TessaroObject", "CTessaroObject Object", "libtessaro.so",
    // Class TessaroObject, ITessaroObject, the type library, the library's own AppID.
    MakeGuid("{AF4DC364-85B1-48F7-A3CD-AB232A834565}"), MakeGuid("{C643C89A-18DB-4B02-A219-04C3F44DC403}"),
    MakeGuid("{7B6D3D22-FF18-4F77-AFE8-E4D40A792A3A}"), MakeGuid("{1F0C2E7A-5B3D-4C8E-9A71-6D2E4B8F0C35}")};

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
