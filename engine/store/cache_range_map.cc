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
    return;
  }
  auto first_it = ranges_.begin();
  PacketRange& f = first_it->second;
  if (id < f.first) {
    if (id + 1 == f.first) {
      if (f.state == state) {
        Rekey(first_it, id);  // extended downwards
      } else {
        Insert(ranges_.begin(), id, id, state);
      }
    } else {
      Insert(ranges_.begin(), id + 1, f.first - 1, RangeState::kGap);
      Insert(ranges_.begin(), id, id, state);
    }
    return;
  }
  PacketRange& l = std::prev(ranges_.end())->second;
  if (id > l.last) {
    if (id == l.last + 1) {
      if (l.state == state) {
        l.last = id;
      } else {
        Insert(ranges_.end(), id, id, state);
      }
    } else {
      Insert(ranges_.end(), l.last + 1, id - 1, RangeState::kGap);
      Insert(ranges_.end(), id, id, state);
    }
    return;
  }

  // Packets mostly arrive near the newest id: look at the last few ranges before
  // searching the whole tree. id >= the first range's first, so the walk stays in the map.
  auto it = std::prev(ranges_.end());
  for (int steps = 0; it->second.first > id; ++steps) {
    if (steps == kTailSteps) {
      it = std::prev(ranges_.upper_bound(id));
      break;
    }
    --it;
  }
  PacketRange& r = it->second;
  if (id > r.last || r.state == state) return;

  if (r.first < id && id < r.last) {
    // Split: [first, id - 1] [id] [id + 1, last].
    const uint32_t old_last = r.last;
    const RangeState old_state = r.state;
    r.last = id - 1;
    const auto next = std::next(it);
    Insert(next, id, id, state);
    Insert(next, id + 1, old_last, old_state);
  } else if (r.first == id && id == r.last) {
    r.state = state;
    auto next = std::next(it);
    if (next != ranges_.end() && next->second.state == state) {
      r.last = next->second.last;
      ranges_.erase(next);
    }
    if (it != ranges_.begin()) {
      auto prev = std::prev(it);
      if (prev->second.state == state) {
        prev->second.last = r.last;
        ranges_.erase(it);
      }
    }
  } else if (r.first < id) {  // id == r.last
    r.last = id - 1;
    auto next = std::next(it);
    if (next != ranges_.end() && next->second.state == state) {
      Rekey(next, id);
    } else {
      Insert(next, id, id, state);
    }
  } else {  // id == r.first < r.last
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
