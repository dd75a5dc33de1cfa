#include "core/bus/component_bus.h"

#include <algorithm>
#include <array>

namespace miravo {

BusClient::~BusClient() { Detach(); }

bool BusClient::QueryIf(const InterfaceId* /*id*/, void** out) {
  if (out != nullptr) *out = nullptr;
  return false;
}

bool BusClient::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kListenerId;
  *count = 1;
  return true;
}

void BusClient::Notify(bool running, const InterfaceId* /*id*/) {
  if (!running) bus_.store(nullptr, std::memory_order_release);
}

void BusClient::AttachTo(ComponentBus* bus) {
  Detach();
  bus_.store(bus, std::memory_order_release);
  // The result is deliberately not kept: a client that lists nothing (or whose GetIds
  // fails) still holds the bus so that its own queries work.
  if (bus != nullptr) (void)bus->Attach(this);
}

void BusClient::Detach() {
  ComponentBus* bus = bus_.load(std::memory_order_acquire);
  if (bus == nullptr) return;
  bus->Detach(this);
  bus_.store(nullptr, std::memory_order_release);
}

bool BusClient::Query(InterfaceId id, void** out) const {
  ComponentBus* bus = Bus();
  if (bus == nullptr) return false;
  return bus->Query(&id, out);
}

ComponentBus::~ComponentBus() {
  ScopedLock lock(&mu_);
  // The closing notification makes each participant forget the bus, so one destroyed
  // later does not call into this object.
  std::set<BusClient*> told;
  for (auto it = providers_.begin(); it != providers_.end();) {
    const InterfaceId id = it->first;
    it->second->Notify(false, &id);
    told.insert(it->second);
    it = providers_.erase(it);
  }
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    (*it)->Notify(false, &kListenerId);
    told.insert(*it);
    it = listeners_.erase(it);
  }
  // Clients that hold this bus without an entry in it: a provider replaced by a later one,
  // a client that listed nothing or whose GetIds failed.
  for (BusClient* client : attached_) {
    if (told.count(client) == 0) client->Notify(false, &kListenerId);
  }
  attached_.clear();
}

bool ComponentBus::Attach(BusClient* client) {
  if (client == nullptr) return false;
  ScopedLock lock(&mu_);
  attached_.insert(client);
  std::array<InterfaceId, kMaxClientIds> ids{};
  int32_t count = 0;
  if (!client->GetIds(std::span<InterfaceId, kMaxClientIds>(ids), &count)) return false;
  // A participant that claims more than the room it was given is cut to that room; the
  // bus never reads past its own buffer.
  count = std::clamp<int32_t>(count, 0, kMaxClientIds);
  for (int32_t i = 0; i < count; ++i) {
    if (ids[i] == kListenerId) {
      listeners_.insert(client);
    } else {
      providers_[ids[i]] = client;
    }
  }
  return true;
}

bool ComponentBus::Detach(BusClient* client) {
  if (client == nullptr) return false;
  ScopedLock lock(&mu_);
  listeners_.erase(client);
  attached_.erase(client);
  for (auto it = providers_.begin(); it != providers_.end();) {
    if (it->second == client) {
      it = providers_.erase(it);
    } else {
      const InterfaceId id = it->first;
      it->second->Notify(true, &id);
      ++it;
    }
  }
  return true;
}

bool ComponentBus::Query(const InterfaceId* id, void** out) {
  if (out == nullptr || id == nullptr) return false;
  ScopedLock lock(&mu_);
  auto it = providers_.find(*id);
  if (it == providers_.end()) return false;
  return it->second->QueryIf(id, out);
}

}  // namespace miravo
