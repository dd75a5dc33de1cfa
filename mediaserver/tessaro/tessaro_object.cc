// libtessaro.so: the streaming control as an in-process COM-style server. One class,
// TessaroObject (ITessaroObject, dispatch, unknown), wraps the StreamingControl with the
// real media server; the four exports make, count and (un)register it.
//
// Threading: apartment: every call on the host's thread.
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/control/streaming_control.h"
#include "mediaserver/tessaro/engine_assembly.h"
#include "mediaserver/tessaro/tessaro_api.h"
#include "platform/com/class_registry.h"
#include "platform/com/com_runtime.h"
#include "platform/com/dispatch_args.h"
#include "platform/com/inproc_server.h"
#include "platform/com/ref_counted.h"
#include "platform/text/utf16.h"

namespace miravo {
namespace {

using com::HResult;
using com::Variant;

// Wraps one StreamingControl in a reference-counted object that a host reaches through the dual
// interface or through Invoke. Both ways end in the same eight methods, which narrow UTF-16
// arguments to UTF-8, ask the control and hand its result text to Answer. A refusal by the control
// therefore travels as text beside kOk, while other HResults report a call that was badly formed.
// The library object counts live instances from constructor to destructor, and the macros at the
// end tie class, class id, count and registration data to the exports.
com::InprocLibrary g_library;

std::string LibraryPath() { return g_library.Path(); }

std::u16string Wide(const std::string& s) { return Utf8ToUtf16(s); }
std::string Narrow(const std::u16string& s) { return Utf16ToUtf8(s); }

class TessaroObject final : public com::RefCounted<ITessaroObject> {
 public:
  TessaroObject() : control_(Options()) {
    ++g_library.live_objects;
    (void)control_.FinalConstruct();  // a refused control still answers its methods
  }

  HResult SetP2PServer(const std::u16string& server, uint16_t port, std::u16string* ret) override {
    return Answer(control_.SetP2PServer(Narrow(server), port), ret);
  }
  HResult SelectChannel(const std::u16string& channel, std::u16string* ret) override {
    return Answer(control_.SelectChannel(Narrow(channel)), ret);
  }
  HResult Run(std::u16string* ret) override { return Answer(control_.Run(), ret); }
  HResult Stop(std::u16string* ret) override { return Answer(control_.Stop(), ret); }
  HResult GetVersion(std::u16string* ret) override { return Answer(control_.GetVersion(), ret); }
  HResult GetLogFile(std::u16string* ret) override { return Answer(control_.GetLogFile(), ret); }
  HResult SimpleSelectChannel(const std::u16string& server, uint16_t port, const std::u16string& channel,
                              std::u16string* ret) override {
    return Answer(control_.SimpleSelectChannel(Narrow(server), port, Narrow(channel)), ret);
  }
  HResult SimpleSelectByURL(const std::u16string& url, std::u16string* ret) override {
    return Answer(control_.SimpleSelectByURL(Narrow(url)), ret);
  }

  // Works in three steps: pick the argument kinds for the id, check the arguments against them,
  // then call the method. Arguments stand in declaration order, so id 7 with "TPT" reads the
  // server from args[0], the port from args[1] and the channel from args[2].
  HResult Invoke(int32_t dispid, const std::vector<Variant>& args, Variant* result) override {
    namespace id = tessaro_dispid;
    // Argument kinds per method, as com::CheckArguments reads them.
    const char* kinds = nullptr;
    switch (dispid) {
      case id::kSetP2PServer: kinds = "TP"; break;
      case id::kSelectChannel: kinds = "T"; break;
      case id::kRun: case id::kStop: case id::kGetVersion: case id::kGetLogFile: kinds = ""; break;
      case id::kSimpleSelectChannel: kinds = "TPT"; break;
      case id::kSimpleSelectByURL: kinds = "T"; break;
      default: return com::kMemberNotFound;
    }
    // Has to come before the second switch, which indexes args without looking at its size. Id 2
    // with no arguments ends here with kBadParamCount.
    if (const HResult check = com::CheckArguments(kinds, args); check != com::kOk) return check;
    std::u16string ret;
    HResult r = com::kOk;
    switch (dispid) {
      case id::kSetP2PServer: r = SetP2PServer(args[0].text, static_cast<uint16_t>(args[1].number), &ret); break;
      case id::kSelectChannel: r = SelectChannel(args[0].text, &ret); break;
      case id::kRun: r = Run(&ret); break;
      case id::kStop: r = Stop(&ret); break;
      case id::kGetVersion: r = GetVersion(&ret); break;
      case id::kGetLogFile: r = GetLogFile(&ret); break;
      case id::kSimpleSelectChannel:
        r = SimpleSelectChannel(args[0].text, static_cast<uint16_t>(args[1].number), args[2].text, &ret);
        break;
      // Only id 8 gets here, as the first switch has turned unknown ids away. A new id needs a
      // case in both switches, or it would run as SimpleSelectByURL.
      default: r = SimpleSelectByURL(args[0].text, &ret); break;
    }
    // A host may pass no result: the method has still run and only its text is dropped.
    if (result != nullptr) *result = Variant::Text(std::move(ret));
    return r;
  }

 protected:
  // FinalRelease runs while control_ is still whole, since members are destroyed after this body.
  ~TessaroObject() override {
    control_.FinalRelease();
    --g_library.live_objects;
  }
  void* InterfaceFor(const com::Guid& iid) override {
    if (iid == kTessaroIdentity.iid) return static_cast<ITessaroObject*>(this);
    if (iid == com::kIidDispatch) return static_cast<com::Dispatch*>(this);
    return RefCounted<ITessaroObject>::InterfaceFor(iid);
  }

 private:
  static StreamingControlOptions Options() {
    StreamingControlOptions o;
    o.engine.media_server_factory = LocalMediaServerFactory();
    o.install_dir = std::filesystem::path(LibraryPath()).parent_path().string();
    return o;
  }
  // The text is computed before this is entered, so Run with a null ret has already acted on the
  // control when kPointer comes back.
  static HResult Answer(const std::string& text, std::u16string* ret) {
    if (ret == nullptr) return com::kPointer;
    *ret = Wide(text);
    return com::kOk;
  }

  StreamingControl control_;
};

com::ClassRegistration Registration() {
  com::ClassRegistration r = com::RegistrationOf(kTessaroIdentity);
  r.control = true;
  r.misc_status = "131473";
  r.toolbox_bitmap = LibraryPath() + ", 102";
  r.categories = {
      {com::Guid{0x7DD95802, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}},
       "Controls safely initializable from persistent data!"},
      {com::Guid{0x7DD95801, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}},
       "Controls safely scriptable!"},
  };
  return r;
}

}  // namespace
}  // namespace miravo

// Stands at global scope, so the names are qualified; members of the unnamed namespace are still
// reachable through miravo in this file.
MIRAVO_INPROC_SERVER_ENTRY_POINTS(miravo::TessaroObject, miravo::kTessaroIdentity.clsid, miravo::g_library,
                                  miravo::Registration)
MIRAVO_INPROC_SERVER_REGISTER(miravo::g_library, miravo::Registration)
