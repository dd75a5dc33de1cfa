// What every in-process library serves alike: the class factory that makes its object,
// the class-object lookup behind DllGetClassObject, and self-registration under the
// library's own file. A library keeps its own count of live objects (DllCanUnloadNow)
// and defines the four extern "C" exports over these helpers.
//
// Threading: any; the factory makes objects on the caller's thread.
#pragma once

#include <atomic>
#include <string>

#include "platform/com/class_registry.h"
#include "platform/com/com_base.h"
#include "platform/com/com_runtime.h"
#include "platform/com/ref_counted.h"

namespace miravo::com {

// Makes `Object` (default-constructible, a RefCounted that answers the asked interface).
template <class Object>
class ObjectFactory final : public RefCounted<ClassFactory> {
 public:
  HResult CreateInstance(const Guid& iid, void** out) override {
    if (out == nullptr) return kPointer;
    auto* object = new Object();
    const HResult r = object->QueryInterface(iid, out);
    object->Release();  // the caller's reference, if any, keeps it
    return r;
  }

 protected:
  void* InterfaceFor(const Guid& iid) override {
    if (iid == kIidClassFactory) return static_cast<ClassFactory*>(this);
    return RefCounted<ClassFactory>::InterfaceFor(iid);
  }
};

// DllGetClassObject of a library that serves `Object` as class `served`.
template <class Object>
HResult GetClassObjectFor(const Guid& served, const Guid* clsid, const Guid* iid, void** out) {
  if (clsid == nullptr || iid == nullptr || out == nullptr) return kPointer;
  *out = nullptr;
  if (!(*clsid == served)) return kClassNotAvailable;
  auto* factory = new ObjectFactory<Object>();
  const HResult r = factory->QueryInterface(*iid, out);
  factory->Release();
  return r;
}

// What an in-process library keeps about itself, once, at namespace scope: the count of its
// live objects (DllCanUnloadNow), and its own address, which lies inside the library (dladdr
// names the library's file from it).
struct InprocLibrary {
  std::atomic<int> live_objects{0};

  // The library's file; "" when it cannot be named.
  std::string Path() const { return LibraryPathOf(this); }
  // DllRegisterServer: writes the class with this library's file as its server; kFail when
  // that file cannot be named.
  HResult Register(const ClassRegistration& c) const {
    const std::string path = Path();
    if (path.empty()) return kFail;
    return RegisterClass(c, path);
  }
};

}  // namespace miravo::com

// The entry points a library exports over the helpers above: the class object of `Object`
// served as class `clsid`, "can unload" once `library` (its InprocLibrary) counts no live
// objects, and the removal of what `registration()` names. DllRegisterServer is
// MIRAVO_INPROC_SERVER_REGISTER, or the library's own where it writes more than its class.
#define MIRAVO_INPROC_SERVER_ENTRY_POINTS(Object, clsid, library, registration)                   \
  extern "C" __attribute__((visibility("default"))) miravo::com::HResult DllGetClassObject(        \
      const miravo::com::Guid* asked_clsid, const miravo::com::Guid* iid, void** out) {            \
    return miravo::com::GetClassObjectFor<Object>(clsid, asked_clsid, iid, out);                  \
  }                                                                                                \
  extern "C" __attribute__((visibility("default"))) miravo::com::HResult DllCanUnloadNow() {       \
    return library.live_objects == 0 ? miravo::com::kOk : miravo::com::kFalse;                     \
  }                                                                                                \
  extern "C" __attribute__((visibility("default"))) miravo::com::HResult DllUnregisterServer() {   \
    return miravo::com::UnregisterClass(registration());                                           \
  }

// DllRegisterServer of a library that writes its class only: what `registration()` names,
// served by the file of `library`.
#define MIRAVO_INPROC_SERVER_REGISTER(library, registration)                                     \
  extern "C" __attribute__((visibility("default"))) miravo::com::HResult DllRegisterServer() {   \
    return library.Register(registration());                                                     \
  }
