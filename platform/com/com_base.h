// The COM-style layer's ground floor: result codes, 16-byte class and interface ids,
// the reference-counted base interface with its interface query, automation by dispatch
// id with a small variant, and the class factory that in-process libraries export.
//
//   host --CreateInstance(clsid)--> class registry file --> dlopen(library)
//        --DllGetClassObject(clsid)--> ClassFactory --CreateInstance(iid)--> object
//   host --Invoke(dispid, args)--> Dispatch object --> result text
//
// Objects live as long as someone holds a reference: AddRef / Release, the last Release
// deletes. Interfaces are C++ classes with virtual operations only; a library and its
// host are built by the same compiler, so the tables match.
//
// Threading: the types are values; a RefCounted object's count is atomic, its other
// state is its own business.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guid.h"

namespace miravo::com {

// Result codes. wire format (returned across library boundaries): do not renumber
using HResult = int32_t;
inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;
inline constexpr HResult kNotImplemented = static_cast<HResult>(0x80004001);
inline constexpr HResult kNoInterface = static_cast<HResult>(0x80004002);
inline constexpr HResult kPointer = static_cast<HResult>(0x80004003);
inline constexpr HResult kFail = static_cast<HResult>(0x80004005);
inline constexpr HResult kOutOfMemory = static_cast<HResult>(0x8007000E);
inline constexpr HResult kInvalidArg = static_cast<HResult>(0x80070057);
inline constexpr HResult kClassNotAvailable = static_cast<HResult>(0x80040111);
inline constexpr HResult kClassNotRegistered = static_cast<HResult>(0x80040154);
inline constexpr HResult kRegistryWrite = static_cast<HResult>(0x80040151);
inline constexpr HResult kLibraryNotLoaded = static_cast<HResult>(0x8007007E);
inline constexpr HResult kMemberNotFound = static_cast<HResult>(0x80020003);
inline constexpr HResult kTypeMismatch = static_cast<HResult>(0x80020005);
inline constexpr HResult kBadParamCount = static_cast<HResult>(0x8002000E);

constexpr bool Succeeded(HResult r) { return r >= 0; }
constexpr bool Failed(HResult r) { return r < 0; }

// Class and interface ids are the shared `miravo::Guid` (base/guid.h).
using ::miravo::Guid;

// What a class served by an in-process library is known by. One constant in the library's
// api header serves the hosts (which create the class by id) and the library's own
// registration (com::RegistrationOf).
struct ClassIdentity {
  const char* library;                     // short name ("brovik"): names its type library and AppID
  const char* version_independent_progid;  // "brovik.RyBrowser"; the registered ProgID adds ".1"
  const char* friendly_name;
  const char* library_file;                // "libbrovik.so": what hosts load
  Guid clsid;
  Guid iid;      // the class's dual interface
  Guid typelib;
  Guid appid;    // the library's own
};

// Base of every interface: the interface query and the reference count.
class Unknown {
 public:
  // The object's interface `iid` (with a reference added) into *out; kNoInterface and
  // null when it has none, kPointer for a null out.
  virtual HResult QueryInterface(const Guid& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~Unknown() = default;
};
inline constexpr Guid kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// A dispatch argument or result. Texts travel as UTF-16 (the automation string form;
// platform/text/utf16.h converts).
struct Variant {
  enum class Type { kEmpty, kText, kU16, kI32 };
  Type type = Type::kEmpty;
  std::u16string text;
  int64_t number = 0;

  static Variant Text(std::u16string t) {
    Variant v;
    v.type = Type::kText;
    v.text = std::move(t);
    return v;
  }
  static Variant U16(uint16_t n) {
    Variant v;
    v.type = Type::kU16;
    v.number = n;
    return v;
  }
  static Variant I32(int32_t n) {
    Variant v;
    v.type = Type::kI32;
    v.number = n;
    return v;
  }
};

// Automation: a call by dispatch id with arguments in declaration order. A method with an
// [out, retval] text answers it in *result.
class Dispatch : public Unknown {
 public:
  // kMemberNotFound for an unknown id, kBadParamCount or kTypeMismatch for arguments the
  // method cannot take; `result` may be null.
  virtual HResult Invoke(int32_t dispid, const std::vector<Variant>& args, Variant* result) = 0;

 protected:
  ~Dispatch() = default;
};
inline constexpr Guid kIidDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// What an in-process library hands out per class.
class ClassFactory : public Unknown {
 public:
  virtual HResult CreateInstance(const Guid& iid, void** out) = 0;

 protected:
  ~ClassFactory() = default;
};
inline constexpr Guid kIidClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The exports of an in-process library, looked up by these names.
using DllGetClassObjectFn = HResult (*)(const Guid* clsid, const Guid* iid, void** out);
using DllCanUnloadNowFn = HResult (*)();
using DllRegisterServerFn = HResult (*)();
inline constexpr const char* kDllGetClassObject = "DllGetClassObject";
inline constexpr const char* kDllCanUnloadNow = "DllCanUnloadNow";
inline constexpr const char* kDllRegisterServer = "DllRegisterServer";
inline constexpr const char* kDllUnregisterServer = "DllUnregisterServer";

// A reference held on an interface; releases it when it goes.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller already holds.
  explicit ComPtr(T* p) : p_(p) {}
  ~ComPtr() { Reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  void Reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases what is held and answers the slot.
  void** OutVoid() {
    Reset();
    return reinterpret_cast<void**>(&p_);
  }

 private:
  T* p_ = nullptr;
};

}  // namespace miravo::com
