// The component bus: the in-process registry through which every component and window
// finds the others. A participant derives from `BusClient`, lists the `InterfaceId`s it
// provides (`GetIds`), attaches to one `ComponentBus`, and reaches another participant's
// interface with `BusClient::Query`. Nothing else couples the components.
//
//   participant --AttachTo--> ComponentBus { provider map: InterfaceId -> BusClient*,
//                                            listener set: BusClient* }
//   caller --Query({10,1})--> bus --QueryIf--> provider --> interface pointer
//
// The bus owns no participant. Its own entries are allocated and freed only by its own
// (virtual) operations, so a participant living in another shared library attaches,
// detaches and queries through the bus object and never touches the bus's heap.
//
// Threading: any. Attach, Detach, Query and the destructor each hold the bus lock for
// their whole run, including the calls into participants (`GetIds`, `QueryIf`, `Notify`);
// overrides of those three only compare and copy values, never wait for another thread and
// never attach or detach anything. `BusClient::AttachTo` and `BusClient::Detach` of one
// client are called from one thread at a time (its owner's).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <span>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace miravo {

// Bus key. Layout (8 bytes): category u8, index u8, reserved u16 (always 0, never
// compared), instance u32. The first two bytes read as a little-endian u16 give the
// identifier's number, index * 256 + category: 266 is {10,1}, 1812 is {20,7}.
struct InterfaceId {
  uint8_t category = 0;  // 10 core services, 20 data stores, 30 windows
  uint8_t index = 0;     // the component within its category
  uint16_t reserved = 0;
  uint32_t instance = 0;  // 0 for single components, else the instance number

  constexpr InterfaceId() = default;
  constexpr InterfaceId(uint8_t c, uint8_t i, uint32_t inst = 0) : category(c), index(i), instance(inst) {}

  // The identifier written as a number (index * 256 + category).
  static constexpr InterfaceId FromNumber(uint16_t number, uint32_t inst = 0) {
    return InterfaceId(static_cast<uint8_t>(number & 0xFF), static_cast<uint8_t>(number >> 8), inst);
  }
  constexpr uint16_t Number() const { return static_cast<uint16_t>(index * 256 + category); }

  // Equal when category, index and instance are equal; the reserved field is ignored.
  friend constexpr bool operator==(const InterfaceId& a, const InterfaceId& b) {
    return a.category == b.category && a.index == b.index && a.instance == b.instance;
  }
};
static_assert(sizeof(InterfaceId) == 8, "InterfaceId is two 32-bit words");

// Key order of the provider map: category and index compared as signed 8-bit values, then
// instance as unsigned 32-bit (so category 0x80 orders before category 10).
struct InterfaceIdLess {
  constexpr bool operator()(const InterfaceId& a, const InterfaceId& b) const {
    if (a.category != b.category) return static_cast<int8_t>(a.category) < static_cast<int8_t>(b.category);
    if (a.index != b.index) return static_cast<int8_t>(a.index) < static_cast<int8_t>(b.index);
    return a.instance < b.instance;
  }
};

// The identifier of a listener: its first two bytes spell "01". A client that lists it
// is put into the listener set and provides nothing.
inline constexpr InterfaceId kListenerId{0x30, 0x31, 0};

// Identifiers of the core services and data stores.
// wire format: do not renumber
inline constexpr InterfaceId kMainServerClientId{10, 1};  // 266
inline constexpr InterfaceId kUdpTransportId{10, 2};      // 522
inline constexpr InterfaceId kClockServiceId{10, 3};      // 778
inline constexpr InterfaceId kValueTableId{10, 4};        // 1034
inline constexpr InterfaceId kConferenceManagerId{10, 5}; // 1290
// A conference session: instance = the session's instance number.
constexpr InterfaceId ConferenceSessionId(uint32_t instance) { return InterfaceId(10, 6, instance); }  // 1546
inline constexpr InterfaceId kContactsModelId{20, 1};     // 276
inline constexpr InterfaceId kUserInfoCacheId{20, 2};     // 532
inline constexpr InterfaceId kDataReaderId{20, 5};        // 1300
inline constexpr InterfaceId kChannelListId{20, 7};       // 1812

// Room that the bus offers to `BusClient::GetIds`.
inline constexpr int32_t kMaxClientIds = 16;

class ComponentBus;

// Base of every participant. A component places its interface behind this base and
// answers `QueryIf` for its own identifier with that interface:
//
//   class ClockService : public BusClient, public ClockServiceInterface {
//     bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override {
//       ids[0] = kClockServiceId; *count = 1; return true; }
//     bool QueryIf(const InterfaceId* id, void** out) override {
//       if (*id != kClockServiceId) return false;
//       *out = static_cast<ClockServiceInterface*>(this); return true; }
//   };
class BusClient {
 public:
  BusClient() = default;
  // Detaches from the bus when still attached. By then the derived parts are gone: a
  // participant that other threads may still query calls Detach() first in its own
  // destructor, so the bus never calls its overrides on a half-destroyed object.
  virtual ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  // The interface offered under `*id`. The base answers false and sets `*out` to null;
  // an override answers false and leaves `*out` untouched for ids that are not its own.
  // Thread: any, under the bus lock.
  [[nodiscard]] virtual bool QueryIf(const InterfaceId* id, void** out);

  // Writes the identifiers to register under into `ids` and their number into `*count`.
  // The base lists `kListenerId` alone. Thread: any, under the bus lock.
  [[nodiscard]] virtual bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count);

  // Told by the bus: `running` false means the bus is closing (the base then forgets it);
  // true means another participant left (`id` is the told entry's own identifier).
  // Thread: any, under the bus lock.
  virtual void Notify(bool running, const InterfaceId* id);

  // Detaches from the current bus (when attached), remembers `bus` and, when it is not
  // null, attaches to it. The bus is remembered even when the attach fails, so queries
  // still work. Thread: the owner's.
  void AttachTo(ComponentBus* bus);
  // Detaches from the bus and forgets it; nothing when not attached. Thread: the owner's.
  void Detach();
  // The attached bus, or null. Thread: any.
  ComponentBus* Bus() const { return bus_.load(std::memory_order_acquire); }

  // The interface that the bus's provider of `id` offers. False, with `*out` untouched,
  // when not attached or nobody provides it. The interface is borrowed: it stays valid
  // while its provider lives (components live until shutdown). Thread: any.
  [[nodiscard]] bool Query(InterfaceId id, void** out) const;

  // Typed form of `Query`: `T` is the interface type the provider hands out for `id`.
  template <class T>
  [[nodiscard]] bool Query(InterfaceId id, T** out) const {
    void* p = nullptr;
    if (!Query(id, &p)) return false;
    *out = static_cast<T*>(p);
    return true;
  }

 private:
  std::atomic<ComponentBus*> bus_{nullptr};
};

class ComponentBus {
 public:
  ComponentBus() = default;
  // Tells every provider entry (with its id) and then every listener (with kListenerId)
  // that the bus closes (`Notify(false, ...)`), which makes them forget it; then every
  // other client that attached and has not detached (a replaced provider, a client that
  // listed nothing or whose GetIds failed) with kListenerId, so that none of them keeps a
  // pointer to the destroyed bus. Then frees its entries.
  virtual ~ComponentBus();
  ComponentBus(const ComponentBus&) = delete;
  ComponentBus& operator=(const ComponentBus&) = delete;

  // Registers `client` under the identifiers that its `GetIds` lists (at most
  // kMaxClientIds; a larger count is cut to that). `kListenerId` puts it into the listener
  // set; any other identifier makes it that identifier's provider, silently replacing an
  // earlier one (which is not told). False for a null client or when `GetIds` fails; true
  // otherwise, also when nothing was listed. Thread: any.
  [[nodiscard]] virtual bool Attach(BusClient* client) EXCLUDES(mu_);

  // Removes `client` from the listener set and from every provider entry, then tells the
  // provider of each remaining entry `Notify(true, entry id)` in key order (once per entry).
  // False only for a null client. Thread: any.
  virtual bool Detach(BusClient* client) EXCLUDES(mu_);

  // Answers what the provider of `*id` answers to `QueryIf(id, out)`. False without a
  // look-up when `out` or `id` is null; false with `*out` untouched for an unknown id.
  // Thread: any.
  [[nodiscard]] virtual bool Query(const InterfaceId* id, void** out) EXCLUDES(mu_);

 private:
  // Recursive: the bus tells participants of a detach or of its closing (`Notify`) while
  // it holds the lock, so that a participant cannot detach and be freed while it is being
  // told; a participant may query the bus from inside `Notify`, which re-enters.
  RecursiveMutex mu_;
  std::map<InterfaceId, BusClient*, InterfaceIdLess> providers_ GUARDED_BY(mu_);
  std::set<BusClient*> listeners_ GUARDED_BY(mu_);
  // Every client that attached and has not detached, registered or not: the closing
  // notification reaches all of them.
  std::set<BusClient*> attached_ GUARDED_BY(mu_);
};

}  // namespace miravo
