// FollowerAdmission: the nodes this node feeds, so that it takes on no more of them than
// its send load allows. A node counts as a follower for kAskedHoldMs after it asked this
// node for packets, and for kOfferedHoldMs after it was given this node's range (long
// enough for a node that chose this one to ask for its first packets; the nodes that only
// keep an eye on this one's range, every few seconds, count no longer). A range query from
// a node that does not count is answered with the range only while fewer than `max`
// count; the others get no range (they look for another master, and ask again later).
// Without it, nodes that join together all follow the first of them to hold data, which
// then drops their requests for its send load and leaves them to the tracking server.
//
//   packet request from ip:port --Asked--> counted for kAskedHoldMs
//   range query from ip:port --Admit--> counted already: range (and counted on)
//                                       fewer than max counted: range, counted for
//                                         kOfferedHoldMs
//                                       else: no range
//
// The table is bounded, as forged sources must not grow it: entries whose time is up go
// at every call, and a new entry finds no room once kMaxEntries are held (Admit then
// answers no).
//
// Threading: any; every call holds the admission's own lock and calls nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace miravo {

class FollowerAdmission {
 public:
  // A follower asks for packets every few hundred ms; one silent for 2 s has gone.
  static constexpr uint32_t kAskedHoldMs = 2000;
  // A node that chose this one as its master asks for packets at its next request cycle.
  static constexpr uint32_t kOfferedHoldMs = 500;
  static constexpr size_t kMaxEntries = 1024;

  FollowerAdmission() = default;
  FollowerAdmission(const FollowerAdmission&) = delete;
  FollowerAdmission& operator=(const FollowerAdmission&) = delete;

  // ip:port asked for packets at tick `now_ms`.
  void Asked(uint32_t ip, uint16_t port, uint32_t now_ms);
  // Whether ip:port may have the range at `now_ms` (see above); `max` 0 admits everyone.
  [[nodiscard]] bool Admit(uint32_t ip, uint16_t port, uint32_t max, uint32_t now_ms);
  // Whether ip:port counts at `now_ms` (and, when it does, counts on as Admit would).
  [[nodiscard]] bool Counted(uint32_t ip, uint16_t port, uint32_t now_ms);
  // Nodes counted at `now_ms`.
  size_t Count(uint32_t now_ms);
  void Clear();

 private:
  using Key = std::pair<uint32_t, uint16_t>;
  void PruneLocked(uint32_t now_ms) REQUIRES(mu_);
  // Counts ip:port until at least `now_ms` + `hold_ms`; false when the table has no room
  // for it.
  bool TouchLocked(const Key& key, uint32_t now_ms, uint32_t hold_ms) REQUIRES(mu_);

  Mutex mu_;
  std::map<Key, uint32_t> until_ GUARDED_BY(mu_);  // node -> tick until which it counts
};

}  // namespace miravo
