// Base of the recording fakes: a bus participant that provides one interface `Api` under
// one identifier and writes every call into a shared CallLog as "<who>.<Op>(<args>)".
//
// Threading: any (the log has its own lock; fakes keep their configured answers under a
// lock of their own).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/bus/component_bus.h"
#include "testing/fake_windows/call_log.h"

namespace miravo {

template <class Api>
class FakeProvider : public BusClient, public Api {
 public:
  FakeProvider(InterfaceId id, std::string who, CallLog* log) : id_(id), who_(std::move(who)), log_(log) {}
  ~FakeProvider() override { Detach(); }

  bool QueryIf(const InterfaceId* id, void** out) override {
    if (id == nullptr || out == nullptr || !(*id == id_)) return false;
    *out = static_cast<Api*>(this);
    return true;
  }
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override {
    ids[0] = id_;
    *count = 1;
    return true;
  }

  const std::string& who() const { return who_; }
  InterfaceId id() const { return id_; }

 protected:
  void Record(std::string_view op, const std::string& args = std::string()) {
    if (log_ != nullptr) log_->Add(who_ + "." + std::string(op) + "(" + args + ")");
  }

 private:
  const InterfaceId id_;
  const std::string who_;
  CallLog* const log_;
};

}  // namespace miravo
