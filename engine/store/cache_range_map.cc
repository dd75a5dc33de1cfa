#include "engine/store/cache_range_map.h"

#include <cassert>
#include <iterator>
#include <utility>

#include "engine/log/engine_log.h"

namespace miravo {
namespace {

constexpr int kTailSteps = 8;  // ranges looked at from the end before a tree search

}  // namespace

const char* RangeStateName(RangeState state) {
  switch (state) {
    case RangeState::kInOk:
      return "RangeInOk";
    case RangeState::kInError:
      return "RangeInError";
    case RangeState::kGap:
      return "RangeGap";
    case RangeState::kDirty:
      return "RangeDirty";
    default:
      return "RangeUnkown";
  }
}

void CacheRangeMap::Insert(Map::iterator hint, uint32_t first, uint32_t last, RangeState state) {
  ranges_.emplace_hint(hint, first, PacketRange{first, last, state});
}

void CacheRangeMap::Rekey(Map::iterator it, uint32_t first) {
  auto node = ranges_.extract(it);
  node.key() = first;
  node.mapped().first = first;
  ranges_.insert(std::move(node));
}

void CacheRangeMap::MarkOk(uint32_t id) { SetState(id, RangeState::kInOk); }

void CacheRangeMap::SetState(uint32_t id, RangeState state) {
  MutexLock lock(&mu_);
  SetStateLocked(id, state);
  assert(CheckAroundLocked(id));
}

void CacheRangeMap::SetStateLocked(uint32_t id, RangeState state) {
  if (ranges_.empty()) {
    Insert(ranges_.end(), id, id, state);
  } else if (id < ranges_.begin()->second.first) {
    SetBelowFirst(id, state);
  } else if (id > std::prev(ranges_.end())->second.last) {
    SetAboveLast(id, state);
  } else {
    const Map::iterator it = FindNearTail(id);
    if (id > it->second.last || it->second.state == state) return;
    SetInside(it, id, state);
  }
}

// Before the first range: extends it downwards when the state matches and the id touches
// it, else a new range, with a gap range for the distance.
void CacheRangeMap::SetBelowFirst(uint32_t id, RangeState state) {
  auto first_it = ranges_.begin();
  const PacketRange& f = first_it->second;
  if (id + 1 != f.first) {
    Insert(ranges_.begin(), id + 1, f.first - 1, RangeState::kGap);
  } else if (f.state == state) {
    Rekey(first_it, id);
    return;
  }
  Insert(ranges_.begin(), id, id, state);
}

// After the last range: the mirror of SetBelowFirst.
void CacheRangeMap::SetAboveLast(uint32_t id, RangeState state) {
  PacketRange& l = std::prev(ranges_.end())->second;
  if (id != l.last + 1) {
    Insert(ranges_.end(), l.last + 1, id - 1, RangeState::kGap);
  } else if (l.state == state) {
    l.last = id;
    return;
  }
  Insert(ranges_.end(), id, id, state);
}

// Packets mostly arrive near the newest id: looks at the last few ranges before searching
// the whole tree. The id lies within the map's first and last, so the walk stays in it.
CacheRangeMap::Map::iterator CacheRangeMap::FindNearTail(uint32_t id) {
  auto it = std::prev(ranges_.end());
  for (int steps = 0; it->second.first > id; ++steps) {
    if (steps == kTailSteps) return std::prev(ranges_.upper_bound(id));
    --it;
  }
  return it;
}

// `it` holds `id` in another state: a one-id range changes and merges with its
// neighbours, an end id moves to the neighbour of that state (or a range of its own), a
// middle id splits the range in three.
void CacheRangeMap::SetInside(Map::iterator it, uint32_t id, RangeState state) {
  PacketRange& r = it->second;
  if (r.first == id && id == r.last) {
    r.state = state;
    MergeAround(it);
  } else if (r.first == id) {
    SetFirstOf(it, state);
  } else if (id == r.last) {
    r.last = id - 1;
    auto next = std::next(it);
    if (next != ranges_.end() && next->second.state == state) {
      Rekey(next, id);
    } else {
      Insert(next, id, id, state);
    }
  } else {
    const PacketRange old = r;
    r.last = id - 1;
    const auto next = std::next(it);
    Insert(next, id, id, state);
    Insert(next, id + 1, old.last, old.state);
  }
}

// A one-id range took a new state: the neighbours of that state join it.
void CacheRangeMap::MergeAround(Map::iterator it) {
  PacketRange& r = it->second;
  auto next = std::next(it);
  if (next != ranges_.end() && next->second.state == r.state) {
    r.last = next->second.last;
    ranges_.erase(next);
  }
  if (it == ranges_.begin()) return;
  auto prev = std::prev(it);
  if (prev->second.state != r.state) return;
  prev->second.last = r.last;
  ranges_.erase(it);
}

// The first id of a longer range takes `state`: the range before it grows when it has
// that state, else the id becomes a range of its own.
void CacheRangeMap::SetFirstOf(Map::iterator it, RangeState state) {
  PacketRange& r = it->second;
  const uint32_t id = r.first;
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second.state == state) {
      prev->second.last = id;
      Rekey(it, id + 1);
      return;
    }
  }
  const PacketRange old = r;
  r.last = id;
  r.state = state;
  Insert(std::next(it), id + 1, old.last, old.state);
}

void CacheRangeMap::DropBelow(uint32_t id) {
  MutexLock lock(&mu_);
  while (!ranges_.empty() && ranges_.begin()->second.last <= id) ranges_.erase(ranges_.begin());
  if (ranges_.empty()) return;
  auto it = ranges_.begin();
  if (it->second.first <= id && id < it->second.last) Rekey(it, id + 1);
}

bool CacheRangeMap::Collect(RangeState state, std::map<uint32_t, uint32_t>* out) const {
  MutexLock lock(&mu_);
  for (const auto& [key, r] : ranges_) {
    if (r.state == state) (*out)[r.first] = r.last;
  }
  return !out->empty();
}

void CacheRangeMap::Dump() const {
  MutexLock lock(&mu_);
  for (const auto& [key, r] : ranges_) {
    if (r.state == RangeState::kGap) continue;
    EngineLog::DebugPrintf("Cache Range,%s, %u-%u", RangeStateName(r.state), r.first, r.last);
    EngineLog::Printf("Cache Range,%s, %u-%u", RangeStateName(r.state), r.first, r.last);
  }
}

PacketRange CacheRangeMap::Find(uint32_t id) const {
  MutexLock lock(&mu_);
  if (ranges_.empty() || id < ranges_.begin()->second.first) return {id, id, RangeState::kBelowFirst};
  if (id > std::prev(ranges_.end())->second.last) return {id, id, RangeState::kAboveLast};
  auto it = ranges_.upper_bound(id);
  --it;  // not begin: id >= the first range's first
  if (id <= it->second.last) return it->second;
  return {id, id, RangeState::kBelowFirst};
}

bool CacheRangeMap::LongestRange(uint32_t* first, uint32_t* last, RangeState state) const {
  MutexLock lock(&mu_);
  *first = 0;
  *last = 0;
  bool found = false;
  for (const auto& [key, r] : ranges_) {
    if (r.state == state && r.last - r.first >= *last - *first) {
      *first = r.first;
      *last = r.last;
      found = true;
    }
  }
  return found;
}

void CacheRangeMap::Clear() {
  MutexLock lock(&mu_);
  ranges_.clear();
}

std::vector<PacketRange> CacheRangeMap::Ranges() const {
  MutexLock lock(&mu_);
  std::vector<PacketRange> out;
  out.reserve(ranges_.size());
  for (const auto& [key, r] : ranges_) out.push_back(r);
  return out;
}

size_t CacheRangeMap::RangeCount() const {
  MutexLock lock(&mu_);
  return ranges_.size();
}

namespace {

bool ValidState(RangeState s) { return s >= RangeState::kInOk && s <= RangeState::kDirty; }

// One range and its link to the one before it.
bool RangeOk(uint32_t key, const PacketRange& r, const PacketRange* prev) {
  if (key != r.first || r.first > r.last || !ValidState(r.state)) return false;
  return prev == nullptr || (prev->last != UINT32_MAX && prev->last + 1 == r.first);
}

}  // namespace

bool CacheRangeMap::CheckInvariant() const {
  MutexLock lock(&mu_);
  const PacketRange* prev = nullptr;
  for (const auto& [key, r] : ranges_) {
    if (!RangeOk(key, r, prev)) return false;
    prev = &r;
  }
  return true;
}

// The range around `id` and its two neighbours on each side.
bool CacheRangeMap::CheckAroundLocked(uint32_t id) const {
  if (ranges_.empty()) return true;
  auto it = ranges_.upper_bound(id);
  for (int i = 0; i < 3 && it != ranges_.begin(); ++i) --it;
  const PacketRange* prev = it == ranges_.begin() ? nullptr : &std::prev(it)->second;
  for (int i = 0; i < 5 && it != ranges_.end(); ++i, ++it) {
    if (!RangeOk(it->first, it->second, prev)) return false;
    prev = &it->second;
  }
  return true;
}

}  // namespace miravo
