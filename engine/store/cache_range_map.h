// CacheRangeMap: which packet ids of the current channel the engine holds, as an ordered
// list of contiguous id ranges, each with a state.
//
//   ids:    5  6  7  8  9  10 11 12 13 14 15
//   ranges: [ok][-- gap ---][---- ok ----][gap][ok]
//
// Marking one id at a time keeps the list short: a mark next to a range of the same state
// extends it, a mark that fills a one-id hole merges its neighbours, and a mark beyond
// either end fills the distance with a gap range. Invariants (CheckInvariant): ranges do
// not overlap, each range's key is its first id, first <= last, and from the smallest
// first to the largest last the ranges are contiguous. Two neighbours of the same state may
// stay apart (only the merges above are made).
//
// Threading: any; every public operation holds the map's own lock and calls only the log.
// The channel manager and its node table call it with or without their own locks held
// (order: channel manager, node table, range map, log).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "base/mutex.h"

namespace miravo {

// Range states, also the numbers written in the engine log.
enum class RangeState : uint32_t {
  kBelowFirst = 1,  // Find: the id lies before every range (or the map is empty)
  kAboveLast = 2,   // Find: the id lies after every range
  kInOk = 3,        // the packets are held
  kInError = 4,     // named in the log; never set by the engine
  kGap = 5,         // ids between held ranges, not held
  kDirty = 6,       // named in the log; never set by the engine
};

struct PacketRange {
  uint32_t first = 0;
  uint32_t last = 0;  // first <= last
  RangeState state = RangeState::kBelowFirst;

  friend bool operator==(const PacketRange&, const PacketRange&) = default;
};

class CacheRangeMap {
 public:
  CacheRangeMap() = default;
  CacheRangeMap(const CacheRangeMap&) = delete;
  CacheRangeMap& operator=(const CacheRangeMap&) = delete;

  // SetState(id, kInOk).
  void MarkOk(uint32_t id);
  // Gives one id the state, splitting, extending or merging ranges as needed. An id that
  // already has the state changes nothing.
  void SetState(uint32_t id, RangeState state);
  // Forgets every id up to and including `id`; a range across it keeps its part above.
  void DropBelow(uint32_t id);
  // Adds first -> last of every range in `state` to `out` (which may already hold
  // entries). True when `out` is not empty afterwards.
  bool Collect(RangeState state, std::map<uint32_t, uint32_t>* out) const;
  // Logs every range that is not a gap, to the debug channel and to the engine log.
  void Dump() const;
  // The range holding `id` (a gap included); {id, id, kBelowFirst} for an id before every
  // range or an empty map, {id, id, kAboveLast} for an id after every range.
  PacketRange Find(uint32_t id) const;
  // The longest range in `state`, the later one on ties. `first` and `last` start at 0 and
  // stay 0 when no range has the state; true when one has.
  bool LongestRange(uint32_t* first, uint32_t* last, RangeState state) const;
  // Removes every range.
  void Clear();

  // A copy of the ranges in order (tests and diagnostics).
  std::vector<PacketRange> Ranges() const;
  size_t RangeCount() const;

  // Checks the invariants listed above over the whole map; false on the first violation.
  // Linear: tests call it; debug builds check the neighbourhood of each change instead.
  bool CheckInvariant() const;

 private:
  using Map = std::map<uint32_t, PacketRange>;

  void SetStateLocked(uint32_t id, RangeState state) REQUIRES(mu_);
  // The steps of SetStateLocked, by where the id lies.
  void SetBelowFirst(uint32_t id, RangeState state) REQUIRES(mu_);
  void SetAboveLast(uint32_t id, RangeState state) REQUIRES(mu_);
  Map::iterator FindNearTail(uint32_t id) REQUIRES(mu_);
  void SetInside(Map::iterator it, uint32_t id, RangeState state) REQUIRES(mu_);
  void MergeAround(Map::iterator it) REQUIRES(mu_);
  void SetFirstOf(Map::iterator it, RangeState state) REQUIRES(mu_);
  // Adds a range; `hint` is the position it goes before (end() for a new last range).
  void Insert(Map::iterator hint, uint32_t first, uint32_t last, RangeState state) REQUIRES(mu_);
  // Changes the first id (and key) of a range without reallocating it.
  void Rekey(Map::iterator it, uint32_t first) REQUIRES(mu_);
  bool CheckAroundLocked(uint32_t id) const REQUIRES(mu_);

  mutable Mutex mu_;
  Map ranges_ GUARDED_BY(mu_);
};

const char* RangeStateName(RangeState state);

}  // namespace miravo
