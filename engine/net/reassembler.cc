/*
 * Joins pieces of a message into one buffer for each id and sender. Add drops stale entries, finds
 * or creates the entry, copies the piece to its offset and has Cover merge its byte range; once
 * the covered count equals the total, the buffer moves to the caller and the entry goes. A new
 * entry first needs MakeRoom, and entries leave through Remove, which keeps held_bytes_ in step.
 */
#include "engine/net/reassembler.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/byte_order.h"
#include "engine/net/engine_messages.h"
#include "engine/net/packet_codec.h"

namespace miravo {
Reassembler::Result Reassembler::Add(const uint8_t* piece, uint32_t length, uint32_t addr, uint16_t port,
                                     uint32_t now, std::vector<uint8_t>* whole) {
  if (piece == nullptr || length < kFragmentHeaderSize) return Result::kRefused;
  Expire(now);
  Id16 id;
  std::memcpy(id.bytes.data(), piece + kPacketHeaderSize, id.bytes.size());
  const uint32_t offset = LoadBe32(piece + 28);
  const uint32_t total = LoadBe32(piece + 32);
  const uint32_t piece_length = length - kFragmentHeaderSize;
  // Summed in 64 bits: an offset near the 32-bit limit would otherwise wrap to a small end and
  // pass the bounds checks that protect the copy below.
  const uint64_t end = static_cast<uint64_t>(offset) + piece_length;

  const Key key{id, addr, port};
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Tested before MakeRoom, so a refused piece evicts nothing.
    if (total > kMaxFragmentedBody || end > total) return Result::kRefused;
    MakeRoom(total);
    Entry entry;
    entry.last_piece = now;
    entry.order = next_order_++;
    entry.total = total;
    entry.buffer.assign(kPacketHeaderSize + static_cast<size_t>(total), 0);
    std::memcpy(entry.buffer.data(), piece, kPacketHeaderSize);
    entry.buffer[kPacketFlagOffset] &= static_cast<uint8_t>(~kPacketFlagFragment);
    held_bytes_ += total;
    it = entries_.emplace(key, std::move(entry)).first;
  } else {
    // The piece's own total is not looked at: the first piece fixed the size.
    if (end > it->second.total) return Result::kRefused;
    it->second.last_piece = now;
  }

  Entry& entry = it->second;
  // An empty piece adds no run, since Cover would store one with begin equal to end. A message
  // with total 0 still completes below, as 0 equals 0.
  if (piece_length > 0) {
    std::memcpy(entry.buffer.data() + kPacketHeaderSize + offset, piece + kFragmentHeaderSize, piece_length);
    Cover(&entry, offset, static_cast<uint32_t>(end));
  }
  if (entry.covered != entry.total) return Result::kPending;
  *whole = std::move(entry.buffer);
  // Remove subtracts the entry's total, which moving the buffer out leaves unchanged.
  Remove(it);
  return Result::kComplete;
}

// Absorbs each run that overlaps or touches the new range, then stores one run. With 0-600 held,
// adding 400-1000 takes 600 off the count, widens the range to 0-1000 and adds 1000, so the shared
// 200 bytes count once.
void Reassembler::Cover(Entry* entry, uint32_t begin, uint32_t end) {
  auto& runs = entry->runs;
  // First run that could touch [begin, end): the one starting at or before begin.
  auto it = runs.upper_bound(begin);
  if (it != runs.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= begin) it = prev;
  }
  while (it != runs.end() && it->first <= end) {
    begin = std::min(begin, it->first);
    end = std::max(end, it->second);
    entry->covered -= it->second - it->first;
    it = runs.erase(it);
  }
  runs.emplace(begin, end);
  entry->covered += end - begin;
}

void Reassembler::Remove(std::map<Key, Entry>::iterator it) {
  held_bytes_ -= it->second.total;
  entries_.erase(it);
}

void Reassembler::Expire(uint32_t now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Strictly greater: a last piece at 110 survives 120 and goes at 121.
    if (now - it->second.last_piece > kExpirySeconds) {
      auto next = std::next(it);
      Remove(it);
      it = next;
    } else {
      ++it;
    }
  }
}

void Reassembler::MakeRoom(size_t bytes) {
  // Ends at the latest with an empty map, where one message fits because Add has capped its size.
  while (!entries_.empty() && (entries_.size() + 1 > kMaxEntries || held_bytes_ + bytes > kMaxHeldBytes)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const Entry& e = it->second;
      const Entry& o = oldest->second;
      if (e.last_piece < o.last_piece || (e.last_piece == o.last_piece && e.order < o.order)) oldest = it;
    }
    Remove(oldest);
  }
}

bool Reassembler::CheckInvariant() const {
  size_t held = 0;
  for (const auto& [key, e] : entries_) {
    if (e.buffer.size() != kPacketHeaderSize + static_cast<size_t>(e.total)) return false;
    uint64_t covered = 0;
    uint32_t previous_end = 0;
    bool first = true;
    for (const auto& [begin, end] : e.runs) {
      if (end <= begin || end > e.total) return false;
      // Runs neither overlap nor touch (touching runs are merged).
      if (!first && begin <= previous_end) return false;
      covered += end - begin;
      previous_end = end;
      first = false;
    }
    // A fully covered entry also fails, because Add removes it on completion.
    if (covered != e.covered || covered >= e.total) return false;
    held += e.total;
  }
  return held == held_bytes_ && entries_.size() <= kMaxEntries;
}

}  // namespace miravo
