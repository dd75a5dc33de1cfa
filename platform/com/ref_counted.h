// RefCounted<Interfaces...>: the usual implementation of the reference count and the
// interface query for an object that offers one or more interfaces derived from
// Unknown. The derived class lists, in `InterfaceFor`, which id maps to which base.
//
// Threading: AddRef and Release from any thread (atomic count); the last Release deletes
// the object on the thread that made it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/com/com_base.h"

namespace miravo::com {

template <class Primary>
class RefCounted : public Primary {
 public:
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HResult QueryInterface(const Guid& iid, void** out) override {
    if (out == nullptr) return kPointer;
    *out = InterfaceFor(iid);
    if (*out == nullptr) return kNoInterface;
    AddRef();
    return kOk;
  }

 protected:
  virtual ~RefCounted() = default;
  // The object as the interface `iid`, or null. The base answers Unknown.
  virtual void* InterfaceFor(const Guid& iid) {
    if (iid == kIidUnknown) return static_cast<Unknown*>(static_cast<Primary*>(this));
    return nullptr;
  }

 private:
  std::atomic<uint32_t> refs_{1};  // the creator's reference
};

}  // namespace miravo::com
