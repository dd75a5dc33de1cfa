// A tiny in-process library for the layer's tests: class "comtest.Counter" whose dispatch
// id 1 adds its argument to a count and answers the count as text. It registers and
// unregisters itself like a real library.
#include "platform/com/class_registry.h"
#include "platform/com/com_runtime.h"
#include "platform/com/ref_counted.h"
#include "platform/text/utf16.h"

namespace miravo::com {
namespace {

constexpr Guid kCounterClass{0x2B0C0D11, 0x4E5F, 0x4A6B, {0x9C, 0x1D, 0x2E, 0x3F, 0x40, 0x51, 0x62, 0x73}};

// Live Counter objects: the constructor adds one and the destructor takes it away. DllCanUnloadNow
// reads it, and being atomic it may change on several threads.
std::atomic<int> g_objects{0};

class Counter final : public RefCounted<Dispatch> {
 public:
  Counter() { ++g_objects; }
  // The checks run in the order id, argument count, argument type, and the count changes only
  // after all three pass. A null result still adds. From a new object, calls with 5 and then 3
  // answer "5" and "8".
  HResult Invoke(int32_t dispid, const std::vector<Variant>& args, Variant* result) override {
    if (dispid != 1) return kMemberNotFound;
    if (args.size() != 1) return kBadParamCount;
    if (args[0].type != Variant::Type::kU16) return kTypeMismatch;
    count_ += args[0].number;
    if (result != nullptr) *result = Variant::Text(Utf8ToUtf16(std::to_string(count_)));
    return kOk;
  }

 protected:
  ~Counter() override { --g_objects; }
  void* InterfaceFor(const Guid& iid) override {
    if (iid == kIidDispatch) return static_cast<Dispatch*>(this);
    return RefCounted<Dispatch>::InterfaceFor(iid);
  }

 private:
  int64_t count_ = 0;
};

class Factory final : public RefCounted<ClassFactory> {
 public:
  HResult CreateInstance(const Guid& iid, void** out) override {
    auto* c = new Counter();
    const HResult r = c->QueryInterface(iid, out);
    // Drops the creator's own reference. After a successful query the caller's reference keeps the
    // object alive; after a failed one nothing does, so the object goes here.
    c->Release();
    return r;
  }

 protected:
  void* InterfaceFor(const Guid& iid) override {
    if (iid == kIidClassFactory) return static_cast<ClassFactory*>(this);
    return RefCounted<ClassFactory>::InterfaceFor(iid);
  }
};

// Both registering and unregistering take their names from here, so what one writes is what the
// other looks for.
ClassRegistration Registration() {
  ClassRegistration r;
  r.clsid = kCounterClass;
  r.friendly_name = "Counter Object";
  r.progid = "comtest.Counter.1";
  r.version_independent_progid = "comtest.Counter";
  return r;
}

}  // namespace
}  // namespace miravo::com

using miravo::com::Guid;
using miravo::com::HResult;

extern "C" __attribute__((visibility("default"))) HResult DllGetClassObject(const Guid* clsid, const Guid* iid,
                                                                           void** out) {
  if (clsid == nullptr || iid == nullptr || out == nullptr) return miravo::com::kPointer;
  *out = nullptr;
  // The out pointer is already null here, so a caller asking for another class gets no stale
  // pointer.
  if (!(*clsid == miravo::com::kCounterClass)) return miravo::com::kClassNotAvailable;
  auto* f = new miravo::com::Factory();
  const HResult r = f->QueryInterface(*iid, out);
  f->Release();
  return r;
}

extern "C" __attribute__((visibility("default"))) HResult DllCanUnloadNow() {
  return miravo::com::g_objects == 0 ? miravo::com::kOk : miravo::com::kFalse;
}

extern "C" __attribute__((visibility("default"))) HResult DllRegisterServer() {
  // The address lies inside this library, so the path found is the library's own and not that of
  // the program that loaded it.
  return miravo::com::RegisterClass(miravo::com::Registration(),
                                    miravo::com::LibraryPathOf(reinterpret_cast<const void*>(&DllRegisterServer)));
}

extern "C" __attribute__((visibility("default"))) HResult DllUnregisterServer() {
  return miravo::com::UnregisterClass(miravo::com::Registration());
}
