// Reassembler: joins the fragments of a larger message that the tracking server sends in
// pieces. A piece is a datagram whose header flag has bit 0 set; its body starts with the
// message id (Id16), the piece's offset within the whole body (u32) and the whole body's
// length (u32), followed by the piece's bytes:
//
//   0        12          28       32      36
//   | header | message id | offset | total | bytes ... (datagram length - 36)
//
// Pieces are keyed by message id AND source address and port, so another sender cannot
// add bytes to someone else's message. Completion is judged by exact byte coverage
// (overlapping and repeated pieces count once), never by summing lengths. The whole
// message is the header of the first piece that arrived (flag bit 0 cleared) followed by
// the body.
//
// Limits: a message of more than kMaxFragmentedBody body bytes, or a piece that ends past
// the total, is refused; an entry without a new piece for kExpirySeconds is dropped; at
// most kMaxEntries messages and kMaxHeldBytes body bytes are held at once, the entry with
// the oldest last piece making room for a new one.
//
// Threading: none of its own; the peer transport's receive thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "engine/api/id16.h"

namespace miravo {

class Reassembler {
 public:
  // An incomplete message older than this is dropped: the server sends its pieces back to
  // back, so seconds of silence mean the rest was lost.
  static constexpr uint32_t kExpirySeconds = 10;
  // A handful of the server's messages are ever in flight at once.
  static constexpr size_t kMaxEntries = 32;
  // Sixteen messages of the largest size.
  static constexpr size_t kMaxHeldBytes = 16 * 65536;

  Reassembler() = default;
  Reassembler(const Reassembler&) = delete;
  Reassembler& operator=(const Reassembler&) = delete;

  enum class Result {
    kRefused,    // not a usable piece (short, too large, past its total)
    kPending,    // kept; the message is not complete yet
    kComplete,   // *whole holds the complete message
  };

  // Takes one piece of `length` bytes from addr:port at calendar time `now` (seconds).
  // Only the first 36 bytes' layout is read; the flag byte is not looked at.
  Result Add(const uint8_t* piece, uint32_t length, uint32_t addr, uint16_t port, uint32_t now,
             std::vector<uint8_t>* whole);

  // Drops entries whose last piece came more than kExpirySeconds before `now`.
  void Expire(uint32_t now);

  size_t EntryCount() const { return entries_.size(); }
  size_t HeldBytes() const { return held_bytes_; }
  // Every entry's coverage is disjoint, sorted, within its total and adds up to its
  // covered count; held bytes add up. Tests and debug only.
  bool CheckInvariant() const;

 private:
  using Key = std::tuple<Id16, uint32_t, uint16_t>;
  struct Entry {
    uint32_t last_piece = 0;  // calendar seconds
    uint64_t order = 0;       // creation order, breaks ties in eviction
    uint32_t total = 0;
    uint32_t covered = 0;
    std::map<uint32_t, uint32_t> runs;  // start -> end (exclusive), disjoint
    std::vector<uint8_t> buffer;        // 12 + total
  };

  // Adds [begin, end) to the entry's coverage.
  static void Cover(Entry* entry, uint32_t begin, uint32_t end);
  void Remove(std::map<Key, Entry>::iterator it);
  // Evicts oldest entries until `bytes` more fit the limits.
  void MakeRoom(size_t bytes);

  std::map<Key, Entry> entries_;
  size_t held_bytes_ = 0;
  uint64_t next_order_ = 0;
};

}  // namespace miravo
